// The HTTP service on libcurl, with the meaning of the Windows calls it stands in for:
// connecting remembers the server, sending performs connect, request and headers (following
// redirects), reading is a blocking pull of the body. One multi handle per session keeps the
// connections alive between requests; the body waits in a small bounded buffer (the
// transfer is paused while it is full), so memory does not grow with the file.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/http.h"

namespace platform::http {

namespace {

thread_local std::uint32_t lastHttpError = 0;

bool fail(std::uint32_t code) {
    lastHttpError = code;
    return false;
}

// What the system's default receive time-out does: a transfer that delivers nothing for
// this long fails as timed out.
constexpr std::uint32_t kDefaultReceiveTimeoutMs = 60000;
// Receive in large pieces (fewer system calls) while the body waiting for the reader stays small.
constexpr long kReceiveBuffer = 128 * 1024;
constexpr std::size_t kBodyBufferLimit = 256 * 1024;
constexpr long kMaxRedirects = 10;

enum class Kind : std::uint32_t {
    Session = 0x53455353,
    Connection = 0x434f4e4e,
    Request = 0x52455155
};

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
};

struct Session final : Object {
    Session() : Object(Kind::Session) {}
    ~Session() override {
        if (multi) curl_multi_cleanup(multi);
    }
    std::string agent;
    std::uint32_t accessType = kOpenTypePreconfig;
    std::string proxy;
    std::uint32_t connectTimeoutMs = 60000;
    std::uint32_t receiveTimeoutMs = kDefaultReceiveTimeoutMs;
    std::uint32_t connectedState = kStateConnected;
    CURLM* multi = nullptr;
    int liveRequests = 0;
};

struct Connection final : Object {
    Connection() : Object(Kind::Connection) {}
    Session* session = nullptr;
    std::string host;
    std::uint16_t port = kDefaultHttpPort;
};

struct Request final : Object {
    Request() : Object(Kind::Request) {}
    ~Request() override {
        if (easy) {
            if (added) curl_multi_remove_handle(session->multi, easy);
            curl_easy_cleanup(easy);
        }
        if (headerList) curl_slist_free_all(headerList);
    }
    Session* session = nullptr;
    std::uint32_t receiveTimeoutMs = kDefaultReceiveTimeoutMs;
    std::string url;
    std::vector<std::string> headers;
    curl_slist* headerList = nullptr;
    CURL* easy = nullptr;
    bool added = false;
    bool sent = false;
    // Answer being received; reset by every status line (redirects, interim answers).
    long status = 0;
    bool hasLocation = false;
    bool headersDone = false;  // the headers of an answer other than an interim one are complete
    int redirects = 0;
    std::vector<std::pair<std::string, std::string>> answerHeaders;
    // Body between the transfer and the reader.
    std::vector<char> body;
    std::size_t bodyRead = 0;
    bool paused = false;
    bool finished = false;
    CURLcode result = CURLE_OK;
    std::uint32_t failedWith = 0;  // a failure met while a read still had bytes to hand out
    std::uint64_t activity = 0;    // grows with every header line or body chunk received
};

template <class T>
T* as(Handle h, Kind kind) {
    auto* object = static_cast<Object*>(h);
    if (!object || object->kind != kind) return nullptr;
    return static_cast<T*>(object);
}

std::uint32_t mapCurlError(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return 0;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return kErrorNameNotResolved;
        case CURLE_COULDNT_CONNECT:
            return kErrorCannotConnect;
        case CURLE_OPERATION_TIMEDOUT:
            return kErrorTimeout;
        case CURLE_TOO_MANY_REDIRECTS:
            return kErrorRedirectFailed;
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_CONTENT_ENCODING:
            return kErrorInvalidServerResponse;
        case CURLE_PARTIAL_FILE:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return kErrorConnectionAborted;
        case CURLE_URL_MALFORMAT:
            return 12005;  // ERROR_INTERNET_INVALID_URL
        case CURLE_OUT_OF_MEMORY:
            return kErrorNotEnoughMemory;
        default:
            return kErrorInternal;
    }
}

std::string trim(std::string s) {
    auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.back())) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && space(s[i])) ++i;
    return s.substr(i);
}

