#pragma once
#include <string>
#include <utility>
#include <vector>

#include "options.h"

namespace statserver {

using SettingPairs = std::vector<std::pair<std::string, std::string>>;

// The pushed settings: the defaults (unless switched off), then the file's keys in file
// order, a key of the file replacing a default in place. False with a message for a file
// that is not a JSON object of texts, numbers or booleans.
bool loadSettings(const Options& options, int httpPort, SettingPairs& out, std::string& error);

}  // namespace statserver
