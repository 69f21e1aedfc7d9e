#include "install_dialogue.h"

#include <array>

#include "protocol/message_codes.h"

namespace loadgen {

namespace {

// The installer's hello: framing 1, cipher family 2, constant 1, client type 296, version
// 2.4.5, tail 0.
constexpr std::array<std::uint8_t, 15> kHello = {0, 1, 0, 2, 0, 1, 0x01, 0x28, 2, 4, 5, 0, 0, 0, 0};

using protocol::kCommandRequest;
using protocol::kFileCheckRequest;
using protocol::kPushCode;
using protocol::kPushError;
using protocol::kPushPing;
using protocol::kPushSettings;
using protocol::kReportCommand;
using protocol::kTimingsReport;
// The commands a normal run pushes: run, timing opened, download good, setup started.
constexpr std::array<std::int64_t, 4> kRunCommands = {0, 23, 1, 10};
constexpr const char* kSetupName = "zenk_setup.exe";
constexpr std::size_t kMaxPayload = 65534;

}  // namespace

void appendFrame(const std::uint8_t* payload, std::size_t size, common::ByteVector& out) {
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size & 0xFF));
    out.insert(out.end(), payload, payload + size);
}

InstallDialogue::InstallDialogue(Mode m, const std::string& hash, std::int64_t i,
                                 codec::AsnCodec& c, Tally& t)
    : mode(m), md5(hash), index(i), codec(c), tally(t) {}

void InstallDialogue::start(common::ByteVector& out) {
    appendFrame(kHello.data(), kHello.size(), out);
    ++tally.hellos;
}

InstallDialogue::Step InstallDialogue::fail(const char* why) {
    failed = why;
    ++tally.failures[failed];
    return Step::Failed;
}

void InstallDialogue::onTimeout() {
    if (state == State::Verdict) ++tally.verdicts["unanswered"];
    fail(state == State::Handshake  ? "no handshake reply"
         : state == State::Settings ? "no settings push"
         : state == State::Verdict  ? "no verdict"
                                    : "server did not close");
}

InstallDialogue::Step InstallDialogue::onFrame(const std::uint8_t* data, std::size_t size,
                                               common::ByteVector& out) {
    if (state == State::Handshake) return onHandshake(data, size);
    return onSession(data, size, out);
}

InstallDialogue::Step InstallDialogue::onHandshake(const std::uint8_t* data, std::size_t size) {
    // The reply always comes without a cipher; it names the one every later packet uses.
    codec::OwnedValues reply(codec.decode(data, size));
    if (reply.size() < 4) return fail("short handshake reply");
    cipher = transport::makeCipher(static_cast<int>(codec::longValue(reply[2])));
    if (!cipher) return fail("unknown cipher in handshake");
    cipher->setKey(codec::byteArrayValue(reply[3]));
    ++tally.handshakes;
    state = State::Settings;
    return Step::Continue;
}

InstallDialogue::Step InstallDialogue::onSession(const std::uint8_t* data, std::size_t size,
                                                 common::ByteVector& out) {
    const common::ByteVector plain = cipher->decrypt(common::ByteVector(data, data + size));
    codec::OwnedValues message(codec.decode(plain));
    if (message.size() == 0) return fail("undecodable message");
    const std::int64_t code = codec::longValue(message[0]);
    const bool hasRequest = message.size() >= 2 && message[1] != nullptr;
    const std::int64_t request = hasRequest ? codec::longValue(message[1]) : -1;
    const std::int64_t kind = message.size() >= 3 ? codec::longValue(message[2]) : 0;

    if (code == kPushCode && kind == kPushPing) {
        appendFrame(data, size, out);  // echoed as it came, still enciphered
        ++tally.pingsEchoed;
        return Step::Continue;
    }
    if (code == kPushCode && kind == kPushSettings && state == State::Settings) {
        ++tally.settingsPushes;
        keepSettings(message.size() > 4 ? message[4] : nullptr);
        if (mode == Mode::Hold) {
            state = State::Holding;
            ++tally.held;
            return Step::Held;
        }
        sendRequests(out);
        state = State::Verdict;
        return Step::Continue;
    }
    if (state != State::Verdict || request != checkRequest) return Step::Continue;

    std::string verdict;
    if (code == kFileCheckRequest && message.size() >= 3) {
        verdict = codec::boolValue(message[2]) ? "confirmed" : "rejected";
    } else if (code == kPushCode && kind == kPushError) {
        verdict = "error";
    } else {
        return Step::Continue;  // some other answer under the same number: not the verdict
    }
    const auto elapsed = std::chrono::steady_clock::now() - checkSentAt;
    tally.checkLatencyMs.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    ++tally.verdicts[verdict];
    sendReport(out);
    state = State::Done;
    ++tally.installsDone;
    return Step::Finished;
}

