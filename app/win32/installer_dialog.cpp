#include "installer_dialog.h"

#include <windowsx.h>

#include <cstdio>
#include <cstring>

#include "app/running_app.h"
#include "resources/resource.h"
#include "text_1251.h"
#include "tray_icon.h"

namespace {

// Every keystroke of the installer's thread is dropped: the window (and the installer's
// message boxes) can be used with the mouse only.
LRESULT CALLBACK swallowKeys(int, WPARAM, LPARAM) {
    return 1;
}

HINSTANCE resources() {
    ui::WinApp* app = ui::WinApp::current();
    return app ? app->resourceHandle() : GetModuleHandleA(nullptr);
}

constexpr COLORREF kTrackColour = RGB(77, 221, 162);
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr int kTrackY = 178;
constexpr int kTrackInset = 150;
constexpr int kDragStripBottom = 20;

HPEN linePen(COLORREF colour) {
    LOGBRUSH brush{BS_SOLID, colour, 0};
    return ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_FLAT, 2, &brush, 0, nullptr);
}

}  // namespace

InstallerDialog::InstallerDialog(ui::Window* parent) : ui::Dialog(IDD_INSTALLER, parent) {
    std::strcpy(progressText, "0%");
    icon = LoadIconA(resources(), MAKEINTRESOURCEA(IDI_WINDOW));
    picture.load(IDR_SKIN, "JPG");
    percent = 0;
}

InstallerDialog::~InstallerDialog() {
    context.reset();
    picture.release();
    if (memDC) {
        SelectObject(memDC, oldBitmap_);
        DeleteDC(memDC);
        memDC = nullptr;
    }
    if (skinBitmap_) DeleteObject(skinBitmap_);
}

void InstallerDialog::DoDataExchange(ui::DataExchange* dx) {
    ui::Dialog::DoDataExchange(dx);
    ui::DDX_Control(dx, IDC_MINIMIZE, button);
}

BOOL InstallerDialog::OnInitDialog() {
    ui::Dialog::OnInitDialog();
    context = winui::startWindowSession(this);
    closeAllowed = false;
    std::strcpy(progressText, "0%");
    keyboardHook = SetWindowsHookExA(
        WH_KEYBOARD, &swallowKeys,
        ui::WinApp::current() ? ui::WinApp::current()->instanceHandle() : GetModuleHandleA(nullptr),
        GetCurrentThreadId());
    if (!applySkin()) return TRUE;
    SetWindowPos(hwnd_, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER);
    SendMessageA(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageA(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    failed = 0;
    succeeded = false;
    SetWindowPos(button.hwnd(), nullptr, 422, 5, 40, 18, 0);
    dragging = false;
    SetWindowTextA(hwnd_, "Installation Zenk");
    app::closeRunningMessenger([this](const char* text, const char* caption) {
        winui::messageBox1251(hwnd_, text, caption, MB_OK);
    });
    return TRUE;
}

bool InstallerDialog::applySkin() {
    HBITMAP bitmap = picture.bitmapCopy();
    if (!bitmap) return false;
    HRGN region = regionFromBitmap(bitmap, RGB(255, 0, 0), width, height);
    HDC windowDC = GetDC(hwnd_);
    memDC = CreateCompatibleDC(windowDC);
    ReleaseDC(hwnd_, windowDC);
    skinBitmap_ = bitmap;
    oldBitmap_ = SelectObject(memDC, bitmap);
    SetWindowRgn(hwnd_, region, FALSE);  // the window owns the region from here on
    return true;
}

BOOL InstallerDialog::DestroyWindow() {
    if (context) context->windowDestroying(failed != 0, succeeded);
    winui::removeTrayIcon(hwnd_, false);
    UnhookWindowsHookEx(keyboardHook);
    keyboardHook = nullptr;
    return ui::Dialog::DestroyWindow();
}

LRESULT InstallerDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == winui::kTrayMessage && wParam == winui::kTrayIconId &&
        lParam == WM_LBUTTONDBLCLK) {
        winui::removeTrayIcon(hwnd_, true);
    } else if (message == WM_CLOSE && !closeAllowed) {
        ShowWindow(hwnd_, SW_MINIMIZE);
        message = WM_NULL;  // not closed: the window goes to the notification area
    }
    return ui::Dialog::DefWindowProc(message, wParam, lParam);
}

