#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "codec/asn_codec.h"
#include "common/bytes.h"
#include "platform/clock.h"
#include "platform/md5.h"
#include "server.h"
#include "transport/cipher.h"
#include "transport/frame_assembler.h"

namespace statserver {

namespace {

constexpr std::size_t kHelloSize = 15;
constexpr std::int64_t kPushCode = 0;
constexpr std::int64_t kPushPing = 0;
constexpr std::int64_t kPushSettings = 2;
constexpr std::int64_t kPushText = 5;
constexpr std::int64_t kPushCode23 = 23;
constexpr std::int64_t kPushError = 238;
constexpr std::int64_t kReportTimings = 4;
constexpr std::int64_t kReportNotes = 6;
constexpr std::size_t kFloodPingBytes = 1000;

std::uint32_t readBig(const std::uint8_t* p, int width) {
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

// From the system's entropy source, for cipher keys as well as junk.
common::ByteVector randomBytes(std::size_t count) {
    static std::mutex lock;
    static std::random_device source;
    std::lock_guard<std::mutex> guard(lock);
    common::ByteVector out(count);
    for (std::size_t i = 0; i < count; i += 4) {
        const unsigned word = source();
        for (std::size_t k = 0; k < 4 && i + k < count; ++k)
            out[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    return out;
}

class Session final : public transport::FrameOwner {
  public:
    Session(ServerContext& c, platform::Socket s, int id) : context(c), socket(s), connection(id) {}

    void run();

    void queueFrame(const std::uint8_t* data, std::size_t size) override {
        frames.emplace_back(data, data + size);
    }
    void disconnect() override { overLimit = true; }

  private:
    using Json = nlohmann::ordered_json;

    void log(const std::string& event, Json fields = Json::object()) {
        Json all = Json::object();
        all["conn"] = connection;
        for (auto& [k, v] : fields.items()) all[k] = v;
        context.log.write(event, std::move(all));
    }
    // False when the connection must end.
    bool handle(const common::ByteVector& frame);
    bool handleHello(const common::ByteVector& frame);
    void handleMessage(const common::ByteVector& frame);
    void handleReport(const codec::ValueList& values);
    void answer(std::int64_t command, std::int64_t request, codec::ValueList results);
    bool sendFrame(const common::ByteVector& payload);
    bool sendValues(const codec::ValueList& values, bool plain = false);
    void sendPing();

    ServerContext& context;
    const Options& options = context.options;
    platform::Socket socket;
    int connection;
    transport::FrameAssembler assembler{this};
    std::deque<common::ByteVector> frames;
    bool overLimit = false;
    bool helloSeen = false;
    bool inSession = false;
    std::unique_ptr<transport::Cipher> cipher = transport::makeCipher(0);
    codec::AsnCodec codec;
    std::uint64_t nextPingMs = 0;
    std::int64_t pingCount = 0;
    // Pings sent and not yet echoed: their frames, as sent, and when.
    std::vector<std::pair<common::ByteVector, std::uint64_t>> pendingPings;
    std::vector<std::int64_t> pendingPingNumbers;
};

bool Session::sendFrame(const common::ByteVector& payload) {
    common::ByteVector frame(payload.size() + 2);
    frame[0] = static_cast<std::uint8_t>(payload.size() >> 8);
    frame[1] = static_cast<std::uint8_t>(payload.size() & 0xFF);
    if (!payload.empty()) std::memcpy(frame.data() + 2, payload.data(), payload.size());
    return sendAll(socket, frame.data(), frame.size());
}

bool Session::sendValues(const codec::ValueList& values, bool plain) {
    common::ByteVector bytes = codec.encode(values);
    if (!plain) bytes = cipher->encrypt(bytes);
    return sendFrame(bytes);
}

void Session::run() {
    log("connect");
    std::uint8_t buffer[65536];
    std::string reason = "server stopping";
    while (!context.stopping.load()) {
        std::uint64_t now = platform::systemMonotonicMs();
        if (inSession && options.pingIntervalMs > 0 && now >= nextPingMs) {
            sendPing();
            nextPingMs = now + static_cast<std::uint64_t>(options.pingIntervalMs);
        }
        if (!platform::waitReadable(socket, 50)) continue;
        int n = platform::receiveSome(socket, buffer, sizeof buffer);
        if (n == 0) {
            reason = "peer closed";
            break;
        }
        if (n < 0) {
            if (platform::lastSocketError() == platform::socket_error::kWouldBlock) continue;
            reason = "receive error " + std::to_string(platform::lastSocketError());
            break;
        }
        assembler.feed(buffer, static_cast<std::size_t>(n));
        bool keep = true;
        while (keep && !frames.empty()) {
            common::ByteVector frame = std::move(frames.front());
            frames.pop_front();
            keep = handle(frame);
        }
        if (overLimit) {
            reason = "frame over the size limit";
            break;
        }
        if (!keep) {
            reason = "closed by the server";
            break;
        }
    }
    log("close", Json{{"reason", reason}});
    platform::shutdownSocket(socket);
    platform::closeSocket(socket);
}

bool Session::handle(const common::ByteVector& frame) {
    if (!helloSeen) return handleHello(frame);
    if (!inSession) return true;  // waiting forever in the handshake
    // A ping comes back byte for byte, still enciphered.
    for (std::size_t i = 0; i < pendingPings.size(); ++i) {
        if (pendingPings[i].first == frame) {
            log("ping-echo", Json{{"ping", pendingPingNumbers[i]},
                                  {"ms", platform::systemMonotonicMs() - pendingPings[i].second}});
            pendingPings.erase(pendingPings.begin() + static_cast<std::ptrdiff_t>(i));
            pendingPingNumbers.erase(pendingPingNumbers.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    handleMessage(frame);
    return true;
}

bool Session::handleHello(const common::ByteVector& frame) {
    helloSeen = true;
    if (frame.size() != kHelloSize) {
        log("bad-hello", Json{{"bytes", frame.size()}});
        return false;
    }
    const std::uint8_t* p = frame.data();
    log("hello", Json{{"framing", readBig(p, 2)},
                      {"cipherFamily", readBig(p + 2, 2)},
                      {"constant", readBig(p + 4, 2)},
                      {"clientType", readBig(p + 6, 2)},
                      {"version", Json::array({p[8], p[9], p[10]})},
                      {"tail", readBig(p + 11, 4)}});
    if (options.noHandshake) return true;

    const std::uint32_t session = context.nextSession.fetch_add(1);
    common::ByteVector addresses;
    Json addressText = Json::array();
    for (const auto& [address, port] : options.resources) {
        for (int shift = 24; shift >= 0; shift -= 8)
            addresses.push_back(static_cast<std::uint8_t>(address >> shift));
        addresses.push_back(static_cast<std::uint8_t>(port >> 8));
        addresses.push_back(static_cast<std::uint8_t>(port & 0xFF));
        addressText.push_back(std::to_string(address >> 24) + "." +
                              std::to_string((address >> 16) & 255) + "." +
                              std::to_string((address >> 8) & 255) + "." +
                              std::to_string(address & 255) + ":" + std::to_string(port));
    }
    const common::ByteVector key = randomBytes(16);
    codec::OwnedValues reply(
        codec::ValueList{new codec::Long(session), new codec::ByteArray(addresses),
                         new codec::Long(options.cipher), new codec::ByteArray(key)});
    if (!sendValues(reply.values(), true)) return false;
    cipher = transport::makeCipher(options.cipher);
    cipher->setKey(key);
    // The key itself stays out of the log: only its length.
    log("handshake", Json{{"session", session},
                          {"cipher", options.cipher},
                          {"keyBytes", key.size()},
                          {"resources", addressText}});

    if (options.closeAfterHandshake) return false;
    if (options.garbage) {
        common::ByteVector junk = randomBytes(64);
        junk[0] = 0xFF;  // after deciphering: a type tag no value uses, so it never decodes
        log("garbage", Json{{"bytes", junk.size()}});
        return sendFrame(cipher->encrypt(junk));
    }
    if (options.oversized) {
        // The header announces 65535 bytes, over the client's 60,000-byte limit.
        const std::uint8_t header[] = {0xFF, 0xFF, 0, 0, 0, 0};
        log("oversized");
        return sendAll(socket, header, sizeof header);
    }
    inSession = true;
    if (!context.settings.empty()) {
        auto* pairs = new codec::Collection();
        for (const auto& [k, v] : context.settings) {
            pairs->add(new codec::String(k));
            pairs->add(new codec::String(v));
        }
        const std::int32_t revision = context.nextRevision.fetch_add(1);
        codec::OwnedValues push(codec::ValueList{new codec::Long(kPushCode), nullptr,
                                                 new codec::Long(kPushSettings),
                                                 new codec::Long(revision), pairs});
        if (!sendValues(push.values())) return false;
        log("settings", Json{{"revision", revision}, {"pairs", context.settings.size()}});
    }
    for (const std::string& text : options.pushTexts) {
        codec::OwnedValues push(codec::ValueList{new codec::Long(kPushCode), nullptr,
                                                 new codec::Long(kPushText),
                                                 new codec::String(text)});
        if (!sendValues(push.values())) return false;
        log("text", Json{{"text", latin1ToUtf8(text)}});
    }
    if (options.pushCode23) {
        codec::OwnedValues push(
            codec::ValueList{new codec::Long(kPushCode), nullptr, new codec::Long(kPushCode23)});
        if (!sendValues(push.values())) return false;
        log("code", Json{{"code", kPushCode23}});
    }
    if (options.pingFlood > 0) {
        // One ping of about a kilobyte, sent again and again: the client echoes each, and
        // nothing here reads the echoes.
        codec::OwnedValues ping(
            codec::ValueList{new codec::Long(kPushCode), nullptr, new codec::Long(kPushPing),
                             new codec::ByteArray(common::ByteVector(kFloodPingBytes, 0x5A))});
        const common::ByteVector payload = cipher->encrypt(codec.encode(ping.values()));
        int sent = 0;
        while (sent < options.pingFlood && sendFrame(payload)) ++sent;
        log("ping-flood", Json{{"pings", sent}});
        if (sent < options.pingFlood) return false;
    }
    nextPingMs = platform::systemMonotonicMs() + static_cast<std::uint64_t>(options.pingIntervalMs);
    return true;
}

void Session::sendPing() {
    const std::int64_t number = ++pingCount;
    codec::OwnedValues ping(codec::ValueList{new codec::Long(kPushCode), nullptr,
                                             new codec::Long(kPushPing), new codec::Long(number)});
    common::ByteVector payload = cipher->encrypt(codec.encode(ping.values()));
    common::ByteVector frame = payload;
    if (!sendFrame(payload)) return;
    pendingPings.emplace_back(std::move(frame), platform::systemMonotonicMs());
    pendingPingNumbers.push_back(number);
    log("ping", Json{{"ping", number}});
}

void Session::handleMessage(const common::ByteVector& frame) {
    codec::OwnedValues values(codec.decode(cipher->decrypt(frame)));
    if (values.size() < 2) {
        log("undecodable", Json{{"bytes", frame.size()}});
        return;
    }
    const std::int64_t command = codec::longValue(values[0]);
    const std::int64_t request = codec::longValue(values[1]);
    if (command == 0) {
        handleReport(values.values());
        return;
    }
    if (command == 117) {
        const std::int64_t number = codec::longValue(values[3]);
        log("request", Json{{"command", command},
                            {"request", request},
                            {"user", latin1ToUtf8(codec::stringValue(values[2]))},
                            {"code", static_cast<std::int32_t>(number & 0xFFFFFFFF)},
                            {"word", static_cast<std::int32_t>(number >> 32)}});
        answer(command, request, {});
        return;
    }
    if (command == 118) {
        const std::string hash = codec::stringValue(values[2]);
        const bool verdict =
            !options.rejectChecks && !context.expectedMd5.empty() && hash == context.expectedMd5;
        log("request", Json{{"command", command},
                            {"request", request},
                            {"hash", latin1ToUtf8(hash)},
                            {"name", latin1ToUtf8(codec::stringValue(values[3]))},
                            {"verdict", verdict}});
        answer(command, request, codec::ValueList{new codec::Bool(verdict)});
        return;
    }
    codec::ValueList args(values.values().begin() + 2, values.values().end());
    log("request", Json{{"command", command}, {"request", request}, {"args", valuesToJson(args)}});
    answer(command, request, {});
}

void Session::handleReport(const codec::ValueList& values) {
    const std::int64_t kind = values.size() > 2 ? codec::longValue(values[2]) : -1;
    const codec::Value* list = values.size() > 3 ? values[3] : nullptr;
    const auto* container = dynamic_cast<const codec::ValueContainer*>(list);
    if (kind == kReportTimings && container) {
        Json entries = Json::array();
        for (const codec::Value* entry : container->items()) {
            const auto* pair = dynamic_cast<const codec::ValueContainer*>(entry);
            if (!pair) continue;
            const auto* names = dynamic_cast<const codec::ValueContainer*>(pair->item(0));
            std::int64_t numbers[3] = {0, 0, 0};
            if (const auto* longs = dynamic_cast<const codec::ValueContainer*>(pair->item(1))) {
                for (int i = 0; i < 3; ++i) numbers[i] = codec::longValue(longs->item(i));
            } else if (const auto* g = dynamic_cast<const codec::GLongArray*>(pair->item(1))) {
                for (int i = 0; i < 3; ++i) numbers[i] = g->at(i);
            }
            entries.push_back(
                Json{{"name", latin1ToUtf8(names ? codec::stringValue(names->item(0)) : "")},
                     {"phase", latin1ToUtf8(names ? codec::stringValue(names->item(1)) : "")},
                     {"count", numbers[0]},
                     {"total", numbers[1]},
                     {"failures", numbers[2]}});
        }
        log("report", Json{{"kind", "timings"},
                           {"request", codec::longValue(values[1])},
                           {"entries", entries}});
        return;
    }
    if (kind == kReportNotes && container) {
        Json notes = Json::array();
        for (const codec::Value* note : container->items())
            notes.push_back(latin1ToUtf8(codec::stringValue(note)));
        log("report",
            Json{{"kind", "notes"}, {"request", codec::longValue(values[1])}, {"notes", notes}});
        return;
    }
    codec::ValueList args(values.begin() + 2, values.end());
    log("report", Json{{"kind", "other"}, {"args", valuesToJson(args)}});
}

void Session::answer(std::int64_t command, std::int64_t request, codec::ValueList results) {
    codec::OwnedValues owned(std::move(results));
    if (options.noAnswer) return;
    if (options.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMs));
    if (options.errorAnswer >= 0) {
        codec::OwnedValues message(codec::ValueList{
            new codec::Long(kPushCode), new codec::Long(request), new codec::Long(kPushError),
            new codec::Long(command), new codec::Long(options.errorAnswer)});
        if (sendValues(message.values()))
            log("answer",
                Json{{"command", command}, {"request", request}, {"error", options.errorAnswer}});
        return;
    }
    codec::ValueList message{new codec::Long(command), new codec::Long(request)};
    for (codec::Value* v : owned.release()) message.push_back(v);
    codec::OwnedValues whole(std::move(message));
    if (sendValues(whole.values()))
        log("answer", Json{{"command", command},
                           {"request", request},
                           {"results", valuesToJson(codec::ValueList(whole.values().begin() + 2,
                                                                     whole.values().end()))}});
}

}  // namespace

void runStatSession(ServerContext& context, platform::Socket socket, int connectionId) {
    Session session(context, socket, connectionId);
    session.run();
}

bool sendAll(platform::Socket socket, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        int n = platform::sendSome(socket, data + done, static_cast<int>(size - done), 10000);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string fileMd5Hex(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    platform::Md5 md5;
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        if (in.gcount() > 0 && !md5.update(buffer, static_cast<std::size_t>(in.gcount())))
            return "";
    }
    platform::Md5Digest digest{};
    if (!md5.finish(digest)) return "";
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : digest) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

}  // namespace statserver
