#pragma once
// What runs behind the installer window: the installation in the product (the installer
// context), a scripted driver in the window's test harness. The window creates it while it
// initialises and deletes it when the window object goes away.

#include <memory>

#include "install/installer_view.h"

namespace winui {

class WindowSession {
  public:
    virtual ~WindowSession() = default;
    // The window is being destroyed: the run had failed, succeeded, or neither.
    virtual void windowDestroying(bool failed, bool succeeded) = 0;
};

// Provided by the program the window is linked into.
std::unique_ptr<WindowSession> startWindowSession(install::InstallerView* window);

}  // namespace winui
