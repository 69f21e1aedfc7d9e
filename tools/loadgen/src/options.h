#pragma once
// The command line of zenk-loadgen. Every run is bounded: a loopback target, a capped number
// of installs or held sessions, a capped concurrency and a time limit.

#include <cstdint>
#include <optional>
#include <string>

namespace loadgen {

struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    std::int64_t installs = 1000;
    int concurrency = 50;
    int threads = 2;
    // Installs started per second at most, over all threads; 0: as fast as the server answers.
    double rate = 0;
    double timeLimitS = 60;
    std::string md5 = "0123456789abcdef0123456789abcdef";
    // Held mode: this many sessions stay open after their handshake and settings.
    std::int64_t hold = 0;
    double holdSeconds = 10;
    // Each dialogue step waits at most this long for the server.
    int answerTimeoutMs = 10000;
};

inline constexpr std::int64_t kMaxInstalls = 10'000'000;
inline constexpr int kMaxConcurrency = 20'000;
inline constexpr std::int64_t kMaxHold = 60'000;
inline constexpr int kMaxThreads = 64;
inline constexpr double kMaxSeconds = 3600;
inline constexpr double kMaxRate = 1'000'000;

// The options, or nullopt with the reason in error (also for --help, with an empty error and
// the usage in help).
std::optional<Options> parseOptions(int argc, char** argv, std::string& error, std::string& help);

}  // namespace loadgen
