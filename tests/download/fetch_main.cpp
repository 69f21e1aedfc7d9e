// zenk_fetch: one download run from the command line, for the tests against a real HTTP
// server and for the benchmark. Creates the local file empty when it is missing (as the
// installer does when it picks the name), then resumes whatever the file holds.
//   zenk_fetch [--quiet] [--no-open-wait] <host[:port]> <url path> <local path>
// --no-open-wait skips the fixed 300 ms pause before each try to open the local file, so that
// a benchmark times the transfer alone.
// Exit status: the DownloadState. Records and commands go to standard error.
#include <cstdio>
#include <cstring>
#include <string>

#include "download/http_downloader.h"
#include "platform/thread.h"

namespace {

struct DefaultLimits final : download::DownloadSettings {
    std::int32_t tryConnectCount() override { return 100; }
    std::int32_t trySendRequestCount() override { return 500; }
    std::int32_t tryReadCount() override { return 1000; }
    std::int32_t maxFileSize() override { return download::kDefaultMaxFileSize; }
};

struct PrintingReporter final : download::DownloadReporter {
    bool quiet = false;
    void pushRecord(const std::string& name, const std::string& value) override {
        if (!quiet) std::fprintf(stderr, "record %s %s\n", name.c_str(), value.c_str());
    }
    void pushCommand(std::int32_t code, std::int32_t word) override {
        if (!quiet) std::fprintf(stderr, "command %d %d\n", code, word);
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
    std::string classifyPath(const char*) override { return "Other"; }
};

class CliDownloader final : public download::HttpDownloader {
  public:
    using HttpDownloader::HttpDownloader;
    void onProgress(std::uint32_t) override {}
    void onInternetOpenFailed() override { std::fprintf(stderr, "no Internet session\n"); }
};

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    PrintingReporter reporter;
    bool openWait = true;
    for (; first < argc && argv[first][0] == '-' && argv[first][1] == '-'; ++first) {
        if (std::strcmp(argv[first], "--quiet") == 0)
            reporter.quiet = true;
        else if (std::strcmp(argv[first], "--no-open-wait") == 0)
            openWait = false;
        else
            break;
    }
    if (argc - first != 3) {
        std::fprintf(stderr,
                     "usage: %s [--quiet] [--no-open-wait] <host[:port]> <url path> <local path>\n",
                     argv[0]);
        return 64;
    }
    const char* localPath = argv[first + 2];
    if (std::FILE* f = std::fopen(localPath, "ab")) std::fclose(f);
    DefaultLimits limits;
    download::DownloadServices services;
    services.settings = &limits;
    services.reporter = &reporter;
    services.sleep = [openWait](std::uint32_t ms) {
        if (openWait || ms != 300) platform::sleepMs(ms);
    };
    CliDownloader downloader(argv[first], argv[first + 1], localPath, services);
    return downloader.run();
}
