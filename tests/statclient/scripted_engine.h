#pragma once
// An engine whose primary channel does what the test says: each connect attempt ends in the
// state the test chose, and every request is recorded instead of sent. The settings store
// and the statistics aggregator are the real ones, so records are really counted.

#include <cstdint>
#include <string>
#include <vector>

#include "codec/value.h"
#include "statclient/channel/engine_listener.h"
#include "statclient/channel/response_handler.h"
#include "statclient/engine.h"
#include "statclient/engine_factory.h"
#include "statclient/settings/settings_backend.h"
#include "statclient/settings/settings_store.h"
#include "statclient/stats/aggregator_engine.h"
#include "statclient/stats/stat_aggregator.h"
#include "transport/server_endpoint.h"

namespace statclient::testing {

struct SentRequest {
    std::int32_t command;
    codec::ValueList values;  // deep copies, owned
    ResponseHandler* handler;
};

class ScriptedEngine final : public Engine, public AggregatorEngine {
  public:
    explicit ScriptedEngine(SettingsBackend* backend) : store(backend), aggregator(this) {}
    ~ScriptedEngine() override {
        for (SentRequest& r : sent) codec::deleteValues(r.values);
        // Whatever the engine still owns ends as a failure, as channels do when destroyed.
        for (ResponseHandler* h : unanswered()) h->onFailure();
    }

    // What the next connect attempts lead to: 0 the connect failed, 1 hello sent, 2 session.
    int stateAfterConnect = 0;
    int state = 0;
    int connects = 0;
    std::string lastHost;
    std::vector<SentRequest> sent;
    EngineListener* listener = nullptr;

    // Leaves the session as a closing connection does: state 0, then the listener hears it.
    void dropConnection() {
        state = 0;
        if (listener) listener->onChannelState(0, 0);
    }
    void pushSettings() {
        if (listener) listener->onChannelState(0, EngineListener::kSettingsReceived);
    }
    // Handlers the engine was given and has not told anything yet.
    std::vector<ResponseHandler*> unanswered() {
        std::vector<ResponseHandler*> out;
        for (SentRequest& r : sent) {
            if (r.handler) out.push_back(r.handler);
            r.handler = nullptr;
        }
        return out;
    }

    void connectPrimary(const transport::ServerEndpoint& endpoint) override {
        ++connects;
        lastHost = endpoint.isAddress() ? endpoint.address() : endpoint.hostName();
        state = stateAfterConnect;
        // A failed connect reports the end of the attempt from inside the call, as the
        // product's connection does.
        if (state == 0 && listener) listener->onChannelState(0, 0);
        if (state != 0 && listener) listener->onChannelState(0, state);
    }
    void closePrimary() override { dropConnection(); }
    int getState(ChannelIndex channel) override {
        return channel == ChannelIndex::Primary ? state : kNoChannelState;
    }
    void setListener(EngineListener* l) override { listener = l; }
    void registerHandler(std::int32_t, ServerCommandHandler*) override {}
    void unregisterHandler(ServerCommandHandler*) override {}
    void sendWithTimeout(std::int32_t command, const codec::ValueList& values,
                         ResponseHandler* handler, std::int32_t) override {
        sent.push_back({command, codec::cloneValues(values), handler});
    }
    void send(std::int32_t command, const codec::ValueList& values,
              ResponseHandler* handler) override {
        sendWithTimeout(command, values, handler, 20000);
    }
    void send(std::int32_t command, const codec::ValueList& values) override {
        send(command, values, nullptr);
    }
    void sendResource(std::string, std::string, ResourceHandler*) override {}
    SettingsStore* getStore() override { return &store; }
    StatAggregator* getAggregator() override { return &aggregator; }
    TimingSpan* primaryConnectionSpan() override { return nullptr; }
    void stop() override {}

    SettingsStore store;
    StatAggregator aggregator;
};

// Hands out scripted engines and remembers the last one.
class ScriptedFactory final : public EngineFactory {
  public:
    int stateAfterConnect = 0;
    ScriptedEngine* last = nullptr;
    int created = 0;
    common::ByteVector versionSeen;

    Engine* create(const common::ByteVector& versionBytes,
                   MemorySettingsBackend* backend) override {
        ++created;
        versionSeen = versionBytes;
        last = new ScriptedEngine(backend);
        last->stateAfterConnect = stateAfterConnect;
        return last;
    }
};

}  // namespace statclient::testing
