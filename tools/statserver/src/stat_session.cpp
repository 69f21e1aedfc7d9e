#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "platform/clock.h"
#include "platform/md5.h"
#include "protocol/message_codes.h"
#include "protocol/server_session.h"
#include "server.h"

namespace statserver {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kReadBuffer = 65536;
constexpr int kWaitMs = 50;
constexpr std::size_t kFloodPingBytes = 1000;

std::string dotted(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// One connection: the socket loop here, the dialogue in protocol::ServerSession, which asks
// this object for its settings and verdicts, hands it the frames to write, and tells it, through
// the hooks, how to misbehave and what to log.
class Session final : public protocol::SessionPolicy,
                      public protocol::SessionOutput,
                      public protocol::SessionHooks {
  public:
    Session(ServerContext& c, platform::Socket s, int id) : context(c), socket(s), connection(id) {}

    void run();
    // --ping-flood: false when the client stopped taking them.
    bool sendPingFlood(protocol::ServerSession& session);

    // Policy.
    protocol::SettingPairs settingsFor(const events::Hello&) override { return context.settings; }
    std::int32_t settingsRevision() override { return context.nextRevision.fetch_add(1); }
    protocol::Verdict judgeFile(const std::string& md5Hex, const std::string&) override {
        protocol::Verdict verdict;
        verdict.confirmed =
            !options.rejectChecks && !context.expectedMd5.empty() && md5Hex == context.expectedMd5;
        return verdict;
    }

    // Output. The log is written from the hooks, which know the request numbers.
    void sendFrame(common::ByteVector frame) override {
        if (!sendFailed && !sendAll(socket, frame.data(), frame.size())) sendFailed = true;
    }
    void record(events::Payload) override {}

    // Misbehaviour.
    bool answerHello() override { return !options.noHandshake; }
    protocol::AfterHandshake afterHandshake() override {
        if (options.closeAfterHandshake) return protocol::AfterHandshake::Close;
        if (options.garbage) return protocol::AfterHandshake::Garbage;
        if (options.oversized) return protocol::AfterHandshake::Oversized;
        return protocol::AfterHandshake::Session;
    }
    std::vector<std::string> texts() override { return options.pushTexts; }
    bool pushCode23() override { return options.pushCode23; }
    bool answerRequests() override { return !options.noAnswer; }
    std::optional<std::int32_t> errorAnswer() override {
        if (options.errorAnswer < 0) return std::nullopt;
        return options.errorAnswer;
    }
    void beforeAnswer() override {
        if (options.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMs));
    }

    // Log.
    void onHello(const events::Hello& h) override {
        log("hello", Json{{"framing", h.framing},
                          {"cipherFamily", h.cipherFamily},
                          {"constant", h.constant},
                          {"clientType", h.clientType},
                          {"version", Json::array({h.version[0], h.version[1], h.version[2]})},
                          {"tail", h.tail}});
    }
    void onBadHello(std::size_t bytes) override { log("bad-hello", Json{{"bytes", bytes}}); }
    void onHandshake(std::uint32_t session, int cipher, std::size_t keyBytes,
                     const protocol::ResourceList& resources) override {
        Json addressText = Json::array();
        for (const auto& [address, port] : resources)
            addressText.push_back(dotted(address) + ":" + std::to_string(port));
        // The key itself stays out of the log: only its length.
        log("handshake", Json{{"session", session},
                              {"cipher", cipher},
                              {"keyBytes", keyBytes},
                              {"resources", addressText}});
    }
    void onGarbage(std::size_t bytes) override { log("garbage", Json{{"bytes", bytes}}); }
    void onOversized() override { log("oversized"); }
    void onSettings(std::int32_t revision, std::size_t pairs) override {
        log("settings", Json{{"revision", revision}, {"pairs", pairs}});
    }
    void onText(const std::string& text) override {
        log("text", Json{{"text", latin1ToUtf8(text)}});
    }
    void onCode(std::int32_t code) override { log("code", Json{{"code", code}}); }
    void onPing(std::int64_t number) override {
        pingsSent.emplace_back(number, platform::systemMonotonicMs());
        if (pingsSent.size() > protocol::ServerSession::kPendingPings)
            pingsSent.erase(pingsSent.begin());
        log("ping", Json{{"ping", number}});
    }
    void onPingEcho(std::int64_t number) override {
        std::uint64_t ms = 0;
        for (auto it = pingsSent.begin(); it != pingsSent.end(); ++it) {
            if (it->first == number) {
                ms = platform::systemMonotonicMs() - it->second;
                pingsSent.erase(it);
                break;
            }
        }
        log("ping-echo", Json{{"ping", number}, {"ms", ms}});
    }
    void onRequest(std::int64_t command, std::int64_t request, const codec::ValueList& args,
                   const events::Payload* recorded) override {
        if (const auto* c = recorded ? std::get_if<events::Command>(recorded) : nullptr) {
            log("request", Json{{"command", command},
                                {"request", request},
                                {"user", latin1ToUtf8(c->user)},
                                {"code", c->code},
                                {"word", c->word}});
        } else if (const auto* f = recorded ? std::get_if<events::FileCheck>(recorded) : nullptr) {
            log("request", Json{{"command", command},
                                {"request", request},
                                {"hash", latin1ToUtf8(f->md5)},
                                {"name", latin1ToUtf8(f->name)},
                                {"verdict", f->confirmed}});
        } else {
            log("request",
                Json{{"command", command}, {"request", request}, {"args", valuesToJson(args)}});
        }
    }
    void onReport(std::int64_t request, const codec::ValueList& args,
                  const events::Payload* recorded) override {
        if (const auto* t = recorded ? std::get_if<events::Timings>(recorded) : nullptr) {
            Json entries = Json::array();
            for (const events::TimingEntry& e : t->entries)
                entries.push_back(Json{{"name", latin1ToUtf8(e.name)},
                                       {"phase", latin1ToUtf8(e.phase)},
                                       {"count", e.count},
                                       {"total", e.totalMs},
                                       {"failures", e.failures}});
            log("report", Json{{"kind", "timings"}, {"request", request}, {"entries", entries}});
        } else if (const auto* n = recorded ? std::get_if<events::Notes>(recorded) : nullptr) {
            Json notes = Json::array();
            for (const std::string& note : n->notes) notes.push_back(latin1ToUtf8(note));
            log("report", Json{{"kind", "notes"}, {"request", request}, {"notes", notes}});
        } else {
            log("report", Json{{"kind", "other"}, {"args", valuesToJson(args)}});
        }
    }
    void onUndecodable(std::size_t bytes) override { log("undecodable", Json{{"bytes", bytes}}); }
    void onAnswer(std::int64_t command, std::int64_t request,
                  const codec::ValueList& results) override {
        log("answer",
            Json{{"command", command}, {"request", request}, {"results", valuesToJson(results)}});
    }
    void onErrorAnswer(std::int64_t command, std::int64_t request, std::int32_t code) override {
        log("answer", Json{{"command", command}, {"request", request}, {"error", code}});
    }

  private:
    void log(const std::string& event, Json fields = Json::object()) {
        Json all = Json::object();
        all["conn"] = connection;
        for (auto& [k, v] : fields.items()) all[k] = v;
        context.log.write(event, std::move(all));
    }

    ServerContext& context;
    const Options& options = context.options;
    platform::Socket socket;
    int connection;
    bool sendFailed = false;
    // Pings awaiting their echo, with the time they left.
    std::vector<std::pair<std::int64_t, std::uint64_t>> pingsSent;
};

bool Session::sendPingFlood(protocol::ServerSession& session) {
    // One ping of about a kilobyte, sent again and again without reading: the client echoes
    // each, and nothing here reads the echoes.
    codec::OwnedValues ping(codec::ValueList{
        new codec::Long(protocol::kPushCode), nullptr, new codec::Long(protocol::kPushPing),
        new codec::ByteArray(common::ByteVector(kFloodPingBytes, 0x5A))});
    int sent = 0;
    while (sent < options.pingFlood && session.sendMessage(ping.values()) && !sendFailed) ++sent;
    log("ping-flood", Json{{"pings", sent}});
    return sent == options.pingFlood;
}

void Session::run() {
    log("connect");
    protocol::SessionOptions settings;
    settings.cipher = options.cipher;
    settings.resources = options.resources;
    settings.sessionId = context.nextSession.fetch_add(1);
    settings.hooks = this;
    protocol::ServerSession session(settings, *this, *this);

    std::uint8_t buffer[kReadBuffer];
    std::string reason = "server stopping";
    bool pinging = false;
    bool flooded = false;
    std::uint64_t nextPingMs = 0;
    while (!context.stopping.load()) {
        const std::uint64_t now = platform::systemMonotonicMs();
        if (pinging && now >= nextPingMs) {
            session.sendPing();
            nextPingMs = now + static_cast<std::uint64_t>(options.pingIntervalMs);
        }
        if (!platform::waitReadable(socket, kWaitMs)) continue;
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
        if (!session.receive(buffer, static_cast<std::size_t>(n))) {
            reason = session.closeReason();
            break;
        }
        if (sendFailed) {
            reason = "send failed";
            break;
        }
        if (!flooded && session.inSession() && options.pingFlood > 0) {
            flooded = true;
            if (!sendPingFlood(session)) {
                reason = "send failed";
                break;
            }
        }
        if (!pinging && session.inSession() && options.pingIntervalMs > 0) {
            pinging = true;
            nextPingMs =
                platform::systemMonotonicMs() + static_cast<std::uint64_t>(options.pingIntervalMs);
        }
    }
    session.end(reason);
    log("close", Json{{"reason", reason}});
    platform::shutdownSocket(socket);
    platform::closeSocket(socket);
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
