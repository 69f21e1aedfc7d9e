#pragma once
// Where the settings store persists its values and from where a new store is loaded.

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace statclient {

// One named group of settings: keys in the order they were last written, each with its value.
// A server may push hundreds of thousands of keys, so a write and a look-up cost the same
// whatever the size: the keys are indexed, and the order is a list a rewritten key moves in.
class Section {
  public:
    Section() = default;
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

    // Made on demand after a change.
    const std::vector<std::string>& keys() const;
    // The value of key, or "" when the section does not hold it.
    std::string value(const std::string& key) const;
    // Creates or replaces key; a rewritten key moves to the end.
    void put(const std::string& key, const std::string& value);
    std::size_t size() const { return entries_.size(); }

  private:
    using Entries = std::list<std::pair<std::string, std::string>>;
    Entries entries_;  // (key, value) in order of the last write
    std::unordered_map<std::string, Entries::iterator> index_;
    mutable std::vector<std::string> keys_;
    mutable bool keysStale_ = false;
};

class SettingsBackend {
  public:
    virtual ~SettingsBackend() = default;
    // The named section, or nullptr when nothing was ever written to it.
    virtual const Section* section(const std::string& name) const = 0;
    virtual void write(const std::string& section, const std::string& key,
                       const std::string& value) = 0;
    // The value of key in the section, "" when either is absent.
    virtual std::string read(const std::string& section, const std::string& key) const = 0;
};

// The sections live as long as the backend, which the client facade owns.
class MemorySettingsBackend final : public SettingsBackend {
  public:
    MemorySettingsBackend() = default;
    ~MemorySettingsBackend() override;
    MemorySettingsBackend(const MemorySettingsBackend&) = delete;
    MemorySettingsBackend& operator=(const MemorySettingsBackend&) = delete;

    const Section* section(const std::string& name) const override;
    void write(const std::string& section, const std::string& key,
               const std::string& value) override;
    std::string read(const std::string& section, const std::string& key) const override;

    std::vector<std::string> sectionNamesInOrder() const { return sectionNames; }

  private:
    Section* find(const std::string& name) const;

    std::vector<std::string> sectionNames;
    std::vector<Section*> sections;  // owned, parallel to sectionNames
};

}  // namespace statclient