bool sameName(const std::string& a, const char* b) {
    std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Request*>(user);
    ++r->activity;
    std::string line(data, size * count);
    if (line.compare(0, 5, "HTTP/") == 0) {
        r->answerHeaders.clear();
        r->hasLocation = false;
        r->headersDone = false;
        std::size_t sp = line.find(' ');
        r->status = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
        return size * count;
    }
    std::string t = trim(line);
    if (t.empty()) {
        // End of one answer's headers; an interim answer is followed by the real one.
        bool interim = r->status >= 100 && r->status < 200;
        if (!interim) r->headersDone = true;
        return size * count;
    }
    std::size_t colon = t.find(':');
    if (colon != std::string::npos) {
        std::string name = trim(t.substr(0, colon));
        if (sameName(name, "Location")) r->hasLocation = true;
        r->answerHeaders.emplace_back(name, trim(t.substr(colon + 1)));
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Request*>(user);
    std::size_t n = size * count;
    if (r->bodyRead == r->body.size()) {
        r->body.clear();
        r->bodyRead = 0;
    }
    if (r->body.size() - r->bodyRead >= kBodyBufferLimit) {
        r->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (r->bodyRead > 0 && r->body.size() + n > 2 * kBodyBufferLimit) {
        r->body.erase(r->body.begin(), r->body.begin() + static_cast<std::ptrdiff_t>(r->bodyRead));
        r->bodyRead = 0;
    }
    r->body.insert(r->body.end(), data, data + n);
    ++r->activity;
    return n;
}

// Runs the transfer until ready() holds, it finishes, or nothing moves for the receive
// time-out. False with the error code set when it failed before ready().
template <class Ready>
bool drive(Request* r, Ready ready) {
    using Clock = std::chrono::steady_clock;
    CURLM* multi = r->session->multi;
    auto lastMove = Clock::now();
    for (;;) {
        std::uint64_t before = r->activity;
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK && mc != CURLM_CALL_MULTI_PERFORM) return fail(kErrorInternal);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == r->easy) {
                r->finished = true;
                r->result = msg->data.result;
            }
        }
        if (ready()) return true;
        if (r->finished) return r->result == CURLE_OK || fail(mapCurlError(r->result));
        if (r->activity != before) lastMove = Clock::now();
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastMove);
        if (r->receiveTimeoutMs != 0 && idle.count() >= static_cast<long long>(r->receiveTimeoutMs))
            return fail(kErrorTimeout);
        curl_multi_poll(multi, nullptr, 0, 200, nullptr);
    }
}

// Browser-mode canonical form: unsafe characters before "?" or "#" are escaped, "." and ".."
// segments are resolved; the query and fragment stay as they are.
std::string canonical(const std::string& url) {
    std::size_t tail = url.find_first_of("?#");
    std::string head = url.substr(0, tail);
    std::string rest = tail == std::string::npos ? std::string() : url.substr(tail);
    if (rest.empty()) {
        while (!head.empty() && (head.back() == ' ' || head.back() == '\t')) head.pop_back();
    }
    // Resolve dot segments of the path part (after "scheme://authority" when present).
    std::size_t pathStart = 0;
    std::size_t scheme = head.find("://");
    if (scheme != std::string::npos) {
        std::size_t slash = head.find('/', scheme + 3);
        pathStart = slash == std::string::npos ? head.size() : slash;
    }
    std::string prefix = head.substr(0, pathStart);
    std::string path = head.substr(pathStart);
    if (!path.empty() && path[0] == '/') {
        std::vector<std::string> out;
        std::size_t i = 1;
        bool trailing = false;
        while (i <= path.size()) {
            std::size_t j = path.find('/', i);
            if (j == std::string::npos) j = path.size();
            std::string seg = path.substr(i, j - i);
            trailing = j == path.size() && (seg == "." || seg == "..");
            if (seg == "..") {
                if (!out.empty()) out.pop_back();
            } else if (seg != ".") {
                out.push_back(seg);
            }
            i = j + 1;
        }
        path.clear();
        for (const auto& s : out) path += "/" + s;
        if (trailing || path.empty()) path += "/";
    }
    std::string escaped;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : prefix + path) {
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c)) {
            escaped += '%';
            escaped += hex[c >> 4];
            escaped += hex[c & 15];
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped + rest;
}

// The redirects that the system client follows by itself; any other 3xx answer (300, 305,
// 308, ...) is handed to the caller as it is, body included.
bool followsRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307;
}

