#pragma once
// One installation run: downloads the setup program on a worker thread, has the server
// confirm its MD5 (downloading again on a rejection), starts it on a second worker thread,
// reports every step and closes the window. Every decision is taken on the window thread,
// from the two polls and from the file check's outcome.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/periodic_timer.h"
#include "install/installer_parts.h"
#include "install/installer_view.h"
#include "install/stat_port.h"
#include "platform/thread.h"

namespace install {

class InstallerFolder;

// Texts the user sees, byte for byte (the Russian ones in code page 1251).
extern const char* const kTextNoInternet;
extern const char* const kTextServerUnavailable;
extern const char* const kTextDiskFull;
extern const char* const kTextTempFolder;
extern const char* const kTextLaunchFailed;
extern const char* const kCaptionError;
extern const char* const kCaptionLaunchFailed;

class InstallController : public FileCheckTarget {
  public:
    // Counts the run as unfinished, reports an overwrite, opens the load timing, pushes
    // command 23 and starts the first download. parts must outlive the controller.
    InstallController(InstallerView* window, const InstallerFolder* folder, InstallerParts& parts);
    // Waits for the download thread (bounded) and the launch thread (bounded); a thread still
    // running after that goes on by itself and only touches what it shares ownership of.
    ~InstallController() override;
    InstallController(const InstallController&) = delete;
    InstallController& operator=(const InstallController&) = delete;

    void startDownload();
    void handleDownloadResult(std::int32_t result);
    void handleCheckVerdict(bool ok);
    void handleDownloadFailure(std::int32_t result);
    void handleDownloadSuccess();
    void startLaunch();

    // Timer callbacks; context is the controller.
    static void pollResults(void* context);
    static void pollLaunch(void* context);
    static void retryCheck(void* context);

    // While the server is away, the check is sent again this often...
    static constexpr std::uint32_t kCheckRetryPeriodMs = 1000;
    // ...for at most this long after it first failed: three periods of the client's
    // reconnect watchdog (12 s), so a server restarted for a moment delays the check instead of
    // leaving the file unchecked.
    static constexpr std::uint32_t kCheckRetryWindowMs = 3 * 12000;

    // The file check's outcome (FileCheckTarget).
    void onCheckVerdict(bool ok) override;
    void onCheckImpossible(NoVerdict why) override;

    // The client is about to be deleted: nothing reaches it from here on, not even from a
    // worker thread still running.
    void detachClient();

    const std::string& downloadPath() const { return downloadPath_; }
    const std::string& failCountPath() const { return failCountPath_; }
    std::int32_t checkAttempts() const { return checkAttempts_; }
    bool retryingCheck() const { return checkRetryTimer_->isRunning(); }
    // Results posted by the download thread and not yet taken by the poll.
    std::size_t pendingResults() const;
    bool launchFinished() const;

    // The state the worker threads share with the controller (its locks and fields).
    struct Shared;

  private:
    void sendCheck();
    void proceedUnchecked();
    void refuseLaunch();
    // Clears the failure marks and reports the good download (its timing, record and command).
    void reportDownloadOk();
    void endWithLaunchReport(bool started);
    // The downloaded file is of no further use to anybody: it goes.
    void discardDownload();

    std::string failCountPath_;
    std::string downloadPath_;
    InstallerView* window_;
    InstallerParts& parts_;
    StatPort* client_;
    std::unique_ptr<StatPort::Timing> loadTiming_;
    std::int32_t checkAttempts_ = 0;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<common::PeriodicTimer> resultPollTimer_;
    std::unique_ptr<common::PeriodicTimer> launchPollTimer_;
    std::unique_ptr<common::PeriodicTimer> checkRetryTimer_;
    std::string checkHash_;  // of the file being checked
    // When the check of this file stops being sent again; set at its first failure.
    std::optional<std::uint64_t> checkRetryUntil_;
    platform::Thread downloadThread_;
    platform::Thread launchThread_;
    bool checkPending_ = false;
    bool showingNotice_ = false;
};

}  // namespace install
