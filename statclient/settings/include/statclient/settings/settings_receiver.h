#pragma once
#include <string>

namespace statclient {

// Told about every change of a setting it subscribed to; called on the window thread while
// the store is inside set(), so it may read the store but must not rely on its own order.
class SettingsReceiver {
  public:
    virtual ~SettingsReceiver() = default;
    virtual void onSetting(std::string key, std::string value) = 0;
};

}  // namespace statclient
