#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/single_instance.h"

namespace platform {

namespace {

constexpr char kShowRequest[] = "show\n";

bool fillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool isOwnPrivateFolder(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool tellFirstInstance(const std::string& socketPath) {
    sockaddr_un addr{};
    if (!fillAddress(socketPath, addr)) return false;
    // The first instance may hold the lock and not listen yet: give it a moment.
    for (int attempt = 0; attempt < 20; ++attempt) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            bool sent = send(fd, kShowRequest, sizeof kShowRequest - 1, MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(sizeof kShowRequest - 1);
            close(fd);
            return sent;
        }
        close(fd);
        usleep(25000);
    }
    return false;
}

}  // namespace

std::string userRuntimeFolder() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/') {
        struct stat st {};
        if (stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) return xdg;
    }
    // Fallback in a shared folder: only a folder this user made private will do, so nobody
    // else can plant the lock or the socket.
    std::string folder = "/tmp/zenk-installer-" + std::to_string(geteuid());
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
    return isOwnPrivateFolder(folder) ? folder : std::string();
}

SingleInstance::~SingleInstance() {
    if (listenFd_ >= 0) {
        close(listenFd_);
        unlink(socketPath_.c_str());
    }
    // The lock file stays: removing it could let two starts lock two different files.
    if (lockFd_ >= 0) close(lockFd_);
}

SingleInstance::Outcome SingleInstance::acquire(const std::string& name,
                                                const std::string& folder) {
    if (folder.empty() || lockFd_ >= 0) return Outcome::Failed;
    std::string lockPath = folder + "/" + name + ".lock";
    std::string socketPath = folder + "/" + name + ".sock";
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Outcome::Failed;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        bool busy = errno == EWOULDBLOCK;
        close(fd);
        if (!busy) return Outcome::Failed;
        // Another start holds the lock: it runs, whether or not it hears the request.
        tellFirstInstance(socketPath);
        return Outcome::Notified;
    }
    lockFd_ = fd;

    // A socket left by an instance that died is stale: the lock proves nobody listens on it.
    unlink(socketPath.c_str());
    sockaddr_un addr{};
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener >= 0 && fillAddress(socketPath, addr) &&
        bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        listen(listener, 4) == 0) {
        listenFd_ = listener;
        socketPath_ = socketPath;
    } else if (listener >= 0) {
        // Still the one instance (the lock says so); later starts just cannot reach it.
        close(listener);
    }
    return Outcome::First;
}

bool SingleInstance::takeShowRequest() {
    if (listenFd_ < 0) return false;
    int conn = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return false;
    // The caller writes right after connecting; do not let a silent peer hold the window
    // thread for long.
    char buf[sizeof kShowRequest] = {};
    std::size_t got = 0;
    pollfd p{conn, POLLIN, 0};
    while (got < sizeof kShowRequest - 1 && poll(&p, 1, 200) == 1) {
        ssize_t n = recv(conn, buf + got, sizeof kShowRequest - 1 - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(conn);
    return got == sizeof kShowRequest - 1 && std::memcmp(buf, kShowRequest, got) == 0;
}

}  // namespace platform
