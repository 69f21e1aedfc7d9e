#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "server.h"

namespace statserver {

namespace {

constexpr std::size_t kMaxHeaderBytes = 16384;
constexpr std::uint32_t kHeaderWaitMs = 10000;
constexpr std::size_t kChunk = 16384;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t");
    std::size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Reads up to the blank line that ends the request head; false on close, time-out or a
// head too long to be a real request.
bool readHead(platform::Socket socket, std::string& head) {
    const std::uint64_t deadline = platform::systemMonotonicMs() + kHeaderWaitMs;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > kMaxHeaderBytes) return false;
        const std::uint64_t now = platform::systemMonotonicMs();
        if (now >= deadline) return false;
        if (!platform::waitReadable(socket, static_cast<std::uint32_t>(deadline - now)))
            return false;
        int n =
            platform::receiveSome(socket, reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer);
        if (n == 0) return false;
        if (n < 0) {
            if (platform::lastSocketError() == platform::socket_error::kWouldBlock) continue;
            return false;
        }
        head.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

struct Range {
    bool present = false;
    bool valid = false;
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

bool readNumber(const std::string& text, std::uint64_t& out) {
    if (text.empty() || text.size() > 19) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out = v;
    return true;
}

// One "bytes=" range: N-, N-M or -SUFFIX. Several ranges are served as the first one.
Range parseRange(const std::string& header, std::uint64_t size) {
    Range r;
    r.present = true;
    std::string range = trim(header);
    if (lower(range.substr(0, 6)) != "bytes=") return r;
    range = range.substr(6);
    range = trim(range.substr(0, range.find(',')));
    const auto dash = range.find('-');
    if (dash == std::string::npos) return r;
    const std::string a = trim(range.substr(0, dash)), b = trim(range.substr(dash + 1));
    std::uint64_t x = 0, y = 0;
    if (a.empty()) {
        if (!readNumber(b, y) || y == 0) return r;
        r.first = y >= size ? 0 : size - y;
        r.last = size == 0 ? 0 : size - 1;
    } else {
        if (!readNumber(a, x)) return r;
        r.first = x;
        if (b.empty()) {
            r.last = size == 0 ? 0 : size - 1;
        } else {
            if (!readNumber(b, y) || y < x) return r;
            r.last = std::min<std::uint64_t>(y, size == 0 ? 0 : size - 1);
        }
    }
    r.valid = true;
    return r;
}

void respond(platform::Socket socket, int status, const std::string& reason,
             const std::string& extraHeaders, const std::string& body) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extraHeaders +
                       "Content-Length: " + std::to_string(body.size()) +
                       "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + body;
    sendAll(socket, reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
}

}  // namespace

void runHttpConnection(ServerContext& context, platform::Socket socket, int connectionId) {
    using Json = nlohmann::ordered_json;
    const Options& options = context.options;
    Json entry{{"conn", connectionId}};
    auto finish = [&](int status, std::uint64_t bytes, bool complete) {
        entry["status"] = status;
        entry["bytes"] = bytes;
        entry["complete"] = complete;
        context.log.write("http", entry);
        platform::shutdownSocket(socket);
        platform::closeSocket(socket);
    };

    std::string head;
    if (!readHead(socket, head)) {
        entry["error"] = "no complete request head";
        finish(0, 0, false);
        return;
    }
    const std::string requestLine = head.substr(0, head.find("\r\n"));
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
        respond(socket, 400, "Bad Request", "", "bad request\n");
        entry["error"] = "bad request line";
        finish(400, 0, false);
        return;
    }
    const std::string method = requestLine.substr(0, sp1);
    std::string path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    entry["method"] = method;
    entry["path"] = path;
    path = path.substr(0, path.find('?'));

    std::string rangeHeader;
    bool hasRange = false;
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const std::size_t next = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, next - pos - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            const std::string name = lower(trim(line.substr(0, colon)));
            const std::string value = trim(line.substr(colon + 1));
            if (name == "range") {
                rangeHeader = value;
                hasRange = true;
            } else if (name == "user-agent") {
                entry["agent"] = value;
            }
        }
        pos = next;
    }
    entry["range"] = hasRange ? Json(rangeHeader) : Json(nullptr);

    if (method != "GET" && method != "HEAD") {
        respond(socket, 405, "Method Not Allowed", "Allow: GET, HEAD\r\n", "method not allowed\n");
        finish(405, 0, false);
        return;
    }
    if (options.http404 || path != options.urlPath) {
        respond(socket, 404, "Not Found", "", "not found\n");
        finish(404, 0, false);
        return;
    }
    std::ifstream file(options.serveFile, std::ios::binary | std::ios::ate);
    if (!file) {
        respond(socket, 404, "Not Found", "", "not found\n");
        finish(404, 0, false);
        return;
    }
    const std::uint64_t size =
        static_cast<std::uint64_t>(static_cast<std::streamoff>(file.tellg()));

    int status = 200;
    std::uint64_t first = 0, count = size;
    std::string headers = "Accept-Ranges: bytes\r\n";
    if (hasRange) {
        Range r = parseRange(rangeHeader, size);
        if (r.valid && r.first < size) {
            status = 206;
            first = r.first;
            count = r.last - r.first + 1;
            headers += "Content-Range: bytes " + std::to_string(r.first) + "-" +
                       std::to_string(r.last) + "/" + std::to_string(size) + "\r\n";
        } else if (r.valid) {
            respond(socket, 416, "Range Not Satisfiable",
                    "Content-Range: bytes */" + std::to_string(size) + "\r\n", "");
            finish(416, 0, false);
            return;
        }
        // An unreadable Range header is ignored, as HTTP says: the whole file follows.
    }
    const std::string reason = status == 206 ? "Partial Content" : "OK";
    const std::string responseHead =
        "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers +
        "Content-Length: " + std::to_string(count) +
        "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    if (!sendAll(socket, reinterpret_cast<const std::uint8_t*>(responseHead.data()),
                 responseHead.size())) {
        finish(status, 0, false);
        return;
    }
    if (method == "HEAD") {
        finish(status, 0, true);
        return;
    }
    file.seekg(static_cast<std::streamoff>(first));
    std::uint64_t sent = 0;
    const std::uint64_t started = platform::systemMonotonicMs();
    std::uint8_t buffer[kChunk];
    bool ok = true;
    while (sent < count && !context.stopping.load()) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, count - sent));
        if (options.httpRate > 0)
            want = std::min<std::size_t>(
                want, static_cast<std::size_t>(std::max<long long>(1, options.httpRate / 10)));
        file.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(want));
        const std::size_t got = static_cast<std::size_t>(file.gcount());
        if (got == 0 || !sendAll(socket, buffer, got)) {
            ok = false;
            break;
        }
        sent += got;
        if (options.httpRate > 0) {
            // Hold the average at the rate: wait until this many bytes are due.
            const std::uint64_t dueMs = sent * 1000 / static_cast<std::uint64_t>(options.httpRate);
            const std::uint64_t elapsed = platform::systemMonotonicMs() - started;
            if (dueMs > elapsed)
                std::this_thread::sleep_for(std::chrono::milliseconds(dueMs - elapsed));
        }
    }
    finish(status, sent, ok && sent == count);
}

}  // namespace statserver
