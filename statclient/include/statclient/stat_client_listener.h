#pragma once
#include <string>

namespace statclient {

// The installer's side of the client: the few connection events that steer the run. Every
// call comes on the window thread, from inside a timer tick or a channel operation.
class StatClientListener {
  public:
    virtual ~StatClientListener() = default;
    // The first settings push of the process has been applied (later pushes say nothing).
    virtual void onSettingsReceived() = 0;
    // The watchdog found the connection down after settings had arrived and started anew.
    virtual void onReconnect() = 0;
    // The first watchdog tick found no connection and no settings had ever arrived.
    virtual void onConnectFailed() = 0;
    // A text the server pushed.
    virtual void onServerText(std::string text) = 0;
};

}  // namespace statclient
