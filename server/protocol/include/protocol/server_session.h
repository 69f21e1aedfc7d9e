#pragma once
// The server's side of one client connection, without the socket: the bytes the socket read go
// in, the frames to write and the events to store come out. The dialogue:
//   1. the 15-byte hello (any other first frame ends the connection);
//   2. the handshake reply as the first, plain packet [Long session id, ByteArray resources,
//      Long cipher, ByteArray key], with a fresh random 16-byte key for this connection;
//   3. the settings push [Long 0, null, Long 2, Long revision, Collection of key, value, ...];
//   4. the session: 117 is answered with an empty result, 118 with [118, n, Bool verdict],
//      reports 0/4 (timings) and 0/6 (notes) are read and not answered, any other request gets
//      an empty answer, echoes of the server's pings are recognised byte for byte.
// A message that cannot be read (or has parts of the wrong shape) is recorded as Undecodable
// with its first bytes after deciphering, and the session goes on. A 117 or 118 whose arguments
// have the wrong shape is still answered (117 empty, 118 false without asking the policy), so the
// client does not wait out its time-out. The codec's diagnostics about such a message go to the
// process's diagnostic sink (codec/diagnostics.h), which the program installs.
//
// Events, each handed to SessionOutput::record as it happens: SessionOpened once the handshake
// reply is out; Command, FileCheck, Timings, Notes and Undecodable in the session; and
// SessionClosed exactly once after a SessionOpened — recorded by receive() when it ends the
// connection, or by end() when the connection ends for a reason only the caller sees (peer
// closed, time-out, server stopping). A connection that never got its handshake records
// nothing. The destructor records nothing: call end() first.
//
// One thread at a time; the session never blocks unless its hooks do (SessionHooks).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/asn_codec.h"
#include "common/bytes.h"
#include "events/event.h"
#include "protocol/client_messages.h"
#include "protocol/frame_reader.h"
#include "protocol/session_hooks.h"
#include "transport/cipher.h"

namespace protocol {

using SettingPairs = std::vector<std::pair<std::string, std::string>>;

struct Verdict {
    bool confirmed = false;
    std::optional<std::int64_t> releaseId;
};

// What the session asks of its server. Called on the connection's thread; must not block.
class SessionPolicy {
  public:
    virtual ~SessionPolicy() = default;
    // Pushed in this order; empty = no push.
    virtual SettingPairs settingsFor(const events::Hello& hello) = 0;
    virtual Verdict judgeFile(const std::string& md5Hex, const std::string& name) = 0;
    // The revision the push carries; asked right after a non-empty settingsFor. The client
    // keeps it and sends it nowhere.
    virtual std::int32_t settingsRevision() { return 1; }
};

// Where the session's output goes. Called on the connection's thread; must not block.
class SessionOutput {
  public:
    virtual ~SessionOutput() = default;
    // A whole frame, 2-byte header included.
    virtual void sendFrame(common::ByteVector frame) = 0;
    // The caller stamps session key and time (and the peer into SessionOpened, if it keeps it).
    virtual void record(events::Payload event) = 0;
};

struct SessionOptions {
    // 0 plain, 1 XOR, 2 RC4; any other number is taken as 0.
    int cipher = 2;
    // Resource servers named in the handshake reply: IPv4 address and port, host order.
    ResourceList resources;
    // Longest payload accepted from the client; a header announcing more ends the connection.
    std::size_t payloadLimit = 60000;
    // The handshake's Long.
    std::uint32_t sessionId = 0;
    // The reference server's misbehaviour and log; null in zenk-server. Not owned.
    SessionHooks* hooks = nullptr;
};

class ServerSession {
  public:
    // Longest payload the client accepts: a message longer than this is never sent.
    static constexpr std::size_t kClientPayloadLimit = 60000;
    static constexpr std::size_t kKeyBytes = 16;
    // Undecodable keeps this many of the message's first bytes.
    static constexpr std::size_t kUndecodableHead = 32;
    // Pings awaiting their echo; the oldest is forgotten beyond this.
    static constexpr std::size_t kPendingPings = 16;

    ServerSession(const SessionOptions& options, SessionPolicy& policy, SessionOutput& output);
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    // Bytes as read from the socket, cut anywhere. False when the connection must end now;
    // closeReason() says why, and SessionClosed is already recorded. Every later call is false.
    bool receive(const std::uint8_t* data, std::size_t size);
    // The connection ended outside the dialogue: records SessionClosed (reason) once, if the
    // session was opened. Further receive() calls are refused.
    void end(const std::string& reason);

    bool helloSeen() const { return sawHello; }
    bool inSession() const { return sessionOpen; }
    bool ended() const { return finished; }
    const std::string& closeReason() const { return reason; }
    // The cipher the handshake named (after an unknown number was taken as 0).
    int cipher() const { return cipherType; }

    // A server ping [Long 0, null, Long 0, Long n], n = 1, 2, ...; its echo is recognised byte
    // for byte. False outside the session.
    bool sendPing();

  private:
    bool handleFrame(const common::ByteVector& payload);
    bool handleHello(const common::ByteVector& payload);
    bool startSession(const events::Hello& hello);
    void handleMessage(const common::ByteVector& payload);
    void handleReport(const Request& request, const common::ByteVector& message);
    void answer(std::int64_t command, std::int64_t number, codec::ValueList results);
    // Encodes, enciphers (unless plain) and frames; false when the message is over the client's
    // limit (or cannot be encoded) and was not sent.
    bool sendValues(const codec::ValueList& values, bool plain = false);
    // The message's size and first bytes, deciphered.
    void recordUndecodable(const common::ByteVector& message);
    bool fail(std::string why);
    void recordClosed();

    SessionOptions options;
    SessionPolicy& policy;
    SessionOutput& output;
    SessionHooks defaultHooks;
    SessionHooks& hooks;
    FrameReader reader;
    codec::AsnCodec codec;
    int cipherType = 0;
    std::unique_ptr<transport::Cipher> sessionCipher;
    bool sawHello = false;
    bool sessionOpen = false;
    bool opened = false;  // SessionOpened was recorded
    bool closedRecorded = false;
    bool finished = false;
    std::string reason;
    std::int64_t pingCount = 0;
    // Pings sent and not yet echoed: their payloads as sent, and their numbers.
    std::vector<std::pair<common::ByteVector, std::int64_t>> pendingPings;
};

}  // namespace protocol
