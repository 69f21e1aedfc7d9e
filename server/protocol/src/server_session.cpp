#include "protocol/server_session.h"

#include <algorithm>

#include "protocol/message_codes.h"
#include "random_key.h"

namespace protocol {

namespace {

constexpr std::size_t kGarbageBytes = 64;
// After deciphering, a type tag no value uses: the garbage frame never decodes.
constexpr std::uint8_t kNoSuchTag = 0xFF;
// A header announcing 65535 bytes, over the client's limit, and a few bytes of the payload.
constexpr std::uint8_t kOversizedStart[] = {0xFF, 0xFF, 0, 0, 0, 0};

common::ByteVector resourceBytes(const ResourceList& resources) {
    common::ByteVector out;
    for (const auto& [address, port] : resources) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(address >> shift));
        out.push_back(static_cast<std::uint8_t>(port >> 8));
        out.push_back(static_cast<std::uint8_t>(port & 0xFF));
    }
    return out;
}

}  // namespace

ServerSession::ServerSession(const SessionOptions& o, SessionPolicy& p, SessionOutput& out)
    : options(o),
      policy(p),
      output(out),
      hooks(o.hooks ? *o.hooks : defaultHooks),
      reader(kHelloSize) {
    cipherType = options.cipher;
    if (!transport::makeCipher(cipherType)) cipherType = 0;
}

ServerSession::~ServerSession() = default;

bool ServerSession::receive(const std::uint8_t* data, std::size_t size) {
    if (finished) return false;
    std::size_t used = 0;
    while (used < size) {
        const FrameReader::Step step = reader.next(data, size, &used);
        if (step == FrameReader::Step::NeedMore) break;
        if (step == FrameReader::Step::Oversized) {
            if (!sawHello) {
                // The first frame is the hello; one of another length is not our client.
                sawHello = true;
                hooks.onBadHello(reader.announcedSize());
                return fail("bad hello");
            }
            return fail("frame over the size limit");
        }
        if (!handleFrame(reader.frame())) return false;
    }
    return true;
}

void ServerSession::end(const std::string& why) {
    if (finished) return;
    finished = true;
    reason = why;
    sessionOpen = false;
    recordClosed();
}

bool ServerSession::fail(std::string why) {
    finished = true;
    reason = std::move(why);
    sessionOpen = false;
    recordClosed();
    return false;
}

void ServerSession::recordClosed() {
    if (!opened || closedRecorded) return;
    closedRecorded = true;
    output.record(events::SessionClosed{reason});
}

bool ServerSession::handleFrame(const common::ByteVector& payload) {
    if (!sawHello) return handleHello(payload);
    if (!sessionOpen) return true;  // the handshake was withheld: frames are ignored
    for (auto it = pendingPings.begin(); it != pendingPings.end(); ++it) {
        if (it->first == payload) {
            const std::int64_t number = it->second;
            pendingPings.erase(it);
            hooks.onPingEcho(number);
            return true;
        }
    }
    handleMessage(payload);
    return true;
}

bool ServerSession::handleHello(const common::ByteVector& payload) {
    sawHello = true;
    const std::optional<events::Hello> hello = readHello(payload);
    if (!hello) {
        hooks.onBadHello(payload.size());
        return fail("bad hello");
    }
    hooks.onHello(*hello);
    reader.setLimit(options.payloadLimit);
    if (!hooks.answerHello()) return true;
    return startSession(*hello);
}

bool ServerSession::startSession(const events::Hello& hello) {
    const common::ByteVector key = randomKey(kKeyBytes);
    // Without a key of its own the connection would be readable by anyone: none is better.
    if (key.empty()) return fail("no random key");
    {
        codec::OwnedValues reply(
            codec::ValueList{new codec::Long(options.sessionId),
                             new codec::ByteArray(resourceBytes(options.resources)),
                             new codec::Long(cipherType), new codec::ByteArray(key)});
        if (!sendValues(reply.values(), true))
            return fail("handshake reply over the client's limit");
    }
    sessionCipher = transport::makeCipher(cipherType);
    sessionCipher->setKey(key);
    hooks.onHandshake(options.sessionId, cipherType, key.size(), options.resources);
    opened = true;
    output.record(events::SessionOpened{hello, cipherType, {}});

    switch (hooks.afterHandshake()) {
        case AfterHandshake::Session:
            break;
        case AfterHandshake::Close:
            return fail("closed by the server");
        case AfterHandshake::Garbage: {
            common::ByteVector junk = randomKey(kGarbageBytes);
            if (junk.empty()) return fail("no random key");
            junk[0] = kNoSuchTag;
            hooks.onGarbage(junk.size());
            output.sendFrame(framed(sessionCipher->encrypt(junk)));
            return fail("closed by the server");
        }
        case AfterHandshake::Oversized:
            hooks.onOversized();
            output.sendFrame(
                common::ByteVector(std::begin(kOversizedStart), std::end(kOversizedStart)));
            return fail("closed by the server");
    }
    sessionOpen = true;

    const SettingPairs settings = policy.settingsFor(hello);
    if (!settings.empty()) {
        auto* pairs = new codec::Collection();
        for (const auto& [key, value] : settings) {
            pairs->add(new codec::String(key));
            pairs->add(new codec::String(value));
        }
        const std::int32_t revision = policy.settingsRevision();
        codec::OwnedValues push(codec::ValueList{new codec::Long(kPushCode), nullptr,
                                                 new codec::Long(kPushSettings),
                                                 new codec::Long(revision), pairs});
        if (!sendValues(push.values())) return fail("settings push over the client's limit");
        hooks.onSettings(revision, settings.size());
    }
    for (const std::string& text : hooks.texts()) {
        codec::OwnedValues push(codec::ValueList{new codec::Long(kPushCode), nullptr,
                                                 new codec::Long(kPushText),
                                                 new codec::String(text)});
        if (!sendValues(push.values())) return fail("text push over the client's limit");
        hooks.onText(text);
    }
    if (hooks.pushCode23()) {
        codec::OwnedValues push(
            codec::ValueList{new codec::Long(kPushCode), nullptr, new codec::Long(kPushCode23)});
        sendValues(push.values());
        hooks.onCode(static_cast<std::int32_t>(kPushCode23));
    }
    return true;
}

