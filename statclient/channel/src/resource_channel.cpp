#include "statclient/channel/resource_channel.h"

#include "statclient/channel/channel_engine.h"
#include "statclient/channel/engine_listener.h"

namespace statclient {

ResourceChannel::ResourceChannel(std::unique_ptr<PacketConnection> connection,
                                 std::unique_ptr<CipherHolder> cipher,
                                 std::unique_ptr<codec::ValueCodec> codec)
    : Channel(true, std::move(connection), std::move(cipher), std::move(codec)), retryTimer(this) {}

ResourceChannel::~ResourceChannel() {
    retryTimer.stop();
    addresses_.clear();
}

std::uint32_t ResourceChannel::helloTail() {
    return engine_ ? engine_->sessionId() : 0;
}

std::int32_t ResourceChannel::requestTimeout() {
    return engine_ ? engine_->getIntSetting("resource.timeout", kDefaultRequestTimeoutMs)
                   : kDefaultRequestTimeoutMs;
}

void ResourceChannel::connect(const transport::ServerEndpoint& address) {
    connectWith(address, kDefaultConnectTimeoutMs);
}

void ResourceChannel::setState(int s) {
    Busy busy(*this);
    ChannelState* created = replaceState(s);
    if (listener_) listener_->onChannelState(isResource_, s);
    if (created) {
        if (state.get() == created) created->start();
    } else if (s == 0) {
        // At most one retry is ever scheduled.
        retryTimer.stop();
        retryTimer.start(kRetryPeriodMs, &ResourceChannel::onRetry);
    }
}

void ResourceChannel::onRetry(void* context) {
    auto* self = static_cast<ResourceChannel*>(context);
    self->retryTimer.stop();
    self->connectNext();
}

void ResourceChannel::connectNext() {
    Busy busy(*this);
    if (addresses_.empty()) return;
    // A copy: the connect may lead to a new list being set while it runs.
    transport::ServerEndpoint target = addresses_[roundRobin % addresses_.size()];
    ++roundRobin;
    connect(target);
}

void ResourceChannel::setAddressList(std::vector<transport::ServerEndpoint> list) {
    Busy busy(*this);
    retryTimer.stop();
    addresses_ = std::move(list);
    roundRobin = 0;
    if (!connection_->isConnected())
        connectNext();
    else
        connection_->close();  // its onClosed schedules the retry with the new list
}

void ResourceChannel::onResponse(std::int32_t code, std::int32_t requestNumber,
                                 std::optional<std::int32_t> error, codec::ValueList results) {
    Busy busy(*this);
    codec::OwnedValues owned(std::move(results));
    std::unique_ptr<PendingRequest> request = takePending(requestNumber);
    if (!request) return;
    ResponseHandler* handler = request->handler();
    if (error) {
        if (handler) tellError(*handler, *error);
        if (aggregator_) aggregator_->failSpan(request->latencySpan(), "response");
        return;
    }
    const std::int64_t index = codec::longValue(owned[0]);
    const std::int64_t count = codec::longValue(owned[1]);
    if (handler) handler->onResult(code, owned.values());
    if (!handler || index == count) {
        if (aggregator_) aggregator_->endSpan(request->latencySpan(), "response");
        return;
    }
    // More parts follow: a fresh deadline and a fresh latency span for the next one.
    recordPending(requestNumber,
                  std::make_unique<PendingRequest>(this, aggregator_, handler, requestTimeout()));
}

}  // namespace statclient
