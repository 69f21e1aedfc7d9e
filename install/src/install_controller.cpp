#include "install/install_controller.h"

#include <cstdio>
#include <deque>
#include <mutex>

#include "download/download_state.h"
#include "install/events.h"
#include "install/install_settings.h"
#include "install/installer_files.h"
#include "platform/clock.h"

namespace install {

const char* const kTextNoInternet = "Unable to connect to the Internet.";
const char* const kTextServerUnavailable = "Zenk server is unavailable!\nPlease try again later.";
const char* const kTextDiskFull =
    "Not enough space on the hard drive!\nPlease free up some space and try the installation "
    "again.";
const char* const kTextTempFolder =
    "Unable to save the setup program in the temporary folder!\nPlease check that the folder "
    "exists and can be written to, then try the installation again.";
// "Ошибка при установке программы \nПожалуйста, попробуйте еще раз." in code page 1251.
const char* const kTextLaunchFailed =
    "\xCE\xF8\xE8\xE1\xEA\xE0 \xEF\xF0\xE8 \xF3\xF1\xF2\xE0\xED\xEE\xE2\xEA\xE5 "
    "\xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xFB \n\xCF\xEE\xE6\xE0\xEB\xF3\xE9\xF1\xF2\xE0, "
    "\xEF\xEE\xEF\xF0\xEE\xE1\xF3\xE9\xF2\xE5 \xE5\xF9\xE5 \xF0\xE0\xE7.";
const char* const kCaptionError = "Error";
// "Ошибка" in code page 1251.
const char* const kCaptionLaunchFailed = "\xCE\xF8\xE8\xE1\xEA\xE0";

namespace {
// No local file could be made for the download (download::OpenFileFailed is one that could
// not be opened).
constexpr std::int32_t kNoTarget = -4;
// Handed to the failure step when the server rejected every download: it shows the
// "server unavailable" message, like any failure other than a full disk.
constexpr std::int32_t kFileRejected = -2;
// Posted when no download thread could be made.
constexpr std::int32_t kNoWorker = -3;
constexpr const char* kDefaultUrlPath = "/bt/_win_int/zenk_setup.exe";
constexpr const char* kCheckedFileName = "zenk_setup.exe";
constexpr const char* kLoadPhase = "fileLoadedTime";
}  // namespace

// The worker threads hold this block by shared ownership, so a thread that outlives the
// controller's bounded waits never touches freed memory; its pushes reach the client only
// while the client is attached.
struct InstallController::Shared final : DownloadOwner, RecordSink {
    mutable std::mutex resultsLock;
    std::deque<std::int32_t> results;

    std::mutex statusLock;
    std::int32_t percent = 0;
    bool noInternet = false;

    mutable std::mutex launchLock;
    bool launched = false;
    std::int32_t launchResult = 0;

    // Held while a push is passed on, so the client cannot be deleted under it; the client's
    // own queue lock, taken inside, never calls out.
    std::mutex clientLock;
    RecordSink* client = nullptr;

