#pragma once
// The Linux installer's window: one progress line in the terminal, message boxes as printed
// text, and a close that only the installation controller can allow.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "install/installer_view.h"
#include "platform/loop.h"

namespace app {

// The standard streams as the view uses them; tests put pipes and buffers in their place.
class TerminalIo {
  public:
    virtual ~TerminalIo() = default;
    virtual bool outputIsTerminal() = 0;
    virtual bool inputIsTerminal() = 0;
    // For EventLoop::watchInput; -1 when input cannot be watched.
    virtual int inputHandle() = 0;
    // What input has ready: byte count, 0 at end of input, -1 on an error.
    virtual long readInput(char* buffer, std::size_t size) = 0;
    virtual void write(const std::string& text) = 0;
};

// Standard input and output of the process (output written at once, unbuffered).
std::unique_ptr<TerminalIo> makeStandardIo();

// What the window owns and tells when it is destroyed: the installer context in the product.
class ViewSession {
  public:
    virtual ~ViewSession() = default;
    // The window's destroy handling: command 2 when there was no outcome, the client's flush.
    virtual void onWindowDestroying(bool failed, bool succeeded) = 0;
};

class TerminalView final : public install::InstallerView {
  public:
    static constexpr const char* kCaption = "Installation Zenk";
    static constexpr int kBarWidth = 20;

    enum class End {
        Closed,   // the controller allowed the close and asked for it
        Stopped,  // a stop request (Ctrl-C, termination) ended the run first
    };

    TerminalView(TerminalIo& io, platform::EventLoop& loop);
    ~TerminalView() override;

    // The modal run of the window: makes the session (which gets this view), runs the
    // running-messenger check, dispatches the loop until the run ends, then takes the destroy
    // path. The session stays alive (session()) until the view is destroyed.
    End run(const std::function<std::unique_ptr<ViewSession>(TerminalView&)>& makeSession);

    // Handles the loop watches while the window runs: stop requests (Ctrl-C, termination) and
    // requests of a second start to show this window. -1 leaves one out.
    void setStopHandle(int handle, std::function<int()> takeRequest);
    void setShowHandle(int handle, std::function<bool()> takeRequest);

    // InstallerView
    void setProgress(int percent) override;
    void markFailed() override { failed_ = true; }
    void markSucceeded() override { succeeded_ = true; }
    void markLaunched() override { launched_ = true; }
    void allowClose() override { closeAllowed_ = true; }
    void requestClose() override;
    void showMessage(const std::string& text, const std::string& caption) override;

    bool failed() const { return failed_; }
    bool succeeded() const { return succeeded_; }
    bool launched() const { return launched_; }
    int stopRequest() const { return stopRequest_; }
    ViewSession* session() const { return session_.get(); }

    // "Installation Zenk  [########............] 42%"
    static std::string progressLine(int percent);

  private:
    void drawProgress();
    void endProgressLine();
    void onStop();
    void onShow();
    void waitForEnter();
    bool ending() const { return stopRequest_ != 0 || closing_; }

    TerminalIo& io_;
    platform::EventLoop& loop_;
    std::unique_ptr<ViewSession> session_;
    int stopHandle_ = -1;
    std::function<int()> takeStop_;
    int showHandle_ = -1;
    std::function<bool()> takeShow_;

    int percent_ = 0;
    bool lineOpen_ = false;     // a progress line without its line end is on the terminal
    int boxDepth_ = 0;          // message boxes waiting for Enter, nested
    std::vector<bool*> boxes_;  // their answered flags, innermost last
    bool running_ = false;
    bool closeAllowed_ = false;
    bool closing_ = false;
    bool failed_ = false;
    bool succeeded_ = false;
    bool launched_ = false;
    int stopRequest_ = 0;
};

}  // namespace app
