#pragma once
// Doubles for driving channels: a packet connection the test controls, an engine that wires
// two channels like the client's, and recorders that write every event into one journal.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codec/asn_codec.h"
#include "codec/value.h"
#include "common/periodic_timer.h"
#include "platform/clock.h"
#include "statclient/adapters/cipher_holder.h"
#include "statclient/adapters/packet_connection.h"
#include "statclient/channel/channel.h"
#include "statclient/channel/channel_engine.h"
#include "statclient/channel/engine_listener.h"
#include "statclient/channel/resource_channel.h"
#include "statclient/channel/resource_request_handler.h"
#include "statclient/settings/settings_store.h"
#include "statclient/stats/stat_aggregator.h"
#include "transport/server_endpoint.h"

namespace statclient::testing {

using Journal = std::vector<std::string>;

inline std::string endpointText(const transport::ServerEndpoint& e) {
    return (e.isAddress() ? e.address() : e.hostName()) + ":" + std::to_string(e.port());
}

// Value builders for messages written in tests.
inline codec::Value* L(std::int64_t v) {
    return new codec::Long(v);
}
inline codec::Value* S(const std::string& v) {
    return new codec::String(v);
}
inline codec::Value* B(bool v) {
    return new codec::Bool(v);
}
inline codec::Value* BA(common::ByteVector v) {
    return new codec::ByteArray(std::move(v));
}
inline codec::Value* Coll(codec::ValueList items) {
    auto* c = new codec::Collection();
    for (codec::Value* v : items) c->add(v);
    return c;
}
inline codec::Value* Arr(codec::ValueList items) {
    auto* a = new codec::Array();
    for (codec::Value* v : items) a->add(v);
    return a;
}

// Encodes (and frees) a message, enciphered with the given cipher type and key.
inline common::ByteVector packet(codec::ValueList values, int cipherType = 0,
                                 const common::ByteVector& key = {}) {
    codec::OwnedValues owned(std::move(values));
    codec::AsnCodec codec;
    CipherHolder cipher;
    cipher.reset(cipherType, key);
    return cipher.encrypt(codec.encode(owned.values()));
}

inline std::string decodeText(const common::ByteVector& bytes, int cipherType = 0,
                              const common::ByteVector& key = {}) {
    CipherHolder cipher;
    cipher.reset(cipherType, key);
    codec::AsnCodec codec;
    codec::OwnedValues values(codec.decode(cipher.decrypt(bytes)));
    return codec::describeValues(values.values());
}

// A connection whose every move the test decides.
class FakeConnection : public PacketConnection {
  public:
    struct Attempt {
        std::string address;
        std::int32_t timeoutMs;
        std::uint64_t atMs;
    };

    void setListener(ConnectionListener* l) override { listener = l; }
    std::uint16_t framingKind() const override { return 1; }
    void connect(const transport::ServerEndpoint& address, std::int32_t timeoutMs) override {
        if (connected) close();
        attempts.push_back({endpointText(address), timeoutMs, platform::monotonicMs()});
        if (acceptConnects)
            connected = true;
        else if (listener)
            listener->onClosed();
    }
    bool isConnected() const override { return connected; }
    void close() override {
        ++closes;
        if (!connected) return;
        connected = false;
        if (listener) listener->onClosed();
    }
    void send(const common::ByteVector& packet) override {
        if (!connected) return;
        if (failNextSend) {
            // As a failed write: the connection ends and says so at once.
            failNextSend = false;
            connected = false;
            if (listener) listener->onClosed();
            return;
        }
        sent.push_back(packet);
    }
    void discardReceived() override { ++discards; }
    void setResourceFlag(bool isResource) override { resourceFlag = isResource; }

    // What the server would do.
    void deliver(const common::ByteVector& bytes) {
        if (listener) listener->onData(bytes);
    }
    void peerCloses() {
        if (!connected) return;
        connected = false;
        if (listener) listener->onClosed();
    }

    ConnectionListener* listener = nullptr;
    bool acceptConnects = true;
    bool failNextSend = false;
    bool connected = false;
    bool resourceFlag = false;
    int closes = 0;
    int discards = 0;
    std::vector<Attempt> attempts;
    std::vector<common::ByteVector> sent;
};

class RecordingListener : public EngineListener {
  public:
    explicit RecordingListener(Journal& j) : journal(j) {}
    void onRequestFailed() override { journal.push_back("request failed"); }
    void onServerCommand(std::int32_t code, codec::ValueList& values) override {
        journal.push_back("command " + std::to_string(code) + " " + codec::describeValues(values));
    }
    void onChannelState(std::uint8_t isResource, std::int32_t state) override {
        journal.push_back("state " + std::to_string(isResource) + " " + std::to_string(state));
        if (onStateDo) std::exchange(onStateDo, nullptr)(isResource, state);
    }
    void onServerText(std::string text) override { journal.push_back("text " + text); }
    void onServerCode(std::int32_t code) override {
        journal.push_back("code " + std::to_string(code));
    }

