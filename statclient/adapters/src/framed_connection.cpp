#include "statclient/adapters/framed_connection.h"

namespace statclient {

FramedConnection::FramedConnection(std::unique_ptr<TcpConnection> tcpConnection)
    : tcp(std::move(tcpConnection)) {
    tcp->setListener(this);
}

FramedConnection::~FramedConnection() {
    tcp->setListener(nullptr);
    tcp.reset();
}

void FramedConnection::connect(const transport::ServerEndpoint& address, std::int32_t timeoutMs) {
    if (tcp->isConnected()) tcp->close();
    tcp->connect(address, timeoutMs);
}

void FramedConnection::send(const common::ByteVector& packet) {
    // Dropped without notice; the request it carried ends by its time-out.
    if (packet.size() >= kPacketLimit) return;
    tcp->send(transport::frameOf(packet));
}

void FramedConnection::onData(const common::ByteVector& packet) {
    if (listener) listener->onData(packet);
}

void FramedConnection::onClosed() {
    if (listener) listener->onClosed();
}

std::unique_ptr<FramedConnection> makeFramedConnection() {
    return std::make_unique<FramedConnection>(std::make_unique<TcpConnection>());
}

}  // namespace statclient
