#include "settings_file.h"

#include <fstream>

#include <nlohmann/json.hpp>

namespace statserver {

namespace {

// UTF-8 from the file back to the 8-bit texts of the protocol: code points up to 255 are
// bytes; anything above cannot be sent.
bool utf8ToLatin1(const std::string& text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
            unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3Fu);
            if (cp > 0xFF) return false;
            out.push_back(static_cast<char>(cp));
        } else {
            return false;
        }
    }
    return true;
}

void put(SettingPairs& pairs, const std::string& key, const std::string& value) {
    for (auto& p : pairs) {
        if (p.first == key) {
            p.second = value;
            return;
        }
    }
    pairs.emplace_back(key, value);
}

}  // namespace

bool loadSettings(const Options& options, int httpPort, SettingPairs& out, std::string& error) {
    out.clear();
    if (options.defaultSettings) {
        if (httpPort > 0) {
            out.emplace_back("installer.serverName", "127.0.0.1:" + std::to_string(httpPort));
            out.emplace_back("installer.fileUrl", options.urlPath);
        }
        const char* statistics[][2] = {
            {"stat.connection", "connection"},
            {"stat.serialization", "serialization"},
            {"stat.encryption", "encryption"},
            {"stat.command.latency.primary", "latency.primary"},
            {"stat.command.latency.resource", "latency.resource"},
            {"stat.user.action", "user.action"},
            {"stat.session.info", "session.info"},
            {"error.dump", "on"},
        };
        for (const auto& s : statistics) out.emplace_back(s[0], s[1]);
    }
    if (options.settingsFile.empty()) return true;
    std::ifstream in(options.settingsFile);
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = options.settingsFile + ": not a JSON object of settings";
        return false;
    }
    for (auto& [key, value] : doc.items()) {
        std::string text;
        if (value.is_string()) {
            text = value.get<std::string>();
        } else if (value.is_number() || value.is_boolean()) {
            text = value.dump();
        } else {
            error = options.settingsFile + ": the value of \"" + key +
                    "\" is not a text, number or boolean";
            return false;
        }
        std::string key8, value8;
        if (!utf8ToLatin1(key, key8) || !utf8ToLatin1(text, value8)) {
            error = options.settingsFile + ": \"" + key + "\" has characters beyond 8 bits";
            return false;
        }
        put(out, key8, value8);
    }
    return true;
}

}  // namespace statserver
