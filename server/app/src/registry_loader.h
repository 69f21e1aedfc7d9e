#pragma once
// Builds what the network threads answer from: the configuration's settings and rules with the
// releases in the store. A reload that fails (a bad file, an unreadable store) leaves the
// registry as it was and says why.

#include <string>

#include "config/config.h"
#include "registry/registry.h"
#include "store/event_store.h"

namespace app {

struct RegistryLoad {
    std::shared_ptr<const registry::Snapshot> snapshot;  // null on failure
    std::optional<config::Config> config;  // the file it was built from (before shared settings)
    std::string error;
};

RegistryLoad loadSnapshot(const config::Config& cfg, store::EventStore& store);

// Re-reads configPath and the releases; swaps the new snapshot in only when both were good.
// Settings and rules change at once; the listen address, the data folder and the limits take
// effect at the next start.
RegistryLoad reloadRegistry(registry::Registry& target, const std::string& configPath,
                            store::EventStore& store);

}  // namespace app