bool InstallerDialog::onMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    switch (message) {
        case WM_PAINT:
            onPaint();
            result = 0;
            return true;
        case WM_QUERYDRAGICON:
            result = reinterpret_cast<LRESULT>(icon);
            return true;
        case WM_MOUSEMOVE:
            onMouseMove(lParam);
            result = Default();
            return true;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDC_MINIMIZE && HIWORD(wParam) == BN_CLICKED) {
                ShowWindow(hwnd_, SW_MINIMIZE);
                result = 0;
                return true;
            }
            break;
        case WM_LBUTTONDOWN:
            onLButtonDown(lParam);
            result = Default();
            return true;
        case WM_LBUTTONUP:
            onLButtonUp();
            result = Default();
            return true;
        case WM_SIZE:
            result = Default();
            onSize(wParam);
            return true;
    }
    // WM_SHOWWINDOW, WM_CLOSE and WM_KEYDOWN get default processing; WM_CLOSE reaches the
    // DefWindowProc override through it.
    return ui::Dialog::onMessage(message, wParam, lParam, result);
}

void InstallerDialog::onPaint() {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd_, &ps);
    int h = height;
    // The strip along the skin's bottom edge is left to what is already on the screen.
    if (ps.rcPaint.left == 14 && ps.rcPaint.top == 222 && ps.rcPaint.right == 315 &&
        ps.rcPaint.bottom == 233)
        h = height - 23;
    if (memDC) BitBlt(dc, 0, 0, width, h, memDC, 0, 0, SRCCOPY);

    HFONT font =
        CreateFontA(-11, 0, 0, 0, 700, FALSE, FALSE, FALSE, RUSSIAN_CHARSET, 0, 0, 0, 0, "Tahoma");
    HGDIOBJ oldFont = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, kWhite);
    std::wstring text = winui::wideFrom1251(progressText);
    TextOutW(dc, static_cast<int>(static_cast<std::uint32_t>(width) / 2 - 5), 185, text.c_str(),
             static_cast<int>(text.size()));
    SelectObject(dc, oldFont);
    DeleteObject(font);

    HPEN track = linePen(kTrackColour);
    HGDIOBJ oldPen = SelectObject(dc, track);
    MoveToEx(dc, kTrackInset, kTrackY, nullptr);
    LineTo(dc, width - kTrackInset, kTrackY);

    HPEN progress = linePen(kWhite);
    SelectObject(dc, progress);
    int len = (width - 2 * kTrackInset) * percent / 100;
    if (len != 0) {
        MoveToEx(dc, kTrackInset, kTrackY, nullptr);
        LineTo(dc, kTrackInset + len, kTrackY);
    }
    SelectObject(dc, oldPen);
    EndPaint(hwnd_, &ps);
    DeleteObject(track);
    DeleteObject(progress);
}

void InstallerDialog::setProgress(int value) {
    percent = value;
    std::snprintf(progressText, sizeof(progressText), "%d%c", value, '%');
    RECT area{kTrackInset, kTrackY - 1, width - kTrackInset, 210};
    InvalidateRect(hwnd_, &area, FALSE);
}

void InstallerDialog::requestClose() {
    SendMessageA(hwnd_, WM_CLOSE, 0, 0);
}

void InstallerDialog::showMessage(const std::string& text, const std::string& caption) {
    winui::messageBox1251(hwnd_, text.c_str(), caption.c_str(), MB_OK);
}

void InstallerDialog::onMouseMove(LPARAM lParam) {
    if (button.hover) {
        button.hover = false;
        InvalidateRect(button.hwnd(), nullptr, FALSE);
    }
    if (!dragging) return;
    RECT rect;
    GetWindowRect(hwnd_, &rect);
    int left = rect.left + GET_X_LPARAM(lParam) - dragAnchorX;
    int top = rect.top + GET_Y_LPARAM(lParam) - dragAnchorY;
    SetWindowPos(hwnd_, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

void InstallerDialog::onLButtonDown(LPARAM lParam) {
    if (dragging || GET_Y_LPARAM(lParam) > kDragStripBottom) return;
    dragging = true;
    dragAnchorX = GET_X_LPARAM(lParam);
    dragAnchorY = GET_Y_LPARAM(lParam);
    SetCapture(hwnd_);
}

void InstallerDialog::onLButtonUp() {
    if (!dragging) return;
    dragging = false;
    ReleaseCapture();
}

void InstallerDialog::onSize(WPARAM wParam) {
    if (wParam != SIZE_MINIMIZED) return;
    HICON trayIcon = LoadIconA(resources(), MAKEINTRESOURCEA(IDI_TRAY));
    winui::addTrayIcon(hwnd_, trayIcon);
}
