#include "protocol/client_messages.h"

namespace protocol {

namespace {

constexpr int kTimingNumbers = 3;  // count, total, failures
constexpr int kWordShift = 32;

std::uint32_t readBig(const std::uint8_t* p, int width) {
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

bool is(const codec::Value* value, codec::ValueKind kind) {
    return value && value->kind() == kind;
}

const codec::Long* asLong(const codec::Value* value) {
    return is(value, codec::ValueKind::Long) ? static_cast<const codec::Long*>(value) : nullptr;
}

const codec::String* asString(const codec::Value* value) {
    return is(value, codec::ValueKind::String) ? static_cast<const codec::String*>(value) : nullptr;
}

// Collections and Arrays alike: the client builds Arrays, the codec may read either.
const codec::ValueContainer* asList(const codec::Value* value) {
    return is(value, codec::ValueKind::Array) || is(value, codec::ValueKind::Collection)
               ? static_cast<const codec::ValueContainer*>(value)
               : nullptr;
}

std::optional<events::TimingEntry> readTimingEntry(const codec::Value* value) {
    const codec::ValueContainer* entry = asList(value);
    if (!entry || entry->size() < 2) return std::nullopt;
    const codec::ValueContainer* names = asList(entry->item(0));
    if (!names || names->size() < 2) return std::nullopt;
    const codec::String* name = asString(names->item(0));
    const codec::String* phase = asString(names->item(1));
    if (!name || !phase) return std::nullopt;

    std::int64_t numbers[kTimingNumbers] = {};
    const codec::Value* counts = entry->item(1);
    if (const codec::ValueContainer* longs = asList(counts)) {
        if (longs->size() < kTimingNumbers) return std::nullopt;
        for (int i = 0; i < kTimingNumbers; ++i) {
            const codec::Long* n = asLong(longs->item(i));
            if (!n) return std::nullopt;
            numbers[i] = n->value();
        }
    } else if (is(counts, codec::ValueKind::GLongArray)) {
        const auto* g = static_cast<const codec::GLongArray*>(counts);
        if (g->size() < kTimingNumbers) return std::nullopt;
        for (int i = 0; i < kTimingNumbers; ++i) numbers[i] = g->at(i);
    } else {
        return std::nullopt;
    }
    events::TimingEntry out;
    out.name = std::string(name->text());
    out.phase = std::string(phase->text());
    out.count = numbers[0];
    out.totalMs = numbers[1];
    out.failures = numbers[2];
    return out;
}

}  // namespace

std::optional<events::Hello> readHello(const common::ByteVector& payload) {
    if (payload.size() != kHelloSize) return std::nullopt;
    const std::uint8_t* p = payload.data();
    events::Hello hello;
    hello.framing = static_cast<std::uint16_t>(readBig(p, 2));
    hello.cipherFamily = static_cast<std::uint16_t>(readBig(p + 2, 2));
    hello.constant = static_cast<std::uint16_t>(readBig(p + 4, 2));
    hello.clientType = static_cast<std::uint16_t>(readBig(p + 6, 2));
    hello.version = {p[8], p[9], p[10]};
    hello.tail = readBig(p + 11, 4);
    return hello;
}

std::optional<Request> readRequest(const codec::ValueList& message) {
    if (message.size() < 2) return std::nullopt;
    const codec::Long* command = asLong(message[0]);
    const codec::Long* number = asLong(message[1]);
    if (!command || !number) return std::nullopt;
    Request out;
    out.command = command->value();
    out.number = number->value();
    out.args.assign(message.begin() + 2, message.end());
    return out;
}

std::optional<events::Command> readCommand(const codec::ValueList& args) {
    if (args.size() < 2) return std::nullopt;
    const codec::String* user = asString(args[0]);
    const codec::Long* code = asLong(args[1]);
    if (!user || !code) return std::nullopt;
    const auto bits = static_cast<std::uint64_t>(code->value());
    events::Command out;
    out.user = std::string(user->text());
    out.code = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    out.word = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> kWordShift));
    return out;
}

std::optional<events::FileCheck> readFileCheck(const codec::ValueList& args) {
    if (args.size() < 2) return std::nullopt;
    const codec::String* md5 = asString(args[0]);
    const codec::String* name = asString(args[1]);
    if (!md5 || !name) return std::nullopt;
    events::FileCheck out;
    out.md5 = std::string(md5->text());
    out.name = std::string(name->text());
    return out;
}

Report readReport(const codec::ValueList& args) {
    Report out;
    if (args.size() < 2) return out;
    const codec::Long* kind = asLong(args[0]);
    const codec::ValueContainer* list = asList(args[1]);
    if (!kind || !list) return out;
    if (kind->value() == kTimingsReport) {
        out.known = true;
        events::Timings timings;
        for (std::int32_t i = 0; i < list->size(); ++i) {
            if (auto entry = readTimingEntry(list->item(i)))
                timings.entries.push_back(std::move(*entry));
            else
                ++out.skipped;
        }
        if (!timings.entries.empty()) out.payload = std::move(timings);
    } else if (kind->value() == kNotesReport) {
        out.known = true;
        events::Notes notes;
        for (std::int32_t i = 0; i < list->size(); ++i) {
            if (const codec::String* note = asString(list->item(i)))
                notes.notes.emplace_back(note->text());
            else
                ++out.skipped;
        }
        if (!notes.notes.empty()) out.payload = std::move(notes);
    }
    return out;
}

}  // namespace protocol
