#include "statclient/client_engine.h"

#include <memory>

#include "codec/value_codec.h"
#include "statclient/adapters/cipher_holder.h"
#include "statclient/adapters/framed_connection.h"
#include "statclient/adapters/packet_connection.h"
#include "statclient/channel/channel.h"
#include "statclient/channel/engine_listener.h"
#include "statclient/channel/resource_channel.h"
#include "statclient/channel/resource_request_handler.h"
#include "statclient/engine_factory.h"
#include "statclient/settings/settings_backend.h"
#include "statclient/settings/settings_store.h"
#include "statclient/stats/stat_aggregator.h"
#include "transport/server_endpoint.h"

namespace statclient {

namespace {

std::unique_ptr<PacketConnection> newConnection() {
    return std::unique_ptr<PacketConnection>(ConnectionFactory::instance()->create());
}
std::unique_ptr<CipherHolder> newCipherHolder() {
    return std::unique_ptr<CipherHolder>(CipherHolderFactory::instance()->create());
}
std::unique_ptr<codec::ValueCodec> newCodec() {
    return std::unique_ptr<codec::ValueCodec>(CodecFactory::instance()->create());
}

}  // namespace

ClientEngine::ClientEngine(const common::ByteVector& versionBytes, SettingsBackend* backend) {
    store = new SettingsStore(backend);
    aggregator = new StatAggregator(this);
    version = versionBytes;
    primary = new Channel(false, newConnection(), newCipherHolder(), newCodec());
    resource = new ResourceChannel(newConnection(), newCipherHolder(), newCodec());
    for (Channel* channel : {primary, static_cast<Channel*>(resource)}) {
        channel->setEngine(this);
        channel->setAggregator(aggregator);
    }
    checkTimer = new common::PeriodicTimer(this);
    checkTimer->start(kCheckPeriodMs, &ClientEngine::onCheckTick);
}

ClientEngine::~ClientEngine() {
    delete checkTimer;  // stops it
    // The channels go before the aggregator and the store they report to: closing a
    // connection still runs its state change, and that must not reach freed objects or the
    // facade. Their last address hand-overs and state reports are ignored.
    dying = true;
    engineListener = nullptr;
    primary->setListener(nullptr);
    resource->setListener(nullptr);
    delete primary;
    delete resource;
    delete aggregator;
    delete store;
}

void ClientEngine::onCheckTick(void* context) {
    static_cast<ClientEngine*>(context)->checkTimeouts();
}

void ClientEngine::checkTimeouts() {
    primary->checkTimeouts();
    resource->checkTimeouts();
}

void ClientEngine::connectPrimary(const transport::ServerEndpoint& endpoint) {
    primary->connect(endpoint);
}

void ClientEngine::closePrimary() {
    primary->connection().close();
}

int ClientEngine::getState(ChannelIndex channel) {
    return channel == ChannelIndex::Primary ? primary->stateKind() : resource->stateKind();
}

void ClientEngine::setListener(EngineListener* l) {
    engineListener = l;
    primary->setListener(l);
    resource->setListener(l);
}

void ClientEngine::registerHandler(std::int32_t command, ServerCommandHandler* handler) {
    for (std::size_t i = 0; i < handlerCommands.size(); ++i) {
        if (handlerCommands[i] == command) {
            handlerObjects[i] = handler;
            return;
        }
    }
    handlerCommands.push_back(command);
    handlerObjects.push_back(handler);
}

void ClientEngine::unregisterHandler(ServerCommandHandler* handler) {
    for (std::size_t i = 0; i < handlerObjects.size();) {
        if (handlerObjects[i] == handler) {
            handlerObjects.erase(handlerObjects.begin() + static_cast<std::ptrdiff_t>(i));
            handlerCommands.erase(handlerCommands.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

void ClientEngine::sendWithTimeout(std::int32_t command, const codec::ValueList& values,
                                   ResponseHandler* handler, std::int32_t timeoutMs) {
    primary->send(command, values, handler, timeoutMs);
}

void ClientEngine::send(std::int32_t command, const codec::ValueList& values,
                        ResponseHandler* handler) {
    sendWithTimeout(command, values, handler, primary->requestTimeout());
}

void ClientEngine::send(std::int32_t command, const codec::ValueList& values) {
    send(command, values, nullptr);
}

void ClientEngine::sendResource(std::string first, std::string second, ResourceHandler* handler) {
    codec::OwnedValues arguments(codec::ValueList{new codec::String(std::move(first)),
                                                  new codec::String(std::move(second))});
    auto* wrapper = new ResourceRequestHandler(handler);
    // Outside the session the channel drops the request without a word: the caller hears
    // the failure instead, and the wrapper deletes itself.
    if (!resource->send(1, arguments.values(), wrapper, resource->requestTimeout()))
        wrapper->onFailure();
}

void ClientEngine::stop() {
    checkTimer->stop();
    aggregator->flushAndStop();
    if (primary->connection().isConnected()) primary->connection().close();
    if (resource->connection().isConnected()) resource->connection().close();
}

std::int32_t ClientEngine::getIntSetting(const std::string& name, std::int32_t def) {
    if (dying) return def;
    const std::string text = store->get(name);
    if (text.empty()) return def;
    return decimalValue(text);
}

void ClientEngine::onAddressList(std::vector<transport::ServerEndpoint> addresses) {
    if (dying) return;
    resource->setAddressList(std::move(addresses));
}

void ClientEngine::onServerMessage(std::int32_t command, codec::ValueList values) {
    codec::OwnedValues owned(std::move(values));
    if (dying) return;
    if (engineListener) engineListener->onServerCommand(command, owned.values());
    for (std::size_t i = 0; i < handlerCommands.size(); ++i) {
        if (handlerCommands[i] == command) {
            if (handlerObjects[i]) handlerObjects[i]->onServerCommand(command, owned.values());
            break;
        }
    }
}

void ClientEngine::redirectPrimary(const transport::ServerEndpoint& endpoint) {
    if (dying) return;
    // Connect to a copy: the facade's endpoint is the one kept for later attempts.
    transport::ServerEndpoint target = endpoint;
    if (endpointOwner) endpointOwner->setEndpoint(new transport::ServerEndpoint(endpoint));
    connectPrimary(target);
}

TimingSpan* ClientEngine::primaryConnectionSpan() {
    return primary->connectionSpan();
}

}  // namespace statclient
