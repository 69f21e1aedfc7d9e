// The server's side of the dialogue against a client made of the real codec, ciphers and frame
// assembler: bytes in, frames and events out, with no socket between them.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/asn_codec.h"
#include "codec/diagnostics.h"
#include "protocol/server_session.h"
#include "transport/cipher.h"
#include "transport/frame_assembler.h"

namespace {

using codec::ValueList;
using common::ByteVector;

const ByteVector kHello = {0x00, 0x01, 0x00, 0x02, 0x00, 0x01, 0x01, 0x28,
                           0x02, 0x04, 0x05, 0x00, 0x00, 0x00, 0x07};
const std::string kGoodMd5 = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kReleaseId = 41;

ByteVector frameOf(const ByteVector& payload) {
    ByteVector out(payload.size() + 2);
    out[0] = static_cast<std::uint8_t>(payload.size() >> 8);
    out[1] = static_cast<std::uint8_t>(payload.size() & 0xFF);
    std::copy(payload.begin(), payload.end(), out.begin() + 2);
    return out;
}

// Settings in order; a file is confirmed when its hash is kGoodMd5.
struct TablePolicy : protocol::SessionPolicy {
    protocol::SettingPairs settings = {{"installer.serverName", "127.0.0.1:8080"},
                                       {"stat.user.action", "user.action"}};
    std::vector<std::string> judged;
    events::Hello seenHello;
    protocol::SettingPairs settingsFor(const events::Hello& hello) override {
        seenHello = hello;
        return settings;
    }
    protocol::Verdict judgeFile(const std::string& md5, const std::string& name) override {
        judged.push_back(md5 + " " + name);
        if (md5 == kGoodMd5) return {true, kReleaseId};
        return {};
    }
    std::int32_t settingsRevision() override { return 12; }
};

struct RecordingOutput : protocol::SessionOutput {
    ByteVector sent;  // every frame, concatenated as the socket would carry them
    std::vector<events::Payload> events;
    void sendFrame(ByteVector frame) override {
        sent.insert(sent.end(), frame.begin(), frame.end());
    }
    void record(events::Payload event) override { events.push_back(std::move(event)); }

    template <typename T>
    std::vector<T> all() const {
        std::vector<T> out;
        for (const auto& e : events)
            if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
        return out;
    }
    template <typename T>
    std::size_t count() const {
        return all<T>().size();
    }
};

// The client's end: frames the server sent are cut by the client's assembler, the first read
// plain as the handshake reply, the rest with the cipher and key that reply named.
class Client : transport::FrameOwner {
  public:
    explicit Client(RecordingOutput& o) : out(o) {}

    // Every message the server sent since the last call, decoded.
    std::vector<codec::OwnedValues> messages() {
        assembler.feed(out.sent.data() + read, out.sent.size() - read);
        read = out.sent.size();
        std::vector<codec::OwnedValues> result;
        for (ByteVector& frame : frames) {
            lastPayloads.push_back(frame);
            if (!cipher) {
                codec::OwnedValues reply(codec.decode(frame));
                cipher = transport::makeCipher(static_cast<int>(codec::longValue(reply[2])));
                cipher->setKey(codec::byteArrayValue(reply[3]));
                key = codec::byteArrayValue(reply[3]);
                result.push_back(std::move(reply));
            } else {
                result.emplace_back(codec.decode(cipher->decrypt(frame)));
            }
        }
        frames.clear();
        return result;
    }
    // A message enciphered and framed as the client's send path makes it.
    ByteVector frame(const ValueList& values) {
        codec::OwnedValues owned{ValueList(values)};
        return frameOf(cipher->encrypt(codec.encode(owned.values())));
    }
    ByteVector enciphered(const ByteVector& plain) { return frameOf(cipher->encrypt(plain)); }

    ByteVector key;
    std::vector<ByteVector> lastPayloads;
    bool oversizedSeen = false;

  private:
    void queueFrame(const std::uint8_t* data, std::size_t size) override {
        frames.emplace_back(data, data + size);
    }
    void disconnect() override { oversizedSeen = true; }

