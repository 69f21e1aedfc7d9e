// A console helper for the GUI tests under Wine: looks at and pokes the installer window
// from the Windows side, where X tools cannot see window messages.
//   winctl state CAPTION          count, visibility, minimised, window and client origin
//   winctl close CAPTION          sends WM_CLOSE (0, 0)
//   winctl trayclick CAPTION      sends the notification icon's double-click message
//   winctl pixel CAPTION X Y      the colour the window shows at client X, Y (RRGGBB)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Search {
    const char* caption;
    HWND first;
    int count;
};

BOOL CALLBACK visit(HWND window, LPARAM param) {
    auto* s = reinterpret_cast<Search*>(param);
    char text[256] = {};
    GetWindowTextA(window, text, sizeof(text));
    if (std::strcmp(text, s->caption) == 0) {
        if (!s->first) s->first = window;
        ++s->count;
    }
    return TRUE;
}

Search find(const char* caption) {
    Search s{caption, nullptr, 0};
    EnumWindows(&visit, reinterpret_cast<LPARAM>(&s));
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: winctl state|close|trayclick|pixel CAPTION [X Y]\n");
        return 2;
    }
    Search s = find(argv[2]);
    if (std::strcmp(argv[1], "state") == 0) {
        if (!s.first) {
            std::printf("count=0\n");
            return 0;
        }
        RECT r{};
        GetWindowRect(s.first, &r);
        POINT origin{0, 0};
        ClientToScreen(s.first, &origin);
        std::printf(
            "count=%d visible=%d iconic=%d left=%ld top=%ld right=%ld bottom=%ld "
            "client_x=%ld client_y=%ld\n",
            s.count, IsWindowVisible(s.first) ? 1 : 0, IsIconic(s.first) ? 1 : 0, r.left, r.top,
            r.right, r.bottom, origin.x, origin.y);
        return 0;
    }
    if (!s.first) {
        std::fprintf(stderr, "winctl: no window \"%s\"\n", argv[2]);
        return 1;
    }
    if (std::strcmp(argv[1], "close") == 0) {
        DWORD_PTR out = 0;
        SendMessageTimeoutA(s.first, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 5000, &out);
        return 0;
    }
    if (std::strcmp(argv[1], "trayclick") == 0) {
        DWORD_PTR out = 0;
        SendMessageTimeoutA(s.first, 0x84D2, 1234, WM_LBUTTONDBLCLK, SMTO_ABORTIFHUNG, 5000, &out);
        return 0;
    }
    if (std::strcmp(argv[1], "pixel") == 0 && argc >= 5) {
        HDC dc = GetDC(s.first);
        COLORREF c = GetPixel(dc, std::atoi(argv[3]), std::atoi(argv[4]));
        ReleaseDC(s.first, dc);
        std::printf("%02X%02X%02X\n", GetRValue(c), GetGValue(c), GetBValue(c));
        return 0;
    }
    return 2;
}
