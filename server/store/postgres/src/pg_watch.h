#pragma once
// LISTEN zenk_releases on a connection of its own: every front end hears at once when any of
// them adds or revokes a release. A lost connection is opened again, and since a change may
// have been missed meanwhile, onChange is called once it is back.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "store/event_store.h"

namespace store::postgres {

class ReleaseWatch final : public ChangeWatch {
  public:
    ReleaseWatch(std::string connection, std::function<void()> onChange);
    ~ReleaseWatch() override;  // ends the thread within a poll interval

  private:
    void run();

    const std::string connection_;
    const std::function<void()> onChange_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace store::postgres