    RecordingOutput& out;
    std::size_t read = 0;
    transport::FrameAssembler assembler{this};
    std::vector<ByteVector> frames;
    codec::AsnCodec codec;
    std::unique_ptr<transport::Cipher> cipher;
};

class ServerSessionTest : public ::testing::Test {
  protected:
    // A new connection: fresh output, client and session.
    void start(protocol::SessionOptions options = {}) {
        out = RecordingOutput();
        client = std::make_unique<Client>(out);
        if (options.sessionId == 0) options.sessionId = 77;
        session = std::make_unique<protocol::ServerSession>(options, policy, out);
    }
    bool feed(const ByteVector& bytes) { return session->receive(bytes.data(), bytes.size()); }
    // Hello, handshake reply and settings push: the client is in session afterwards.
    void open(protocol::SessionOptions options = {}) {
        start(options);
        ASSERT_TRUE(feed(frameOf(kHello)));
        ASSERT_GE(client->messages().size(), 1u);
    }
    bool send(const ValueList& message) { return feed(client->frame(message)); }

    codec::DiagnosticCapture diagnostics;  // the codec's complaints about bad messages
    TablePolicy policy;
    RecordingOutput out;
    std::unique_ptr<Client> client;
    std::unique_ptr<protocol::ServerSession> session;
};

TEST_F(ServerSessionTest, HandshakeReplyThenSettingsOverEachCipher) {
    for (int cipher : {0, 1, 2}) {
        SCOPED_TRACE(cipher);
        protocol::SessionOptions options;
        options.cipher = cipher;
        options.resources = {{0xC0A80102u, 9080}};
        start(options);
        EXPECT_TRUE(feed(frameOf(kHello)));
        EXPECT_TRUE(session->helloSeen());
        EXPECT_TRUE(session->inSession());

        auto messages = client->messages();
        ASSERT_EQ(messages.size(), 2u);
        const codec::OwnedValues& reply = messages[0];
        ASSERT_EQ(reply.size(), 4u);
        EXPECT_EQ(codec::longValue(reply[0]), 77);
        EXPECT_EQ(codec::byteArrayValue(reply[1]),
                  (ByteVector{0xC0, 0xA8, 0x01, 0x02, 0x23, 0x78}));
        EXPECT_EQ(codec::longValue(reply[2]), cipher);
        EXPECT_EQ(codec::byteArrayValue(reply[3]).size(), 16u);

        const codec::OwnedValues& push = messages[1];
        ASSERT_EQ(push.size(), 5u);
        EXPECT_EQ(codec::longValue(push[0]), 0);
        EXPECT_EQ(push[1], nullptr);
        EXPECT_EQ(codec::longValue(push[2]), 2);
        EXPECT_EQ(codec::longValue(push[3]), 12);
        ASSERT_EQ(push[4]->typeName(), codec::kCollectionName);
        EXPECT_EQ(
            codec::describeValue(push[4]), codec::describeValue(codec::OwnedValues(ValueList{[] {
                auto* c = new codec::Collection();
                for (const char* s :
                     {"installer.serverName", "127.0.0.1:8080", "stat.user.action", "user.action"})
                    c->add(new codec::String(s));
                return static_cast<codec::Value*>(c);
            }()})[0]));

        ASSERT_EQ(out.events.size(), 1u);
        const auto& opened = std::get<events::SessionOpened>(out.events[0]);
        EXPECT_EQ(opened.cipher, cipher);
        EXPECT_EQ(opened.hello.framing, 1);
        EXPECT_EQ(opened.hello.cipherFamily, 2);
        EXPECT_EQ(opened.hello.clientType, 296);
        EXPECT_EQ(opened.hello.version, (std::array<std::uint8_t, 3>{2, 4, 5}));
        EXPECT_EQ(opened.hello.tail, 7u);
        EXPECT_EQ(policy.seenHello.clientType, 296);
    }
}

TEST_F(ServerSessionTest, EveryConnectionGetsItsOwnKey) {
    std::vector<ByteVector> keys;
    for (int i = 0; i < 3; ++i) {
        RecordingOutput o;
        Client c(o);
        protocol::ServerSession s({}, policy, o);
        ASSERT_TRUE(s.receive(frameOf(kHello).data(), frameOf(kHello).size()));
        c.messages();
        keys.push_back(c.key);
    }
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(keys[1], keys[2]);
    EXPECT_NE(keys[0], keys[2]);
}

TEST_F(ServerSessionTest, NoSettingsMeansNoPushAndAnUnknownCipherIsPlain) {
    policy.settings.clear();
    protocol::SessionOptions options;
    options.cipher = 7;
    start(options);
    ASSERT_TRUE(feed(frameOf(kHello)));
    auto messages = client->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(codec::longValue(messages[0][2]), 0);
    EXPECT_EQ(session->cipher(), 0);
}

TEST_F(ServerSessionTest, CommandsAndFileChecksAreRecordedAndAnswered) {
    open();
    ASSERT_TRUE(send({new codec::Long(117), new codec::Long(0), new codec::String("S-1-22-1-1000"),
                      new codec::Long((std::int64_t{5} << 32) | 23)}));
    ASSERT_TRUE(send({new codec::Long(118), new codec::Long(1), new codec::String(kGoodMd5),
                      new codec::String("zenk_setup.exe")}));
    ASSERT_TRUE(
        send({new codec::Long(118), new codec::Long(2), new codec::String(std::string(32, 'f')),
              new codec::String("zenk_setup.exe")}));
    ASSERT_TRUE(send({new codec::Long(55), new codec::Long(3), new codec::String("x")}));

    auto answers = client->messages();
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(codec::describeValues(answers[0].values()), "[Long 117, Long 0]");
    EXPECT_EQ(codec::describeValues(answers[1].values()), "[Long 118, Long 1, Bool true]");
    EXPECT_EQ(codec::describeValues(answers[2].values()), "[Long 118, Long 2, Bool false]");
    EXPECT_EQ(codec::describeValues(answers[3].values()), "[Long 55, Long 3]");

    auto commands = out.all<events::Command>();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].user, "S-1-22-1-1000");
    EXPECT_EQ(commands[0].code, 23);
    EXPECT_EQ(commands[0].word, 5);
    auto checks = out.all<events::FileCheck>();
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].md5, kGoodMd5);
    EXPECT_EQ(checks[0].name, "zenk_setup.exe");
    EXPECT_TRUE(checks[0].confirmed);
    EXPECT_EQ(checks[0].releaseId, kReleaseId);
    EXPECT_FALSE(checks[1].confirmed);
    EXPECT_EQ(checks[1].releaseId, std::nullopt);
    // Session opened, one command, two checks: the other request is answered, not recorded.
    EXPECT_EQ(out.events.size(), 4u);
}

