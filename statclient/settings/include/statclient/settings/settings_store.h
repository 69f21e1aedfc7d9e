#pragma once
// The server-pushed settings: each key once, in order of its last change, written through to
// the backend and announced to subscribers. Window thread only, no lock.

#include <cstdint>
#include <string>
#include <vector>

#include "statclient/settings/settings_backend.h"
#include "statclient/settings/settings_receiver.h"

namespace statclient {

// Sections the store persists to and loads from.
inline constexpr const char* kSystemSection = "system.";
inline constexpr const char* kUserSection = "user.";
inline constexpr const char* kStatSection = "stat.";

// The C library's decimal reading of a setting: leading blanks, an optional sign, digits;
// no digits gives 0. Saturates at the 32-bit limits instead of overflowing.
std::int32_t decimalValue(const std::string& text);

class SettingsStore {
  public:
    // backend may be null (memory only); it is not owned and must outlive the store.
    explicit SettingsStore(SettingsBackend* backend);
    virtual ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // The stored value, "" for a key never set.
    virtual std::string get(std::string key) const;
    // An empty key stands for every key.
    virtual void subscribe(std::string key, SettingsReceiver* receiver);
    virtual void subscribeAll(SettingsReceiver* receiver);
    virtual void unsubscribe(SettingsReceiver* receiver);

    void set(std::string key, std::string value);
    void setRevision(std::int32_t value) { revision_ = value; }
    std::int32_t revision() const { return revision_; }

    // Stored keys, in order of their last change.
    const std::vector<std::string>& keys() const { return pairs.keys(); }

  private:
    void store(const std::string& key, const std::string& value);
    void notify(const std::string& subscriptionKey, const std::string& key,
                const std::string& value);

    const std::string name;  // the subscription key of receivers of every key: always empty
    SettingsBackend* backend;
    Section pairs;  // the stored values, in order of their last change
    std::int32_t revision_ = 0;
    std::vector<std::string> subscriptionKeys;
    std::vector<std::vector<SettingsReceiver*>> receiverLists;  // parallel to subscriptionKeys
};

}  // namespace statclient
