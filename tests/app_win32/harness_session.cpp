// The window's test harness: the real installer window, application object and resources,
// with a scripted session in place of the installation. It walks the percentage up one step
// at a time and closes the window (allowed, succeeded) once the test creates the file
// "close" in ZENK_HARNESS_DIR; the file "message" there makes it show the launch-failure
// box (Windows-1251 texts); the file "limit" there, holding a number, stops the walk at that
// percentage until the test raises it, so a test sees a known percentage however slow the
// machine. It writes what happened to "events.log" there.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/loop.h"
#include "window_session.h"

namespace winui {

namespace {

class ScriptedSession;
ScriptedSession* running = nullptr;

std::string harnessDir() {
    char buf[MAX_PATH] = {};
    DWORD n = GetEnvironmentVariableA("ZENK_HARNESS_DIR", buf, sizeof(buf));
    return n > 0 && n < sizeof(buf) ? std::string(buf) : std::string(".");
}

int stepMs() {
    char buf[32] = {};
    DWORD n = GetEnvironmentVariableA("ZENK_HARNESS_STEP_MS", buf, sizeof(buf));
    int v = n > 0 ? std::atoi(buf) : 0;
    return v > 0 ? v : 300;
}

class ScriptedSession final : public WindowSession {
  public:
    explicit ScriptedSession(install::InstallerView* window) : window_(window), dir_(harnessDir()) {
        running = this;
        log("session started");
        platform::EventLoop& loop = platform::currentLoop();
        stepTimer_ = loop.setTimer(static_cast<std::uint32_t>(stepMs()), &onStep);
        closeTimer_ = loop.setTimer(100, &onCloseCheck);
    }
    ~ScriptedSession() override {
        platform::currentLoop().killTimer(stepTimer_);
        platform::currentLoop().killTimer(closeTimer_);
        log("session deleted");
        running = nullptr;
    }
    void windowDestroying(bool failed, bool succeeded) override {
        log(std::string("destroying failed=") + (failed ? "1" : "0") +
            " succeeded=" + (succeeded ? "1" : "0"));
    }

  private:
    static void onStep(platform::TimerId) {
        if (!running || running->percent_ >= running->limit()) return;
        running->percent_ += 1;
        running->window_->setProgress(running->percent_);
        running->log("progress " + std::to_string(running->percent_));
    }
    static void onCloseCheck(platform::TimerId) {
        if (!running || running->closing_ || running->inBox_) return;
        std::string box = running->dir_ + "\\message";
        if (GetFileAttributesA(box.c_str()) != INVALID_FILE_ATTRIBUTES) {
            DeleteFileA(box.c_str());
            running->inBox_ = true;
            running->log("message shown");
            running->window_->showMessage(
                "\xCE\xF8\xE8\xE1\xEA\xE0 \xEF\xF0\xE8 \xF3\xF1\xF2\xE0\xED\xEE\xE2\xEA\xE5 "
                "\xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xFB \n\xCF\xEE\xE6\xE0\xEB\xF3\xE9\xF1\xF2\xE0, "
                "\xEF\xEE\xEF\xF0\xEE\xE1\xF3\xE9\xF2\xE5 \xE5\xF9\xE5 \xF0\xE0\xE7.",
                "\xCE\xF8\xE8\xE1\xEA\xE0");
            running->log("message closed");
            running->inBox_ = false;
            return;
        }
        std::string flag = running->dir_ + "\\close";
        if (GetFileAttributesA(flag.c_str()) == INVALID_FILE_ATTRIBUTES) return;
        running->closing_ = true;
        running->log("close allowed");
        running->window_->markSucceeded();
        running->window_->allowClose();
        running->window_->requestClose();
    }
    // No file: no limit. A file caught half written keeps the limit read before it.
    int limit() {
        FILE* f = std::fopen((dir_ + "\\limit").c_str(), "r");
        if (!f) return limit_ = 100;
        int value = 0;
        if (std::fscanf(f, "%d", &value) == 1) limit_ = value < 0 ? 0 : value > 100 ? 100 : value;
        std::fclose(f);
        return limit_;
    }
    void log(const std::string& line) {
        std::string path = dir_ + "\\events.log";
        if (FILE* f = std::fopen(path.c_str(), "a")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }

    install::InstallerView* window_;
    std::string dir_;
    int percent_ = 0;
    int limit_ = 100;
    bool closing_ = false;
    bool inBox_ = false;
    platform::TimerId stepTimer_ = 0, closeTimer_ = 0;
};

}  // namespace

std::unique_ptr<WindowSession> startWindowSession(install::InstallerView* window) {
    return std::make_unique<ScriptedSession>(window);
}

}  // namespace winui
