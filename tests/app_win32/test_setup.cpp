// A stand-in for the messenger's setup program in the Wine tests: it leaves a marker file
// (path from ZENK_SETUP_MARKER, else zenk-setup-ran.txt in the temporary folder) and ends.
// Started under the name zenk.exe it stands in for a running messenger instead: it waits
// (up to a minute) to be terminated.
#include <windows.h>

#include <cstdio>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, sizeof(self));
    const char* name = self;
    for (const char* p = self; *p; ++p)
        if (*p == '\\' || *p == '/') name = p + 1;
    if (lstrcmpiA(name, "zenk.exe") == 0) {
        Sleep(60000);
        return 0;
    }
    char path[MAX_PATH] = {};
    DWORD n = GetEnvironmentVariableA("ZENK_SETUP_MARKER", path, sizeof(path));
    if (n == 0 || n >= sizeof(path)) {
        DWORD t = GetTempPathA(sizeof(path), path);
        if (t == 0 || t + 24 >= sizeof(path)) return 1;
        lstrcatA(path, "zenk-setup-ran.txt");
    }
    FILE* f = std::fopen(path, "a");
    if (!f) return 1;
    std::fprintf(f, "setup ran: %s\n", self);
    std::fclose(f);
    return 0;
}
