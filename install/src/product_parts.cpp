#include <algorithm>
#include <cmath>

#include "install/events.h"
#include "install/file_check_handler.h"
#include "install/install_settings.h"
#include "install/installer_context.h"
#include "install/installer_parts.h"
#include "platform/folders.h"
#include "platform/shell.h"
#include "platform/sysinfo.h"
#include "platform/thread.h"
#include "platform/trust.h"
#include "statclient/stat_client.h"

#include "download/http_downloader.h"

#ifndef ZENK_STAT_HOST
#define ZENK_STAT_HOST "127.0.0.1"
#endif
#ifndef ZENK_DOWNLOAD_HOST
#define ZENK_DOWNLOAD_HOST "127.0.0.1"
#endif
// The signer a downloaded setup program must carry to be started; empty: no such check.
#ifndef ZENK_PUBLISHER
#define ZENK_PUBLISHER ""
#endif

namespace install {

namespace {

// The downloader's limits, read from the installer settings at each comparison.
class SettingsLimits final : public download::DownloadSettings {
  public:
    explicit SettingsLimits(InstallSettings& settings) : settings_(settings) {}
    std::int32_t tryConnectCount() override { return settings_.tryConnectCount(); }
    std::int32_t trySendRequestCount() override { return settings_.trySendRequestCount(); }
    std::int32_t tryReadCount() override { return settings_.tryReadCount(); }
    std::int32_t maxFileSize() override { return settings_.maxFileSize(); }

  private:
    InstallSettings& settings_;
};

// The downloader's reports, through the installer's event helpers into the given sink.
class SinkReporter final : public download::DownloadReporter {
  public:
    explicit SinkReporter(RecordSink& sink) : sink_(sink) {}
    void pushRecord(const std::string& name, const std::string& value) override {
        sink_.pushRecord(name, value);
    }
    void pushCommand(std::int32_t code, std::int32_t word) override {
        sink_.pushCommand(code, word);
    }
    std::string installPrefixed(const std::string& text) override {
        return install::installPrefixed(text);
    }
    void pushActionInt(const char* format, std::int32_t n) override {
        install::pushActionInt(sink_, format, n);
    }
    void pushActionIntText(const char* format, std::int32_t n, const char* t) override {
        install::pushActionIntText(sink_, format, n, t);
    }
    std::string classifyPath(const char* path) override {
        return install::classifyPath(path ? path : "");
    }

  private:
    RecordSink& sink_;
};

// The controller-bound downloader: progress and the no-Internet notice go to its owner.
class BoundDownloader final : public download::HttpDownloader {
  public:
    using HttpDownloader::HttpDownloader;
    void setOwner(DownloadOwner* owner) { owner_ = owner; }

    void onProgress(std::uint32_t) override {
        if (!owner_ || totalSize == 0) return;
        double percent = static_cast<double>(offset) / static_cast<double>(totalSize) * 100.0;
        // Whatever the sizes, the window shows a share of the file.
        owner_->setPercent(static_cast<std::int32_t>(std::clamp(std::trunc(percent), 0.0, 100.0)));
    }
    void onInternetOpenFailed() override {
        if (owner_) owner_->setNoInternet();
    }

  private:
    DownloadOwner* owner_ = nullptr;
};

}  // namespace

DownloadRunner makeHttpDownloadRunner(InstallSettings* settings) {
    return
        [settings](const DownloadJob& job, DownloadOwner& owner, RecordSink& sink) -> std::int32_t {
            SettingsLimits limits(*settings);
            SinkReporter reporter(sink);
            download::DownloadServices services;
            services.settings = &limits;
            services.reporter = &reporter;
            BoundDownloader downloader(job.host.c_str(), job.urlPath.c_str(), job.localPath.c_str(),
                                       services);
            downloader.setOwner(&owner);
            return downloader.run();
        };
}

std::unique_ptr<InstallerParts> productParts() {
    auto parts = std::make_unique<InstallerParts>();
    parts->settings = &InstallSettings::instance();
    parts->client = makeStatClientPort(statclient::StatClient::getInstance(), true);
    parts->runDownload = makeHttpDownloadRunner(parts->settings);
    parts->launch = [](const std::string& path) { return platform::shellOpen(path); };
    parts->trusted = [](const std::string& path) {
        return platform::hasTrustedSignature(path.c_str());
    };
    if (ZENK_PUBLISHER[0] != '\0') {
        parts->publisherSigned = [](const std::string& path) {
            return platform::hasPublisherSignature(path.c_str(), ZENK_PUBLISHER);
        };
    }
    parts->hasSse2 = [] { return platform::hasSse2(); };
    parts->sleep = [](std::uint32_t ms) { platform::sleepMs(ms); };
    parts->osName = osVersionName();
    parts->appData = platform::appDataFolder();
    parts->tempFolder = platform::tempFolder();
    parts->statHost = ZENK_STAT_HOST;
    parts->downloadHost = ZENK_DOWNLOAD_HOST;
    return parts;
}

// The product's start-up lives with the product's parts, so tests that assemble their own
// parts do not pull in the process-wide client.
InstallerContext::InstallerContext(InstallerView* window)
    : InstallerContext(window, productParts()) {}

}  // namespace install
