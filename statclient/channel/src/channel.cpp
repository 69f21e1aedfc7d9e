#include "statclient/channel/channel.h"

#include <string>

#include "platform/clock.h"
#include "statclient/channel/channel_engine.h"
#include "statclient/channel/engine_listener.h"

namespace statclient {

Channel::Busy::~Busy() {
    if (--channel.depth == 0) channel.retired.clear();
}

Channel::Channel(bool isResource, std::unique_ptr<PacketConnection> connection,
                 std::unique_ptr<CipherHolder> cipher, std::unique_ptr<codec::ValueCodec> codec)
    : connection_(std::move(connection)),
      cipher_(std::move(cipher)),
      codec_(std::move(codec)),
      isResource_(isResource ? 1 : 0) {
    connection_->setListener(this);
    codec_->setErrorListener(connection_.get());
    connection_->setResourceFlag(isResource);
}

Channel::~Channel() {
    // Handlers told of their failure may call back (for instance to send again); they must
    // find the channel out of the session.
    if (state) retired.push_back(std::move(state));
    failAllPending();
    connection_->setListener(nullptr);
    connection_.reset();
    cipher_.reset();
    codec_.reset();
    retired.clear();
    connectionSpan_.reset();
}

void Channel::onData(const common::ByteVector& packet) {
    Busy busy(*this);
    if (state) state->onData(packet);
}

void Channel::onClosed() {
    Busy busy(*this);
    setState(kNoChannelState);
}

std::uint32_t Channel::helloTail() {
    return 0;
}

std::int32_t Channel::requestTimeout() {
    return engine_ ? engine_->getIntSetting("primary.timeout", kDefaultRequestTimeoutMs)
                   : kDefaultRequestTimeoutMs;
}

std::int32_t Channel::connectTimeout() {
    const std::int32_t pushed =
        engine_ ? engine_->getIntSetting("connect.timeout", kDefaultConnectTimeoutMs)
                : kDefaultConnectTimeoutMs;
    if (pushed <= 0) return kDefaultConnectTimeoutMs;
    return pushed > kMaxConnectTimeoutMs ? kMaxConnectTimeoutMs : pushed;
}

void Channel::connect(const transport::ServerEndpoint& address) {
    connectWith(address, connectTimeout());
}

void Channel::connectWith(const transport::ServerEndpoint& address, std::int32_t timeoutMs) {
    Busy busy(*this);
    connection_->connect(address, timeoutMs);
    // A listener told of a failed attempt may have connected again and sent its hello already;
    // a second hello would reach the server in the middle of that handshake.
    if (connection_->isConnected() && stateKind() == kNoChannelState)
        setState(ChannelState::kHandshake);
}

void Channel::ensureConnectionSpan() {
    if (!connectionSpan_ && aggregator_)
        connectionSpan_ = aggregator_->beginSpan("stat.connection");
}

ChannelState* Channel::replaceState(int s) {
    // The old object may be the caller further up the stack; it is freed once the outermost
    // channel operation has returned.
    if (state) retired.push_back(std::move(state));
    if (s == ChannelState::kHandshake) {
        common::ByteVector version = engine_ ? engine_->versionBytes() : common::ByteVector();
        state = std::make_unique<HandshakeState>(engine_, this, version, helloTail());
    } else if (s == ChannelState::kSession) {
        state = std::make_unique<SessionState>(engine_, this);
    }
    failAllPending();
    return state.get();
}

void Channel::setState(int s) {
    Busy busy(*this);
    if (collectsConnectionStatistics() && aggregator_) {
        if (s == 0) {
            if (stateKind() == ChannelState::kHandshake)
                aggregator_->failSpan(connectionSpan_.get(), "handshake");
            else if (stateKind() == ChannelState::kSession)
                aggregator_->endSpan(connectionSpan_.get(), "session");
            connectionSpan_ = aggregator_->beginSpan("stat.connection");
        } else if (s == ChannelState::kHandshake) {
            connectionSpan_ = aggregator_->beginSpan("stat.connection");
            aggregator_->endSpan(connectionSpan_.get(), "handshake");
            connectionSpan_ = aggregator_->beginSpan("stat.connection");
        } else if (s == ChannelState::kSession) {
            aggregator_->endSpan(connectionSpan_.get(), "connect");
        }
    }
    ChannelState* created = replaceState(s);
    // Outside the session the resource connection has nothing to stand ready for.
    if (s != ChannelState::kSession && engine_) engine_->onAddressList({});
    if (listener_) listener_->onChannelState(isResource_, s);
    // A listener may have moved the channel on already; then this object's time is over.
    if (created && state.get() == created) created->start();
}

bool Channel::send(std::int32_t command, const codec::ValueList& arguments,
                   ResponseHandler* handler, std::int32_t timeoutMs) {
    if (stateKind() != ChannelState::kSession) return false;
    Busy busy(*this);
    const std::int32_t number = nextRequestNumber_;
    nextRequestNumber_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(number) + 1);

