#pragma once
// What the network threads need to answer a client: the settings to push for its hello and the
// verdict on a file's MD5. A Snapshot is immutable once built; the Registry hands out the current
// one and a reload swaps in a whole new one, so a reader never sees half of a change.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/config.h"
#include "events/event.h"
#include "registry/release.h"

namespace registry {

using SettingPairs = std::vector<std::pair<std::string, std::string>>;

struct Verdict {
    bool confirmed = false;
    std::optional<std::int64_t> releaseId;  // set when confirmed
};

class Snapshot {
  public:
    // Rules are applied by ascending priority, so the highest priority has the last word; rules
    // of equal priority apply in file order (the later one wins). An override keeps the key's
    // place in the base list, a key new to the list is appended.
    Snapshot(config::SettingList settings, std::vector<config::Rule> rules,
             std::vector<Release> releases);

    Verdict judge(std::string_view md5Hex) const;
    SettingPairs settingsFor(const events::Hello& hello) const;

    const std::vector<Release>& releases() const { return releases_; }
    const config::SettingList& baseSettings() const { return settings_; }

  private:
    config::SettingList settings_;
    std::unordered_map<std::string, std::size_t> settingIndex_;  // key -> place in settings_
    std::vector<config::Rule> rules_;                            // sorted for application
    std::vector<Release> releases_;
    std::unordered_map<std::string, std::int64_t> liveByMd5_;  // newest unrevoked release
};

std::shared_ptr<const Snapshot> makeSnapshot(const config::Config& config,
                                             std::vector<Release> releases);

class Registry {
  public:
    explicit Registry(std::shared_ptr<const Snapshot> initial);

    // Never blocks for longer than a pointer copy; safe from any thread.
    std::shared_ptr<const Snapshot> current() const;
    void replace(std::shared_ptr<const Snapshot> next);

    Verdict judge(std::string_view md5Hex) const { return current()->judge(md5Hex); }
    SettingPairs settingsFor(const events::Hello& hello) const {
        return current()->settingsFor(hello);
    }

  private:
    mutable std::mutex lock_;  // held only to copy or swap the pointer
    std::shared_ptr<const Snapshot> current_;
};

}  // namespace registry
