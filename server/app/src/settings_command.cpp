// zenk-server settings push|show|clear: the settings and rules of every front end on a shared
// database, kept in the database itself.

#include <chrono>
#include <cstdio>

#include "commands.h"
#include "log/log.h"
#include "options.h"
#include "shared_settings.h"
#include "store/event_store.h"
#include "usage.h"

namespace app {

int settingsCommand(const std::vector<std::string>& args) {
    const ParsedOptions o = parseOptions(args, {"--config"}, {});
    if (!o.error.empty()) {
        logUsageError("settings", o.error);
        return kExitUsage;
    }
    if (o.has("--help")) {
        std::fputs(kSettingsUsage, stdout);
        return kExitOk;
    }
    const auto path = o.value("--config");
    const std::string verb = o.words.empty() ? "" : o.words.front();
    if (!path || o.words.size() != 1 || (verb != "push" && verb != "show" && verb != "clear")) {
        logUsageError("settings", "settings push|show|clear --config FILE");
        return kExitUsage;
    }
    std::optional<config::Config> cfg = loadConfigOrLog(*path);
    if (!cfg) return kExitUsage;
    auto opened = store::openStore(
        *cfg, verb == "show" ? store::OpenMode::ReadOnly : store::OpenMode::ReadWrite);
    if (!opened) {
        slog::error("cannot open the database", {{"error", opened.error}});
        return kExitFailure;
    }
    store::EventStore& db = **opened.value;
    if (verb == "show") {
        auto shared = db.sharedSettings();
        if (!shared) {
            slog::error("cannot read the shared settings", {{"error", shared.error}});
            return kExitFailure;
        }
        if (*shared.value) std::printf("%s\n", (*shared.value)->c_str());
        return kExitOk;
    }
    std::optional<std::string> document;
    if (verb == "push") {
        std::string error;
        document = sharedDocumentOf(*path, error);
        if (!document) {
            slog::error("cannot read the settings", {{"error", error}});
            return kExitUsage;
        }
    }
    const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    const store::Status st = db.putSharedSettings(document, nowMs);
    if (!st) {
        slog::error("cannot store the shared settings", {{"error", st.error}});
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace app
