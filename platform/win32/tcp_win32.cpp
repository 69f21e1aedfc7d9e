// Windows Sockets 2: blocking connect (bounded by a select on the pending connect), event-select
// reading with FD_READ | FD_CLOSE, SO_KEEPALIVE.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstring>

#include "platform/tcp.h"

namespace platform {

namespace {

std::atomic<int> startupFailures{0};

SOCKET sock(Socket s) {
    return static_cast<SOCKET>(s);
}

timeval toTimeval(std::uint32_t ms) {
    timeval tv;
    tv.tv_sec = static_cast<long>(ms / 1000);
    tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
    return tv;
}

// select() on one socket for writing (and errors): >0 ready, 0 time-out, <0 failure.
int waitWritable(SOCKET s, std::uint32_t timeoutMs, bool* failed) {
    fd_set writable, broken;
    FD_ZERO(&writable);
    FD_ZERO(&broken);
    FD_SET(s, &writable);
    FD_SET(s, &broken);
    timeval tv = toTimeval(timeoutMs);
    int r = ::select(0, nullptr, &writable, &broken, &tv);
    if (failed) *failed = r > 0 && FD_ISSET(s, &broken);
    return r;
}

}  // namespace

int socketStartup() {
    int left = startupFailures.load();
    while (left > 0) {
        if (startupFailures.compare_exchange_weak(left, left - 1)) return WSASYSNOTREADY;
    }
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}

void socketCleanup() {
    WSACleanup();
}

void failNextSocketStartups(int count) {
    startupFailures.store(count);
}

std::uint32_t parseAddress(const std::string& dotted) {
    unsigned long a = ::inet_addr(dotted.c_str());
    return a == INADDR_NONE ? kAddressNone : static_cast<std::uint32_t>(a);
}

bool resolveHost(const std::string& hostName, std::uint32_t* address) {
    hostent* h = ::gethostbyname(hostName.c_str());
    if (!h || h->h_addrtype != AF_INET || !h->h_addr_list || !h->h_addr_list[0]) return false;
    in_addr first;
    std::memcpy(&first, h->h_addr_list[0], sizeof first);
    *address = first.s_addr;
    return true;
}

Socket openStreamSocket() {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? 0 : static_cast<Socket>(s);
}

int connectSocket(Socket s, std::uint32_t address, std::uint16_t port, std::uint32_t timeoutMs) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
    // Non-blocking only while connecting, so the wait can be bounded.
    u_long on = 1;
    ::ioctlsocket(sock(s), FIONBIO, &on);
    int result = 0;
    if (::connect(sock(s), reinterpret_cast<sockaddr*>(&to), sizeof to) == SOCKET_ERROR) {
        int e = WSAGetLastError();
        if (e != WSAEWOULDBLOCK) {
            result = e;
        } else {
            bool failed = false;
            int r = waitWritable(sock(s), timeoutMs, &failed);
            if (r == 0) {
                result = WSAETIMEDOUT;
            } else if (r < 0) {
                result = WSAGetLastError();
            } else if (failed) {
                int err = 0;
                int len = sizeof err;
                ::getsockopt(sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
                result = err ? err : WSAECONNREFUSED;
            }
        }
    }
    u_long off = 0;
    ::ioctlsocket(sock(s), FIONBIO, &off);
    WSASetLastError(result);
    return result;
}

bool setKeepAlive(Socket s) {
    BOOL on = TRUE;  // the 4-byte true value
    return ::setsockopt(sock(s), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on),
                        sizeof on) != SOCKET_ERROR;
}

int sendSome(Socket s, const std::uint8_t* data, int size, std::uint32_t timeoutMs) {
    for (;;) {
        int n = ::send(sock(s), reinterpret_cast<const char*>(data), size, 0);
        if (n != SOCKET_ERROR) return n;
        // Event-select made the socket non-blocking: a full send buffer means wait for room.
        if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
        bool failed = false;
        int r = waitWritable(sock(s), timeoutMs, &failed);
        if (r <= 0 || failed) {
            if (r == 0) WSASetLastError(WSAETIMEDOUT);
            return -1;
        }
    }
}

int receiveSome(Socket s, std::uint8_t* buffer, int size) {
    int n = ::recv(sock(s), reinterpret_cast<char*>(buffer), size, 0);
    return n == SOCKET_ERROR ? -1 : n;
}

void shutdownSocket(Socket s) {
    if (s) ::shutdown(sock(s), SD_BOTH);
}

void closeSocket(Socket s) {
    if (s) ::closesocket(sock(s));
}

int lastSocketError() {
    return WSAGetLastError();
}

struct SocketEvents::Impl {
    SOCKET s = INVALID_SOCKET;
    WSAEVENT event = WSA_INVALID_EVENT;
};

SocketEvents::SocketEvents(Socket s) : impl(std::make_unique<Impl>()) {
    impl->s = sock(s);
    impl->event = WSACreateEvent();
    if (impl->event != WSA_INVALID_EVENT &&
        WSAEventSelect(impl->s, impl->event, FD_READ | FD_CLOSE) == SOCKET_ERROR) {
        WSACloseEvent(impl->event);
        impl->event = WSA_INVALID_EVENT;
    }
}

SocketEvents::~SocketEvents() {
    if (impl->event != WSA_INVALID_EVENT) WSACloseEvent(impl->event);
}

bool SocketEvents::valid() const {
    return impl->event != WSA_INVALID_EVENT;
}

void SocketEvents::wait(std::uint32_t timeoutMs) {
    WSAWaitForMultipleEvents(1, &impl->event, FALSE, timeoutMs, FALSE);
}

bool SocketEvents::enumerate(NetworkEvents* events) {
    *events = NetworkEvents{};
    WSANETWORKEVENTS ne;
    if (WSAEnumNetworkEvents(impl->s, impl->event, &ne) == SOCKET_ERROR) return false;
    if (ne.lNetworkEvents & FD_READ) {
        events->read = true;
        events->readError = ne.iErrorCode[FD_READ_BIT];
    }
    if (ne.lNetworkEvents & FD_CLOSE) {
        events->close = true;
        events->closeError = ne.iErrorCode[FD_CLOSE_BIT];
    }
    return true;
}

void SocketEvents::reset() {
    WSAResetEvent(impl->event);
}

Socket listenLoopback(std::uint16_t port, int backlog, std::uint16_t* boundPort) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return 0;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof at;
    if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == SOCKET_ERROR ||
        ::listen(s, backlog) == SOCKET_ERROR ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &len) == SOCKET_ERROR) {
        ::closesocket(s);
        return 0;
    }
    if (boundPort) *boundPort = ntohs(at.sin_port);
    return static_cast<Socket>(s);
}

bool waitReadable(Socket s, std::uint32_t timeoutMs) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock(s), &readable);
    timeval tv = toTimeval(timeoutMs);
    return ::select(0, &readable, nullptr, nullptr, &tv) > 0;
}

Socket acceptConnection(Socket listener, std::uint32_t timeoutMs) {
    if (!waitReadable(listener, timeoutMs)) return 0;
    SOCKET s = ::accept(sock(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? 0 : static_cast<Socket>(s);
}

void setResetOnClose(Socket s) {
    linger l;
    l.l_onoff = 1;
    l.l_linger = 0;
    ::setsockopt(sock(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

}  // namespace platform
