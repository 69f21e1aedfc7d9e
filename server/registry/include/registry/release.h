#pragma once
// A published release: the setup program the installer may be handed, known by its hashes.
// Rows are written once; the only later change is the revoked time.

#include <cstdint>
#include <optional>
#include <string>

namespace registry {

inline constexpr std::string_view kDefaultChannel = "stable";

struct Release {
    std::int64_t id = 0;
    std::string md5;     // 32 lower-case hex digits
    std::string sha256;  // 64 lower-case hex digits
    std::int64_t size = 0;
    std::string channel;
    std::string name;
    std::int64_t addedMs = 0;               // Unix milliseconds
    std::optional<std::int64_t> revokedMs;  // Unix milliseconds, once revoked

    bool live() const { return !revokedMs.has_value(); }
};

}  // namespace registry
