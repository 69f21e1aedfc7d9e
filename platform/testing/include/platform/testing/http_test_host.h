#pragma once
// A small HTTP/1.1 server on 127.0.0.1 that a test scripts per request: status, headers,
// with or without Content-Length, chunked, body, Range honoured or ignored, slow or cut
// bodies, closing mid-body. Connections are kept alive unless the reply says otherwise.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::testing {

struct HttpTestRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    // Value of a header (name compared without letter case), or nullopt.
    std::optional<std::string> header(const std::string& name) const;
};

struct HttpTestReply {
    enum class Framing { ContentLength, None, Chunked };

    int status = 200;
    std::string reason;  // empty: a standard phrase for the status
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Framing framing = Framing::ContentLength;
    // Content-Length to announce instead of the body's size (a body that ends early).
    std::optional<std::uint64_t> announcedLength;
    // Close the connection after this many body bytes (a body cut mid-way).
    std::optional<std::size_t> cutAfter;
    // Send the body in pieces of chunkBytes with chunkDelayMs between them (slow body).
    std::size_t chunkBytes = 0;
    std::uint32_t chunkDelayMs = 0;
    bool closeAfter = false;   // "Connection: close" and close after the answer
    bool dropRequest = false;  // close the connection without answering

    // The file content, honouring "Range: bytes=N-" when honourRange is set (206, or 416
    // with "bytes */size" when N is at or past the end); otherwise 200 with everything.
    static HttpTestReply file(const std::string& content, const HttpTestRequest& request,
                              bool honourRange = true);
};

class HttpTestHost {
  public:
    // index counts the requests received so far, from 0.
    using Handler = std::function<HttpTestReply(const HttpTestRequest& request, int index)>;

    explicit HttpTestHost(Handler handler);
    ~HttpTestHost();
    HttpTestHost(const HttpTestHost&) = delete;
    HttpTestHost& operator=(const HttpTestHost&) = delete;

    bool started() const;
    std::uint16_t port() const;
    std::string hostPort() const;  // "127.0.0.1:<port>"
    std::vector<HttpTestRequest> requests() const;
    int connections() const;  // connections accepted so far
    void stop();

    // A loopback port on which nobody listens: connecting to it is refused.
    static std::uint16_t refusedPort();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::testing
