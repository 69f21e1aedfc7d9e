#include "action_names.h"

#include <algorithm>

namespace app {

std::vector<std::string> actionStatisticNames(const config::Config& cfg) {
    std::vector<std::string> names;
    auto note = [&names](const config::SettingList& settings) {
        for (const auto& [key, value] : settings) {
            if (key == kActionStatisticKey && !value.empty() &&
                std::find(names.begin(), names.end(), value) == names.end())
                names.push_back(value);
        }
    };
    note(cfg.settings);
    for (const config::Rule& rule : cfg.rules) note(rule.settings);
    if (names.empty()) names.emplace_back(kActionStatisticKey);
    return names;
}

}  // namespace app
