#include "install/events.h"

#include <cctype>
#include <cstdio>

namespace install {

namespace {
const std::string kInstallPrefix = "install.";
constexpr std::size_t kValueBuffer = 260;
}  // namespace

void pushCommand(RecordSink& sink, Command command) {
    sink.pushCommand(static_cast<std::int32_t>(command), 0);
}

std::string installPrefixed(const std::string& text) {
    return kInstallPrefix + text;
}

void pushActionInt(RecordSink& sink, const char* format, std::int32_t n) {
    char value[kValueBuffer];
    std::snprintf(value, sizeof value, format, static_cast<int>(n));
    sink.pushRecord(kUserAction, value);
}

void pushActionIntText(RecordSink& sink, const char* format, std::int32_t n, const char* t) {
    char value[kValueBuffer];
    std::snprintf(value, sizeof value, format, static_cast<int>(n), t ? t : "");
    sink.pushRecord(kUserAction, value);
}

std::string osVersionName() {
    return osVersionName(platform::osVersion());
}

std::string osVersionName(const platform::OsVersionFacts& facts) {
    if (facts.platformId != 2) return "win undefine";
    if (facts.major == 6) {
        switch (facts.minor) {
            case 0:
                return "Windows Vista ";
            case 1:
                return "Windows 7";
            case 2:
                return "Windows 8";
            default:
                return "Windows 8.1";  // 6.3; later systems answer 6.2 or 6.3 without a manifest
        }
    }
    if (facts.major == 5) {
        switch (facts.minor) {
            case 0:
                return "Windows 2000 ";
            case 1:
                return "Windows XP ";
            case 2:
                return "Windows XP Professional x64 Edition";
            default:
                return "Windows 7";
        }
    }
    return "Windows 7";
}

const char* classifyPath(const std::string& path) {
    std::string lower = path;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("appdata") != std::string::npos) return "AppData";
    if (lower.find("system32") != std::string::npos) return "System32";
    if (lower.find("syswow64") != std::string::npos) return "syswow64";
    return "Other";
}

std::string md5Hex(const platform::Md5Digest& digest) {
    char text[33];
    for (std::size_t i = 0; i < digest.size(); ++i) {
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    }
    return std::string(text, 32);
}

std::string md5File(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return {};
    platform::Md5 md5;
    unsigned char block[1024];
    bool ok = true;
    std::size_t n;
    while (ok && (n = std::fread(block, 1, sizeof block, file)) > 0) ok = md5.update(block, n);
    // A read error mid-file must not pass off a partial hash as the file's.
    if (std::ferror(file)) ok = false;
    std::fclose(file);
    platform::Md5Digest digest;
    if (!ok || !md5.finish(digest)) return {};
    return md5Hex(digest);
}

}  // namespace install
