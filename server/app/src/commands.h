#pragma once
// The subcommands of zenk-server. Each takes the arguments after its name and returns the
// process's exit code.

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace app {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the work failed: database, file, unknown release
inline constexpr int kExitUsage = 2;    // a bad option or a bad configuration

int serveCommand(const std::vector<std::string>& args);
int releaseCommand(const std::vector<std::string>& args);
int reportCommand(const std::vector<std::string>& args);
int checkConfigCommand(const std::vector<std::string>& args);
int settingsCommand(const std::vector<std::string>& args);

// Loads --config's file; on a fault logs it (naming file and key) and returns nothing, and the
// command should exit kExitUsage.
std::optional<config::Config> loadConfigOrLog(const std::string& path);

// One usage problem on the log, for exit kExitUsage.
void logUsageError(const std::string& command, const std::string& why);

}  // namespace app
