#pragma once
// The server's log: one JSON object a line on standard error, so an operator's collector reads
// it without a parser of its own. Safe from any thread; a line is written with one call.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace slog {

enum class Level { Debug, Info, Warn, Error };

// Fields of one line, e.g. {{"key", "listen"}, {"count", 3}}; "ts", "level" and "msg" come first.
using Fields = nlohmann::ordered_json;

void write(Level level, std::string_view msg, const Fields& fields = Fields::object());
inline void debug(std::string_view msg, const Fields& f = Fields::object()) {
    write(Level::Debug, msg, f);
}
inline void info(std::string_view msg, const Fields& f = Fields::object()) {
    write(Level::Info, msg, f);
}
inline void warn(std::string_view msg, const Fields& f = Fields::object()) {
    write(Level::Warn, msg, f);
}
inline void error(std::string_view msg, const Fields& f = Fields::object()) {
    write(Level::Error, msg, f);
}

// Lines below this level are not written (default Info).
void setMinLevel(Level level);

// Where lines go (without the line feed); null restores standard error. For tests.
using Sink = std::function<void(const std::string& line)>;
void setSink(Sink sink);

// One line as the log writes it; the clock is Unix milliseconds.
std::string formatLine(Level level, std::string_view msg, const Fields& fields, long long unixMs);

}  // namespace slog
