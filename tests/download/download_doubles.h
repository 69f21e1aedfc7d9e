#pragma once
// Doubles of what the installer hands the downloader: limits that a test can change during
// a run, a reporting sink that records in order, a downloader subclass that records its
// notifications, and fault injection around the real HTTP and file services.

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "download/http_downloader.h"

namespace download::testing {

struct Limits final : DownloadSettings {
    std::atomic<std::int32_t> connect{100}, send{500}, read{1000};
    std::atomic<std::int32_t> maxSize{kDefaultMaxFileSize};
    std::int32_t tryConnectCount() override { return connect; }
    std::int32_t trySendRequestCount() override { return send; }
    std::int32_t tryReadCount() override { return read; }
    std::int32_t maxFileSize() override { return maxSize; }
};

// One report as the server would see it: a record (name, value) or a command.
struct Report {
    std::string name;
    std::string value;
    std::int32_t command = -1;
    bool operator==(const Report&) const = default;
};
inline Report record(std::string value) {
    return {"stat.user.action", std::move(value), -1};
}
inline Report command(std::int32_t code) {
    return {"", "", code};
}

inline std::ostream& operator<<(std::ostream& os, const Report& r) {
    if (r.command >= 0) return os << "command " << r.command;
    return os << "(" << r.name << ", " << r.value << ")";
}

struct RecordingReporter final : DownloadReporter {
    std::mutex lock;
    std::vector<Report> reports;

    void pushRecord(const std::string& name, const std::string& value) override {
        std::lock_guard<std::mutex> g(lock);
        reports.push_back({name, value, -1});
    }
    void pushCommand(std::int32_t code, std::int32_t word) override {
        std::lock_guard<std::mutex> g(lock);
        reports.push_back({"", "", code});
        if (word != 0) reports.push_back({"nonzero word", std::to_string(word), -1});
    }
    std::string installPrefixed(const std::string& text) override { return "install." + text; }
    void pushActionInt(const char* format, std::int32_t n) override {
        char buffer[260];
        std::snprintf(buffer, sizeof buffer, format, n);
        pushRecord("stat.user.action", buffer);
    }
    void pushActionIntText(const char* format, std::int32_t n, const char* t) override {
        char buffer[260];
        std::snprintf(buffer, sizeof buffer, format, n, t);
        pushRecord("stat.user.action", buffer);
    }
    std::string classifyPath(const char* path) override {
        std::string lower(path);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("appdata") != std::string::npos) return "AppData";
        if (lower.find("system32") != std::string::npos) return "System32";
        if (lower.find("syswow64") != std::string::npos) return "syswow64";
        return "Other";
    }
    std::vector<Report> all() {
        std::lock_guard<std::mutex> g(lock);
        return reports;
    }
};

// Lets chosen calls of the real HTTP service fail with a chosen code.
struct FaultyHttp final : platform::http::HttpService {
    platform::http::HttpService& real = platform::http::systemHttp();
    int failOpen = 0, failConnect = 0, failOpenRequest = 0, failCanonicalize = 0;  // how many
    bool connectedOffline = false;  // report the user's offline mode
    std::vector<std::uint32_t> optionsSet;
    std::vector<std::string> connectHosts;
    std::vector<std::uint16_t> connectPorts;
    std::uint32_t code = 0;
    std::uint32_t injected = 0;

