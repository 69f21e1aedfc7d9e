#pragma once
// The HTTP client, shaped like the Internet session API the downloader is written against:
// a session handle, a connection handle that does not touch the network, a request handle
// whose send connects, writes the request and reads the answer's headers, and a blocking pull
// of the body. Failures return false or a null handle; the Windows error code of the failed
// call is then available from lastError() on the calling thread, on both backends.

#include <cstdint>

namespace platform::http {

using Handle = void*;

// Values of the calls' arguments, numerically those of the Windows API.
inline constexpr std::uint32_t kOpenTypePreconfig = 0;  // the system's proxy configuration
inline constexpr std::uint32_t kOptionConnectTimeout = 2;
inline constexpr std::uint32_t kOptionReceiveTimeout = 6;
inline constexpr std::uint32_t kOptionConnectedState = 50;
inline constexpr std::uint32_t kStateConnected = 0x1;
inline constexpr std::uint32_t kStateDisconnectedByUser = 0x10;
inline constexpr std::uint32_t kCanonicalizeBrowserMode = 0x2000000;
inline constexpr std::uint16_t kDefaultHttpPort = 80;
inline constexpr std::uint32_t kServiceHttp = 3;
inline constexpr std::uint32_t kFlagReload = 0x80000000u;
inline constexpr std::uint32_t kFlagKeepConnection = 0x00400000u;
inline constexpr std::uint32_t kAddHeaderIfNew = 0x10000000u;
inline constexpr std::uint32_t kQueryContentLength = 5;
inline constexpr std::uint32_t kQueryStatusCode = 19;
inline constexpr std::uint32_t kQueryContentRange = 53;

// Error codes that cross this boundary (Windows numbering on every backend).
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorTimeout = 12002;
inline constexpr std::uint32_t kErrorInternal = 12004;
inline constexpr std::uint32_t kErrorNameNotResolved = 12007;
inline constexpr std::uint32_t kErrorCannotConnect = 12029;
inline constexpr std::uint32_t kErrorConnectionAborted = 12030;
inline constexpr std::uint32_t kErrorConnectionReset = 12031;
inline constexpr std::uint32_t kErrorHeaderNotFound = 12150;
inline constexpr std::uint32_t kErrorInvalidServerResponse = 12152;
inline constexpr std::uint32_t kErrorRedirectFailed = 12156;

// Largest block one read hands out; the downloader asks for exactly this much.
inline constexpr std::uint32_t kReadBlock = 8192;

class HttpService {
  public:
    virtual ~HttpService() = default;

    // Session with an agent text and the proxy configuration selected by accessType.
    virtual Handle open(const char* agent, std::uint32_t accessType, const char* proxyName,
                        const char* proxyBypass, std::uint32_t flags) = 0;
    // *length is in/out: the buffer's size, then the bytes stored.
    virtual bool queryOption(Handle handle, std::uint32_t option, void* buffer,
                             std::uint32_t* length) = 0;
    virtual bool setOption(Handle handle, std::uint32_t option, const void* buffer,
                           std::uint32_t length) = 0;
    // *length is in/out: the buffer's size, then the characters stored (without the NUL).
    virtual bool canonicalizeUrl(const char* url, char* buffer, std::uint32_t* length,
                                 std::uint32_t flags) = 0;
    // Remembers the server; never touches the network.
    virtual Handle connect(Handle session, const char* host, std::uint16_t port,
                           const char* userName, const char* password, std::uint32_t service,
                           std::uint32_t flags, std::uintptr_t context) = 0;
    // verb null means GET; version null means the default HTTP version.
    virtual Handle openRequest(Handle connection, const char* verb, const char* path,
                               const char* version, const char* referrer,
                               const char* const* acceptTypes, std::uint32_t flags,
                               std::uintptr_t context) = 0;
    // headers: "Name: value" lines; length in characters.
    virtual bool addRequestHeaders(Handle request, const char* headers, std::uint32_t length,
                                   std::uint32_t modifiers) = 0;
    // Connects, sends the request, follows redirects and reads the final answer's headers.
    virtual bool sendRequest(Handle request, const char* headers, std::uint32_t headersLength,
                             const void* body, std::uint32_t bodyLength) = 0;
    // A header of the final answer as text; *length is in/out (size, then characters stored).
    virtual bool queryInfo(Handle request, std::uint32_t infoLevel, void* buffer,
                           std::uint32_t* length, std::uint32_t* index) = 0;
    // Blocks until the buffer is full, the body has ended (*read = 0 at its end) or a failure.
    virtual bool readFile(Handle request, void* buffer, std::uint32_t toRead,
                          std::uint32_t* read) = 0;
    // Blocks until some of the body has arrived, the body has ended or a failure (the receive
    // time-out included); *available is what a read now hands out without waiting, 0 at the
    // end. A trickling body can so be watched piece by piece instead of a block at a time.
    virtual bool queryDataAvailable(Handle request, std::uint32_t* available) = 0;
    virtual bool closeHandle(Handle handle) = 0;

    // Windows error code of this thread's last failed call of this service.
    virtual std::uint32_t lastError() = 0;
};

// The system's HTTP client: WinINet on Windows, libcurl elsewhere.
HttpService& systemHttp();

}  // namespace platform::http
