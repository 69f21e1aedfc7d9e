#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/folders.h"

namespace platform {

namespace {
std::string envOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
    return fallback;
}

std::string home() {
    const char* value = std::getenv("HOME");
    return value ? value : "";
}

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}
}  // namespace

char pathSeparator() {
    return '/';
}

std::string appDataFolder() {
    std::string base = home();
    std::string folder =
        withoutTrailingSlash(envOr("XDG_DATA_HOME", base.empty() ? "" : base + "/.local/share"));
    // A fresh account may not have it yet; the Windows folder always exists.
    if (!folder.empty()) createDirectories(folder);
    return folder;
}

std::string configFolder() {
    std::string base = home();
    return withoutTrailingSlash(envOr("XDG_CONFIG_HOME", base.empty() ? "" : base + "/.config"));
}

std::string tempFolder() {
    std::string dir = envOr("TMPDIR", "/tmp");
    if (dir.back() != '/') dir += '/';
    return dir;
}

std::string uniqueTempName(const std::string& folder, const char* prefix) {
    std::string dir = folder;
    if (dir.empty()) return {};
    if (dir.back() != '/') dir += '/';
    std::string pre(prefix ? prefix : "");
    if (pre.size() > 3) pre.resize(3);
    // Like the system's own: a 16-bit number that moves on until a free name is found; the
    // file is made with O_EXCL so two processes never get the same name.
    static std::atomic<unsigned> counter{0};
    unsigned start = (static_cast<unsigned>(getpid()) * 31u + counter.fetch_add(1)) & 0xFFFFu;
    for (unsigned i = 0; i < 0x10000u; ++i) {
        unsigned n = (start + i) & 0xFFFFu;
        if (n == 0) continue;
        char name[16];
        std::snprintf(name, sizeof name, "%X.tmp", n);
        std::string path = dir + pre + name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) return {};
    }
    return {};
}

bool createNewFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool isPlainFile(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

bool createDirectory(const std::string& path) {
    if (path.empty()) return false;
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    struct stat st;
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool createDirectories(const std::string& path) {
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/') createDirectory(path.substr(0, i));
    }
    return createDirectory(path);
}

}  // namespace platform
