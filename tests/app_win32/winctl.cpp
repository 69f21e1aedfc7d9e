// A console helper for the GUI tests under Wine: looks at and pokes the installer window
// from the Windows side, where X tools cannot see window messages.
//   winctl state CAPTION          count, visibility, minimised, window and client origin
//   winctl close CAPTION          sends WM_CLOSE (0, 0)
//   winctl trayclick CAPTION      sends the notification icon's double-click message
//   winctl pixel CAPTION X Y      the colour the window shows at client X, Y (RRGGBB)
//   winctl run - PROGRAM          starts PROGRAM, waits up to a minute, prints exit=XXXXXXXX
//   winctl window TITLE SECONDS   shows a minimised top-level window titled TITLE (UTF-8) for
//                                 SECONDS and prints each notification-icon message it gets
//   winctl root add|remove - DER  adds a certificate to (removes it from) the user's trusted
//                                 roots, for the signed-program cases
//   winctl trust - FILE           prints trusted=1 when the trust service accepts FILE
//   winctl boxes CAPTION [dismiss] the other dialogs shown (message boxes) as UTF-8
//                                 "caption|text" lines, line feeds written \n; dismiss
//                                 presses their OK button
#include <windows.h>
// windows.h first: shellapi.h builds on it.
#include <shellapi.h>

#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/trust.h"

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

LRESULT CALLBACK fakeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == 0x84D2) {
        std::printf("message 0x84D2 wParam=%u lParam=0x%lX\n", static_cast<unsigned>(wParam),
                    static_cast<unsigned long>(lParam));
        std::fflush(stdout);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// The title comes from the wide command line: the 8-bit argv holds it in the code page only.
int fakeWindow(int seconds) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 3) return 2;
    const wchar_t* title = argv[2];
    WNDCLASSW wc{};
    wc.lpfnWndProc = &fakeProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ZenkTestWindow";
    RegisterClassW(&wc);
    HWND w = CreateWindowExW(0, wc.lpszClassName, title, WS_OVERLAPPEDWINDOW, 10, 10, 200, 100,
                             nullptr, nullptr, wc.hInstance, nullptr);
    if (!w) return 1;
    ShowWindow(w, SW_SHOWMINIMIZED);
    std::printf("shown\n");
    std::fflush(stdout);
    DWORD end = GetTickCount() + static_cast<DWORD>(seconds) * 1000;
    while (GetTickCount() < end) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
    DestroyWindow(w);
    return 0;
}

int rootStore(bool add, const char* derPath) {
    FILE* f = std::fopen(derPath, "rb");
    if (!f) return 1;
    std::vector<unsigned char> der;
    unsigned char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;)
        der.insert(der.end(), buf, buf + n);
    std::fclose(f);
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (!store) return 1;
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    bool ok = false;
    if (cert) {
        if (add) {
            ok = CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING,
                                                  nullptr) != FALSE;
        } else {
            PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                              CERT_FIND_EXISTING, cert, nullptr);
            ok = !found || CertDeleteCertificateFromStore(found) != FALSE;
        }
        CertFreeCertificateContext(cert);
    }
    CertCloseStore(store, 0);
    std::printf("%s\n", ok ? "done" : "failed");
    return ok ? 0 : 1;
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
    if (std::strcmp(argv[1], "window") == 0 && argc >= 4) return fakeWindow(std::atoi(argv[3]));
    if (std::strcmp(argv[1], "root") == 0 && argc >= 4)
        return rootStore(std::strcmp(argv[2], "add") == 0, argv[3]);
    if (std::strcmp(argv[1], "trust") == 0 && argc >= 4) {
        std::printf("trusted=%d\n", platform::hasTrustedSignature(argv[3]) ? 1 : 0);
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
