#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace statserver {

namespace {

bool readInt(const std::string& text, long long min, long long max, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < min || value > max) return false;
    out = value;
    return true;
}

// Four decimal parts of 0-255 joined by dots, most significant first.
bool readDotted(const std::string& text, std::uint32_t& out) {
    std::uint32_t value = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        std::size_t start = pos;
        long long n = 0;
        while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9')
            n = n * 10 + (text[pos++] - '0');
        if (pos == start || n > 255) return false;
        value = (value << 8) | static_cast<std::uint32_t>(n);
    }
    if (pos != text.size()) return false;
    out = value;
    return true;
}

bool isReadableFile(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored) &&
           std::ifstream(path, std::ios::binary).good();
}

}  // namespace

std::string helpText() {
    return R"(Usage: zenk-statserver [OPTION]...
The reference statistics and configuration server of the Zenk installer, with an optional
HTTP download host. Listens on 127.0.0.1 only. Every event is logged as one JSON line.

Statistics protocol:
  --port N                 TCP port of the statistics protocol (default 9080; 0 = any free)
  --no-stat                do not serve the statistics protocol (HTTP only)
  --cipher 0|1|2           cipher named in the handshake: 0 plain, 1 XOR, 2 RC4 (default 2);
                           every connection gets a fresh random key
  --resource HOST:PORT     add a resource server address to the handshake (repeatable;
                           HOST is a dotted IPv4 address)
  --settings FILE          JSON object of settings (key: text) pushed after the handshake,
                           in file order, over the defaults with the same keys
  --no-default-settings    push only the keys of --settings
  --setup-file FILE        file whose MD5 makes a file check (118) succeed
                           (default: the --serve file)
  --ping-interval MS       send a ping every MS milliseconds during the session
  --push-text TEXT         push a server text after the settings (repeatable)
  --push-code23            push code 23 after the settings (the client stops reconnecting)

Misbehaviours, for tests:
  --reject-checks          answer every file check with false
  --no-answer              never answer a request
  --no-handshake           read the hello but never answer it
  --error-answer CODE      answer every request with an error answer (238) carrying CODE
  --close-after-handshake  close each connection right after the handshake reply
  --garbage                send a frame of random bytes right after the handshake reply
  --oversized              send a frame header of 65535 bytes right after the handshake reply
  --delay MS               wait MS milliseconds before each answer
  --ping-flood N           send N pings of about 1 KB in one burst after the settings,
                           reading nothing meanwhile (their echoes are not matched)

HTTP download host:
  --http-port N            serve HTTP on this port (0 = any free port; off by default)
  --serve FILE             the file served at --url-path, with Range support
  --url-path PATH          where the file is served (default /bt/_win_int/zenk_setup.exe)
  --http-404               answer every HTTP request with 404
  --http-rate BYTES        send bodies at most this many bytes per second

Output:
  --log FILE               append the JSON-line log to FILE (default: standard output)
  --ready-file FILE        once listening, write "stat=<port> http=<port>" to FILE
  --help                   show this text and exit

The default settings point "installer.serverName" at the HTTP host and "installer.fileUrl"
at --url-path, and switch on every statistic ("stat.connection", "stat.serialization",
"stat.encryption", "stat.command.latency.primary", "stat.command.latency.resource",
"stat.user.action", "stat.session.info") and "error.dump" under readable names.
Exit status: 0 after SIGINT or SIGTERM, 1 when a port cannot be bound, 2 for bad options.
)";
}

