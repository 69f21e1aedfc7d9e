// A console helper for the GUI tests under Wine: looks at and pokes the installer window
// from the Windows side, where X tools cannot see window messages.
//   winctl state CAPTION          count, visibility, minimised, window and client origin
//   winctl close CAPTION          sends WM_CLOSE (0, 0)
//   winctl trayclick CAPTION      sends the notification icon's double-click message
//   winctl pixel CAPTION X Y      the colour the window shows at client X, Y (RRGGBB)
//   winctl run - PROGRAM          starts PROGRAM, waits up to a minute, prints exit=XXXXXXXX
//   winctl boxes CAPTION [dismiss] the other dialogs shown (message boxes) as UTF-8
//                                 "caption|text" lines, line feeds written \n; dismiss
//                                 presses their OK button
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

std::string utf8(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n - 1));
    std::string escaped;
    for (char c : out) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    return escaped;
}

struct BoxWalk {
    HWND skip;
    bool dismiss;
};

BOOL CALLBACK visitBox(HWND window, LPARAM param) {
    auto* w = reinterpret_cast<BoxWalk*>(param);
    char cls[32] = {};
    GetClassNameA(window, cls, sizeof(cls));
    if (window == w->skip || std::strcmp(cls, "#32770") != 0 || !IsWindowVisible(window))
        return TRUE;
    wchar_t caption[256] = {}, text[1024] = {};
    GetWindowTextW(window, caption, 256);
    GetDlgItemTextW(window, 0xFFFF, text, 1024);
    std::printf("%s|%s\n", utf8(caption).c_str(), utf8(text).c_str());
    if (w->dismiss) PostMessageA(window, WM_COMMAND, IDOK, 0);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: winctl state|close|trayclick|pixel CAPTION [X Y]\n");
        return 2;
    }
    if (std::strcmp(argv[1], "run") == 0 && argc >= 4) {
        STARTUPINFOA si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(argv[3], nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                            &pi))
            return 1;
        std::printf("started\n");
        std::fflush(stdout);
        WaitForSingleObject(pi.hProcess, 60000);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        std::printf("exit=%08lX\n", static_cast<unsigned long>(code));
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return 0;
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
    if (std::strcmp(argv[1], "boxes") == 0) {
        BoxWalk walk{s.first, argc >= 4 && std::strcmp(argv[3], "dismiss") == 0};
        EnumWindows(&visitBox, reinterpret_cast<LPARAM>(&walk));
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