TEST_F(ServerSessionTest, TimingsAndNotesReportsAreReadNotAnswered) {
    open();
    auto* entries = new codec::Array();
    for (const char* phase : {"handshake", "connect"}) {
        auto* entry = new codec::Array();
        auto* names = new codec::Array();
        names->add(new codec::String("connection"));
        names->add(new codec::String(phase));
        auto* numbers = new codec::GLongArray();
        for (std::int64_t n : {3, 120, 1}) numbers->add(n);
        entry->add(names);
        entry->add(numbers);
        entries->add(entry);
    }
    ASSERT_TRUE(send({new codec::Long(0), new codec::Long(4), new codec::Long(4), entries}));
    auto* notes = new codec::Array();
    notes->add(new codec::String("first"));
    notes->add(new codec::String("second"));
    ASSERT_TRUE(send({new codec::Long(0), new codec::Long(5), new codec::Long(6), notes}));

    EXPECT_TRUE(client->messages().empty());
    auto timings = out.all<events::Timings>();
    ASSERT_EQ(timings.size(), 1u);
    ASSERT_EQ(timings[0].entries.size(), 2u);
    EXPECT_EQ(timings[0].entries[1].name, "connection");
    EXPECT_EQ(timings[0].entries[1].phase, "connect");
    EXPECT_EQ(timings[0].entries[1].count, 3);
    EXPECT_EQ(timings[0].entries[1].totalMs, 120);
    EXPECT_EQ(timings[0].entries[1].failures, 1);
    auto noted = out.all<events::Notes>();
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0].notes, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(out.count<events::Undecodable>(), 0u);
}

