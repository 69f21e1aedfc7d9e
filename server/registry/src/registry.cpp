#include "registry/registry.h"

#include <algorithm>
#include <cctype>

namespace registry {
namespace {

bool matches(const config::Rule& rule, const events::Hello& hello) {
    if (rule.clientType && *rule.clientType != hello.clientType) return false;
    for (std::size_t i = 0; i < rule.version.size(); ++i) {
        if (rule.version[i] != hello.version[i]) return false;
    }
    return true;
}

std::string lowerHex(std::string_view text) {
    std::string out(text);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

}  // namespace

Snapshot::Snapshot(config::SettingList settings, std::vector<config::Rule> rules,
                   std::vector<Release> releases)
    : settings_(std::move(settings)), rules_(std::move(rules)), releases_(std::move(releases)) {
    settingIndex_.reserve(settings_.size());
    for (std::size_t i = 0; i < settings_.size(); ++i) settingIndex_.emplace(settings_[i].first, i);
    // Ascending priority, file order within a priority: later rules override earlier ones.
    std::stable_sort(
        rules_.begin(), rules_.end(),
        [](const config::Rule& a, const config::Rule& b) { return a.priority < b.priority; });
    for (const Release& r : releases_) {
        if (!r.live()) continue;
        auto [it, fresh] = liveByMd5_.emplace(lowerHex(r.md5), r.id);
        if (!fresh && r.id > it->second) it->second = r.id;  // the newest release answers
    }
}

Verdict Snapshot::judge(std::string_view md5Hex) const {
    auto it = liveByMd5_.find(lowerHex(md5Hex));
    if (it == liveByMd5_.end()) return {};
    return Verdict{true, it->second};
}

SettingPairs Snapshot::settingsFor(const events::Hello& hello) const {
    SettingPairs out = settings_;
    // Keys appended by rules, by their place in out; base keys use settingIndex_.
    std::unordered_map<std::string, std::size_t> added;
    for (const config::Rule& rule : rules_) {
        if (!matches(rule, hello)) continue;
        for (const auto& [key, value] : rule.settings) {
            if (auto base = settingIndex_.find(key); base != settingIndex_.end()) {
                out[base->second].second = value;
            } else if (auto extra = added.find(key); extra != added.end()) {
                out[extra->second].second = value;
            } else {
                added.emplace(key, out.size());
                out.emplace_back(key, value);
            }
        }
    }
    return out;
}

std::shared_ptr<const Snapshot> makeSnapshot(const config::Config& config,
                                             std::vector<Release> releases) {
    return std::make_shared<const Snapshot>(config.settings, config.rules, std::move(releases));
}

Registry::Registry(std::shared_ptr<const Snapshot> initial) : current_(std::move(initial)) {
    if (!current_)
        current_ = std::make_shared<const Snapshot>(
            config::SettingList{}, std::vector<config::Rule>{}, std::vector<Release>{});
}

std::shared_ptr<const Snapshot> Registry::current() const {
    std::lock_guard<std::mutex> hold(lock_);
    return current_;
}

void Registry::replace(std::shared_ptr<const Snapshot> next) {
    if (!next) return;
    std::shared_ptr<const Snapshot> old;
    {
        std::lock_guard<std::mutex> hold(lock_);
        old = std::exchange(current_, std::move(next));
    }
    // old is released here, outside the lock: a large snapshot's destruction takes time.
}

}  // namespace registry
