#pragma once
// A statistics server on loopback that a test scripts step by step from its own thread:
// accept, read and write frames, encipher and decode like the real server, close or reset.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "codec/value.h"
#include "common/bytes.h"
#include "platform/tcp.h"
#include "platform/testing/virtual_loop.h"
#include "transport/server_endpoint.h"

namespace statclient::testing {

class ScriptedPeer {
  public:
    ScriptedPeer();
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    bool listening() const { return listener != 0; }
    std::uint16_t port() const { return boundPort; }
    transport::ServerEndpoint endpoint() const {
        return transport::ServerEndpoint("127.0.0.1", boundPort, true);
    }
    // The 6-byte address entry of this peer, as a handshake reply lists it.
    common::ByteVector addressEntry() const;

    bool accept(std::uint32_t timeoutMs = 5000);
    bool sendRaw(const common::ByteVector& bytes);
    bool sendFrame(const common::ByteVector& payload);
    // Encoded, enciphered with the peer's current cipher, framed; the values are freed.
    bool sendMessage(codec::ValueList values);
    // Exactly count bytes, or nothing when they do not come in time.
    std::optional<common::ByteVector> readRaw(std::size_t count, std::uint32_t timeoutMs = 5000);
    std::optional<common::ByteVector> readFrame(std::uint32_t timeoutMs = 5000);
    // The next frame deciphered and decoded, in describeValues form ("" when none came).
    std::string readMessage(std::uint32_t timeoutMs = 5000);
    // True when the client ended the connection within the time.
    bool waitForEnd(std::uint32_t timeoutMs = 5000);
    // True when nothing arrives within the time.
    bool staysQuiet(std::uint32_t timeoutMs);

    void setCipher(int type, common::ByteVector key) {
        cipherType = type;
        cipherKey = std::move(key);
    }
    void closeConnection();
    void resetConnection();
    void closeListener();

  private:
    platform::Socket listener = 0;
    platform::Socket connection = 0;
    std::uint16_t boundPort = 0;
    bool started = false;
    int cipherType = 0;
    common::ByteVector cipherKey;
};

// Runs the virtual loop, 100 ms at a time with a little real time for the receive threads,
// until done() or about five seconds of real time have passed.
bool pumpUntil(platform::testing::VirtualLoop& loop, const std::function<bool()>& done,
               int attempts = 1000);

}  // namespace statclient::testing
