#pragma once
// Settings and rules shared through the database: the document a front end's configuration
// file gives (its "settings" and "rules"), and that document laid over a configuration.

#include <optional>
#include <string>

#include "config/config.h"

namespace app {

// {"settings": ..., "rules": ...} from a configuration file already checked by config::loadFile.
std::optional<std::string> sharedDocumentOf(const std::string& configPath, std::string& error);

// Replaces cfg's settings and rules by the document's; false (and cfg unchanged) when the
// document is not a good pair of them.
bool applySharedDocument(const std::string& document, config::Config& cfg, std::string& error);

}  // namespace app
