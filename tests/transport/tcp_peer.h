#pragma once
// A scripted TCP peer on 127.0.0.1 for tests: it listens, accepts, sends bytes in the
// chunkings a test chooses, reads what it is sent, closes in order or resets.

#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "platform/tcp.h"

namespace testpeer {

class TcpPeer {
  public:
    explicit TcpPeer(int backlog = 8);
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    bool listening() const { return listener != 0; }
    std::uint16_t port() const { return boundPort; }

    // Takes the next connection (dropping the current one, if any).
    bool accept(std::uint32_t timeoutMs = 5000);
    bool connected() const { return peer != 0; }

    // All bytes in one write.
    bool send(const common::ByteVector& bytes);
    // Each chunk its own write, with a pause between, so the other side reads them apart.
    bool sendChunks(const std::vector<common::ByteVector>& chunks, std::uint32_t pauseMs = 30);
    // Reads until count bytes arrived, the connection ended or the time ran out.
    common::ByteVector receive(std::size_t count, std::uint32_t timeoutMs = 5000);
    // True once the other side has closed (end of stream or reset) within timeoutMs.
    bool waitClosed(std::uint32_t timeoutMs = 5000);

    void close();  // orderly: FIN after what was sent
    void reset();  // abortive: RST
    void stopListening();

  private:
    platform::Socket listener = 0;
    platform::Socket peer = 0;
    std::uint16_t boundPort = 0;
    bool started = false;
};

// Connections that a listener never accepts, filling its queue so the next connect gets no
// answer at all (the system drops its handshake): an address that never answers, on loopback.
class SilentPeer {
  public:
    SilentPeer();
    ~SilentPeer();
    std::uint16_t port() const { return boundPort; }

  private:
    platform::Socket listener = 0;
    std::vector<platform::Socket> fillers;
    std::uint16_t boundPort = 0;
    bool started = false;
};

}  // namespace testpeer