// The absolute http URL that the answer's Location names, resolved against the request's URL.
bool redirectTarget(const Request* r, std::string& target) {
    const std::string* location = nullptr;
    for (const auto& h : r->answerHeaders)
        if (sameName(h.first, "Location")) location = &h.second;
    if (!location) return false;
    CURLU* u = curl_url();
    if (!u) return false;
    bool ok = false;
    char* scheme = nullptr;
    char* full = nullptr;
    if (curl_url_set(u, CURLUPART_URL, r->url.c_str(), 0) == CURLUE_OK &&
        // As the transfer itself reads a Location: spaces and other raw bytes get escaped.
        curl_url_set(u, CURLUPART_URL, location->c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) ==
            CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        std::strcmp(scheme, "http") == 0 && curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
        target = full;
        ok = true;
    }
    curl_free(scheme);
    curl_free(full);
    curl_url_cleanup(u);
    return ok;
}

// Back to the state before any answer arrived, for the next leg of a redirect.
void restartAnswer(Request* r) {
    r->status = 0;
    r->hasLocation = false;
    r->headersDone = false;
    r->answerHeaders.clear();
    r->body.clear();
    r->bodyRead = 0;
    r->paused = false;
    r->finished = false;
    r->result = CURLE_OK;
}

bool copyOut(const std::string& value, void* buffer, std::uint32_t* length) {
    if (!buffer || value.size() + 1 > *length) {
        *length = static_cast<std::uint32_t>(value.size() + 1);
        return fail(kErrorInsufficientBuffer);
    }
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    *length = static_cast<std::uint32_t>(value.size());
    return true;
}

class CurlHttp final : public HttpService {
  public:
    CurlHttp() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    Handle open(const char* agent, std::uint32_t accessType, const char* proxyName, const char*,
                std::uint32_t) override {
        auto* s = new Session;
        s->agent = agent ? agent : "";
        s->accessType = accessType;
        s->proxy = proxyName ? proxyName : "";
        s->multi = curl_multi_init();
        if (!s->multi) {
            delete s;
            fail(kErrorNotEnoughMemory);
            return nullptr;
        }
        return s;
    }

    bool queryOption(Handle handle, std::uint32_t option, void* buffer,
                     std::uint32_t* length) override {
        auto* s = as<Session>(handle, Kind::Session);
        if (option == kOptionConnectedState) {
            if (!buffer || *length < 4) return fail(kErrorInsufficientBuffer);
            std::uint32_t v = s ? s->connectedState : kStateConnected;
            std::memcpy(buffer, &v, 4);
            *length = 4;
            return true;
        }
        if (!s) return fail(kErrorInvalidHandle);
        std::uint32_t v;
        if (option == kOptionConnectTimeout)
            v = s->connectTimeoutMs;
        else if (option == kOptionReceiveTimeout)
            v = s->receiveTimeoutMs;
        else
            return fail(12018);  // ERROR_INTERNET_INCORRECT_HANDLE_TYPE
        if (!buffer || *length < 4) return fail(kErrorInsufficientBuffer);
        std::memcpy(buffer, &v, 4);
        *length = 4;
        return true;
    }

    bool setOption(Handle handle, std::uint32_t option, const void* buffer,
                   std::uint32_t length) override {
        auto* s = as<Session>(handle, Kind::Session);
        if (!buffer || length < 4) return fail(kErrorInvalidParameter);
        std::uint32_t v;
        std::memcpy(&v, buffer, 4);
        if (option == kOptionConnectedState) {
            if (s) s->connectedState = v;
            return true;
        }
        if (auto* r = as<Request>(handle, Kind::Request); r && option == kOptionReceiveTimeout) {
            r->receiveTimeoutMs = v;
            return true;
        }
        if (!s) return fail(kErrorInvalidHandle);
        if (option == kOptionConnectTimeout)
            s->connectTimeoutMs = v;
        else if (option == kOptionReceiveTimeout)
            s->receiveTimeoutMs = v;
        else
            return fail(12018);
        return true;
    }

    bool canonicalizeUrl(const char* url, char* buffer, std::uint32_t* length,
                         std::uint32_t) override {
        if (!url || !length) return fail(kErrorInvalidParameter);
        return copyOut(canonical(url), buffer, length);
    }

