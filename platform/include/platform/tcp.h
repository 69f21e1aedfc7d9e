#pragma once
// TCP sockets, shaped like Windows Sockets 2 with the event-select model. Error codes are the
// Windows Sockets codes on both backends, so they mean the same whatever built the client.

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

using Socket = std::uintptr_t;  // 0 means no socket
constexpr std::uint32_t kAddressNone = 0xFFFFFFFFu;

namespace socket_error {
constexpr int kInterrupted = 10004;     // WSAEINTR
constexpr int kWouldBlock = 10035;      // WSAEWOULDBLOCK
constexpr int kMessageSize = 10040;     // WSAEMSGSIZE
constexpr int kNetDown = 10050;         // WSAENETDOWN
constexpr int kConnAborted = 10053;     // WSAECONNABORTED
constexpr int kConnReset = 10054;       // WSAECONNRESET
constexpr int kNotConnected = 10057;    // WSAENOTCONN
constexpr int kTimedOut = 10060;        // WSAETIMEDOUT
constexpr int kConnRefused = 10061;     // WSAECONNREFUSED
constexpr int kNotInitialised = 10093;  // WSANOTINITIALISED
constexpr int kHostNotFound = 11001;    // WSAHOST_NOT_FOUND
}  // namespace socket_error

// Starts the socket library asking for version 2.2 (WSAStartup 0x0202): 0, or the error code.
// Every successful start is paired with one socketCleanup.
int socketStartup();
void socketCleanup();
// Test hook: the next `count` socketStartup calls fail (as when no usable library exists).
void failNextSocketStartups(int count);

// inet_addr: the dotted IPv4 text in network byte order, or kAddressNone when rejected.
std::uint32_t parseAddress(const std::string& dotted);
// gethostbyname: the first IPv4 address of the name (network byte order); false when the
// name does not resolve.
bool resolveHost(const std::string& hostName, std::uint32_t* address);

// socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); 0 when none could be made.
Socket openStreamSocket();
// Connects to address:port (network byte order address, host order port), blocking the caller
// for at most timeoutMs. 0 on success, else the error (kTimedOut, kConnRefused, ...). The
// socket is left in blocking mode. A stop request (signals.h) that arrives before or during
// the wait ends it with kInterrupted, so the process can end at once; where there are no stop
// requests (the Windows GUI process) only the time-out bounds it.
int connectSocket(Socket s, std::uint32_t address, std::uint16_t port, std::uint32_t timeoutMs);
// SO_KEEPALIVE on; false (see lastSocketError) when refused.
bool setKeepAlive(Socket s);
// One send call of at most size bytes. If the socket's send buffer is full, waits up to
// timeoutMs for room. Returns the count accepted, or -1 (lastSocketError) on failure.
int sendSome(Socket s, const std::uint8_t* data, int size, std::uint32_t timeoutMs);
// One recv call: bytes read, 0 for an orderly close, -1 on error (kWouldBlock: nothing yet).
int receiveSome(Socket s, std::uint8_t* buffer, int size);
// shutdown(SD_BOTH); harmless on a socket that is not connected.
void shutdownSocket(Socket s);
void closeSocket(Socket s);
// The calling thread's last socket error (WSAGetLastError).
int lastSocketError();

// What WSAEnumNetworkEvents reports for FD_READ and FD_CLOSE.
struct NetworkEvents {
    bool read = false;
    int readError = 0;
    bool close = false;
    int closeError = 0;
};

// An event object selected for FD_READ | FD_CLOSE on one socket (WSACreateEvent +
// WSAEventSelect, which puts the socket in non-blocking mode). One thread uses it.
class SocketEvents {
  public:
    explicit SocketEvents(Socket s);
    ~SocketEvents();
    SocketEvents(const SocketEvents&) = delete;
    SocketEvents& operator=(const SocketEvents&) = delete;

    bool valid() const;
    // Waits at most timeoutMs for an event (WSAWaitForMultipleEvents).
    void wait(std::uint32_t timeoutMs);
    // WSAEnumNetworkEvents; false when the call failed.
    bool enumerate(NetworkEvents* events);
    // WSAResetEvent.
    void reset();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl;
};

// Server side, for the reference server and for loopback peers in tests.
// Listens on 127.0.0.1:port (0 picks a free port, returned in boundPort); 0 on failure.
Socket listenLoopback(std::uint16_t port, int backlog, std::uint16_t* boundPort);
// Waits at most timeoutMs for a connection; its socket, or 0.
Socket acceptConnection(Socket listener, std::uint32_t timeoutMs);
// True when the socket has input (or an end) within timeoutMs.
bool waitReadable(Socket s, std::uint32_t timeoutMs);
// SO_LINGER with a zero time-out, so that closing the socket resets the connection.
void setResetOnClose(Socket s);

}  // namespace platform
