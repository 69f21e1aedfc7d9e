// Placeholder until the network side lands: the command exists so the command line is whole.
#include <cstdio>

#include "commands.h"
#include "log/log.h"
#include "usage.h"

namespace app {

int serveCommand(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (a == "--help") {
            std::fputs(kServeUsage, stdout);
            return kExitOk;
        }
    }
    slog::error("serve is not part of this build yet");
    return kExitFailure;
}

}  // namespace app
