// BSD sockets with poll(), keeping the meaning (and the error codes) of the Winsock backend.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/signals.h"
#include "platform/tcp.h"

namespace platform {

namespace {

std::atomic<int> startupFailures{0};
thread_local int lastError = 0;

int toSocketError(int e) {
    switch (e) {
        case 0:
            return 0;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINPROGRESS:
            return socket_error::kWouldBlock;
        case EMSGSIZE:
            return socket_error::kMessageSize;
        case ENETDOWN:
        case ENETUNREACH:
            return socket_error::kNetDown;
        case ECONNABORTED:
        case EPIPE:
            return socket_error::kConnAborted;
        case ECONNRESET:
            return socket_error::kConnReset;
        case ENOTCONN:
            return socket_error::kNotConnected;
        case ETIMEDOUT:
            return socket_error::kTimedOut;
        case ECONNREFUSED:
            return socket_error::kConnRefused;
        default:
            return 10000 + e;  // WSABASEERR + the BSD number, as Winsock numbers its own
    }
}

int fail(int e) {
    lastError = toSocketError(e);
    return -1;
}

int fd(Socket s) {
    return static_cast<int>(s) - 1;
}  // 0 is "no socket", descriptor 0 is valid
Socket handle(int descriptor) {
    return static_cast<Socket>(descriptor) + 1;
}

int pollOne(int descriptor, short events, std::uint32_t timeoutMs, short* revents) {
    pollfd p{descriptor, events, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        int r = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (r < 0 && errno == EINTR) continue;
        if (revents) *revents = p.revents;
        return r;
    }
}

int pendingSocketError(int descriptor) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

// The wait of a pending connect: it ends when the connect completes, the time runs out, or a
// stop request arrives (its handle turns readable; the request stays for the loop to take).
int waitConnected(int descriptor, std::uint32_t timeoutMs) {
    pollfd p[2] = {{descriptor, POLLOUT, 0}, {stopRequestHandle(), POLLIN, 0}};
    const nfds_t count = p[1].fd >= 0 ? 2 : 1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        int r = ::poll(p, count, left > 0 ? static_cast<int>(left) : 0);
        if (r < 0 && errno == EINTR) {
            if (stopRequestArrived()) return socket_error::kInterrupted;
            continue;
        }
        if (r < 0) return toSocketError(errno);
        if (count == 2 && (p[1].revents & POLLIN)) return socket_error::kInterrupted;
        if (r == 0) return socket_error::kTimedOut;
        return toSocketError(pendingSocketError(descriptor));
    }
}

}  // namespace

int socketStartup() {
    int left = startupFailures.load();
    while (left > 0) {
        if (startupFailures.compare_exchange_weak(left, left - 1)) return 10091;  // WSASYSNOTREADY
    }
    return 0;
}

void socketCleanup() {}

void failNextSocketStartups(int count) {
    startupFailures.store(count);
}

std::uint32_t parseAddress(const std::string& dotted) {
    in_addr_t a = ::inet_addr(dotted.c_str());
    return a == INADDR_NONE ? kAddressNone : static_cast<std::uint32_t>(a);
}

bool resolveHost(const std::string& hostName, std::uint32_t* address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(hostName.c_str(), nullptr, &hints, &result) != 0 || !result) {
        lastError = socket_error::kHostNotFound;
        return false;
    }
    *address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(result);
    return true;
}

Socket openStreamSocket() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        fail(errno);
        return 0;
    }
    return handle(s);
}

int connectSocket(Socket s, std::uint32_t address, std::uint16_t port, std::uint32_t timeoutMs) {
    int d = fd(s);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
    if (stopRequestArrived()) {
        lastError = socket_error::kInterrupted;
        return lastError;
    }
    int flags = ::fcntl(d, F_GETFL);
    ::fcntl(d, F_SETFL, flags | O_NONBLOCK);
    int result = 0;
    if (::connect(d, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS) {
            result = toSocketError(errno);
        } else {
            result = waitConnected(d, timeoutMs);
        }
    }
    ::fcntl(d, F_SETFL, flags);
    lastError = result;
    return result;
}

bool setKeepAlive(Socket s) {
    int on = 1;
    if (::setsockopt(fd(s), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        fail(errno);
        return false;
    }
    return true;
}

int sendSome(Socket s, const std::uint8_t* data, int size, std::uint32_t timeoutMs) {
    for (;;) {
        // MSG_NOSIGNAL: a peer that went away is an error code here, not a SIGPIPE.
        ssize_t n = ::send(fd(s), data, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errno);
        short revents = 0;
        if (pollOne(fd(s), POLLOUT, timeoutMs, &revents) <= 0) {
            lastError = socket_error::kTimedOut;
            return -1;
        }
    }
}

int receiveSome(Socket s, std::uint8_t* buffer, int size) {
    for (;;) {
        ssize_t n = ::recv(fd(s), buffer, static_cast<size_t>(size), MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        return fail(errno);
    }
}

void shutdownSocket(Socket s) {
    if (s) ::shutdown(fd(s), SHUT_RDWR);
}

void closeSocket(Socket s) {
    if (s) ::close(fd(s));
}

int lastSocketError() {
    return lastError;
}

struct SocketEvents::Impl {
    int descriptor;
    short revents = 0;
};

SocketEvents::SocketEvents(Socket s) : impl(std::make_unique<Impl>()) {
    impl->descriptor = s ? fd(s) : -1;
}

SocketEvents::~SocketEvents() = default;

bool SocketEvents::valid() const {
    return impl->descriptor >= 0;
}

void SocketEvents::wait(std::uint32_t timeoutMs) {
    impl->revents = 0;
    pollOne(impl->descriptor, POLLIN, timeoutMs, &impl->revents);
}

bool SocketEvents::enumerate(NetworkEvents* events) {
    *events = NetworkEvents{};
    short r = impl->revents;
    impl->revents = 0;
    if (r & POLLNVAL) return false;
    if (r & POLLIN) events->read = true;
    if (r & (POLLHUP | POLLERR)) {
        events->close = true;
        events->closeError = toSocketError(pendingSocketError(impl->descriptor));
        if (events->closeError == 0 && (r & POLLERR)) events->closeError = socket_error::kConnReset;
    }
    return true;
}

void SocketEvents::reset() {}

Socket listenLoopback(std::uint16_t port, int backlog, std::uint16_t* boundPort) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) return 0;
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(s, backlog) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
        fail(errno);
        ::close(s);
        return 0;
    }
    if (boundPort) *boundPort = ntohs(at.sin_port);
    return handle(s);
}

Socket acceptConnection(Socket listener, std::uint32_t timeoutMs) {
    if (pollOne(fd(listener), POLLIN, timeoutMs, nullptr) <= 0) return 0;
    int s = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) {
        fail(errno);
        return 0;
    }
    return handle(s);
}

bool waitReadable(Socket s, std::uint32_t timeoutMs) {
    short revents = 0;
    return pollOne(fd(s), POLLIN, timeoutMs, &revents) > 0;
}

void setResetOnClose(Socket s) {
    linger l{1, 0};
    ::setsockopt(fd(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace platform
