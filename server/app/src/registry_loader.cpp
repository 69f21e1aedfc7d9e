#include "registry_loader.h"

#include "log/log.h"
#include "shared_settings.h"

namespace app {

RegistryLoad loadSnapshot(const config::Config& cfg, store::EventStore& store) {
    RegistryLoad out;
    auto releases = store.listReleases();
    if (!releases) {
        out.error = "cannot read the releases: " + releases.error;
        return out;
    }
    // Settings an operator stored in a shared database take the place of the file's.
    auto shared = store.sharedSettings();
    if (!shared) {
        out.error = "cannot read the shared settings: " + shared.error;
        return out;
    }
    config::Config effective = cfg;
    if (*shared.value && !applySharedDocument(**shared.value, effective, out.error)) {
        out.error = "the shared settings are refused: " + out.error;
        return out;
    }
    out.snapshot = registry::makeSnapshot(effective, std::move(*releases.value));
    out.config = cfg;
    return out;
}

RegistryLoad reloadRegistry(registry::Registry& target, const std::string& configPath,
                            store::EventStore& store) {
    config::LoadResult loaded = config::loadFile(configPath);
    if (!loaded) {
        slog::error("reload refused; the running settings stay", {{"error", loaded.error}});
        return RegistryLoad{nullptr, std::nullopt, loaded.error};
    }
    RegistryLoad out = loadSnapshot(*loaded.config, store);
    if (!out.snapshot) {
        slog::error("reload refused; the running settings stay", {{"error", out.error}});
        return out;
    }
    target.replace(out.snapshot);
    slog::info("settings and releases reloaded", {{"settings", out.snapshot->baseSettings().size()},
                                                  {"rules", out.config->rules.size()},
                                                  {"releases", out.snapshot->releases().size()}});
    return out;
}

}  // namespace app
