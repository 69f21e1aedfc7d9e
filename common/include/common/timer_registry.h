#pragma once
// Thread timers are known only by their number; the registry maps each running id back to
// its owner. Window thread only, so it takes no lock.

#include <cstddef>
#include <vector>

#include "platform/loop.h"

namespace common {

template <typename Owner>
class IdRegistry {
public:
    // Adds (id, owner); a stale entry whose id the system has reused goes first.
    void add(platform::TimerId id, Owner* owner) {
        remove(id);
        ids.push_back(id);
        owners.push_back(owner);
    }
    // Removes the first entry with this id, keeping the order of the rest.
    void remove(platform::TimerId id) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (ids[i] == id) {
                ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
                owners.erase(owners.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
        }
    }
    Owner* find(platform::TimerId id) const {
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (ids[i] == id) return owners[i];
        return nullptr;
    }
    std::size_t size() const { return ids.size(); }

private:
    std::vector<platform::TimerId> ids;
    std::vector<Owner*> owners;  // kept in step with ids
};

class PeriodicTimer;

class TimerRegistry : public IdRegistry<PeriodicTimer> {
public:
    static TimerRegistry& instance();
};

}  // namespace common
