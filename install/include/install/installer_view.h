#pragma once
// What the installation controller asks of the installer window. The Windows dialog and the
// terminal view implement it; every call comes on the window thread.

#include <string>

namespace install {

class InstallerView {
  public:
    virtual ~InstallerView() = default;

    // Redraws the percentage text and the progress line (called on every result poll).
    virtual void setProgress(int percent) = 0;

    // The outcome flags the window keeps; the window's destroy handling reads them to decide
    // whether the run ended without an outcome.
    virtual void markFailed() = 0;
    virtual void markSucceeded() = 0;
    // The setup program was started: the run did what it is for. (A good download whose
    // program was refused or failed to start is succeeded, yet not launched.)
    virtual void markLaunched() {}
    // From now on a close request really closes the window.
    virtual void allowClose() = 0;
    // The close request (WM_CLOSE with 0, 0, sent, not posted). Without allowClose() the
    // window only minimises.
    virtual void requestClose() = 0;

    // A modal message box owned by the window with one OK button. Texts are 8-bit in Windows
    // code page 1251 (ASCII for most); the view converts them for its display. Timers keep
    // firing while the box is shown.
    virtual void showMessage(const std::string& text, const std::string& caption) = 0;
};

}  // namespace install
