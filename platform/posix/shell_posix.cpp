#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/shell.h"

extern char** environ;

namespace platform {

namespace {
int fromErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return kShellFileNotFound;
        case EACCES:
        case EPERM:
            return kShellAccessDenied;
        case ENOEXEC:
            return kShellBadFormat;
        default:
            return kShellNoAssociation;
    }
}
}  // namespace

int shellOpen(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fromErrno(errno);
    if (!S_ISREG(st.st_mode)) return kShellAccessDenied;
    // The download is created without execute rights; the user's own bit is enough.
    if ((st.st_mode & S_IXUSR) == 0 && ::chmod(path.c_str(), st.st_mode | S_IXUSR) != 0) {
        return fromErrno(errno);
    }
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    int error = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
    if (error != 0) return fromErrno(error);
    // The setup program runs on by itself; reap it so it leaves no zombie behind.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return kShellStarted;
}

}  // namespace platform
