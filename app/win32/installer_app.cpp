#include "installer_app.h"

#include <string>

#include "installer_dialog.h"
#include "text_1251.h"
#include "tray_icon.h"

namespace {

// The open installer window, if any. The notification icon's title comes first; the window
// itself carries the caption "Installation Zenk", so that is looked for too: two installers
// must never download into the same remembered partial file.
HWND findRunningInstaller() {
    std::wstring title = winui::wideFrom1251(winui::kTrayTitle1251);
    HWND found = FindWindowW(nullptr, title.c_str());
    if (!found) found = FindWindowA("#32770", "Installation Zenk");
    return found;
}

}  // namespace

BOOL InstallerApp::InitInstance() {
    if (HWND running = findRunningInstaller()) {
        WINDOWPLACEMENT placement{};
        placement.length = sizeof(placement);
        if (GetWindowPlacement(running, &placement) && placement.showCmd == SW_SHOWMINIMIZED)
            SendMessageA(running, winui::kTrayMessage, winui::kTrayIconId, WM_LBUTTONDBLCLK);
        SetForegroundWindow(running);
        return FALSE;
    }
    {
        InstallerDialog dialog(nullptr);
        mainWindow = &dialog;
        dialog.DoModal();
        mainWindow = nullptr;
    }
    return FALSE;
}

InstallerApp theApp;
