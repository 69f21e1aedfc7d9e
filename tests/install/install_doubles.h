#pragma once
// A recording statistics client, a recording view and a scripted downloader for running the
// whole installation workflow on a VirtualLoop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/periodic_timer.h"
#include "install/installer_context.h"
#include "install/installer_parts.h"
#include "install/stat_port.h"

namespace testutil {

// Every call in one list, in order, as short texts ("record N V", "command C", ...).
class Journal {
  public:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back(line);
    }
    void clear() {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.clear();
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> hold(lock_);
        return lines_;
    }
    int count(const std::string& line) const {
        int n = 0;
        for (const auto& l : lines()) n += l == line;
        return n;
    }

  private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

class RecordingClient final : public install::StatPort {
  public:
    struct Span : Timing {
        explicit Span(std::atomic<int>& live) : live(live) { ++live; }
        ~Span() override { --live; }
        std::atomic<int>& live;
    };

    RecordingClient(Journal& journal, std::atomic<int>& alive, std::atomic<int>& liveSpans)
        : journal_(journal), alive_(alive), liveSpans_(liveSpans), watchdog_(this) {
        ++alive_;
    }
    ~RecordingClient() override {
        journal_.add("client deleted");
        --alive_;
    }

    void pushRecord(const std::string& name, const std::string& value) override {
        journal_.add("record " + name + " " + value);
    }
    void pushCommand(std::int32_t code, std::int32_t word) override {
        journal_.add("command " + std::to_string(code) + " " + std::to_string(word));
    }
    void configure(std::int32_t type, const std::string& host, std::int32_t port,
                   const std::vector<std::uint8_t>& version, install::InstallerContext* listener,
                   bool hostIsAddress) override {
        std::string v;
        for (auto b : version) v += std::to_string(b);
        journal_.add("configure " + std::to_string(type) + " " + host + " " + std::to_string(port) +
                     " " + v + (hostIsAddress ? " address" : " name"));
        listener_ = listener;
    }
    // Like the real watchdog before any settings: the first tick finds no connection.
    void start() override {
        journal_.add("start");
        watchdog_.start(12000, [](void* self) {
            auto* client = static_cast<RecordingClient*>(self);
            client->watchdog_.stop();
            if (client->listener_) client->listener_->onConnectFailed();
        });
    }
    void stopWatchdog() { watchdog_.stop(); }
    void setSettingsReceiver(install::InstallSettings* settings) override {
        journal_.add(settings ? "settings receiver" : "no settings receiver");
    }
    std::unique_ptr<Timing> beginTiming(const std::string& name) override {
        journal_.add("begin timing " + name);
        return std::make_unique<Span>(liveSpans_);
    }
    void endTiming(Timing* span, const std::string& phase) override {
        journal_.add(std::string("end timing ") + phase + (span ? "" : " (no span)"));
    }
    void endTimingFailed(Timing* span, const std::string& phase) override {
        journal_.add(std::string("fail timing ") + phase + (span ? "" : " (no span)"));
    }
    void sendFileCheck(const std::string& hash, const std::string& fileName,
                       install::FileCheckTarget* target) override {
        journal_.add("check [" + hash + "] " + fileName);
        checks.push_back(target);
        if (answerAtOnce) answerAtOnce(target);
    }
    void cancelFileChecks(install::FileCheckTarget* target) override {
        for (auto& t : checks) {
            if (t == target) t = nullptr;
        }
    }
    void shutdown() override { journal_.add("shutdown"); }

    // Answers the oldest open check.
    void answer(std::function<void(install::FileCheckTarget*)> how) {
        ASSERT_FALSE(checks.empty());
        install::FileCheckTarget* target = checks.front();
        checks.pop_front();
        if (target) how(target);
    }

    std::deque<install::FileCheckTarget*> checks;
    std::function<void(install::FileCheckTarget*)> answerAtOnce;

