#include "server_log.h"

#include "platform/clock.h"

namespace statserver {

namespace {
const std::uint64_t startMs = platform::systemMonotonicMs();
}

bool ServerLog::open(const std::string& path) {
    if (path.empty()) return true;
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (!f) return false;
    out = f;
    owned = true;
    return true;
}

void ServerLog::write(const std::string& event, nlohmann::ordered_json fields) {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["time"] = platform::systemMonotonicMs() - startMs;
    line["event"] = event;
    for (auto& [key, value] : fields.items()) line[key] = value;
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard<std::mutex> guard(lock);
    std::fputs(text.c_str(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

void ServerLog::close() {
    std::lock_guard<std::mutex> guard(lock);
    if (owned) std::fclose(out);
    out = stdout;
    owned = false;
}

std::string latin1ToUtf8(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

nlohmann::ordered_json valueToJson(const codec::Value* value) {
    if (!value) return nullptr;
    const std::string type = value->typeName();
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (type == codec::kLongName) {
        out[type] = codec::longValue(value);
    } else if (type == codec::kBoolName) {
        out[type] = codec::boolValue(value);
    } else if (type == codec::kStringName) {
        out[type] = latin1ToUtf8(codec::stringValue(value));
    } else if (type == codec::kByteArrayName) {
        static const char* digits = "0123456789abcdef";
        std::string hex;
        for (std::uint8_t b : value->bytes()) {
            hex.push_back(digits[b >> 4]);
            hex.push_back(digits[b & 15]);
        }
        out[type] = hex;
    } else if (type == codec::kGLongArrayName) {
        out[type] = static_cast<const codec::GLongArray*>(value)->values();
    } else if (type == codec::kCollectionName || type == codec::kArrayName) {
        out[type] = valuesToJson(static_cast<const codec::ValueContainer*>(value)->items());
    } else {
        out["unknown"] = type;
    }
    return out;
}

nlohmann::ordered_json valuesToJson(const codec::ValueList& values) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const codec::Value* v : values) list.push_back(valueToJson(v));
    return list;
}

}  // namespace statserver
