// zenk-server: the operator's statistics server and its tools.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "diagnostic_log.h"
#include "usage.h"

int main(int argc, char** argv) {
    // Standard output carries the commands' answers (reports, releases) and nothing else.
    app::DiagnosticLog diagnostics;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(app::kMainUsage, stderr);
        return app::kExitUsage;
    }
    const std::string command = args.front();
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(app::kMainUsage, stdout);
        return app::kExitOk;
    }
    if (command == "serve") return app::serveCommand(rest);
    if (command == "release") return app::releaseCommand(rest);
    if (command == "report") return app::reportCommand(rest);
    if (command == "check-config") return app::checkConfigCommand(rest);
    if (command == "settings") return app::settingsCommand(rest);
    app::logUsageError(command, "unknown command \"" + command + "\"; see zenk-server --help");
    return app::kExitUsage;
}
