// zenk-installer: the installer on Linux. One instance per user; the terminal view is its
// window, and the run follows the window's life: context at start, destroy path at the end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/posix/terminal_view.h"
#include "install/installer_context.h"
#include "platform/loop.h"
#include "platform/signals.h"
#include "platform/single_instance.h"
#include "platform/thread.h"

namespace {

constexpr const char* kInstanceName = "zenk-installer";
// The version the installer reports to the statistics server.
constexpr const char* kVersion = "2.4.5";
constexpr int kExitOk = 0;  // the setup program was started, or a question answered
constexpr int kExitNotLaunched = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "Usage: zenk-installer [--help | --version]\n"
    "Downloads the Zenk setup program, has the Zenk server confirm it and starts it.\n"
    "Exit status: 0 when the setup program was started, 1 when it was not, 2 for a bad\n"
    "argument; a stop request (Ctrl-C, termination) ends it with 128 + the signal.\n";

// The only arguments are the two questions; anything else is refused before an installation
// could begin. -1 when the run goes on, else the exit status.
int answerArguments(int argc, char** argv) {
    if (argc <= 1) return -1;
    const char* arg = argv[1];
    if (argc == 2 && (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (argc == 2 && std::strcmp(arg, "--version") == 0) {
        std::printf("zenk-installer %s\n", kVersion);
        return kExitOk;
    }
    std::fprintf(stderr, "zenk-installer: unexpected argument '%s'\n%s", argc == 2 ? arg : argv[2],
                 kUsage);
    return kExitUsage;
}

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

int main(int argc, char** argv) {
    if (int status = answerArguments(argc, argv); status >= 0) return status;
    auto instance = std::make_unique<platform::SingleInstance>();
    switch (instance->acquire(kInstanceName, platform::userRuntimeFolder())) {
        case platform::SingleInstance::Outcome::Notified:
            std::printf(
                "zenk-installer: an installer is already running; it was asked to show itself.\n");
            return kExitOk;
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
    // The view's destructor destroys the context: client, folder object, controller. Only a
    // run that started the setup program did its job.
    return view.launched() ? kExitOk : kExitNotLaunched;
}
