#pragma once
// Fetches one file over HTTP into an existing local file, resuming from what the file
// already holds, retrying transient failures with fixed waits and server-tunable limits, and
// reporting every failure as a statistics record and a command.

#include <cstdint>

#include "download/download_services.h"
#include "download/download_state.h"
#include "platform/http.h"
#include "platform/localfile.h"

namespace download {

class HttpDownloader {
  public:
    // host may carry a port, "host:port" (80 without one). Each text at most 259 characters.
    HttpDownloader(const char* host, const char* urlPath, const char* localPath,
                   const DownloadServices& services);
    HttpDownloader(const HttpDownloader&) = delete;
    HttpDownloader& operator=(const HttpDownloader&) = delete;

    // Slot order of the virtual operations is fixed: destructor, onProgress,
    // onInternetOpenFailed.
    virtual ~HttpDownloader();
    // After every written block; elapsedMs counts from the start of this body read.
    virtual void onProgress(std::uint32_t elapsedMs) = 0;
    // The Internet session could not be opened; the run then ends InternetOpenFailed.
    virtual void onInternetOpenFailed() = 0;

    // The whole download; called once, blocks.
    DownloadState run();

  protected:
    DownloadState state = Starting;
    std::uint32_t bufferSize = 256;
    std::uint32_t accessType = platform::http::kOpenTypePreconfig;
    std::uint32_t offset = 0;
    std::uint32_t totalSize = 0;  // 0xFFFFFFFF when the answer has no Content-Length
    std::uint32_t connectTimeoutMs = 10000;
    const char* proxyName = nullptr;
    char host[260] = {};
    char urlPath[260] = {};
    char localPath[260] = {};
    bool readErrorReported = false;
    bool writeErrorReported = false;
    bool sendErrorReported = false;
    bool openRequestReported = false;
    std::int32_t refusalCount = 0;
    std::int32_t readAttempts = 0;

  private:
    void applySessionOptions(platform::http::Handle internet);
    platform::LocalFileHandle openLocalFile();
    void prepareResume(platform::LocalFileHandle file, char* canonicalHost, char* canonicalPath);
    void reportConnectFailed(std::int32_t& connectFailures);
    platform::http::Handle requestFile(platform::http::Handle connection,
                                       const char* canonicalPath);
    void addRangeHeader(platform::http::Handle request);
    void checkStatus(platform::http::Handle request);
    bool classifyStatus(platform::http::Handle request, const char* status);
    bool heldIsComplete(platform::http::Handle request);
    bool partStartsAtOffset(platform::http::Handle request);
    void readExpectedSize(platform::http::Handle request);
    void readBody(platform::LocalFileHandle file, platform::http::Handle request);
    void countStalledRead();
    bool pastDeadline();
    void reportTooLarge();
    std::uint64_t maxSize();
    std::uint64_t now();
    bool writeBlock(platform::LocalFileHandle file, const std::uint8_t* data, std::uint32_t n);
    void reportSendFailed(std::uint32_t code);
    void reportReadFailed(std::uint32_t code);
    void reportInternetOpenFailed();
    void reportOpenFileFailed(std::uint32_t code);
    void report(const char* eventText);
    bool unansweredAttempt();
    std::int32_t attemptBound();
    void sleep(std::uint32_t ms);

    DownloadSettings& settings_;
    DownloadReporter& reporter_;
    platform::http::HttpService& http_;
    platform::LocalFileService& files_;
    std::function<void(std::uint32_t)> sleep_;
    std::function<std::uint64_t()> clock_;
    DownloadBounds bounds_;
    std::uint64_t deadline_ = 0;
    std::uint32_t longestHeld_ = 0;
    std::int32_t stalledReads_ = 0;
    std::uint16_t port_ = platform::http::kDefaultHttpPort;
    char hostName_[260] = {};
    std::int32_t unansweredCount_ = 0;
    platform::LocalFileHandle file_ = nullptr;
};

}  // namespace download