TEST_F(ServerSessionTest, APingsEchoIsRecognisedByteForByte) {
    start();
    EXPECT_FALSE(session->sendPing());  // not before the session
    ASSERT_TRUE(feed(frameOf(kHello)));
    client->messages();
    ASSERT_TRUE(session->sendPing());
    ASSERT_TRUE(session->sendPing());
    auto pings = client->messages();
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(codec::describeValues(pings[1].values()), "[Long 0, null, Long 0, Long 2]");
    const std::size_t recorded = out.events.size();
    // The client sends the packets back unchanged.
    const ByteVector second = client->lastPayloads.back();
    const ByteVector first = client->lastPayloads[client->lastPayloads.size() - 2];
    EXPECT_TRUE(feed(frameOf(second)));
    EXPECT_TRUE(feed(frameOf(first)));
    EXPECT_EQ(out.events.size(), recorded);
    EXPECT_TRUE(client->messages().empty());
    // An echo is taken once: the same bytes again are a message of their own (a ping from the
    // client, which has no request number).
    EXPECT_TRUE(feed(frameOf(first)));
    EXPECT_EQ(out.count<events::Undecodable>(), 1u);
}

// Messages of every wrong shape: none ends the session, each is recorded as Undecodable, and a
// request whose number could be read still gets its answer.
TEST_F(ServerSessionTest, MalformedMessagesAreRecordedAndTheSessionGoesOn) {
    using Make = std::function<ValueList()>;
    auto list = [](std::initializer_list<codec::Value*> items, bool array = true) {
        codec::ValueContainer* c = array ? static_cast<codec::ValueContainer*>(new codec::Array())
                                         : new codec::Collection();
        for (codec::Value* v : items) c->add(v);
        return static_cast<codec::Value*>(c);
    };
    auto S = [](const char* s) { return new codec::String(s); };
    auto L = [](std::int64_t n) { return new codec::Long(n); };
    auto entry = [&](codec::Value* names, codec::Value* numbers) { return list({names, numbers}); };
    struct Case {
        const char* what;
        Make message;
        std::string answer;  // "" for none
        std::size_t timingEntries = 0;
        std::size_t notes = 0;
    };
    const std::vector<Case> cases = {
        {"empty message", [] { return ValueList{}; }, ""},
        {"command alone", [&] { return ValueList{L(117)}; }, ""},
        {"command not a Long",
         [&] {
             return ValueList{S("117"), L(1)};
         },
         ""},
        {"null request number",
         [&] {
             return ValueList{L(117), nullptr, S("u"), L(1)};
         },
         ""},
        {"request number a String",
         [&] {
             return ValueList{L(117), S("1"), S("u"), L(1)};
         },
         ""},
        {"117 without arguments",
         [&] {
             return ValueList{L(117), L(3)};
         },
         "[Long 117, Long 3]"},
        {"117 short",
         [&] {
             return ValueList{L(117), L(3), S("u")};
         },
         "[Long 117, Long 3]"},
        {"117 code null",
         [&] {
             return ValueList{L(117), L(3), S("u"), nullptr};
         },
         "[Long 117, Long 3]"},
        {"117 user a Long",
         [&] {
             return ValueList{L(117), L(3), L(5), L(5)};
         },
         "[Long 117, Long 3]"},
        {"118 without name",
         [&] {
             return ValueList{L(118), L(4), S(kGoodMd5.c_str())};
         },
         "[Long 118, Long 4, Bool false]"},
        {"118 hash a Long",
         [&] {
             return ValueList{L(118), L(4), L(1), S("zenk_setup.exe")};
         },
         "[Long 118, Long 4, Bool false]"},
        {"118 name null",
         [&] {
             return ValueList{L(118), L(4), S(kGoodMd5.c_str()), nullptr};
         },
         "[Long 118, Long 4, Bool false]"},
        {"report without kind",
         [&] {
             return ValueList{L(0), L(5)};
         },
         ""},
        {"report without list",
         [&] {
             return ValueList{L(0), L(5), L(4)};
         },
         ""},
        {"report list a String",
         [&] {
             return ValueList{L(0), L(5), L(4), S("x")};
         },
         ""},
        {"report of unknown kind",
         [&] {
             return ValueList{L(0), L(5), L(9), list({S("x")})};
         },
         ""},
        {"timing names short",
         [&] {
             return ValueList{L(0), L(5), L(4),
                              list({entry(list({S("a")}), list({L(1), L(2), L(3)}))})};
         },
         ""},
        {"timing numbers short",
         [&] {
             return ValueList{L(0), L(5), L(4),
                              list({entry(list({S("a"), S("b")}), list({L(1), L(2)}))})};
         },
         ""},
        {"timing entry null, then a good one",
         [&] {
             return ValueList{
                 L(0), L(5), L(4),
                 list({nullptr, entry(list({S("a"), S("b")}), list({L(1), L(2), L(3)}))}, false)};
         },
         "", 1},
        {"timing number a String",
         [&] {
             return ValueList{L(0), L(5), L(4),
                              list({entry(list({S("a"), S("b")}), list({L(1), S("2"), L(3)}))})};
         },
         ""},
        {"timing entry a Long",
         [&] {
             return ValueList{L(0), L(5), L(4), list({L(1)})};
         },
         ""},
        {"a note not a String",
         [&] {
             return ValueList{L(0), L(5), L(6), list({S("kept"), nullptr, L(3)}, false)};
         },
         "", 0, 1},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        out.events.clear();
        ASSERT_TRUE(send(c.message()));
        EXPECT_TRUE(session->inSession());
        auto answers = client->messages();
        if (c.answer.empty()) {
            EXPECT_TRUE(answers.empty());
        } else {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(codec::describeValues(answers[0].values()), c.answer);
        }
        EXPECT_EQ(out.count<events::Undecodable>(), 1u);
        EXPECT_EQ(out.count<events::Command>(), 0u);
        EXPECT_EQ(out.count<events::FileCheck>(), 0u);
        auto timings = out.all<events::Timings>();
        EXPECT_EQ(timings.empty() ? 0 : timings[0].entries.size(), c.timingEntries);
        auto notes = out.all<events::Notes>();
        EXPECT_EQ(notes.empty() ? 0 : notes[0].notes.size(), c.notes);
    }
    EXPECT_TRUE(policy.judged.empty());

    // Bytes that are no message at all: an empty frame, a tag no value has, a cut-off value.
    for (const ByteVector& plain : {ByteVector{}, ByteVector{0xFF, 1, 2, 3}, ByteVector{0x41}}) {
        out.events.clear();
        ASSERT_TRUE(feed(client->enciphered(plain)));
        ASSERT_EQ(out.count<events::Undecodable>(), 1u);
        const auto bad = out.all<events::Undecodable>()[0];
        EXPECT_EQ(bad.size, plain.size());
        EXPECT_EQ(bad.head, plain);
    }
    // A long one keeps its first 32 bytes, deciphered.
    out.events.clear();
    ByteVector junk(100, 0xFF);
    ASSERT_TRUE(feed(client->enciphered(junk)));
    const auto bad = out.all<events::Undecodable>().at(0);
    EXPECT_EQ(bad.size, 100u);
    EXPECT_EQ(bad.head, ByteVector(32, 0xFF));

    // And the session still works.
    ASSERT_TRUE(send({L(117), L(9), S("u"), L(1)}));
    EXPECT_EQ(client->messages().size(), 1u);
    EXPECT_EQ(out.count<events::Command>(), 1u);
}

