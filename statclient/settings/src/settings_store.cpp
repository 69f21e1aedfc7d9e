#include "statclient/settings/settings_store.h"

#include <limits>

namespace statclient {

namespace {
std::ptrdiff_t indexOf(const std::vector<std::string>& list, const std::string& text) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i] == text) return static_cast<std::ptrdiff_t>(i);
    return -1;
}
}  // namespace

std::int32_t decimalValue(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t magnitude = 0;
    const std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > limit) magnitude = limit;  // keep reading digits, but never overflow
    }
    std::int64_t v = negative ? -magnitude : magnitude;
    if (v > std::numeric_limits<std::int32_t>::max()) v = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

SettingsStore::SettingsStore(SettingsBackend* backend) : backend(backend) {
    if (!backend) return;
    std::string token = backend->read(kSystemSection, "token");
    if (!token.empty()) revision_ = decimalValue(token);
    for (const char* sectionName : {kUserSection, kStatSection}) {
        const Section* section = backend->section(sectionName);
        if (!section) continue;
        for (const std::string& key : section->keys()) store(key, section->value(key));
    }
}

SettingsStore::~SettingsStore() = default;

std::string SettingsStore::get(std::string key) const {
    return pairs.value(key);
}

void SettingsStore::store(const std::string& key, const std::string& value) {
    pairs.put(key, value);
}

void SettingsStore::set(std::string key, std::string value) {
    store(key, value);
    if (backend) {
        const char* section = key.find("stat.") != std::string::npos ? kStatSection : kUserSection;
        backend->write(section, key, value);
    }
    // Receivers of every key first, then those of the key itself; an empty key is both.
    notify(name, key, value);
    notify(key, key, value);
}

void SettingsStore::notify(const std::string& subscriptionKey, const std::string& key,
                           const std::string& value) {
    std::ptrdiff_t i = indexOf(subscriptionKeys, subscriptionKey);
    if (i < 0) return;
    // A receiver may subscribe or unsubscribe while it is told; walk the list as it was.
    const std::vector<SettingsReceiver*> receivers = receiverLists[static_cast<std::size_t>(i)];
    for (SettingsReceiver* r : receivers) r->onSetting(key, value);
}

void SettingsStore::subscribe(std::string key, SettingsReceiver* receiver) {
    std::vector<SettingsReceiver*> list;
    std::ptrdiff_t i = indexOf(subscriptionKeys, key);
    if (i >= 0) {
        list = std::move(receiverLists[static_cast<std::size_t>(i)]);
        subscriptionKeys.erase(subscriptionKeys.begin() + i);
        receiverLists.erase(receiverLists.begin() + i);
    }
    list.push_back(receiver);
    subscriptionKeys.push_back(std::move(key));
    receiverLists.push_back(std::move(list));
}

void SettingsStore::subscribeAll(SettingsReceiver* receiver) {
    subscribe(name, receiver);
}

void SettingsStore::unsubscribe(SettingsReceiver* receiver) {
    for (std::size_t i = 0; i < receiverLists.size();) {
        std::vector<SettingsReceiver*>& list = receiverLists[i];
        std::erase(list, receiver);
        if (list.empty()) {
            subscriptionKeys.erase(subscriptionKeys.begin() + static_cast<std::ptrdiff_t>(i));
            receiverLists.erase(receiverLists.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

}  // namespace statclient