    // Run once, from the next state notice (as the client reconnects from a lost connection).
    std::function<void(std::uint8_t, std::int32_t)> onStateDo;

  private:
    Journal& journal;
};

class RecordingHandler : public ResponseHandler, public ErrorHandler {
  public:
    RecordingHandler(std::string name, Journal& j) : name(std::move(name)), journal(j) {}
    void onFailure() override {
        failedAtMs = platform::monotonicMs();
        journal.push_back(name + " failure");
        if (onFailureDo) onFailureDo();
    }
    void onResult(std::int32_t code, codec::ValueList& results) override {
        journal.push_back(name + " result " + std::to_string(code) + " " +
                          codec::describeValues(results));
    }
    void onError(std::int32_t code) override {
        journal.push_back(name + " error " + std::to_string(code));
    }

    std::uint64_t failedAtMs = 0;
    std::function<void()> onFailureDo;

  private:
    std::string name;
    Journal& journal;
};

class RecordingReceiver : public SettingsReceiver {
  public:
    explicit RecordingReceiver(Journal& j) : journal(j) {}
    void onSetting(std::string key, std::string value) override {
        journal.push_back("setting " + key + "=" + value);
    }

  private:
    Journal& journal;
};

// Two channels wired the way the client engine wires them, plus its 1000 ms time-out check.
class TestEngine : public ChannelEngine {
  public:
    static constexpr std::uint32_t kCheckPeriodMs = 1000;

    TestEngine(std::unique_ptr<PacketConnection> primaryConnection,
               std::unique_ptr<PacketConnection> resourceConnection, Journal& journal)
        : journal(journal), listenerImpl(journal), receiver(journal), checkTimer(this) {
        store.subscribeAll(&receiver);
        primary = std::make_unique<Channel>(false, std::move(primaryConnection),
                                            std::make_unique<CipherHolder>(),
                                            std::make_unique<codec::AsnCodec>());
        resource = std::make_unique<ResourceChannel>(std::move(resourceConnection),
                                                     std::make_unique<CipherHolder>(),
                                                     std::make_unique<codec::AsnCodec>());
        for (Channel* c :
             {static_cast<Channel*>(primary.get()), static_cast<Channel*>(resource.get())}) {
            c->setEngine(this);
            c->setAggregator(&aggregator);
            c->setListener(&listenerImpl);
        }
        checkTimer.start(kCheckPeriodMs, [](void* self) {
            auto* engine = static_cast<TestEngine*>(self);
            engine->primary->checkTimeouts();
            engine->resource->checkTimeouts();
        });
    }
    ~TestEngine() override {
        checkTimer.stop();
        primary.reset();
        resource.reset();
    }

    SettingsStore* getStore() override { return &store; }
    int getState(ChannelIndex channel) override {
        return channel == ChannelIndex::Primary ? primary->stateKind() : resource->stateKind();
    }
    TimingSpan* primaryConnectionSpan() override { return primary->connectionSpan(); }
    void send(std::int32_t command, const codec::ValueList& values) override {
        primary->send(command, values, nullptr, primary->requestTimeout());
    }
    std::int32_t getIntSetting(const std::string& name, std::int32_t def) override {
        std::string text = store.get(name);
        return text.empty() ? def : decimalValue(text);
    }
    std::uint32_t sessionId() override { return session; }
    void setSessionId(std::uint32_t id) override { session = id; }
    std::int32_t clientType() override { return 296; }
    common::ByteVector versionBytes() override { return {2, 4, 5}; }
    void onAddressList(std::vector<transport::ServerEndpoint> list) override {
        std::string text = "addresses";
        for (const auto& e : list) text += " " + endpointText(e);
        if (!list.empty() || logEmptyAddressLists) journal.push_back(text);
        resource->setAddressList(std::move(list));
    }
    void onServerMessage(std::int32_t command, codec::ValueList values) override {
        codec::OwnedValues owned(std::move(values));
        journal.push_back("server " + std::to_string(command) + " " +
                          codec::describeValues(owned.values()));
    }
    void redirectPrimary(const transport::ServerEndpoint& endpoint) override {
        journal.push_back("redirect " + endpointText(endpoint));
        if (connectOnRedirect) primary->connect(endpoint);
    }
    EngineListener* listener() override { return &listenerImpl; }
    StatAggregator* getAggregator() override { return &aggregator; }

    Journal& journal;
    SettingsStore store{nullptr};
    StatAggregator aggregator{this};
    RecordingListener listenerImpl;
    RecordingReceiver receiver;
    std::unique_ptr<Channel> primary;
    std::unique_ptr<ResourceChannel> resource;
    std::uint32_t session = 0;
    bool connectOnRedirect = false;
    bool logEmptyAddressLists = false;

  private:
    common::PeriodicTimer checkTimer;
};

}  // namespace statclient::testing
