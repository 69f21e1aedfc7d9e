#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
        case ELOOP:  // a link where the downloaded file should be
            return kShellAccessDenied;
        case ENOEXEC:
            return kShellBadFormat;
        default:
            return kShellNoAssociation;
    }
}
}  // namespace

int shellOpen(const std::string& path) {
    // The file itself, never what a link in its place points to: rights are changed through
    // this descriptor only.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return fromErrno(errno);
    struct stat st;
    int refused = 0;
    if (::fstat(fd, &st) != 0)
        refused = fromErrno(errno);
    else if (!S_ISREG(st.st_mode))
        refused = kShellAccessDenied;
    // The download is created without execute rights; the user's own bit is enough.
    else if ((st.st_mode & S_IXUSR) == 0 && ::fchmod(fd, st.st_mode | S_IXUSR) != 0)
        refused = fromErrno(errno);
    ::close(fd);
    if (refused != 0) return refused;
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
