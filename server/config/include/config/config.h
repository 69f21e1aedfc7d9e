#pragma once
// The server's configuration file: where it listens, where it keeps its data, what it pushes to
// clients and the limits that keep one bad peer from costing the rest. Loading never throws: a
// fault comes back as a text that names the file and the key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config {

// Settings in the order the file gives them; that order is the order clients receive them in.
using SettingList = std::vector<std::pair<std::string, std::string>>;

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
};

// A rule adds or overrides settings for the clients whose hello matches it. An absent field
// matches every client; `version` is a prefix of the hello's three version bytes (1 to 3 bytes).
struct Rule {
    std::optional<std::uint16_t> clientType;
    std::vector<std::uint8_t> version;
    std::int64_t priority = 0;
    SettingList settings;
};

inline constexpr std::string_view kDefaultListen = "0.0.0.0:9080";
inline constexpr std::int32_t kDefaultCipher = 2;
inline constexpr std::int64_t kDefaultHelloTimeoutMs = 10000;
inline constexpr std::int64_t kDefaultIdleTimeoutMs = 120000;
inline constexpr std::size_t kMaxPayload = 60000;  // what the client accepts on its primary channel
inline constexpr std::size_t kDefaultMaxConnections = 20000;
inline constexpr std::size_t kDefaultMaxOutputBytes = 1 << 20;
inline constexpr std::int64_t kDefaultCommitIntervalMs = 100;
inline constexpr std::size_t kDefaultQueueLimit = 200000;
inline constexpr std::size_t kDefaultSpoolLimit = 5'000'000;
inline constexpr std::string_view kDefaultDatabase = "sqlite";

struct Config {
    std::filesystem::path source;  // the file it was read from (empty when parsed from text)

    Endpoint listen{"0.0.0.0", 9080};
    std::filesystem::path dataDir;  // relative paths in the file are taken from the file's folder
    std::int32_t cipher = kDefaultCipher;
    SettingList settings;
    std::vector<Rule> rules;  // in file order

    std::int64_t helloTimeoutMs = kDefaultHelloTimeoutMs;
    std::int64_t idleTimeoutMs = kDefaultIdleTimeoutMs;
    std::size_t payloadLimit = kMaxPayload;
    std::size_t maxConnections = kDefaultMaxConnections;
    std::size_t maxOutputBytes = kDefaultMaxOutputBytes;  // queued output a connection may hold
    unsigned ioThreads = 0;                               // 0: one a core (see ioThreadCount)
    std::int64_t commitIntervalMs = kDefaultCommitIntervalMs;
    std::size_t queueLimit = kDefaultQueueLimit;  // events held in memory before drops
    // Events a front end on a shared database keeps in its local spool while it is away.
    std::size_t spoolLimit = kDefaultSpoolLimit;
    bool storePeerAddress = false;

    std::optional<Endpoint> adminListen;
    std::string adminToken;
    std::string database{kDefaultDatabase};  // "sqlite" or a postgresql:// connection text

    unsigned ioThreadCount() const;
    bool databaseIsSqlite() const { return database == kDefaultDatabase; }
};

struct LoadResult {
    std::optional<Config> config;
    std::string error;  // "<file>: <key>: <fault>" when config is empty

    explicit operator bool() const { return config.has_value(); }
};

// Reads and checks the file; relative data_dir is resolved against the file's folder.
LoadResult loadFile(const std::filesystem::path& path);

// Checks JSON text; sourceName names it in faults; data_dir stays as written.
LoadResult parseText(std::string_view text, const std::string& sourceName);

// "HOST:PORT" (IPv6 hosts in brackets) or nothing when malformed.
std::optional<Endpoint> parseEndpoint(std::string_view text);

}  // namespace config
