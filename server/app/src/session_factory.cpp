#include "session_factory.h"

#include "protocol/server_session.h"

namespace app {

namespace {

// Answers from one registry snapshot, kept for the connection's life.
class SnapshotPolicy final : public protocol::SessionPolicy {
  public:
    SnapshotPolicy(std::shared_ptr<const registry::Snapshot> s, std::int32_t r)
        : snapshot(std::move(s)), revision(r) {}
    protocol::SettingPairs settingsFor(const events::Hello& hello) override {
        return snapshot->settingsFor(hello);
    }
    protocol::Verdict judgeFile(const std::string& md5Hex, const std::string&) override {
        const registry::Verdict v = snapshot->judge(md5Hex);
        return protocol::Verdict{v.confirmed, v.releaseId};
    }
    std::int32_t settingsRevision() override { return revision; }

  private:
    std::shared_ptr<const registry::Snapshot> snapshot;
    std::int32_t revision;
};

// The protocol's output interface onto the connection's.
class OutputBridge final : public protocol::SessionOutput {
  public:
    explicit OutputBridge(net::DialogueOutput& o) : output(o) {}
    void sendFrame(common::ByteVector frame) override { output.sendFrame(std::move(frame)); }
    void record(events::Payload event) override { output.record(std::move(event)); }

  private:
    net::DialogueOutput& output;
};

class SessionDialogue final : public net::Dialogue {
  public:
    SessionDialogue(const protocol::SessionOptions& options,
                    std::shared_ptr<const registry::Snapshot> snapshot, std::int32_t revision,
                    net::DialogueOutput& output)
        : policy(std::move(snapshot), revision), bridge(output), session(options, policy, bridge) {}
    bool receive(const std::uint8_t* data, std::size_t size) override {
        return session.receive(data, size);
    }
    std::string closeReason() const override { return session.closeReason(); }
    void end(const std::string& reason) override { session.end(reason); }
    bool helloSeen() const override { return session.helloSeen(); }

  private:
    SnapshotPolicy policy;
    OutputBridge bridge;
    protocol::ServerSession session;  // last: it holds references to the two above
};

}  // namespace

SessionFactory::SessionFactory(registry::Registry& r, DialogueSettings s)
    : registry(r), settings(s) {}

std::unique_ptr<net::Dialogue> SessionFactory::open(net::DialogueOutput& output,
                                                    std::uint64_t sessionKey, const std::string&) {
    const DialogueSettings now = current();
    protocol::SessionOptions options;
    options.cipher = now.cipher;
    options.payloadLimit = now.payloadLimit;
    // The handshake's id is 32 bits; the low bits of the key differ from one session to the next.
    options.sessionId = static_cast<std::uint32_t>(sessionKey);
    return std::make_unique<SessionDialogue>(options, registry.current(), now.revision, output);
}

void SessionFactory::replace(DialogueSettings s) {
    std::lock_guard<std::mutex> guard(lock);
    settings = s;
}

DialogueSettings SessionFactory::current() const {
    std::lock_guard<std::mutex> guard(lock);
    return settings;
}

}  // namespace app
