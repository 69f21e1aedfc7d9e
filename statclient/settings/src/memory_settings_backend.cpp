#include "statclient/settings/settings_backend.h"

namespace statclient {

namespace {
std::ptrdiff_t indexOf(const std::vector<std::string>& list, const std::string& text) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i] == text) return static_cast<std::ptrdiff_t>(i);
    return -1;
}
}  // namespace

std::string Section::value(const std::string& key) const {
    std::ptrdiff_t i = indexOf(keys_, key);
    return i < 0 ? std::string() : values_[static_cast<std::size_t>(i)];
}

void Section::put(const std::string& key, const std::string& value) {
    std::ptrdiff_t i = indexOf(keys_, key);
    if (i >= 0) {
        keys_.erase(keys_.begin() + i);
        values_.erase(values_.begin() + i);
    }
    keys_.push_back(key);
    values_.push_back(value);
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