ParseResult parseOptions(const std::vector<std::string>& args, Options& o) {
    auto error = [](std::string text) { return ParseResult{ParseResult::Error, std::move(text)}; };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) -> bool {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        auto number = [&](long long min, long long max, long long& out,
                          std::string& problem) -> bool {
            std::string text;
            if (!value(text)) {
                problem = "option " + a + " needs a value";
                return false;
            }
            if (!readInt(text, min, max, out)) {
                problem = "option " + a + ": '" + text + "' is not a number from " +
                          std::to_string(min) + " to " + std::to_string(max);
                return false;
            }
            return true;
        };
        std::string problem;
        long long n = 0;
        std::string text;
        if (a == "--help" || a == "-h") {
            return {ParseResult::Help, ""};
        } else if (a == "--port") {
            if (!number(0, 65535, n, problem)) return error(problem);
            o.port = static_cast<int>(n);
        } else if (a == "--no-stat") {
            o.statEnabled = false;
        } else if (a == "--cipher") {
            if (!number(0, 2, n, problem)) return error(problem);
            o.cipher = static_cast<int>(n);
        } else if (a == "--resource") {
            if (!value(text)) return error("option --resource needs HOST:PORT");
            const auto colon = text.rfind(':');
            long long port = 0;
            std::uint32_t address = 0;
            if (colon == std::string::npos || !readDotted(text.substr(0, colon), address) ||
                !readInt(text.substr(colon + 1), 1, 65535, port))
                return error("option --resource: '" + text + "' is not IPV4-ADDRESS:PORT");
            o.resources.emplace_back(address, static_cast<std::uint16_t>(port));
        } else if (a == "--settings") {
            if (!value(o.settingsFile)) return error("option --settings needs a file");
            if (!isReadableFile(o.settingsFile))
                return error("option --settings: cannot read '" + o.settingsFile + "'");
        } else if (a == "--no-default-settings") {
            o.defaultSettings = false;
        } else if (a == "--setup-file") {
            if (!value(o.setupFile)) return error("option --setup-file needs a file");
            if (!isReadableFile(o.setupFile))
                return error("option --setup-file: cannot read '" + o.setupFile + "'");
        } else if (a == "--ping-interval") {
            if (!number(1, 86400000, n, problem)) return error(problem);
            o.pingIntervalMs = static_cast<int>(n);
        } else if (a == "--push-text") {
            if (!value(text)) return error("option --push-text needs a text");
            o.pushTexts.push_back(text);
        } else if (a == "--push-code23") {
            o.pushCode23 = true;
        } else if (a == "--reject-checks") {
            o.rejectChecks = true;
        } else if (a == "--no-answer") {
            o.noAnswer = true;
        } else if (a == "--no-handshake") {
            o.noHandshake = true;
        } else if (a == "--error-answer") {
            if (!number(0, 2147483647, n, problem)) return error(problem);
            o.errorAnswer = static_cast<int>(n);
        } else if (a == "--close-after-handshake") {
            o.closeAfterHandshake = true;
        } else if (a == "--garbage") {
            o.garbage = true;
        } else if (a == "--oversized") {
            o.oversized = true;
        } else if (a == "--delay") {
            if (!number(0, 600000, n, problem)) return error(problem);
            o.delayMs = static_cast<int>(n);
        } else if (a == "--ping-flood") {
            if (!number(1, 100000000, n, problem)) return error(problem);
            o.pingFlood = static_cast<int>(n);
        } else if (a == "--http-port") {
            if (!number(0, 65535, n, problem)) return error(problem);
            o.httpPort = static_cast<int>(n);
        } else if (a == "--serve") {
            if (!value(o.serveFile)) return error("option --serve needs a file");
            if (!isReadableFile(o.serveFile))
                return error("option --serve: cannot read '" + o.serveFile + "'");
        } else if (a == "--url-path") {
            if (!value(o.urlPath) || o.urlPath.empty() || o.urlPath[0] != '/')
                return error("option --url-path needs a path starting with '/'");
        } else if (a == "--http-404") {
            o.http404 = true;
        } else if (a == "--http-rate") {
            if (!number(1, 1LL << 40, n, problem)) return error(problem);
            o.httpRate = n;
        } else if (a == "--log") {
            if (!value(o.logFile)) return error("option --log needs a file");
        } else if (a == "--ready-file") {
            if (!value(o.readyFile)) return error("option --ready-file needs a file");
        } else {
            return error("unknown option '" + a + "'");
        }
    }
    if (!o.statEnabled && o.httpPort < 0)
        return error("--no-stat needs --http-port: there would be nothing to serve");
    if (o.httpPort >= 0 && o.serveFile.empty() && !o.http404)
        return error("--http-port needs --serve FILE (or --http-404)");
    if (o.setupFile.empty()) o.setupFile = o.serveFile;
    return {ParseResult::Run, ""};
}

}  // namespace statserver
