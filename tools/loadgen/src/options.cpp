#include "options.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace loadgen {

namespace {

const char* const kUsage =
    "usage: zenk-loadgen --port PORT [options]\n"
    "  --address A       loopback address of the server (127.0.0.0/8 or ::1), default 127.0.0.1\n"
    "  --installs N      whole install dialogues to run (default 1000)\n"
    "  --concurrency C   dialogues at a time (default 50)\n"
    "  --threads T       client threads (default 2)\n"
    "  --time-limit S    stop after S seconds whatever is left (default 60)\n"
    "  --rate R          start at most R installs a second (default: as fast as answered)\n"
    "  --md5 HEX         the MD5 each install's file check (118) carries\n"
    "  --hold N          instead: keep N sessions open and idle after their settings\n"
    "  --hold-seconds S  how long held sessions stay open (default 10)\n"
    "  --answer-timeout MS  longest wait for one answer of the server (default 10000)\n";

bool isLoopback(const std::string& text) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
        return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(loop.s6_addr));
    }
    return false;
}

template <typename T>
bool parseNumber(std::string_view text, T& out) {
    auto [end, rc] = std::from_chars(text.data(), text.data() + text.size(), out);
    return rc == std::errc() && end == text.data() + text.size();
}

bool parseSeconds(const std::string& text, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() && out > 0 && out <= kMaxSeconds;
}

bool isMd5(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)) ||
            std::isupper(static_cast<unsigned char>(c)))
            return false;
    return true;
}

}  // namespace

std::optional<Options> parseOptions(int argc, char** argv, std::string& error, std::string& help) {
    Options o;
    bool havePort = false;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            help = kUsage;
            return std::nullopt;
        }
        if (i + 1 >= argc) {
            error = name + " needs a value";
            return std::nullopt;
        }
        const std::string value = argv[++i];
        bool ok = true;
        if (name == "--address") {
            o.address = value;
            ok = isLoopback(value);
            if (!ok) {
                error = "refusing " + value + ": zenk-loadgen only talks to loopback addresses";
                return std::nullopt;
            }
        } else if (name == "--port") {
            int port = 0;
            ok = parseNumber(value, port) && port > 0 && port <= 65535;
            o.port = static_cast<std::uint16_t>(port);
            havePort = ok;
        } else if (name == "--installs") {
            ok = parseNumber(value, o.installs) && o.installs >= 0 && o.installs <= kMaxInstalls;
        } else if (name == "--concurrency") {
            ok = parseNumber(value, o.concurrency) && o.concurrency > 0 &&
                 o.concurrency <= kMaxConcurrency;
        } else if (name == "--threads") {
            ok = parseNumber(value, o.threads) && o.threads > 0 && o.threads <= kMaxThreads;
        } else if (name == "--rate") {
            char* end = nullptr;
            o.rate = std::strtod(value.c_str(), &end);
            ok = end == value.c_str() + value.size() && o.rate > 0 && o.rate <= kMaxRate;
        } else if (name == "--time-limit") {
            ok = parseSeconds(value, o.timeLimitS);
        } else if (name == "--md5") {
            o.md5 = value;
            ok = isMd5(value);
        } else if (name == "--hold") {
            ok = parseNumber(value, o.hold) && o.hold > 0 && o.hold <= kMaxHold;
        } else if (name == "--hold-seconds") {
            ok = parseSeconds(value, o.holdSeconds);
        } else if (name == "--answer-timeout") {
            ok = parseNumber(value, o.answerTimeoutMs) && o.answerTimeoutMs > 0 &&
                 o.answerTimeoutMs <= 600000;
        } else {
            error = "unknown option " + name + "\n" + kUsage;
            return std::nullopt;
        }
        if (!ok) {
            error = "bad value for " + name + ": " + value;
            return std::nullopt;
        }
    }
    if (!havePort) {
        error = std::string("--port is required\n") + kUsage;
        return std::nullopt;
    }
    return o;
}

}  // namespace loadgen
