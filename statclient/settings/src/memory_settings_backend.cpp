#include "statclient/settings/settings_backend.h"

namespace statclient {

namespace {
std::ptrdiff_t indexOf(const std::vector<std::string>& list, const std::string& text) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i] == text) return static_cast<std::ptrdiff_t>(i);
    return -1;
}
}  // namespace

const std::vector<std::string>& Section::keys() const {
    if (keysStale_) {
        keys_.clear();
        keys_.reserve(entries_.size());
        for (const auto& entry : entries_) keys_.push_back(entry.first);
        keysStale_ = false;
    }
    return keys_;
}

std::string Section::value(const std::string& key) const {
    auto found = index_.find(key);
    return found == index_.end() ? std::string() : found->second->second;
}

void Section::put(const std::string& key, const std::string& value) {
    keysStale_ = true;
    auto found = index_.find(key);
    if (found != index_.end()) {
        // The node moves to the end as it is; its iterator in the index stays valid.
        entries_.splice(entries_.end(), entries_, found->second);
        found->second->second = value;
        return;
    }
    entries_.emplace_back(key, value);
    index_.emplace(key, std::prev(entries_.end()));
}

MemorySettingsBackend::~MemorySettingsBackend() {
    for (Section* s : sections) delete s;
}

Section* MemorySettingsBackend::find(const std::string& name) const {
    std::ptrdiff_t i = indexOf(sectionNames, name);
    return i < 0 ? nullptr : sections[static_cast<std::size_t>(i)];
}

const Section* MemorySettingsBackend::section(const std::string& name) const {
    return find(name);
}

void MemorySettingsBackend::write(const std::string& section, const std::string& key,
                                  const std::string& value) {
    Section* s = find(section);
    if (!s) {
        s = new Section();
        sectionNames.push_back(section);
        sections.push_back(s);
    }
    s->put(key, value);
}

std::string MemorySettingsBackend::read(const std::string& section, const std::string& key) const {
    const Section* s = find(section);
    return s ? s->value(key) : std::string();
}

}  // namespace statclient
