#pragma once
// The installer's only window: a borderless skinned dialog with the download's progress line
// and percentage, an invisible minimise button, a drag strip along its top and a switched-off
// keyboard. It closes only when the installation allows it; otherwise it goes to the
// notification area.

#include <cstdint>
#include <memory>
#include <string>

#include "install/installer_view.h"
#include "picture.h"
#include "skin_button.h"
#include "ui/framework.h"
#include "window_session.h"

class InstallerDialog : public ui::Dialog, public install::InstallerView {
  public:
    explicit InstallerDialog(ui::Window* parent);
    ~InstallerDialog() override;

    BOOL DestroyWindow() override;
    void DoDataExchange(ui::DataExchange* dx) override;
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    BOOL OnInitDialog() override;

    // The view the installation drives (window thread only).
    void setProgress(int percent) override;
    void markFailed() override { failed = 1; }
    void markSucceeded() override { succeeded = true; }
    void allowClose() override { closeAllowed = true; }
    void requestClose() override;
    void showMessage(const std::string& text, const std::string& caption) override;

    SkinButton button;
    std::unique_ptr<winui::WindowSession> context;
    char progressText[292];
    bool closeAllowed = false;
    std::int32_t failed = 0;
    bool succeeded = false;
    HDC memDC = nullptr;
    HHOOK keyboardHook = nullptr;
    std::int32_t width = 0, height = 0;
    bool dragging = false;
    std::int32_t dragAnchorX = 0, dragAnchorY = 0;
    CPicture picture;
    std::int32_t percent = 0;
    HICON icon = nullptr;

  protected:
    bool onMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

  private:
    bool applySkin();
    void onPaint();
    void onMouseMove(LPARAM lParam);
    void onLButtonDown(LPARAM lParam);
    void onLButtonUp();
    void onSize(WPARAM wParam);
    HBITMAP skinBitmap_ = nullptr;
    HGDIOBJ oldBitmap_ = nullptr;
};
