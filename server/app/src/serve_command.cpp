// Placeholder until the network side lands: the command exists so the command line is whole.
#include "commands.h"
#include "log/log.h"

namespace app {

int serveCommand(const std::vector<std::string>&) {
    slog::error("serve is not part of this build yet");
    return kExitFailure;
}

}  // namespace app