    void setPercent(std::int32_t value) override {
        std::lock_guard<std::mutex> hold(statusLock);
        percent = value;
    }
    void setNoInternet() override {
        std::lock_guard<std::mutex> hold(statusLock);
        noInternet = true;
    }
    void pushRecord(const std::string& name, const std::string& value) override {
        std::lock_guard<std::mutex> hold(clientLock);
        if (client) client->pushRecord(name, value);
    }
    void pushCommand(std::int32_t code, std::int32_t word) override {
        std::lock_guard<std::mutex> hold(clientLock);
        if (client) client->pushCommand(code, word);
    }
    void postResult(std::int32_t result) {
        std::lock_guard<std::mutex> hold(resultsLock);
        results.push_back(result);
    }
    void setLaunchResult(std::int32_t result) {
        std::lock_guard<std::mutex> hold(launchLock);
        launched = true;
        launchResult = result;
    }
};

InstallController::InstallController(InstallerView* window, const InstallerFolder* folder,
                                     InstallerParts& parts)
    : window_(window),
      parts_(parts),
      client_(parts.client.get()),
      shared_(std::make_shared<Shared>()),
      resultPollTimer_(std::make_unique<common::PeriodicTimer>(this)),
      launchPollTimer_(std::make_unique<common::PeriodicTimer>(this)),
      checkRetryTimer_(std::make_unique<common::PeriodicTimer>(this)) {
    shared_->client = client_;

    failCountPath_ = failCountPathOf(folderPathOf(folder));
    countUnfinishedRun(failCountPath_);

    if (client_) reportOverwrite(runCountOf(folder), *client_);

    downloadPath_ = loadTargetPath(parts_.appData, parts_.tempFolder);
    if (client_) {
        loadTiming_ = client_->beginTiming(kUserAction);
        pushCommand(*client_, Command::ControllerStarted);
    }
    startDownload();
}

InstallController::~InstallController() {
    if (client_) client_->cancelFileChecks(this);
    if (!downloadThread_.waitFor(parts_.downloadWaitMs)) downloadThread_.detach();
    if (!launchThread_.waitFor(parts_.launchWaitMs)) launchThread_.detach();
    resultPollTimer_.reset();
    launchPollTimer_.reset();
    checkRetryTimer_.reset();
    loadTiming_.reset();
}

void InstallController::detachClient() {
    if (client_) client_->cancelFileChecks(this);
    checkRetryTimer_->stop();
    {
        std::lock_guard<std::mutex> hold(shared_->clientLock);
        shared_->client = nullptr;
    }
    client_ = nullptr;
}

void InstallController::startDownload() {
    resultPollTimer_->stop();
    resultPollTimer_->start(1000, &InstallController::pollResults);
    // No file to download into: the temporary folder is at fault, not the server.
    if (downloadPath_.empty()) {
        shared_->postResult(kNoTarget);
        return;
    }
    // Everything the thread needs travels with it: the shared block and copies.
    std::shared_ptr<Shared> shared = shared_;
    DownloadRunner runner = parts_.runDownload;
    std::function<bool()> sse2 = parts_.hasSse2;
    InstallSettings* settings = parts_.settings;
    std::string localPath = downloadPath_;
    std::string defaultHost = parts_.downloadHost;
    std::string appData = parts_.appData;
    bool started = downloadThread_.start([=] {
        if (sse2 && !sse2()) {
            shared->pushRecord(kSessionInfo, installPrefixed("sse2supported.false"));
            pushCommand(*shared, Command::NoSse2);
        }
        DownloadJob job;
        job.urlPath = settings ? settings->fileUrl() : std::string();
        if (job.urlPath.empty()) job.urlPath = kDefaultUrlPath;
        job.host = settings ? settings->serverName() : std::string();
        if (job.host.empty()) job.host = defaultHost;
        job.localPath = localPath;
        std::int32_t result = runner ? runner(job, *shared, *shared) : download::OpenFileFailed;
        deleteInstPathFile(appData);
        shared->postResult(result);
    });
    // Without a thread there will be no result: the run fails like a download that gave up.
    if (!started) shared_->postResult(kNoWorker);
}

void InstallController::pollResults(void* context) {
    auto* self = static_cast<InstallController*>(context);
    // Ticks keep coming inside the message box's own loop; one box at a time, and the result
    // waits until the user has dismissed it.
    if (self->showingNotice_) return;
    std::int32_t result = -1;
    {
        std::lock_guard<std::mutex> hold(self->shared_->resultsLock);
        if (!self->shared_->results.empty()) {
            result = self->shared_->results.front();
            self->shared_->results.pop_front();
        }
    }
    if (result != -1) self->resultPollTimer_->stop();
    bool noInternet;
    std::int32_t percent;
    {
        std::lock_guard<std::mutex> hold(self->shared_->statusLock);
        noInternet = self->shared_->noInternet;
        percent = self->shared_->percent;
    }
    self->window_->setProgress(percent);
    if (noInternet) {
        self->showingNotice_ = true;
        self->window_->showMessage(kTextNoInternet, kCaptionError);
        self->showingNotice_ = false;
    }
    if (result != -1) self->handleDownloadResult(result);
}

void InstallController::handleDownloadResult(std::int32_t result) {
    if (result != 0) {
        handleDownloadFailure(result);
        return;
    }
    // A file that cannot be hashed goes out with an empty hash: the server rejects it or
    // cannot check it, and neither launches it as confirmed.
    checkHash_ = md5File(downloadPath_);
    checkRetryUntil_.reset();
    if (!client_) {
        proceedUnchecked();
        return;
    }
    sendCheck();
}

void InstallController::sendCheck() {
    checkPending_ = true;
    client_->sendFileCheck(checkHash_, kCheckedFileName, this);
}

void InstallController::retryCheck(void* context) {
    auto* self = static_cast<InstallController*>(context);
    self->checkRetryTimer_->stop();
    // Without a client the run is being taken down; nothing is left to decide.
    if (self->client_) self->sendCheck();
}

void InstallController::onCheckVerdict(bool ok) {
    if (!checkPending_) return;
    checkPending_ = false;
    handleCheckVerdict(ok);
}

void InstallController::onCheckImpossible(NoVerdict why) {
    if (!checkPending_) return;
    checkPending_ = false;
    if (why == NoVerdict::ServerAway) {
        // Sent again a little later (never from inside the failure notice, which may come
        // from the middle of the client's state change).
        const std::uint64_t now = platform::monotonicMs();
        if (!checkRetryUntil_) checkRetryUntil_ = now + kCheckRetryWindowMs;
        if (now < *checkRetryUntil_) {
            checkRetryTimer_->stop();
            checkRetryTimer_->start(kCheckRetryPeriodMs, &InstallController::retryCheck);
            // A timer that could not be made would leave the check waiting for nothing.
            if (checkRetryTimer_->isRunning()) return;
        }
    }
    proceedUnchecked();
}

void InstallController::proceedUnchecked() {
    // Nobody vouched for the file: only a validly signed program is still started.
    if (parts_.trusted && parts_.trusted(downloadPath_)) {
        handleDownloadSuccess();
        return;
    }
    refuseLaunch();
}

void InstallController::handleCheckVerdict(bool ok) {
    if (client_) pushActionInt(*client_, "install.resultMD5.%d", ok ? 1 : 0);
    ++checkAttempts_;
    if (ok) {
        handleDownloadSuccess();
        return;
    }
    // A rejected file is never started. While verdicts are left, download again into a fresh
    // name (instPath.dat went with the last run); then give up as a failed download. A limit
    // below 1 ends the cycle at the first rejection.
    std::int32_t limit = parts_.settings ? parts_.settings->reloadCount() : 3;
    discardDownload();
    if (checkAttempts_ < limit) {
        downloadPath_ = loadTargetPath(parts_.appData, parts_.tempFolder);
        startDownload();
        return;
    }
    handleDownloadFailure(kFileRejected);
}

void InstallController::handleDownloadFailure(std::int32_t result) {
    // Nothing can resume it (instPath.dat went with the run).
    discardDownload();
    window_->markFailed();
    if (client_) {
        client_->endTimingFailed(loadTiming_.get(), kLoadPhase);
        char value[260];
        std::snprintf(value, sizeof value, "install.error_getexe.%s", parts_.osName.c_str());
        client_->pushRecord(kUserAction, value);
        pushCommand(*client_, Command::DownloadFailed);
    }
    const char* text = kTextServerUnavailable;
    if (result == download::DiskFull) text = kTextDiskFull;
    if (result == download::OpenFileFailed || result == kNoTarget) text = kTextTempFolder;
    window_->showMessage(text, kCaptionError);
    window_->allowClose();
    window_->requestClose();
}

void InstallController::reportDownloadOk() {
    std::remove(failCountPath_.c_str());
    cleanUpRunOnce();
    window_->markSucceeded();
    if (client_) {
        client_->endTiming(loadTiming_.get(), kLoadPhase);
        client_->pushRecord(kUserAction, "install.downloadOk");
        pushCommand(*client_, Command::DownloadOk);
    }
}

void InstallController::handleDownloadSuccess() {
    // The server's verdict travels over a connection anyone on the way can answer, and the
    // file over plain HTTP: where the build names a publisher, its signature has the last word.
    if (parts_.publisherSigned && !parts_.publisherSigned(downloadPath_)) {
        refuseLaunch();
        return;
    }
    reportDownloadOk();
    startLaunch();
}

void InstallController::refuseLaunch() {
    // The download itself went well; the program is just not started.
    reportDownloadOk();
    endWithLaunchReport(false);
}

void InstallController::startLaunch() {
    std::shared_ptr<Shared> shared = shared_;
    std::function<int(const std::string&)> launch = parts_.launch;
    std::function<void(std::uint32_t)> sleep = parts_.sleep;
    std::string path = downloadPath_;
    int tries = parts_.launchTries < 1 ? 1 : parts_.launchTries;
    std::uint32_t pauseMs = parts_.launchPauseMs;
    bool started = launchThread_.start([=] {
        int result = 0;
        for (int i = 0; i < tries; ++i) {
            result = launch ? launch(path) : 0;
            if (sleep) sleep(pauseMs);
            if (result >= 32) break;
        }
        shared->setLaunchResult(result);
    });
    if (!started) shared_->setLaunchResult(0);  // reported as a launch that failed
    launchPollTimer_->stop();
    launchPollTimer_->start(300, &InstallController::pollLaunch);
}

void InstallController::pollLaunch(void* context) {
    auto* self = static_cast<InstallController*>(context);
    std::int32_t result;
    {
        std::lock_guard<std::mutex> hold(self->shared_->launchLock);
        if (!self->shared_->launched) return;
        result = self->shared_->launchResult;
    }
    self->launchPollTimer_->stop();
    self->endWithLaunchReport(result > 32);
}

void InstallController::discardDownload() {
    if (!downloadPath_.empty()) std::remove(downloadPath_.c_str());
}

void InstallController::endWithLaunchReport(bool started) {
    launchPollTimer_->stop();
    if (started) {
        window_->markLaunched();
        if (client_) {
            client_->pushRecord(kUserAction, "install.runBigInstaller");
            pushCommand(*client_, Command::SetupStarted);
        }
    } else {
        // Not started, and never to be: a refused or failed launch leaves nothing behind.
        discardDownload();
        // The download was good, but nothing was installed: the run did not succeed.
        window_->markFailed();
        if (client_) {
            client_->pushRecord(kUserAction, "install.runBigInstallerErr");
            pushCommand(*client_, Command::SetupNotStarted);
        }
        window_->showMessage(kTextLaunchFailed, kCaptionLaunchFailed);
    }
    window_->allowClose();
    window_->requestClose();
}

std::size_t InstallController::pendingResults() const {
    std::lock_guard<std::mutex> hold(shared_->resultsLock);
    return shared_->results.size();
}

bool InstallController::launchFinished() const {
    std::lock_guard<std::mutex> hold(shared_->launchLock);
    return shared_->launched;
}

}  // namespace install
