#pragma once
// The channel side of one socket transport: it reports a failed connect or send as the end of
// the connection, and every ended connection exactly once.

#include <cstdint>
#include <memory>

#include "common/bytes.h"
#include "transport/server_endpoint.h"
#include "transport/socket_transport.h"

namespace statclient {

// Reports to a transport::ConnectionListener: the framed connection above it.
class TcpConnection : public transport::ConnectionListener {
  public:
    // Makes its transport with a receive thread; disabled for good when the socket library
    // did not start.
    TcpConnection();
    ~TcpConnection() override;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Only while connected; a failed write ends the connection.
    virtual void send(const common::ByteVector& frame);
    // Blocking; a failure ends the attempt with onClosed.
    virtual void connect(const transport::ServerEndpoint& address, std::int32_t timeoutMs);
    virtual bool isConnected();
    virtual void close();
    virtual void setListener(transport::ConnectionListener* l) { listener = l; }
    virtual void discardReceived();
    // The resource channel's connection takes frames over the usual size limit.
    virtual void setResourceFlag(bool isResource);

    // From the transport, on the window thread.
    void onData(const common::ByteVector& bytes) override;
    void onClosed() override;

    bool disabled() const { return disabled_ != 0; }
    bool resourceFlag() const { return resourceFlag_ != 0; }
    transport::SocketTransport& transport() { return *transport_; }

  private:
    // The end of the current attempt, told to the listener once whoever noticed it first.
    void reportClosed();

    transport::ConnectionListener* listener = nullptr;
    std::uint8_t resourceFlag_ = 0;
    std::unique_ptr<transport::SocketTransport> transport_;
    std::uint8_t disabled_ = 0;
    bool endReported = true;    // no attempt yet, so nothing to report
    std::uint32_t attempt = 0;  // counts connects, so a nested one is told from this one
};

}  // namespace statclient
