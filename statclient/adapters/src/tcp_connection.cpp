#include "statclient/adapters/tcp_connection.h"

namespace statclient {

TcpConnection::TcpConnection()
    : transport_(std::make_unique<transport::SocketTransport>(this, true)) {
    disabled_ = transport_->state() != transport::SocketTransport::kNotConnected ? 1 : 0;
}

TcpConnection::~TcpConnection() {
    listener = nullptr;
    transport_.reset();
}

void TcpConnection::reportClosed() {
    if (endReported) return;
    endReported = true;
    if (listener) listener->onClosed();
}

bool TcpConnection::isConnected() {
    return transport_->state() == transport::SocketTransport::kConnected;
}

void TcpConnection::send(const common::ByteVector& frame) {
    if (disabled_ || !isConnected()) return;
    const std::uint32_t mine = attempt;
    // The transport has already told us of the end; a listener may have connected again from
    // that notice, and the new connection is not ours to close.
    if (transport_->send(frame) < 0 && attempt == mine) {
        close();
        reportClosed();
    }
}

void TcpConnection::connect(const transport::ServerEndpoint& address, std::int32_t timeoutMs) {
    if (disabled_) return;
    // An open connection ends, and is reported, before the new attempt begins.
    if (isConnected()) close();
    endReported = false;
    const std::uint32_t mine = ++attempt;
    if (!transport_->connect(&address, timeoutMs)) {
        // A refused connect leaves a socket to close; a name that did not resolve leaves
        // none, and the transport then tells nobody, so the end is reported here, unless
        // the close's notice already led to a new attempt.
        close();
        if (attempt == mine) reportClosed();
    }
}

void TcpConnection::close() {
    if (!disabled_) transport_->disconnect();
}

void TcpConnection::discardReceived() {
    transport_->resetAssembly();
}

void TcpConnection::setResourceFlag(bool isResource) {
    resourceFlag_ = isResource ? 1 : 0;
    transport_->setUnlimitedFrames(isResource);
}

void TcpConnection::onData(const common::ByteVector& bytes) {
    if (bytes.empty() || !listener) return;
    listener->onData(bytes);
}

void TcpConnection::onClosed() {
    reportClosed();
}

}  // namespace statclient
