#include "text_1251.h"

#include <windows.h>

namespace winui {

std::wstring wideFrom1251(const char* text) {
    if (!text || !*text) return std::wstring();
    int n = MultiByteToWideChar(1251, 0, text, -1, nullptr, 0);
    if (n <= 1) return std::wstring();
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(1251, 0, text, -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

int messageBox1251(void* owner, const char* text, const char* caption, unsigned type) {
    std::wstring t = wideFrom1251(text), c = wideFrom1251(caption);
    return MessageBoxW(static_cast<HWND>(owner), t.c_str(), c.c_str(), type);
}

}  // namespace winui