    Handle connect(Handle session, const char* host, std::uint16_t port, const char*, const char*,
                   std::uint32_t service, std::uint32_t, std::uintptr_t) override {
        auto* s = as<Session>(session, Kind::Session);
        if (!s) {
            fail(kErrorInvalidHandle);
            return nullptr;
        }
        if (!host || !*host || service != kServiceHttp) {
            fail(kErrorInvalidParameter);
            return nullptr;
        }
        auto* c = new Connection;
        c->session = s;
        c->host = host;
        c->port = port == 0 ? kDefaultHttpPort : port;
        return c;
    }

    Handle openRequest(Handle connection, const char* verb, const char* path, const char*,
                       const char*, const char* const*, std::uint32_t, std::uintptr_t) override {
        auto* c = as<Connection>(connection, Kind::Connection);
        if (!c) {
            fail(kErrorInvalidHandle);
            return nullptr;
        }
        if (verb && std::strcmp(verb, "GET") != 0) {
            fail(kErrorInvalidParameter);
            return nullptr;
        }
        auto* r = new Request;
        r->session = c->session;
        r->receiveTimeoutMs = c->session->receiveTimeoutMs;
        std::string hostPart =
            c->host.find(':') != std::string::npos ? "[" + c->host + "]" : c->host;
        std::string p = path && *path ? path : "/";
        if (p[0] != '/') p = "/" + p;
        r->url = "http://" + hostPart + ":" + std::to_string(c->port) + p;
        return r;
    }

