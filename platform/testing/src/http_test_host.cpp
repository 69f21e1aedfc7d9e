#include "platform/testing/http_test_host.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
static void closeSocket(Socket s) {
    closesocket(s);
}
constexpr int kSendFlags = 0;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
using Socket = int;
constexpr Socket kNoSocket = -1;
static void closeSocket(Socket s) {
    ::close(s);
}
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

namespace platform::testing {

namespace {

bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

const char* phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 407:
            return "Proxy Authentication Required";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

void ensureSockets() {
#ifdef _WIN32
    static bool done = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)done;
#endif
}

bool sendAll(Socket s, const char* data, std::size_t n) {
    while (n > 0) {
        int sent = ::send(s, data, static_cast<int>(std::min<std::size_t>(n, 1 << 20)), kSendFlags);
        if (sent <= 0) return false;
        data += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

Socket listenLoopback(std::uint16_t& port) {
    ensureSockets();
    Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNoSocket) return kNoSocket;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0) {
        closeSocket(s);
        return kNoSocket;
    }
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return s;
}

// Waits up to ms for s to become readable.
bool readable(Socket s, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return ::select(static_cast<int>(s + 1), &set, nullptr, nullptr, &tv) > 0;
}

}  // namespace

std::optional<std::string> HttpTestRequest::header(const std::string& name) const {
    for (const auto& h : headers)
        if (sameName(h.first, name)) return h.second;
    return std::nullopt;
}

HttpTestReply HttpTestReply::file(const std::string& content, const HttpTestRequest& request,
                                  bool honourRange) {
    HttpTestReply reply;
    auto range = request.header("Range");
    if (honourRange && range && range->compare(0, 6, "bytes=") == 0) {
        std::uint64_t from = std::strtoull(range->c_str() + 6, nullptr, 10);
        if (from >= content.size()) {
            reply.status = 416;
            reply.headers.emplace_back("Content-Range",
                                       "bytes */" + std::to_string(content.size()));
            return reply;
        }
        reply.status = 206;
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                        std::to_string(content.size() - 1) + "/" +
                                                        std::to_string(content.size()));
        reply.body = content.substr(static_cast<std::size_t>(from));
        return reply;
    }
    reply.body = content;
    return reply;
}

struct HttpTestHost::Impl {
    Handler handler;
    Socket listener = kNoSocket;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    mutable std::mutex lock;
    std::vector<HttpTestRequest> requests;
    std::vector<std::thread> workers;
    std::vector<Socket> open;
    int connections = 0;

    void acceptLoop() {
        while (!stopping) {
            if (!readable(listener, 50)) continue;
            Socket c = ::accept(listener, nullptr, nullptr);
            if (c == kNoSocket) continue;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                         sizeof one);
            std::lock_guard<std::mutex> g(lock);
            ++connections;
            open.push_back(c);
            workers.emplace_back([this, c] { serve(c); });
        }
    }

    void forget(Socket c) {
        std::lock_guard<std::mutex> g(lock);
        auto it = std::find(open.begin(), open.end(), c);
        if (it != open.end()) {
            open.erase(it);
            closeSocket(c);
        }
    }

    void serve(Socket c) {
        std::string pending;
        char buf[4096];
        for (;;) {
            std::size_t end;
            while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                if (stopping) return forget(c);
                if (!readable(c, 50)) continue;
                int n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) return forget(c);
                pending.append(buf, static_cast<std::size_t>(n));
            }
            HttpTestRequest request;
            std::string head = pending.substr(0, end);
            pending.erase(0, end + 4);
            std::size_t lineEnd = head.find("\r\n");
            std::string line = head.substr(0, lineEnd);
            std::size_t sp1 = line.find(' ');
            std::size_t sp2 = line.find(' ', sp1 + 1);
            request.method = line.substr(0, sp1);
            request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
            while (pos < head.size()) {
                std::size_t e = head.find("\r\n", pos);
                if (e == std::string::npos) e = head.size();
                std::string h = head.substr(pos, e - pos);
                std::size_t colon = h.find(':');
                if (colon != std::string::npos)
                    request.headers.emplace_back(trim(h.substr(0, colon)),
                                                 trim(h.substr(colon + 1)));
                pos = e + 2;
            }
            int index;
            {
                std::lock_guard<std::mutex> g(lock);
                index = static_cast<int>(requests.size());
                requests.push_back(request);
            }
            HttpTestReply reply = handler(request, index);
            if (reply.dropRequest) return forget(c);
            bool close =
                reply.closeAfter || reply.cutAfter ||
                reply.framing == HttpTestReply::Framing::None ||
                (request.header("Connection") && sameName(*request.header("Connection"), "close"));
            if (!answer(c, request, reply, close) || close) return forget(c);
        }
    }

    bool answer(Socket c, const HttpTestRequest& request, const HttpTestReply& reply, bool close) {
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                           (reply.reason.empty() ? phrase(reply.status) : reply.reason) + "\r\n";
        for (const auto& h : reply.headers) head += h.first + ": " + h.second + "\r\n";
        if (reply.framing == HttpTestReply::Framing::ContentLength)
            head += "Content-Length: " +
                    std::to_string(reply.announcedLength.value_or(reply.body.size())) + "\r\n";
        if (reply.framing == HttpTestReply::Framing::Chunked)
            head += "Transfer-Encoding: chunked\r\n";
        head += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
        head += "\r\n";
        if (!sendAll(c, head.data(), head.size())) return false;
        if (request.method == "HEAD") return true;
        std::size_t limit = std::min(reply.body.size(), reply.cutAfter.value_or(reply.body.size()));
        std::size_t piece = reply.chunkBytes ? reply.chunkBytes : std::max<std::size_t>(limit, 1);
        for (std::size_t at = 0; at < limit; at += piece) {
            if (stopping) return false;
            std::size_t n = std::min(piece, limit - at);
            if (reply.framing == HttpTestReply::Framing::Chunked) {
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", n);
                if (!sendAll(c, size, std::strlen(size))) return false;
            }
            if (!sendAll(c, reply.body.data() + at, n)) return false;
            if (reply.framing == HttpTestReply::Framing::Chunked && !sendAll(c, "\r\n", 2))
                return false;
            if (reply.chunkDelayMs && at + n < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(reply.chunkDelayMs));
        }
        if (reply.cutAfter) return false;
        if (reply.framing == HttpTestReply::Framing::Chunked && !sendAll(c, "0\r\n\r\n", 5))
            return false;
        return true;
    }
};

HttpTestHost::HttpTestHost(Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->listener = listenLoopback(impl_->port);
    if (impl_->listener != kNoSocket)
        impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

HttpTestHost::~HttpTestHost() {
    stop();
}

bool HttpTestHost::started() const {
    return impl_->listener != kNoSocket;
}
std::uint16_t HttpTestHost::port() const {
    return impl_->port;
}
std::string HttpTestHost::hostPort() const {
    return "127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<HttpTestRequest> HttpTestHost::requests() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->requests;
}

int HttpTestHost::connections() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->connections;
}

void HttpTestHost::stop() {
    if (impl_->stopping.exchange(true)) return;
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    if (impl_->listener != kNoSocket) closeSocket(impl_->listener);
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        workers.swap(impl_->workers);
    }
    for (auto& w : workers) w.join();
}

std::uint16_t HttpTestHost::refusedPort() {
    std::uint16_t port = 0;
    Socket s = listenLoopback(port);
    if (s != kNoSocket) closeSocket(s);
    return port;
}

}  // namespace platform::testing
