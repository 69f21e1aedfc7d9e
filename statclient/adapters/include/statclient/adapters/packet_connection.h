#pragma once
// The packet connection a channel talks through: whole packets out, whole packets in, and
// one onClosed for every connection that ends or fails to open. FramedConnection is the
// product's; tests put their own behind a channel where they need precise control.

#include <cstdint>

#include "codec/value_codec.h"
#include "common/bytes.h"
#include "transport/connection_listener.h"

namespace transport {
class ServerEndpoint;
}

namespace statclient {

// A packet connection reports to its channel through the one connection listener interface.
using transport::ConnectionListener;

class PacketConnection : public codec::CodecErrorListener {
  public:
    ~PacketConnection() override = default;
    // Not owned; null for none.
    virtual void setListener(ConnectionListener* listener) = 0;
    // Sent in the hello.
    virtual std::uint16_t framingKind() const = 0;
    // Blocking. Closes an open connection first (reporting onClosed); a failed connect
    // reports onClosed too.
    virtual void connect(const transport::ServerEndpoint& address, std::int32_t timeoutMs) = 0;
    virtual bool isConnected() const = 0;
    // Also what the codec calls when a received packet cannot be decoded.
    void close() override = 0;
    virtual void send(const common::ByteVector& packet) = 0;
    // Drops a partly received frame so the next one starts clean.
    virtual void discardReceived() = 0;
    // The resource channel's connection accepts frames over the primary's size limit.
    virtual void setResourceFlag(bool isResource) = 0;
};

}  // namespace statclient
