#include "app/posix/terminal_view.h"

#include <algorithm>
#include <cstring>

#include "app/running_app.h"
#include "app/text_1251.h"

namespace app {

TerminalView::TerminalView(TerminalIo& io, platform::EventLoop& loop) : io_(io), loop_(loop) {}

TerminalView::~TerminalView() = default;

std::string TerminalView::progressLine(int percent) {
    int shown = std::clamp(percent, 0, 100);
    int filled = shown * kBarWidth / 100;
    std::string line = std::string(kCaption) + "  [";
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(kBarWidth - filled), '.');
    line += "] " + std::to_string(percent) + "%";
    return line;
}

void TerminalView::setStopHandle(int handle, std::function<int()> takeRequest) {
    stopHandle_ = handle;
    takeStop_ = std::move(takeRequest);
}

void TerminalView::setShowHandle(int handle, std::function<bool()> takeRequest) {
    showHandle_ = handle;
    takeShow_ = std::move(takeRequest);
}

TerminalView::End TerminalView::run(
    const std::function<std::unique_ptr<ViewSession>(TerminalView&)>& makeSession) {
    running_ = true;
    if (stopHandle_ >= 0) loop_.watchInput(stopHandle_, [this] { onStop(); });
    if (showHandle_ >= 0) loop_.watchInput(showHandle_, [this] { onShow(); });
    drawProgress();
    session_ = makeSession(*this);
    if (!ending())
        closeRunningMessenger(
            [this](const char* text, const char* caption) { showMessage(text, caption); });
    // A close or a stop that came while the window initialised ends the run before it starts.
    if (!ending()) loop_.run();
    if (stopHandle_ >= 0) loop_.unwatchInput(stopHandle_);
    if (showHandle_ >= 0) loop_.unwatchInput(showHandle_);
    endProgressLine();
    running_ = false;
    if (session_) session_->onWindowDestroying(failed_, succeeded_);
    return stopRequest_ != 0 ? End::Stopped : End::Closed;
}

void TerminalView::setProgress(int percent) {
    percent_ = percent;
    drawProgress();
}

void TerminalView::requestClose() {
    // Without permission the window only goes out of the way; the installation goes on.
    if (!closeAllowed_ || closing_) return;
    closing_ = true;
    // A box still waiting for Enter keeps the window until it is answered.
    if (boxDepth_ == 0) loop_.quit();
}

void TerminalView::showMessage(const std::string& text, const std::string& caption) {
    endProgressLine();
    io_.write("\n== " + cp1251ToUtf8(caption) + " ==\n" + cp1251ToUtf8(text) + "\n\n");
    bool wait = stopRequest_ == 0 && io_.inputIsTerminal() && io_.inputHandle() >= 0;
    if (wait) {
        io_.write("Press Enter to continue.\n");
        waitForEnter();
    }
    if (stopRequest_ != 0) {
        // The stop ended this box's run; the run around it ends too.
        if (wait) loop_.quit();
        return;
    }
    if (boxDepth_ == 0 && closing_) {
        if (wait) loop_.quit();
        return;
    }
    // Plain output keeps its lines; a terminal gets its progress line back.
    if (io_.outputIsTerminal()) drawProgress();
}

void TerminalView::waitForEnter() {
    bool answered = false;
    boxes_.push_back(&answered);
    ++boxDepth_;
    // One watch serves every open box: input answers the innermost one.
    if (boxDepth_ == 1) {
        loop_.watchInput(io_.inputHandle(), [this] {
            char buf[256];
            long n = io_.readInput(buf, sizeof buf);
            if (n > 0 && !std::memchr(buf, '\n', static_cast<std::size_t>(n))) return;
            if (!boxes_.empty()) *boxes_.back() = true;
            loop_.quit();
        });
    }
    while (!answered && stopRequest_ == 0) loop_.run();
    --boxDepth_;
    boxes_.pop_back();
    if (boxDepth_ == 0) loop_.unwatchInput(io_.inputHandle());
}

void TerminalView::drawProgress() {
    // While a box waits for Enter the prompt keeps the terminal; the line comes back after it.
    if (!running_ || boxDepth_ > 0) return;
    std::string line = progressLine(percent_);
    if (io_.outputIsTerminal()) {
        io_.write("\r" + line + "\x1b[K");
        lineOpen_ = true;
    } else {
        io_.write(line + "\n");
    }
}

void TerminalView::endProgressLine() {
    if (!lineOpen_) return;
    io_.write("\n");
    lineOpen_ = false;
}

void TerminalView::onStop() {
    int request = takeStop_ ? takeStop_() : 0;
    if (request == 0) return;
    if (stopRequest_ == 0) {
        stopRequest_ = request;
        endProgressLine();
        io_.write("zenk-installer: stopping; the download goes on at the next start.\n");
    }
    loop_.quit();
}

void TerminalView::onShow() {
    if (!takeShow_ || !takeShow_()) return;
    endProgressLine();
    io_.write("zenk-installer: another start asked to show the installer; it is running here.\n");
    drawProgress();
}

}  // namespace app