TEST_F(ServerSessionTest, TheStreamMayBeCutAnywhere) {
    // The whole client side as one stream: hello, a command, a check, a report.
    start();
    ByteVector hello = frameOf(kHello);
    ASSERT_TRUE(feed(hello));
    client->messages();
    ByteVector stream = client->frame(
        {new codec::Long(117), new codec::Long(0), new codec::String("u"), new codec::Long(4)});
    ByteVector check = client->frame({new codec::Long(118), new codec::Long(1),
                                      new codec::String(kGoodMd5), new codec::String("f")});
    stream.insert(stream.end(), check.begin(), check.end());
    const std::vector<events::Payload> oneChunk = [&] {
        RecordingOutput o;
        protocol::ServerSession s({}, policy, o);
        // This session's key differs, so its messages are built on its own reply.
        Client c(o);
        EXPECT_TRUE(s.receive(hello.data(), hello.size()));
        c.messages();
        ByteVector all = c.frame(
            {new codec::Long(117), new codec::Long(0), new codec::String("u"), new codec::Long(4)});
        ByteVector second = c.frame({new codec::Long(118), new codec::Long(1),
                                     new codec::String(kGoodMd5), new codec::String("f")});
        all.insert(all.end(), second.begin(), second.end());
        EXPECT_TRUE(s.receive(all.data(), all.size()));
        return o.events;
    }();
    // One byte at a time here.
    for (std::uint8_t b : stream) ASSERT_TRUE(session->receive(&b, 1));
    EXPECT_EQ(client->messages().size(), 2u);
    ASSERT_EQ(out.events.size(), oneChunk.size());
    EXPECT_EQ(out.count<events::Command>(), 1u);
    EXPECT_EQ(out.count<events::FileCheck>(), 1u);
    EXPECT_EQ(out.events.size(), 3u);
}