  private:
    Journal& journal_;
    std::atomic<int>& alive_;
    std::atomic<int>& liveSpans_;
    common::PeriodicTimer watchdog_;
    install::InstallerContext* listener_ = nullptr;
};

class RecordingView final : public install::InstallerView {
  public:
    explicit RecordingView(Journal& journal) : journal_(journal) {}
    void setProgress(int percent) override {
        lastPercent = percent;
        ++progressCalls;
    }
    void markFailed() override {
        failed = true;
        journal_.add("view failed");
    }
    void markSucceeded() override {
        succeeded = true;
        journal_.add("view succeeded");
    }
    void markLaunched() override { journal_.add("view launched"); }
    void allowClose() override { closeAllowed = true; }
    void requestClose() override { journal_.add(closeAllowed ? "view close" : "view minimise"); }
    void showMessage(const std::string& text, const std::string& caption) override {
        journal_.add("message " + caption + ": " + text);
        // A real box runs its own loop until dismissed; timers tick inside it.
        if (whileShown) whileShown();
        journal_.add("dismissed");
    }
    std::function<void()> whileShown;

    int lastPercent = -1;
    int progressCalls = 0;
    bool failed = false;
    bool succeeded = false;
    bool closeAllowed = false;

  private:
    Journal& journal_;
};

// Each run takes the next step from the script; the file gets the step's content.
struct DownloadStep {
    std::int32_t result = 0;
    std::string content = "setup program";
    int percent = 100;
    bool noInternet = false;
    std::vector<std::pair<std::string, std::string>> records;  // pushed during the run
    bool holdUntilReleased = false;
};

class ScriptedDownloader {
  public:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::deque<DownloadStep> steps;
        std::vector<install::DownloadJob> jobs;
        bool released = false;
        int finished = 0;
    };

    ScriptedDownloader() : state_(std::make_shared<State>()) {}

    void add(DownloadStep step) {
        std::lock_guard<std::mutex> hold(state_->lock);
        state_->steps.push_back(std::move(step));
    }
    void release() {
        std::lock_guard<std::mutex> hold(state_->lock);
        state_->released = true;
        state_->changed.notify_all();
    }
    std::vector<install::DownloadJob> jobs() const {
        std::lock_guard<std::mutex> hold(state_->lock);
        return state_->jobs;
    }
    int finished() const {
        std::lock_guard<std::mutex> hold(state_->lock);
        return state_->finished;
    }
    bool waitFinished(int n) const {
        std::unique_lock<std::mutex> hold(state_->lock);
        return state_->changed.wait_for(hold, std::chrono::seconds(10),
                                        [&] { return state_->finished >= n; });
    }

    install::DownloadRunner runner() const {
        std::shared_ptr<State> state = state_;
        return [state](const install::DownloadJob& job, install::DownloadOwner& owner,
                       install::RecordSink& sink) -> std::int32_t {
            DownloadStep step;
            {
                std::unique_lock<std::mutex> hold(state->lock);
                state->jobs.push_back(job);
                if (!state->steps.empty()) {
                    step = state->steps.front();
                    state->steps.pop_front();
                }
            }
            // The real downloader gives the notice before it returns.
            if (step.noInternet) owner.setNoInternet();
            if (step.holdUntilReleased) {
                std::unique_lock<std::mutex> hold(state->lock);
                state->changed.wait(hold, [&] { return state->released; });
            }
            if (step.result == 0) {
                std::FILE* f = std::fopen(job.localPath.c_str(), "wb");
                if (f) {
                    std::fwrite(step.content.data(), 1, step.content.size(), f);
                    std::fclose(f);
                }
            }
            owner.setPercent(step.percent);
            for (auto& [name, value] : step.records) sink.pushRecord(name, value);
            {
                std::lock_guard<std::mutex> hold(state->lock);
                ++state->finished;
                state->changed.notify_all();
            }
            return step.result;
        };
    }

  private:
    std::shared_ptr<State> state_;
};

// Waits (in real time, bounded) until cond holds; worker threads move on their own.
inline bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 5000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

}  // namespace testutil
