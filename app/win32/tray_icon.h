#pragma once
// The installer's notification-area icon: added when the window is minimised (the window is
// then hidden), removed when the user double-clicks it or the window goes away.

#include <windows.h>

namespace winui {

inline constexpr UINT kTrayIconId = 1234;
inline constexpr UINT kTrayMessage = 0x84D2;
// "Установка Mirvol" in Windows-1251: the icon's tooltip, and the title a second installer
// start looks for.
inline constexpr const char kTrayTitle1251[] = "\xD3\xF1\xF2\xE0\xED\xEE\xE2\xEA\xE0 Mirvol";

// Adds the icon with the tooltip; when that succeeds, hides the window.
bool addTrayIcon(HWND window, HICON icon);
// Removes the icon (present or not); with restore, shows the window again.
void removeTrayIcon(HWND window, bool restore);

}  // namespace winui