TEST_F(ServerSessionTest, AWrongHelloEndsTheConnectionAndRecordsNothing) {
    struct Case {
        const char* what;
        ByteVector bytes;
    };
    ByteVector longHello = kHello;
    longHello.push_back(0);
    const std::vector<Case> cases = {
        {"14 bytes", frameOf(ByteVector(kHello.begin(), kHello.end() - 1))},
        {"16 bytes", frameOf(longHello)},
        {"empty frame", {0x00, 0x00}},
        // Refused on its header, before any of the 60000 bytes came.
        {"a header announcing 60000 bytes", {0xEA, 0x60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start();
        EXPECT_FALSE(feed(c.bytes));
        EXPECT_EQ(session->closeReason(), "bad hello");
        EXPECT_TRUE(session->helloSeen());
        EXPECT_FALSE(session->inSession());
        EXPECT_TRUE(out.sent.empty());
        EXPECT_TRUE(out.events.empty());
        EXPECT_FALSE(feed(frameOf(kHello)));  // nothing more is read
    }
}

TEST_F(ServerSessionTest, AnOversizedFrameEndsTheSessionAndIsRecordedAsItsClose) {
    protocol::SessionOptions options;
    options.payloadLimit = 100;
    open(options);
    EXPECT_TRUE(feed({0x00, 100}));  // at the limit: waits for its bytes
    ByteVector rest(100, 0);
    EXPECT_TRUE(feed(rest));
    EXPECT_FALSE(feed({0x00, 101}));
    EXPECT_EQ(session->closeReason(), "frame over the size limit");
    EXPECT_FALSE(session->inSession());
    auto closed = out.all<events::SessionClosed>();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].reason, "frame over the size limit");
    session->end("peer closed");  // too late: the close is recorded once
    EXPECT_EQ(out.count<events::SessionClosed>(), 1u);
    EXPECT_FALSE(session->sendPing());
}

TEST_F(ServerSessionTest, EndRecordsTheCloseOnceAndOnlyForAnOpenedSession) {
    start();
    session->end("peer closed");
    EXPECT_TRUE(out.events.empty());
    EXPECT_FALSE(feed(frameOf(kHello)));

    open();
    session->end("time-out");
    session->end("again");
    auto closed = out.all<events::SessionClosed>();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].reason, "time-out");
    EXPECT_FALSE(send(
        {new codec::Long(117), new codec::Long(0), new codec::String("u"), new codec::Long(1)}));
    EXPECT_EQ(out.count<events::Command>(), 0u);
}

TEST_F(ServerSessionTest, ASettingsPushTheClientWouldRefuseEndsTheConnection) {
    // The client drops payloads over 60000 bytes: such a push is not sent at all.
    policy.settings = {{"big", std::string(61000, 'x')}};
    start();
    EXPECT_FALSE(feed(frameOf(kHello)));
    EXPECT_EQ(session->closeReason(), "settings push over the client's limit");
    EXPECT_EQ(client->messages().size(), 1u);  // the handshake reply only
    EXPECT_EQ(out.count<events::SessionOpened>(), 1u);
    EXPECT_EQ(out.count<events::SessionClosed>(), 1u);
}

// The reference server's misbehaviours, one at a time.
struct ScriptedHooks : protocol::SessionHooks {
    bool answerHelloToo = true;
    protocol::AfterHandshake after = protocol::AfterHandshake::Session;
    std::vector<std::string> pushed;
    bool code23 = false;
    bool answers = true;
    std::optional<std::int32_t> error;
    int waits = 0;
    std::vector<std::string> seen;