bool ServerSession::sendPing() {
    if (!sessionOpen) return false;
    const std::int64_t number = ++pingCount;
    codec::OwnedValues ping(codec::ValueList{new codec::Long(kPushCode), nullptr,
                                             new codec::Long(kPushPing), new codec::Long(number)});
    common::ByteVector payload = sessionCipher->encrypt(codec.encode(ping.values()));
    output.sendFrame(framed(payload));
    if (pendingPings.size() == kPendingPings) pendingPings.erase(pendingPings.begin());
    pendingPings.emplace_back(std::move(payload), number);
    hooks.onPing(number);
    return true;
}

bool ServerSession::sendMessage(const codec::ValueList& values) {
    return sessionOpen && sendValues(values);
}

void ServerSession::handleMessage(const common::ByteVector& payload) {
    const common::ByteVector plain = sessionCipher->decrypt(payload);
    codec::OwnedValues values(codec.decode(plain));
    const std::optional<Request> request = readRequest(values.values());
    if (!request) {
        recordUndecodable(plain);
        return;
    }
    if (request->command == kReportCommand) {
        handleReport(*request, plain);
        return;
    }
    if (request->command == kCommandRequest) {
        std::optional<events::Command> command = readCommand(request->args);
        if (command) {
            const events::Payload recorded = *command;
            hooks.onRequest(request->command, request->number, request->args, &recorded);
            output.record(std::move(*command));
        } else {
            hooks.onRequest(request->command, request->number, request->args, nullptr);
            recordUndecodable(plain);
        }
        // The client only frees its request: the answer carries nothing.
        answer(request->command, request->number, {});
        return;
    }
    if (request->command == kFileCheckRequest) {
        std::optional<events::FileCheck> check = readFileCheck(request->args);
        bool confirmed = false;
        if (check) {
            const Verdict verdict = policy.judgeFile(check->md5, check->name);
            check->confirmed = confirmed = verdict.confirmed;
            check->releaseId = verdict.releaseId;
            const events::Payload recorded = *check;
            hooks.onRequest(request->command, request->number, request->args, &recorded);
            output.record(std::move(*check));
        } else {
            // Without a hash nothing can be confirmed; the answer says so at once instead of
            // leaving the client to its time-out.
            hooks.onRequest(request->command, request->number, request->args, nullptr);
            recordUndecodable(plain);
        }
        answer(request->command, request->number, codec::ValueList{new codec::Bool(confirmed)});
        return;
    }
    hooks.onRequest(request->command, request->number, request->args, nullptr);
    answer(request->command, request->number, {});
}

void ServerSession::handleReport(const Request& request, const common::ByteVector& message) {
    Report report = readReport(request.args);
    hooks.onReport(request.number, request.args, report.payload ? &*report.payload : nullptr);
    if (report.payload) output.record(std::move(*report.payload));
    // A report of an unknown kind, or one with entries that could not be read, is kept as
    // what it was.
    if (!report.known || report.skipped > 0) recordUndecodable(message);
}

void ServerSession::answer(std::int64_t command, std::int64_t number, codec::ValueList results) {
    codec::OwnedValues owned(std::move(results));
    if (!hooks.answerRequests()) return;
    hooks.beforeAnswer();
    if (const std::optional<std::int32_t> error = hooks.errorAnswer()) {
        codec::OwnedValues message(codec::ValueList{
            new codec::Long(kPushCode), new codec::Long(number), new codec::Long(kPushError),
            new codec::Long(command), new codec::Long(*error)});
        if (sendValues(message.values())) hooks.onErrorAnswer(command, number, *error);
        return;
    }
    codec::ValueList message{new codec::Long(command), new codec::Long(number)};
    for (codec::Value* v : owned.release()) message.push_back(v);
    codec::OwnedValues whole(std::move(message));
    if (sendValues(whole.values()))
        hooks.onAnswer(command, number,
                       codec::ValueList(whole.values().begin() + 2, whole.values().end()));
}

bool ServerSession::sendValues(const codec::ValueList& values, bool plain) {
    common::ByteVector bytes = codec.encode(values);
    if (bytes.empty() || bytes.size() > kClientPayloadLimit) return false;
    if (!plain) bytes = sessionCipher->encrypt(bytes);
    output.sendFrame(framed(bytes));
    return true;
}

void ServerSession::recordUndecodable(const common::ByteVector& payload) {
    hooks.onUndecodable(payload.size());
    events::Undecodable event;
    event.size = payload.size();
    const std::size_t head = std::min(payload.size(), kUndecodableHead);
    event.head.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(head));
    output.record(std::move(event));
}

}  // namespace protocol