    bool injectedFailure(int& counter, std::uint32_t error) {
        if (counter == 0) return false;
        if (counter > 0) --counter;
        injected = error;
        return true;
    }
    platform::http::Handle open(const char* a, std::uint32_t t, const char* p, const char* b,
                                std::uint32_t f) override {
        if (injectedFailure(failOpen, 12001)) return nullptr;
        return real.open(a, t, p, b, f);
    }
    bool queryOption(platform::http::Handle h, std::uint32_t o, void* b,
                     std::uint32_t* l) override {
        if (o == platform::http::kOptionConnectedState && connectedOffline) {
            std::uint32_t v = platform::http::kStateDisconnectedByUser;
            std::memcpy(b, &v, 4);
            *l = 4;
            return true;
        }
        return real.queryOption(h, o, b, l);
    }
    bool setOption(platform::http::Handle h, std::uint32_t o, const void* b,
                   std::uint32_t l) override {
        optionsSet.push_back(o);
        return real.setOption(h, o, b, l);
    }
    bool canonicalizeUrl(const char* u, char* b, std::uint32_t* l, std::uint32_t f) override {
        if (injectedFailure(failCanonicalize, 122)) return false;
        return real.canonicalizeUrl(u, b, l, f);
    }
    platform::http::Handle connect(platform::http::Handle s, const char* h, std::uint16_t p,
                                   const char* u, const char* pw, std::uint32_t sv, std::uint32_t f,
                                   std::uintptr_t c) override {
        connectHosts.push_back(h);
        connectPorts.push_back(p);
        if (injectedFailure(failConnect, 12029)) return nullptr;
        return real.connect(s, h, p, u, pw, sv, f, c);
    }
    platform::http::Handle openRequest(platform::http::Handle c, const char* v, const char* p,
                                       const char* ver, const char* r, const char* const* a,
                                       std::uint32_t f, std::uintptr_t x) override {
        if (injectedFailure(failOpenRequest, 8)) return nullptr;
        return real.openRequest(c, v, p, ver, r, a, f, x);
    }
    bool addRequestHeaders(platform::http::Handle r, const char* h, std::uint32_t l,
                           std::uint32_t m) override {
        return real.addRequestHeaders(r, h, l, m);
    }
    bool sendRequest(platform::http::Handle r, const char* h, std::uint32_t hl, const void* b,
                     std::uint32_t bl) override {
        injected = 0;
        return real.sendRequest(r, h, hl, b, bl);
    }
    bool queryInfo(platform::http::Handle r, std::uint32_t i, void* b, std::uint32_t* l,
                   std::uint32_t* x) override {
        return real.queryInfo(r, i, b, l, x);
    }
    bool readFile(platform::http::Handle r, void* b, std::uint32_t t, std::uint32_t* n) override {
        injected = 0;
        return real.readFile(r, b, t, n);
    }
    bool queryDataAvailable(platform::http::Handle r, std::uint32_t* n) override {
        injected = 0;
        return real.queryDataAvailable(r, n);
    }
    bool closeHandle(platform::http::Handle h) override { return real.closeHandle(h); }
    std::uint32_t lastError() override { return injected ? injected : real.lastError(); }
};

// The real file service, with writes that fail with a chosen code once a byte budget is used.
struct FaultyFiles final : platform::LocalFileService {
    platform::LocalFileService& real = platform::systemFiles();
    std::int64_t budget = -1;          // bytes that may still be written; -1: no limit
    std::vector<std::uint32_t> codes;  // codes of the failing writes, in turn (last repeats)
    int failures = 0;
    std::uint32_t injected = 0;

    platform::LocalFileHandle openExistingForWrite(const char* p) override {
        injected = 0;
        return real.openExistingForWrite(p);
    }
    std::uint64_t size(platform::LocalFileHandle f) override { return real.size(f); }
    bool seek(platform::LocalFileHandle f, std::uint32_t o) override { return real.seek(f, o); }
    bool write(platform::LocalFileHandle f, const void* d, std::uint32_t n,
               std::uint32_t* w) override {
        injected = 0;
        if (budget >= 0 && n > budget) {
            std::uint32_t part = static_cast<std::uint32_t>(budget);
            std::uint32_t done = 0;
            if (part) real.write(f, d, part, &done);
            *w = done;
            budget = 0;
            injected = codes.empty() ? 5 : codes[std::min<std::size_t>(failures, codes.size() - 1)];
            ++failures;
            return false;
        }
        if (budget >= 0) budget -= n;
        return real.write(f, d, n, w);
    }
    bool truncate(platform::LocalFileHandle f) override { return real.truncate(f); }
    bool close(platform::LocalFileHandle f) override { return real.close(f); }
    bool remove(const char* p) override { return real.remove(p); }
    std::uint32_t lastError() override { return injected ? injected : real.lastError(); }
};

class RecordingDownloader final : public HttpDownloader {
  public:
    using HttpDownloader::HttpDownloader;
    std::vector<std::uint32_t> progressOffsets;
    std::vector<std::uint32_t> progressTotals;
    int internetOpenFailures = 0;
    std::function<void()> onEachProgress;

    void onProgress(std::uint32_t) override {
        progressOffsets.push_back(offset);
        progressTotals.push_back(totalSize);
        if (onEachProgress) onEachProgress();
    }
    void onInternetOpenFailed() override { ++internetOpenFailures; }
    std::uint32_t currentOffset() const { return offset; }
    std::uint32_t currentTotal() const { return totalSize; }
    std::int32_t refusals() const { return refusalCount; }
    std::int32_t reads() const { return readAttempts; }
};

}  // namespace download::testing
