// zenk-installer: the installer on Linux. One instance per user; the terminal view is its
// window, and the run follows the window's life: context at start, destroy path at the end.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/posix/terminal_view.h"
#include "install/installer_context.h"
#include "platform/loop.h"
#include "platform/signals.h"
#include "platform/single_instance.h"
#include "platform/thread.h"

namespace {

constexpr const char* kInstanceName = "zenk-installer";

class ContextSession final : public app::ViewSession {
  public:
    explicit ContextSession(app::TerminalView& view) : context_(&view) {}
    void onWindowDestroying(bool failed, bool succeeded) override {
        context_.onWindowDestroying(failed, succeeded);
    }

  private:
    install::InstallerContext context_;
};

}  // namespace

int main() {
    auto instance = std::make_unique<platform::SingleInstance>();
    switch (instance->acquire(kInstanceName, platform::userRuntimeFolder())) {
        case platform::SingleInstance::Outcome::Notified:
            std::printf(
                "zenk-installer: an installer is already running; it was asked to show itself.\n");
            return 0;
        case platform::SingleInstance::Outcome::Failed:
            // Better one installer too many than none: go on without the guard.
            std::printf("zenk-installer: no runtime folder for the single-instance lock.\n");
            break;
        case platform::SingleInstance::Outcome::First:
            break;
    }

    auto io = app::makeStandardIo();
    app::TerminalView view(*io, platform::currentLoop());
    view.setStopHandle(platform::watchStopRequests(),
                       [] { return static_cast<int>(platform::takeStopRequest()); });
    view.setShowHandle(instance->listenHandle(),
                       [&instance] { return instance->takeShowRequest(); });

    auto end = view.run([](app::TerminalView& v) { return std::make_unique<ContextSession>(v); });
    if (end == app::TerminalView::End::Stopped) {
        // The destroy path has pushed its command and flushed the client. Destroying the
        // context now would wait for the download thread, whose end deletes "instPath.dat":
        // leave instead, after the context's own pause for the last report to go out, so the
        // next start resumes the partial file. A second request ends the process at once.
        platform::restoreStopRequests();
        // The lock is held to the end: the download thread may still write the partial file.
        platform::sleepMs(1000);
        std::fflush(stdout);
        std::_Exit(128 + view.stopRequest());
    }
    // The view's destructor destroys the context: client, folder object, controller. A good
    // download whose program was refused or could not be started is a failed run.
    return view.succeeded() && !view.failed() ? 0 : 1;
}
