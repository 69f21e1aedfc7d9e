#include "diagnostic_log.h"

#include <string>

#include "log/log.h"

namespace app {

DiagnosticLog::DiagnosticLog() : previous(codec::setDiagnosticSink(this)) {}

DiagnosticLog::~DiagnosticLog() {
    codec::setDiagnosticSink(previous);
}

void DiagnosticLog::write(std::string_view text) {
    std::uint64_t skipped = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto now = std::chrono::steady_clock::now();
        if (lastLine != std::chrono::steady_clock::time_point{} && now - lastLine < kPeriod) {
            ++unsaid;
            return;
        }
        lastLine = now;
        skipped = unsaid;
        unsaid = 0;
    }
    // Written outside the lock: a slow standard error never holds up a network thread's peers.
    slog::warn("codec diagnostic", {{"text", std::string(text)}, {"not_logged_since", skipped}});
}

}  // namespace app
