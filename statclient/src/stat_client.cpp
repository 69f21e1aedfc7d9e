#include "statclient/stat_client.h"

#include "statclient/engine_factory.h"
#include "statclient/settings/settings_backend.h"
#include "statclient/settings/settings_store.h"
#include "statclient/stats/stat_aggregator.h"
#include "transport/server_endpoint.h"

#ifndef ZENK_STAT_HOST
#define ZENK_STAT_HOST "127.0.0.1"
#endif

namespace statclient {

namespace {
StatClient* processClient = nullptr;
}

StatClient* StatClient::getInstance() {
    if (!processClient) {
        processClient = new StatClient(EngineFactory::instance());
        processClient->ownsFactory = true;
    }
    return processClient;
}

StatClient* StatClient::existingInstance() {
    return processClient;
}

StatClient::StatClient(EngineFactory* engineFactory)
    : queue(this),
      backend(new MemorySettingsBackend()),
      reconnectTimer(new common::PeriodicTimer(this)),
      handshakeTimer(new common::PeriodicTimer(this)),
      versionBytes{0, 0, 0},
      host(ZENK_STAT_HOST),
      factory(engineFactory) {
    // The store reads the token as its starting revision; the other two entries load like
    // any pushed setting.
    backend->write(kSystemSection, "token", "65535");
    backend->write(kUserSection, "client-key#1", "client-value#1");
    backend->write(kStatSection, "stats-key#1", "stats-value#1");
    versionBytes = {2, 0, 0};
}

StatClient::~StatClient() {
    delete reconnectTimer;  // stops it
    reconnectTimer = nullptr;
    delete handshakeTimer;
    handshakeTimer = nullptr;
    queue.setEngine(nullptr);
    // Closing the channels reports state 0; with the watchdog gone nobody may act on it.
    enabledFlag = false;
    if (engine) engine->setListener(nullptr);
    delete engine;
    engine = nullptr;
    delete backend;
    delete endpoint;
    if (ownsFactory) EngineFactory::destroyInstance();
    if (processClient == this) processClient = nullptr;
    // The queue goes last with its members: its timer stops and what is queued is dropped.
}

void StatClient::configure(std::int32_t type, std::string serverHost, std::int32_t serverPort,
                           common::ByteVector version, StatClientListener* clientListener,
                           bool serverHostIsAddress) {
    clientType = type;
    host = std::move(serverHost);
    port = serverPort;
    versionBytes = std::move(version);
    listener = clientListener;
    hostIsAddress = serverHostIsAddress;
}

void StatClient::start() {
    if (reconnectTimer->isRunning()) return;  // an attempt is already being watched
    if (!enabledFlag) return;
    // A failed connect reports state 0 from inside connectPrimary; with a watchdog timer
    // that could not be made, that report would start again, and again, without end.
    if (starting) return;
    starting = true;
    reconnectTimer->start(kWatchdogPeriodMs, &StatClient::onReconnectTick);
    if (!engine) {
        endpoint = new transport::ServerEndpoint(host, port, hostIsAddress);
        engine = factory->create(versionBytes, backend);
        engine->clientType = clientType;
        engine->setListener(this);
        engine->endpointOwner = this;
        queue.setEngine(engine);
    }
    engine->connectPrimary(*endpoint);
    starting = false;
}

void StatClient::onReconnectTick(void* context) {
    static_cast<StatClient*>(context)->reconnectTick();
}

void StatClient::reconnectTick() {
    const std::int32_t state = engine ? engine->getState(ChannelIndex::Primary) : kNoChannelState;
    if (state == 2) {
        reconnectTimer->stop();
        reconnectCount = 0;
        return;
    }
    // A handshake is running: its own deadline ends it if the hello goes unanswered.
    if (state != 0) return;
    attemptFailed();
}

void StatClient::attemptFailed() {
    reconnectTimer->stop();
    if (engine && engine->settingsPushCount > 0) {
        // The server has configured us once: keep trying for as long as the process runs.
        start();
        ++reconnectCount;
        if (listener) listener->onReconnect();
        return;
    }
    if (listener && reconnectCount == 0) listener->onConnectFailed();
    if (reconnectCount < kAttemptsWithoutSettings) {
        start();
        ++reconnectCount;
    }
}

void StatClient::onHandshakeDeadline(void* context) {
    static_cast<StatClient*>(context)->handshakeDeadline();
}

void StatClient::handshakeDeadline() {
    handshakeTimer->stop();
    if (!engine || engine->getState(ChannelIndex::Primary) != kHandshakeState) return;
    // A server that took the connection and never answers the hello is no better than one
    // that refused it: the connection ends, and the attempt counts as failed now, so the
    // installer goes on with what it has instead of waiting for ever.
    endingHandshake = true;
    engine->closePrimary();
    endingHandshake = false;
    attemptFailed();
}

void StatClient::setSettingsReceiver(SettingsReceiver* receiver) {
    if (engine) engine->getStore()->subscribeAll(receiver);
}

void StatClient::pushRecord(std::string name, std::string value) {
    queue.pushRecord(std::move(name), std::move(value));
}

void StatClient::pushCommand(std::int32_t code, std::int32_t word) {
    queue.pushCommand(code, word);
}

TimingSpan* StatClient::beginTiming(std::string name) {
    return queue.beginTiming(std::move(name));
}

void StatClient::endTiming(TimingSpan* span, std::string phase) {
    queue.endTiming(span, std::move(phase));
}

void StatClient::endTimingFailed(TimingSpan* span, std::string phase) {
    queue.endTimingFailed(span, std::move(phase));
}

bool StatClient::sendRequest(std::int32_t command, const codec::ValueList& values,
                             RequestHandler* handler) {
    if (engine && engine->getState(ChannelIndex::Primary) == kSessionState) {
        engine->send(command, values, handler);
        return true;
    }
    if (handler) handler->onFailure();  // the base behaviour destroys it with its body
    if (!engine || (engine->getState(ChannelIndex::Primary) == kNoChannelState &&
                    !reconnectTimer->isRunning()))
        start();
    return false;
}

void StatClient::shutdown() {
    queue.stopPump();
    queue.pump();  // nothing pushed just before the window closed is lost
    if (engine) engine->getAggregator()->flushAndStop();
}

bool StatClient::sessionExpectedBack() {
    return engine && enabledFlag && engine->settingsPushCount > 0 && engine->getState(ChannelIndex::Primary) != kSessionState;
}

void StatClient::setEndpoint(transport::ServerEndpoint* next) {
    delete endpoint;
    endpoint = next;
}

void StatClient::onRequestFailed() {}

void StatClient::onServerCommand(std::int32_t, codec::ValueList&) {}

void StatClient::onChannelState(std::uint8_t isResource, std::int32_t state) {
    if (isResource) return;
    if (state == 1) {
        // Each hello gets the whole time, however late in the watchdog's period it went out.
        handshakeTimer->stop();
        handshakeTimer->start(kHandshakeLimitMs, &StatClient::onHandshakeDeadline);
    } else if (state == 0 || state == 2) {
        handshakeTimer->stop();
    }
    if (state == 0) {
        // Reconnect at once unless the watchdog is already watching an attempt, or the
        // handshake's deadline is ending this one and applies the watchdog's rule itself.
        if (!reconnectTimer->isRunning() && !endingHandshake) start();
    } else if (state == 5) {
        if (engine && engine->settingsPushCount == 0 && listener) listener->onSettingsReceived();
        if (engine) ++engine->settingsPushCount;
    }
}

void StatClient::onServerText(std::string text) {
    if (listener) listener->onServerText(std::move(text));
}

void StatClient::onServerCode(std::int32_t code) {
    if (code == kDisableCode) enabledFlag = false;
}

}  // namespace statclient
