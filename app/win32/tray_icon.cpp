#include "tray_icon.h"

#include <shellapi.h>

#include <string>

#include "text_1251.h"

namespace winui {

namespace {

// The first-version layout of the structure: hWnd, uID, uFlags, uCallbackMessage, hIcon and a
// 64-character tip. The wide form of that layout is used so the Cyrillic tip shows on any
// system code page.
constexpr DWORD kNotifyDataSize = NOTIFYICONDATAW_V1_SIZE;

}  // namespace

bool addTrayIcon(HWND window, HICON icon) {
    NOTIFYICONDATAW data{};
    data.cbSize = kNotifyDataSize;
    data.hWnd = window;
    data.uID = kTrayIconId;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kTrayMessage;
    data.hIcon = icon;
    std::wstring tip = wideFrom1251(kTrayTitle1251);
    lstrcpynW(data.szTip, tip.c_str(), 64);
    if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
    ShowWindow(window, SW_HIDE);
    return true;
}

void removeTrayIcon(HWND window, bool restore) {
    NOTIFYICONDATAW data{};
    data.cbSize = kNotifyDataSize;
    data.hWnd = window;
    data.uID = kTrayIconId;
    Shell_NotifyIconW(NIM_DELETE, &data);
    if (restore) {
        ShowWindow(window, SW_SHOW);
        ShowWindow(window, SW_RESTORE);
    }
}

}  // namespace winui