    bool answerHello() override { return answerHelloToo; }
    protocol::AfterHandshake afterHandshake() override { return after; }
    std::vector<std::string> texts() override { return pushed; }
    bool pushCode23() override { return code23; }
    bool answerRequests() override { return answers; }
    std::optional<std::int32_t> errorAnswer() override { return error; }
    void beforeAnswer() override { ++waits; }
    void onHandshake(std::uint32_t, int, std::size_t keyBytes,
                     const protocol::ResourceList&) override {
        seen.push_back("handshake " + std::to_string(keyBytes));
    }
    void onRequest(std::int64_t command, std::int64_t, const ValueList&,
                   const events::Payload* recorded) override {
        seen.push_back("request " + std::to_string(command) + (recorded ? " read" : " unread"));
    }
    void onAnswer(std::int64_t command, std::int64_t, const ValueList&) override {
        seen.push_back("answer " + std::to_string(command));
    }
    void onErrorAnswer(std::int64_t command, std::int64_t, std::int32_t code) override {
        seen.push_back("error " + std::to_string(command) + " " + std::to_string(code));
    }
};

TEST_F(ServerSessionTest, HooksBreakTheDialogueTheWayTheReferenceServerAsks) {
    ScriptedHooks hooks;
    protocol::SessionOptions options;
    options.hooks = &hooks;
    auto request = [] {
        return ValueList{new codec::Long(117), new codec::Long(6), new codec::String("u"),
                         new codec::Long(1)};
    };

    // No handshake: the hello is read, nothing is sent, later frames are ignored.
    hooks.answerHelloToo = false;
    start(options);
    EXPECT_TRUE(feed(frameOf(kHello)));
    EXPECT_TRUE(feed(frameOf({1, 2, 3})));
    EXPECT_TRUE(out.sent.empty());
    EXPECT_TRUE(out.events.empty());
    EXPECT_FALSE(session->inSession());
    hooks.answerHelloToo = true;

    // Each ends the connection right after the handshake reply.
    for (auto after : {protocol::AfterHandshake::Close, protocol::AfterHandshake::Garbage,
                       protocol::AfterHandshake::Oversized}) {
        SCOPED_TRACE(static_cast<int>(after));
        hooks.after = after;
        start(options);
        EXPECT_FALSE(feed(frameOf(kHello)));
        EXPECT_EQ(session->closeReason(), "closed by the server");
        EXPECT_EQ(out.count<events::SessionOpened>(), 1u);
        EXPECT_EQ(out.count<events::SessionClosed>(), 1u);
        auto messages = client->messages();
        ASSERT_GE(messages.size(), 1u);
        if (after == protocol::AfterHandshake::Garbage) {
            ASSERT_EQ(messages.size(), 2u);
            EXPECT_EQ(messages[1].size(), 0u);  // never decodes
        }
        EXPECT_EQ(client->oversizedSeen, after == protocol::AfterHandshake::Oversized);
    }
    hooks.after = protocol::AfterHandshake::Session;

    // Texts and code 23 after the settings.
    {
        hooks.pushed = {"Maintenance tonight"};
        hooks.code23 = true;
        start(options);
        ASSERT_TRUE(feed(frameOf(kHello)));
        auto messages = client->messages();
        ASSERT_EQ(messages.size(), 4u);
        EXPECT_EQ(codec::describeValues(messages[2].values()),
                  "[Long 0, null, Long 5, String \"Maintenance tonight\"]");
        EXPECT_EQ(codec::describeValues(messages[3].values()), "[Long 0, null, Long 23]");
        hooks.pushed.clear();
        hooks.code23 = false;

        // Error answers instead of results; the request is still recorded.
        hooks.error = 9;
        ASSERT_TRUE(send(request()));
        messages = client->messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(codec::describeValues(messages[0].values()),
                  "[Long 0, Long 6, Long 238, Long 117, Long 9]");
        EXPECT_EQ(out.count<events::Command>(), 1u);
        hooks.error.reset();

        // Silence.
        hooks.answers = false;
        ASSERT_TRUE(send(request()));
        EXPECT_TRUE(client->messages().empty());
        EXPECT_EQ(out.count<events::Command>(), 2u);
    }
    EXPECT_EQ(hooks.waits, 1);
    EXPECT_EQ(hooks.seen.back(), "request 117 read");
    EXPECT_NE(std::find(hooks.seen.begin(), hooks.seen.end(), "error 117 9"), hooks.seen.end());
}

}  // namespace
