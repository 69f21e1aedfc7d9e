// The HTTP service over WinINet: each operation is the one WinINet call it is named after.
#include <windows.h>
#include <wininet.h>

#include "platform/http.h"

namespace platform::http {

static_assert(kOpenTypePreconfig == INTERNET_OPEN_TYPE_PRECONFIG);
static_assert(kOptionConnectTimeout == INTERNET_OPTION_CONNECT_TIMEOUT);
static_assert(kOptionReceiveTimeout == INTERNET_OPTION_RECEIVE_TIMEOUT);
static_assert(kOptionConnectedState == INTERNET_OPTION_CONNECTED_STATE);
static_assert(kStateConnected == INTERNET_STATE_CONNECTED);
static_assert(kStateDisconnectedByUser == INTERNET_STATE_DISCONNECTED_BY_USER);
static_assert(kCanonicalizeBrowserMode == ICU_BROWSER_MODE);
static_assert(kDefaultHttpPort == INTERNET_DEFAULT_HTTP_PORT);
static_assert(kServiceHttp == INTERNET_SERVICE_HTTP);
static_assert(kFlagReload == INTERNET_FLAG_RELOAD);
static_assert(kFlagKeepConnection == INTERNET_FLAG_KEEP_CONNECTION);
static_assert(kAddHeaderIfNew == HTTP_ADDREQ_FLAG_ADD_IF_NEW);
static_assert(kQueryContentLength == HTTP_QUERY_CONTENT_LENGTH);
static_assert(kQueryStatusCode == HTTP_QUERY_STATUS_CODE);
static_assert(kQueryContentRange == HTTP_QUERY_CONTENT_RANGE);
static_assert(kErrorTimeout == ERROR_INTERNET_TIMEOUT);
static_assert(kErrorNameNotResolved == ERROR_INTERNET_NAME_NOT_RESOLVED);
static_assert(kErrorCannotConnect == ERROR_INTERNET_CANNOT_CONNECT);
static_assert(kErrorConnectionAborted == ERROR_INTERNET_CONNECTION_ABORTED);
static_assert(kErrorHeaderNotFound == ERROR_HTTP_HEADER_NOT_FOUND);
static_assert(kErrorInvalidServerResponse == ERROR_HTTP_INVALID_SERVER_RESPONSE);

namespace {

HINTERNET native(Handle h) {
    return static_cast<HINTERNET>(h);
}

class WinInetHttp final : public HttpService {
  public:
    Handle open(const char* agent, std::uint32_t accessType, const char* proxyName,
                const char* proxyBypass, std::uint32_t flags) override {
        return InternetOpenA(agent, accessType, proxyName, proxyBypass, flags);
    }

    bool queryOption(Handle handle, std::uint32_t option, void* buffer,
                     std::uint32_t* length) override {
        DWORD n = *length;
        BOOL ok = InternetQueryOptionA(native(handle), option, buffer, &n);
        *length = n;
        return ok != FALSE;
    }

    bool setOption(Handle handle, std::uint32_t option, const void* buffer,
                   std::uint32_t length) override {
        return InternetSetOptionA(native(handle), option, const_cast<void*>(buffer), length) !=
               FALSE;
    }

    bool canonicalizeUrl(const char* url, char* buffer, std::uint32_t* length,
                         std::uint32_t flags) override {
        DWORD n = *length;
        BOOL ok = InternetCanonicalizeUrlA(url, buffer, &n, flags);
        *length = n;
        return ok != FALSE;
    }

    Handle connect(Handle session, const char* host, std::uint16_t port, const char* userName,
                   const char* password, std::uint32_t service, std::uint32_t flags,
                   std::uintptr_t context) override {
        return InternetConnectA(native(session), host, port, userName, password, service, flags,
                                context);
    }

    Handle openRequest(Handle connection, const char* verb, const char* path, const char* version,
                       const char* referrer, const char* const* acceptTypes, std::uint32_t flags,
                       std::uintptr_t context) override {
        return HttpOpenRequestA(native(connection), verb, path, version, referrer,
                                const_cast<LPCSTR*>(acceptTypes), flags, context);
    }

    bool addRequestHeaders(Handle request, const char* headers, std::uint32_t length,
                           std::uint32_t modifiers) override {
        return HttpAddRequestHeadersA(native(request), headers, length, modifiers) != FALSE;
    }

    bool sendRequest(Handle request, const char* headers, std::uint32_t headersLength,
                     const void* body, std::uint32_t bodyLength) override {
        if (!HttpSendRequestA(native(request), headers, headersLength, const_cast<void*>(body),
                              bodyLength))
            return false;
        // A connection closed without any answer can pass as an answer without a status line
        // (status 0) whose empty body would read as a complete file: that is no answer.
        DWORD status = 0;
        DWORD length = sizeof status;
        if (HttpQueryInfoA(native(request), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER,
                           &status, &length, nullptr) &&
            status == 0) {
            SetLastError(ERROR_HTTP_INVALID_SERVER_RESPONSE);
            return false;
        }
        return true;
    }

    bool queryInfo(Handle request, std::uint32_t infoLevel, void* buffer, std::uint32_t* length,
                   std::uint32_t* index) override {
        DWORD n = *length;
        DWORD i = index ? *index : 0;
        BOOL ok = HttpQueryInfoA(native(request), infoLevel, buffer, &n, index ? &i : nullptr);
        *length = n;
        if (index) *index = i;
        return ok != FALSE;
    }

    bool readFile(Handle request, void* buffer, std::uint32_t toRead,
                  std::uint32_t* read) override {
        DWORD n = 0;
        BOOL ok = InternetReadFile(native(request), buffer, toRead, &n);
        *read = n;
        return ok != FALSE;
    }

    bool queryDataAvailable(Handle request, std::uint32_t* available) override {
        DWORD n = 0;
        BOOL ok = InternetQueryDataAvailable(native(request), &n, 0, 0);
        *available = ok ? n : 0;
        return ok != FALSE;
    }

    bool closeHandle(Handle handle) override {
        return InternetCloseHandle(native(handle)) != FALSE;
    }

    std::uint32_t lastError() override { return GetLastError(); }
};

}  // namespace

HttpService& systemHttp() {
    static WinInetHttp http;
    return http;
}

}  // namespace platform::http
