#include <cstdio>

#include "commands.h"
#include "options.h"
#include "usage.h"

namespace app {

int checkConfigCommand(const std::vector<std::string>& args) {
    ParsedOptions o = parseOptions(args, {"--config"}, {});
    if (o.has("--help")) {
        std::fputs(kCheckConfigUsage, stdout);
        return kExitOk;
    }
    std::optional<std::string> path = o.value("--config");
    if (!path && o.words.size() == 1) path = o.words.front();
    if (o.error.empty() && (!path || o.words.size() > (o.value("--config") ? 0u : 1u)))
        o.error = "give one configuration file (--config FILE)";
    if (!o.error.empty()) {
        logUsageError("check-config", o.error);
        return kExitUsage;
    }
    config::LoadResult r = config::loadFile(*path);
    if (!r) {
        std::printf("%s\n", r.error.c_str());
        return kExitUsage;
    }
    std::printf("ok\n");
    return kExitOk;
}

}  // namespace app
