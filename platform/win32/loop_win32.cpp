#include <windows.h>

#include <vector>

#include "platform/clock.h"
#include "platform/loop.h"

namespace platform {

std::uint64_t systemMonotonicMs() { return GetTickCount64(); }

LocalTime localTime() {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    return LocalTime{st.wYear, st.wMonth,  st.wDay,         st.wHour,
                     st.wMinute, st.wSecond, st.wMilliseconds};
}

namespace {

struct Registered {
    TimerId id;
    TimerProc proc;
};
// Thread timers carry no context, so the id selects the caller's procedure. Window thread only.
std::vector<Registered> procs;

void CALLBACK timerThunk(HWND, UINT, UINT_PTR id, DWORD) {
    for (const auto& r : procs) {
        if (r.id == id) {
            TimerProc proc = r.proc;
            proc(id);
            return;
        }
    }
}

class Win32Loop final : public EventLoop {
public:
    TimerId setTimer(std::uint32_t periodMs, TimerProc proc) override {
        if (!proc) return 0;
        UINT_PTR id = SetTimer(nullptr, 0, periodMs, timerThunk);
        if (id == 0) return 0;
        forget(id);
        procs.push_back(Registered{id, proc});
        return id;
    }

    void killTimer(TimerId id) override {
        forget(id);
        KillTimer(nullptr, id);
    }

    void run() override {
        MSG msg;
        while (GetMessage(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessage(&msg);
        }
    }

    // WM_QUIT ends the innermost GetMessage loop; an outer run() goes on.
    void quit() override { PostQuitMessage(0); }

    std::uint64_t nowMs() override { return GetTickCount64(); }

private:
    static void forget(TimerId id) {
        for (auto it = procs.begin(); it != procs.end(); ++it) {
            if (it->id == id) {
                procs.erase(it);
                return;
            }
        }
    }
};

}  // namespace

std::unique_ptr<EventLoop> makeSystemLoop() { return std::make_unique<Win32Loop>(); }

}  // namespace platform
