#pragma once
// Reading what a client sends into events. Every shape is checked: a missing item, a null or a
// value of another type makes the read fail (or leaves that item out) instead of yielding
// defaults, so a stranger's message can neither crash the reader nor pass for a real one.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "codec/value.h"
#include "common/bytes.h"
#include "events/event.h"
#include "protocol/message_codes.h"

namespace protocol {

inline constexpr std::size_t kHelloSize = 15;

// The 15-byte hello, field by field; nothing for any other size.
std::optional<events::Hello> readHello(const common::ByteVector& payload);

// [Long command, Long request number, arguments...]. The arguments point into the message.
struct Request {
    std::int64_t command = 0;
    std::int64_t number = 0;
    codec::ValueList args;
};
std::optional<Request> readRequest(const codec::ValueList& message);

// 117: [String user, Long code]; the Long carries the word in its upper 32 bits.
std::optional<events::Command> readCommand(const codec::ValueList& args);
// 118: [String MD5 as hex, String file name]; the verdict is left for the caller.
std::optional<events::FileCheck> readFileCheck(const codec::ValueList& args);

// Report 0: [Long 4, Array of [[String name, String phase], [count, total, failures]]] (the
// numbers as an Array of Long or a GLongArray), or [Long 6, Array of String].
struct Report {
    // Timings or Notes, when at least one entry could be read.
    std::optional<events::Payload> payload;
    // Entries of a wrong shape, left out.
    std::size_t skipped = 0;
    // Kind 4 or 6 with a list: a report this server knows.
    bool known = false;
};
Report readReport(const codec::ValueList& args);

}  // namespace protocol
