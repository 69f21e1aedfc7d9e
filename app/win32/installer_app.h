#pragma once
// The installer's application object: one modal window, or a nudge to the one already open.

#include "ui/framework.h"

class InstallerApp : public ui::WinApp {
  public:
    BOOL InitInstance() override;
};