    codec::OwnedValues head(codec::ValueList{new codec::Long(command), new codec::Long(number)});
    codec::ValueList message = head.values();
    message.insert(message.end(), arguments.begin(), arguments.end());

    std::unique_ptr<TimingSpan> span;
    if (aggregator_) span = aggregator_->beginSpan("stat.serialization");
    common::ByteVector bytes = codec_->encode(message);
    if (aggregator_) aggregator_->endSpan(span.get(), "pack");
    span.reset();

    if (aggregator_) span = aggregator_->beginSpan("stat.encryption");
    common::ByteVector encrypted = cipher_->encrypt(bytes);
    if (aggregator_)
        aggregator_->endSpan(span.get(), "encode." + std::to_string(cipher_->cipherType()));
    span.reset();

    // An empty encoding means the codec refused the message; an empty frame would tell the
    // server nothing, so the request simply ends by its time-out.
    if (!bytes.empty()) connection_->send(encrypted);

    recordPending(number, std::make_unique<PendingRequest>(this, aggregator_, handler, timeoutMs));
    return true;
}

std::unique_ptr<PendingRequest> Channel::takePending(std::int32_t requestNumber) {
    for (std::size_t i = 0; i < pendingIds_.size(); ++i) {
        if (pendingIds_[i] != requestNumber) continue;
        std::unique_ptr<PendingRequest> request = std::move(pendingRequests[i]);
        pendingIds_.erase(pendingIds_.begin() + static_cast<std::ptrdiff_t>(i));
        pendingRequests.erase(pendingRequests.begin() + static_cast<std::ptrdiff_t>(i));
        return request;
    }
    return nullptr;
}

void Channel::recordPending(std::int32_t requestNumber, std::unique_ptr<PendingRequest> request) {
    takePending(requestNumber);  // a stale entry under a reused number goes unannounced
    pendingIds_.push_back(requestNumber);
    pendingRequests.push_back(std::move(request));
}

void Channel::onResponse(std::int32_t code, std::int32_t requestNumber,
                         std::optional<std::int32_t> error, codec::ValueList results) {
    Busy busy(*this);
    codec::OwnedValues owned(std::move(results));
    std::unique_ptr<PendingRequest> request = takePending(requestNumber);
    if (!request) return;
    if (ResponseHandler* handler = request->handler()) {
        if (error)
            tellError(*handler, *error);
        else
            handler->onResult(code, owned.values());
    }
    // An error answer is still an answer: the primary channel counts its latency.
    if (aggregator_) aggregator_->endSpan(request->latencySpan(), "response");
}

void Channel::checkTimeouts() {
    Busy busy(*this);
    const std::int64_t now = static_cast<std::int64_t>(platform::monotonicMs());
    // Take the expired requests out first: a handler may send a new request or change the
    // channel's state while it is told, and neither may disturb this walk.
    std::vector<std::unique_ptr<PendingRequest>> expired;
    for (std::size_t i = 0; i < pendingRequests.size();) {
        if (pendingRequests[i]->deadline() < now) {
            expired.push_back(std::move(pendingRequests[i]));
            pendingRequests.erase(pendingRequests.begin() + static_cast<std::ptrdiff_t>(i));
            pendingIds_.erase(pendingIds_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    for (std::unique_ptr<PendingRequest>& request : expired) {
        if (ResponseHandler* handler = request->handler()) handler->onFailure();
        // A late part of the timed-out answer must not be glued to the next frame.
        if (!collectsConnectionStatistics()) connection_->discardReceived();
        if (aggregator_) aggregator_->failSpan(request->latencySpan(), "response");
    }
}

void Channel::failAllPending() {
    // Requests that a handler sends while it is told belong to the new state and stay.
    std::vector<std::unique_ptr<PendingRequest>> requests = std::move(pendingRequests);
    pendingRequests.clear();
    pendingIds_.clear();
    for (std::unique_ptr<PendingRequest>& request : requests)
        if (ResponseHandler* handler = request->handler()) handler->onFailure();
}

}  // namespace statclient
