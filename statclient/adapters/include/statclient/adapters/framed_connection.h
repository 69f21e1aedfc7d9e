#pragma once
// A channel's packet connection over TCP: each packet goes out behind its 2-byte big-endian
// length; packets too long for that field are dropped.

#include <memory>

#include "statclient/adapters/packet_connection.h"
#include "statclient/adapters/tcp_connection.h"
#include "transport/frame_assembler.h"

namespace statclient {

class FramedConnection final : public PacketConnection, private ConnectionListener {
  public:
    static constexpr std::uint16_t kFramingKind = 1;
    // A packet must be shorter than this to be sent (one byte short of what a frame can carry).
    static constexpr std::size_t kPacketLimit = transport::kMaxFramePayload;

    explicit FramedConnection(std::unique_ptr<TcpConnection> tcp);
    ~FramedConnection() override;

    void setListener(ConnectionListener* l) override { listener = l; }
    std::uint16_t framingKind() const override { return kFramingKind; }
    void connect(const transport::ServerEndpoint& address, std::int32_t timeoutMs) override;
    bool isConnected() const override { return tcp->isConnected(); }
    void close() override { tcp->close(); }
    void send(const common::ByteVector& packet) override;
    void discardReceived() override { tcp->discardReceived(); }
    void setResourceFlag(bool isResource) override { tcp->setResourceFlag(isResource); }

    TcpConnection& tcpConnection() { return *tcp; }

  private:
    void onData(const common::ByteVector& packet) override;
    void onClosed() override;

    std::unique_ptr<TcpConnection> tcp;
    ConnectionListener* listener = nullptr;
};

// A framed connection over a new TcpConnection, as every channel of the product gets one.
std::unique_ptr<FramedConnection> makeFramedConnection();

}  // namespace statclient
