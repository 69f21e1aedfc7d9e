#pragma once
// What a connection's dialogue produces for the store: one value per thing that happened, in
// the order it happened on that connection. Plain data, so every layer can pass it on and the
// store can write it without knowing the protocol.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes.h"

namespace events {

// The 15-byte hello, field by field.
struct Hello {
    std::uint16_t framing = 0;
    std::uint16_t cipherFamily = 0;
    std::uint16_t constant = 0;
    std::uint16_t clientType = 0;
    std::array<std::uint8_t, 3> version{};
    std::uint32_t tail = 0;
};

struct SessionOpened {
    Hello hello;
    std::int32_t cipher = 0;
    std::string peer;  // empty unless the operator asked for peer addresses
};

struct SessionClosed {
    std::string reason;
};

// Request 117.
struct Command {
    std::string user;
    std::int32_t code = 0;
    std::int32_t word = 0;
};

// Request 118 and the answer it got.
struct FileCheck {
    std::string md5;
    std::string name;
    bool confirmed = false;
    std::optional<std::int64_t> releaseId;  // the published release the hash matched
};

struct TimingEntry {
    std::string name;
    std::string phase;
    std::int64_t count = 0;
    std::int64_t totalMs = 0;
    std::int64_t failures = 0;
};

// Report [Long 4, entries].
struct Timings {
    std::vector<TimingEntry> entries;
};

// Report [Long 6, notes].
struct Notes {
    std::vector<std::string> notes;
};

// A message that could not be read; its size and first bytes are kept.
struct Undecodable {
    std::size_t size = 0;
    common::ByteVector head;
};

using Payload =
    std::variant<SessionOpened, SessionClosed, Command, FileCheck, Timings, Notes, Undecodable>;

struct Event {
    std::uint64_t session = 0;  // the server-wide session key (not the handshake's 32-bit id)
    std::int64_t atMs = 0;      // wall-clock time, Unix milliseconds
    Payload payload;
};

}  // namespace events
