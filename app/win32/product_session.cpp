// The product's session: the installation itself.
#include <memory>

#include "install/installer_context.h"
#include "window_session.h"

namespace winui {

namespace {

class ContextSession final : public WindowSession {
  public:
    explicit ContextSession(install::InstallerView* window)
        : context_(std::make_unique<install::InstallerContext>(window)) {}
    void windowDestroying(bool failed, bool succeeded) override {
        context_->onWindowDestroying(failed, succeeded);
    }

  private:
    std::unique_ptr<install::InstallerContext> context_;
};

}  // namespace

std::unique_ptr<WindowSession> startWindowSession(install::InstallerView* window) {
    return std::make_unique<ContextSession>(window);
}

}  // namespace winui
