// A server session after a valid hello, fed whatever a client might send: no crash, leak or
// undefined behaviour, and the session's own promises hold — every frame it sends is whole and
// decodes under the key it handed out, an Undecodable keeps at most its head, the close is
// recorded exactly once, and messages of any content never end a session on their own.
//
// Input: byte 0 = flags. Bit 0: RC4 (else plain). Bit 1: the rest is one raw byte stream,
// framing and all, fed in pieces of byte 1 + 1 bytes. Otherwise the rest is messages: a length
// byte (255: all the rest), then that many bytes, each enciphered with the session's key and
// framed as the client would; with bit 2 a server ping and its echo go before each message.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "codec/asn_codec.h"
#include "codec/diagnostics.h"
#include "protocol/server_session.h"
#include "transport/cipher.h"

namespace {

constexpr std::uint8_t kRc4 = 1;
constexpr std::uint8_t kRaw = 2;
constexpr std::uint8_t kPings = 4;
constexpr std::uint8_t kRestOfInput = 255;
const std::uint8_t kHelloFrame[] = {0x00, 0x0F, 0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 0x01,
                                    0x28, 0x02, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00};

class Quiet : public codec::DiagnosticSink {
  public:
    void write(std::string_view) override {}
};

struct Policy : protocol::SessionPolicy {
    protocol::SettingPairs settingsFor(const events::Hello&) override {
        return {{"installer.serverName", "127.0.0.1:8080"}, {"stat.user.action", "user.action"}};
    }
    protocol::Verdict judgeFile(const std::string& md5, const std::string&) override {
        if (md5 == "0123456789abcdef0123456789abcdef") return {true, 1};
        return {};
    }
};

// Checks every frame as it leaves and keeps the last one (a ping to echo).
struct Output : protocol::SessionOutput {
    codec::AsnCodec codec;
    std::unique_ptr<transport::Cipher> cipher;  // set from the handshake reply
    common::ByteVector lastPayload;
    int closes = 0;
    bool opened = false;

    void sendFrame(common::ByteVector frame) override {
        if (frame.size() < 2) std::abort();
        const std::size_t n = static_cast<std::size_t>(frame[0]) << 8 | frame[1];
        if (n != frame.size() - 2 || n > protocol::ServerSession::kClientPayloadLimit) std::abort();
        lastPayload.assign(frame.begin() + 2, frame.end());
        if (!cipher) {
            codec::OwnedValues reply(codec.decode(lastPayload));
            if (reply.size() != 4) std::abort();
            cipher = transport::makeCipher(static_cast<int>(codec::longValue(reply[2])));
            if (!cipher) std::abort();
            cipher->setKey(codec::byteArrayValue(reply[3]));
            return;
        }
        codec::OwnedValues message(codec.decode(cipher->decrypt(lastPayload)));
        if (message.size() < 2 || codec::longValue(message[0]) < 0) std::abort();
    }
    void record(events::Payload event) override {
        if (std::holds_alternative<events::SessionOpened>(event)) {
            if (opened) std::abort();
            opened = true;
        } else if (!opened) {
            std::abort();  // nothing comes before the session is opened
        }
        if (std::holds_alternative<events::SessionClosed>(event)) ++closes;
        if (const auto* bad = std::get_if<events::Undecodable>(&event)) {
            if (bad->head.size() > protocol::ServerSession::kUndecodableHead) std::abort();
            if (bad->head.size() > bad->size) std::abort();
        }
    }
};

common::ByteVector framed(const common::ByteVector& payload) {
    common::ByteVector out(payload.size() + 2);
    out[0] = static_cast<std::uint8_t>(payload.size() >> 8);
    out[1] = static_cast<std::uint8_t>(payload.size() & 0xFF);
    for (std::size_t i = 0; i < payload.size(); ++i) out[i + 2] = payload[i];
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Quiet quiet;
    codec::setDiagnosticSink(&quiet);
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    Policy policy;
    Output output;
    protocol::SessionOptions options;
    options.cipher = (flags & kRc4) ? 2 : 0;
    options.sessionId = 5;
    protocol::ServerSession session(options, policy, output);
    if (!session.receive(kHelloFrame, sizeof kHelloFrame) || !session.inSession()) std::abort();

    std::size_t p = 1;
    if (flags & kRaw) {
        const std::size_t piece = size > 1 ? static_cast<std::size_t>(data[1]) + 1 : 1;
        bool open = true;
        for (p = 2; p < size; p += piece) {
            const std::size_t n = std::min(piece, size - p);
            // A copy of exactly the piece, so a read past it is caught.
            const std::vector<std::uint8_t> chunk(data + p, data + p + n);
            const bool kept = session.receive(chunk.data(), chunk.size());
            if (!open && kept) std::abort();  // once ended, it stays ended
            open = open && kept;
        }
    } else {
        while (p < size) {
            std::size_t n = data[p++];
            if (n == kRestOfInput || n > size - p) n = size - p;
            if (flags & kPings) {
                if (!session.sendPing()) std::abort();
                const common::ByteVector echo = framed(output.lastPayload);
                if (!session.receive(echo.data(), echo.size())) std::abort();
            }
            const common::ByteVector plain(data + p, data + p + n);
            p += n;
            const common::ByteVector frame = framed(output.cipher->encrypt(plain));
            if (!session.receive(frame.data(), frame.size())) std::abort();
        }
    }
    session.end("fuzz input ended");
    if (output.closes != 1) std::abort();
    return 0;
}
