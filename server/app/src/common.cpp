#include "commands.h"
#include "log/log.h"

namespace app {

std::optional<config::Config> loadConfigOrLog(const std::string& path) {
    config::LoadResult r = config::loadFile(path);
    if (!r) {
        slog::error("bad configuration", {{"error", r.error}});
        return std::nullopt;
    }
    return std::move(r.config);
}

void logUsageError(const std::string& command, const std::string& why) {
    slog::error("bad command line", {{"command", command}, {"error", why}});
}

}  // namespace app
