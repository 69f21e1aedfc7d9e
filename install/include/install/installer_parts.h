#pragma once
// Everything the installer context and controller use outside themselves, gathered so the
// product and the tests can assemble the same workflow from different parts.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "install/stat_port.h"

namespace install {

class InstallSettings;

// One download: where from and where to.
struct DownloadJob {
    std::string host;
    std::string urlPath;
    std::string localPath;
};

// The downloader's notices for its owner, called on the download thread.
class DownloadOwner {
  public:
    virtual ~DownloadOwner() = default;
    virtual void setPercent(std::int32_t percent) = 0;
    virtual void setNoInternet() = 0;
};

// Runs one whole download on the calling (download) thread and returns its result: 0 = file
// complete, 25 = disk full, anything else = failure. Reports go to sink, notices to owner.
using DownloadRunner =
    std::function<std::int32_t(const DownloadJob& job, DownloadOwner& owner, RecordSink& sink)>;

struct InstallerParts {
    // The statistics client; the context deletes it during its shutdown.
    std::unique_ptr<StatPort> client;
    // Process-wide in the product; must outlive every worker thread.
    InstallSettings* settings = nullptr;
    DownloadRunner runDownload;
    // Starts the setup program; ShellExecuteA's result convention (above 32 = started).
    std::function<int(const std::string& path)> launch;
    // Whether a program the server could not confirm may still be started.
    std::function<bool(const std::string& path)> trusted;
    // Set when the build names a publisher: a program is started only when this holds for it
    // (a valid signature of that publisher), whatever the server said about the file.
    std::function<bool(const std::string& path)> publisherSigned;
    std::function<bool()> hasSse2;
    std::function<void(std::uint32_t ms)> sleep;

    std::string osName;      // the reported Windows version name
    std::string appData;     // the application-data folder
    std::string tempFolder;  // where the setup program is downloaded to
    std::string statHost;
    std::string downloadHost;

    std::uint32_t launchPauseMs = 200;
    // The shell is asked again while it answers below 32, at most this often (about 10 s).
    int launchTries = 50;
    std::uint32_t downloadWaitMs = 10000;
    std::uint32_t launchWaitMs = 3000;
    std::uint32_t shutdownPauseMs = 1000;
};

// The HTTP downloader bound to its owner, with the limits of settings (which must outlive
// every run) and its reports going to the run's sink.
DownloadRunner makeHttpDownloadRunner(InstallSettings* settings);

// The product's parts: the process-wide statistics client, the HTTP downloader, the shell,
// the code-signature test, the user's folders and the machine's facts.
std::unique_ptr<InstallerParts> productParts();

}  // namespace install
