#include "shared_settings.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace app {
namespace {

using Json = nlohmann::ordered_json;  // settings are pushed in file order

constexpr const char* kSettings = "settings";
constexpr const char* kRules = "rules";

}  // namespace

std::optional<std::string> sharedDocumentOf(const std::string& configPath, std::string& error) {
    std::ifstream in(configPath);
    std::stringstream text;
    text << in.rdbuf();
    const Json file = Json::parse(text.str(), nullptr, false);
    if (!in || file.is_discarded() || !file.is_object()) {
        error = configPath + ": cannot read it as JSON";
        return std::nullopt;
    }
    Json doc = Json::object();
    doc[kSettings] = file.contains(kSettings) ? file[kSettings] : Json::object();
    doc[kRules] = file.contains(kRules) ? file[kRules] : Json::array();
    return doc.dump();
}

bool applySharedDocument(const std::string& document, config::Config& cfg, std::string& error) {
    const Json doc = Json::parse(document, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = "the shared settings are not a JSON object";
        return false;
    }
    // Checked by the configuration's own rules, as if the keys stood in a file.
    Json asFile = Json::object();
    asFile["data_dir"] = ".";
    for (const auto& [key, value] : doc.items()) {
        if (key != kSettings && key != kRules) {
            error = "the shared settings hold an unknown key \"" + key + "\"";
            return false;
        }
        asFile[key] = value;
    }
    config::LoadResult parsed = config::parseText(asFile.dump(), "shared settings");
    if (!parsed) {
        error = parsed.error;
        return false;
    }
    cfg.settings = std::move(parsed.config->settings);
    cfg.rules = std::move(parsed.config->rules);
    return true;
}

}  // namespace app
