#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

namespace slog {
namespace {

std::mutex sinkLock;
Sink sink;  // guarded by sinkLock
std::atomic<Level> minLevel{Level::Info};

const char* levelName(Level level) {
    switch (level) {
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Warn:
            return "warn";
        case Level::Error:
            return "error";
    }
    return "info";
}

std::string isoTime(long long unixMs) {
    constexpr long long kMsPerSecond = 1000;
    std::time_t seconds = static_cast<std::time_t>(unixMs / kMsPerSecond);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03lldZ", unixMs % kMsPerSecond);
    return text;
}

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;  // nowhere to complain about a broken log
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string formatLine(Level level, std::string_view msg, const Fields& fields, long long unixMs) {
    Fields line = Fields::object();
    line["ts"] = isoTime(unixMs);
    line["level"] = levelName(level);
    line["msg"] = std::string(msg);
    if (fields.is_object()) {
        for (const auto& [key, value] : fields.items()) line[key] = value;
    }
    // Texts from clients may be any bytes; a bad sequence must not cost the line.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void write(Level level, std::string_view msg, const Fields& fields) {
    if (level < minLevel) return;
    long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::string line = formatLine(level, msg, fields, now);
    std::lock_guard<std::mutex> hold(sinkLock);
    if (sink) {
        sink(line);
    } else {
        line += '\n';
        writeAll(STDERR_FILENO, line);
    }
}

void setMinLevel(Level level) {
    minLevel = level;
}

void setSink(Sink s) {
    std::lock_guard<std::mutex> hold(sinkLock);
    sink = std::move(s);
}

}  // namespace slog
