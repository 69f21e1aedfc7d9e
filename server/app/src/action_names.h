#pragma once
// The names the installer's action records ("stat.user.action") are counted under: the client
// reports them under whatever name the server pushed for that key.

#include <string>
#include <vector>

#include "config/config.h"

namespace app {

inline constexpr const char* kActionStatisticKey = "stat.user.action";

// The base settings' name, then every other name a rule gives (a rule may rename it for some
// clients); the key itself when the configuration names none.
std::vector<std::string> actionStatisticNames(const config::Config& cfg);

}  // namespace app