void InstallDialogue::keepSettings(const codec::Value* pairs) {
    const auto* list = dynamic_cast<const codec::ValueContainer*>(pairs);
    if (!list) return;
    tally.lastSettings.clear();
    for (std::int32_t i = 0; i + 1 < list->size(); i += 2)
        tally.lastSettings.emplace_back(codec::stringValue(list->item(i)),
                                        codec::stringValue(list->item(i + 1)));
}

void InstallDialogue::sendValues(const codec::ValueList& values, common::ByteVector& out) {
    const common::ByteVector bytes = cipher->encrypt(codec.encode(values));
    if (bytes.size() <= kMaxPayload) appendFrame(bytes.data(), bytes.size(), out);
    ++tally.requests[codec::longValue(values[0])];
}

void InstallDialogue::sendRequests(common::ByteVector& out) {
    const std::string user = "S-1-22-1-" + std::to_string(1000 + index % 1000);
    for (std::int64_t commandCode : kRunCommands) {
        codec::OwnedValues request(
            codec::ValueList{new codec::Long(kCommandRequest), new codec::Long(nextRequest++),
                             new codec::String(user), new codec::Long(commandCode)});
        sendValues(request.values(), out);
        ++tally.commandCodes[commandCode];
    }
    checkRequest = nextRequest++;
    codec::OwnedValues check(codec::ValueList{new codec::Long(kFileCheckRequest),
                                              new codec::Long(checkRequest), new codec::String(md5),
                                              new codec::String(kSetupName)});
    sendValues(check.values(), out);
    checkSentAt = std::chrono::steady_clock::now();
}

void InstallDialogue::sendReport(common::ByteVector& out) {
    // Two entries whose numbers vary from install to install, so the sums a server adds up
    // say whether every report arrived whole.
    struct Entry {
        const char* name;
        const char* phase;
        std::int64_t count, totalMs, failures;
    };
    const Entry entries[] = {
        {"connect_time", "connect", 1, 3 + index % 7, 0},
        {"download_time", "ok", 1 + index % 2, 1000 + index % 500, index % 3 == 0 ? 1 : 0},
    };
    auto* list = new codec::Array();
    for (const Entry& e : entries) {
        auto* names = new codec::Array();
        names->add(new codec::String(e.name));
        names->add(new codec::String(e.phase));
        auto* numbers = new codec::GLongArray();
        numbers->add(e.count);
        numbers->add(e.totalMs);
        numbers->add(e.failures);
        auto* entry = new codec::Array();
        entry->add(names);
        entry->add(numbers);
        list->add(entry);
        ++tally.timingEntries;
        tally.timingCount += e.count;
        tally.timingTotalMs += e.totalMs;
        tally.timingFailures += e.failures;
    }
    codec::OwnedValues report(codec::ValueList{new codec::Long(kReportCommand),
                                               new codec::Long(nextRequest++),
                                               new codec::Long(kTimingsReport), list});
    sendValues(report.values(), out);
}

}  // namespace loadgen
