#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/process.h"

namespace platform {

namespace {

constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidParameter = 87;
// The kernel keeps at most this many bytes of a command name (TASK_COMM_LEN - 1).
constexpr std::size_t kCommMax = 15;

bool readSmallFile(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n < 0) return false;
    out.assign(buf, static_cast<std::size_t>(n));
    return true;
}

std::string baseName(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name a process was started under: the command name, which the kernel takes from the
// file name given to exec (so a copy of a program, or a script, named "zenk.exe" shows as
// "zenk.exe"). A name of the maximal length may have been cut; then the file name of argv[0]
// gives the whole name when it starts with the same bytes.
bool processName(const std::string& dir, std::string& name) {
    if (!readSmallFile(dir + "/comm", name)) return false;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.size() < kCommMax) return true;
    std::string cmdline;
    if (readSmallFile(dir + "/cmdline", cmdline) && !cmdline.empty()) {
        std::string argv0 = baseName(cmdline.substr(0, cmdline.find('\0')));
        if (argv0.size() > name.size() && argv0.compare(0, name.size(), name) == 0) name = argv0;
    }
    return true;
}

// A process that has ended but was not yet reaped by its parent stays in /proc as a zombie;
// it no longer runs and cannot be terminated, so it is no part of the listing.
bool isZombie(const std::string& dir) {
    std::string stat;
    if (!readSmallFile(dir + "/stat", stat)) return true;
    std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
           stat[close + 2] == 'X';
}

bool parsePid(const char* text, ProcessId& id) {
    if (*text < '1' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > static_cast<unsigned long>(INT_MAX)) return false;
    id = static_cast<ProcessId>(v);
    return true;
}

thread_local std::uint32_t threadLastError = 0;

}  // namespace

bool walkProcesses(const std::function<bool(ProcessId, const char*)>& visit) {
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    while (dirent* entry = readdir(proc)) {
        ProcessId id = 0;
        if (!parsePid(entry->d_name, id)) continue;
        std::string dir = std::string("/proc/") + entry->d_name;
        std::string name;
        // A process that ended since the listing began is simply not part of it.
        if (!processName(dir, name) || isZombie(dir)) continue;
        if (!visit(id, name.c_str())) break;
    }
    closedir(proc);
    return true;
}

std::uint32_t terminateProcess(ProcessId id, std::uint32_t) {
    // Ids 0 and above INT_MAX would address process groups or every process through kill().
    if (id == 0 || id > static_cast<ProcessId>(INT_MAX)) return kErrorInvalidParameter;
    if (kill(static_cast<pid_t>(id), SIGKILL) == 0) return 0;
    return errno == EPERM ? kErrorAccessDenied : kErrorInvalidParameter;
}

std::uint32_t lastError() {
    return threadLastError;
}

void setLastError(std::uint32_t code) {
    threadLastError = code;
}

}  // namespace platform
