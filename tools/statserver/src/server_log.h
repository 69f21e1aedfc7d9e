#pragma once
// One JSON document a line, for every event of the server; safe from any thread.

#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "codec/value.h"

namespace statserver {

class ServerLog {
  public:
    // Standard output for an empty path; false when the file cannot be opened.
    bool open(const std::string& path);
    // Adds "time" (milliseconds since the server started) and "event", then writes the line.
    void write(const std::string& event,
               nlohmann::ordered_json fields = nlohmann::ordered_json::object());
    void close();

  private:
    std::mutex lock;
    std::FILE* out = stdout;
    bool owned = false;
};

// The value in the wire tool's JSON form: null, or {"Long": n}, {"String": "..."}, ...
// Texts are 8-bit: each byte becomes the code point of the same number.
nlohmann::ordered_json valueToJson(const codec::Value* value);
nlohmann::ordered_json valuesToJson(const codec::ValueList& values);
std::string latin1ToUtf8(const std::string& text);

}  // namespace statserver