    bool addRequestHeaders(Handle request, const char* headers, std::uint32_t length,
                           std::uint32_t modifiers) override {
        auto* r = as<Request>(request, Kind::Request);
        if (!r || !headers) return fail(kErrorInvalidHandle);
        std::string text =
            length == 0xFFFFFFFFu ? std::string(headers) : std::string(headers, length);
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find_first_of("\r\n", start);
            if (end == std::string::npos) end = text.size();
            std::string line = trim(text.substr(start, end - start));
            start = end + 1;
            if (line.empty()) continue;
            std::size_t colon = line.find(':');
            if (colon == std::string::npos) return fail(12150 + 3);  // ERROR_HTTP_INVALID_HEADER
            std::string name = trim(line.substr(0, colon));
            bool present = false;
            for (const auto& h : r->headers)
                if (sameName(trim(h.substr(0, h.find(':'))), name.c_str())) present = true;
            if (present && (modifiers & kAddHeaderIfNew))
                return fail(12150 + 5);  // ERROR_HTTP_HEADER_ALREADY_EXISTS
            r->headers.push_back(name + ": " + trim(line.substr(colon + 1)));
        }
        return true;
    }

    bool sendRequest(Handle request, const char*, std::uint32_t, const void*,
                     std::uint32_t) override {
        auto* r = as<Request>(request, Kind::Request);
        if (!r) return fail(kErrorInvalidHandle);
        if (r->sent) return fail(12019);  // ERROR_INTERNET_INCORRECT_HANDLE_STATE
        r->sent = true;
        r->easy = curl_easy_init();
        if (!r->easy) return fail(kErrorNotEnoughMemory);
        Session* s = r->session;
        CURL* e = r->easy;
        curl_easy_setopt(e, CURLOPT_URL, r->url.c_str());
        curl_easy_setopt(e, CURLOPT_USERAGENT, s->agent.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        // Redirects are followed below, only those that the system client follows.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
        if (s->connectTimeoutMs != 0)
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s->connectTimeoutMs));
        // The system configuration here is the environment's proxy settings, which libcurl
        // reads by itself; a direct session ignores them, an explicit one names its proxy.
        if (s->accessType == 1)
            curl_easy_setopt(e, CURLOPT_PROXY, "");
        else if (s->accessType == 3)
            curl_easy_setopt(e, CURLOPT_PROXY, s->proxy.c_str());
        // No accept types were given: no Accept header, as the system client sends none.
        r->headerList = curl_slist_append(r->headerList, "Accept:");
        for (const auto& h : r->headers)
            r->headerList = curl_slist_append(r->headerList, h.c_str());
        if (r->headerList) curl_easy_setopt(e, CURLOPT_HTTPHEADER, r->headerList);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, r);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, r);
        for (;;) {
            if (curl_multi_add_handle(s->multi, e) != CURLM_OK) return fail(kErrorInternal);
            r->added = true;
            if (!drive(r, [r] { return r->headersDone; })) return false;
            if (!r->headersDone) return fail(kErrorInvalidServerResponse);
            if (!followsRedirect(r->status) || !r->hasLocation) return true;
            // Another scheme, or one redirect too many: the redirect failed.
            std::string next;
            if (!redirectTarget(r, next) || r->redirects == kMaxRedirects)
                return fail(kErrorRedirectFailed);
            ++r->redirects;
            curl_multi_remove_handle(s->multi, e);
            r->added = false;
            restartAnswer(r);
            r->url = next;
            curl_easy_setopt(e, CURLOPT_URL, r->url.c_str());
        }
    }

    bool queryInfo(Handle request, std::uint32_t infoLevel, void* buffer, std::uint32_t* length,
                   std::uint32_t*) override {
        auto* r = as<Request>(request, Kind::Request);
        if (!r) return fail(kErrorInvalidHandle);
        if (!r->headersDone) return fail(12019);
        if (infoLevel == kQueryStatusCode)
            return copyOut(std::to_string(r->status), buffer, length);
        const char* name = nullptr;
        if (infoLevel == kQueryContentLength) name = "Content-Length";
        if (infoLevel == kQueryContentRange) name = "Content-Range";
        if (!name) return fail(kErrorHeaderNotFound);
        for (const auto& h : r->answerHeaders)
            if (sameName(h.first, name)) return copyOut(h.second, buffer, length);
        return fail(kErrorHeaderNotFound);
    }

    // Like the system call it stands for, a read returns when the buffer is full or the body
    // has ended; a failure after some bytes hands those out first and fails the next read.
    bool readFile(Handle request, void* buffer, std::uint32_t toRead,
                  std::uint32_t* read) override {
        *read = 0;
        auto* r = as<Request>(request, Kind::Request);
        if (!r || !r->easy) return fail(kErrorInvalidHandle);
        if (r->failedWith) return fail(r->failedWith);
        auto* out = static_cast<char*>(buffer);
        std::uint32_t done = 0;
        auto available = [r] { return r->body.size() - r->bodyRead; };
        while (done < toRead) {
            if (available() == 0) {
                if (r->finished) break;
                if (r->paused) {
                    r->paused = false;
                    curl_easy_pause(r->easy, CURLPAUSE_CONT);
                }
                if (!drive(r, [&] { return available() > 0; })) {
                    if (done == 0) return false;
                    r->failedWith = lastHttpError;
                    break;
                }
                continue;
            }
            std::size_t n = std::min<std::size_t>(toRead - done, available());
            std::memcpy(out + done, r->body.data() + r->bodyRead, n);
            r->bodyRead += n;
            done += static_cast<std::uint32_t>(n);
        }
        *read = done;
        if (done == 0 && r->finished && r->result != CURLE_OK) return fail(mapCurlError(r->result));
        return true;
    }

    bool queryDataAvailable(Handle request, std::uint32_t* available) override {
        *available = 0;
        auto* r = as<Request>(request, Kind::Request);
        if (!r || !r->easy) return fail(kErrorInvalidHandle);
        auto ready = [r] { return r->body.size() - r->bodyRead; };
        if (ready() == 0) {
            if (r->failedWith) return fail(r->failedWith);
            if (!r->finished) {
                if (r->paused) {
                    r->paused = false;
                    curl_easy_pause(r->easy, CURLPAUSE_CONT);
                }
                if (!drive(r, [&] { return ready() > 0; })) return false;
            }
            if (ready() == 0 && r->finished && r->result != CURLE_OK)
                return fail(mapCurlError(r->result));
        }
        *available = static_cast<std::uint32_t>(std::min<std::size_t>(ready(), 0xFFFFFFFFu));
        return true;
    }

    bool closeHandle(Handle handle) override {
        auto* object = static_cast<Object*>(handle);
        if (!object) return fail(kErrorInvalidHandle);
        if (object->kind != Kind::Session && object->kind != Kind::Connection &&
            object->kind != Kind::Request)
            return fail(kErrorInvalidHandle);
        delete object;
        return true;
    }

    std::uint32_t lastError() override { return lastHttpError; }
};

}  // namespace

HttpService& systemHttp() {
    static CurlHttp http;
    return http;
}

}  // namespace platform::http
