#pragma once
// The dialogue of each new connection: the protocol's ServerSession, judging files and
// choosing settings from the registry snapshot that is current when the connection opens,
// with the cipher and payload limit of the configuration then in force. A reload therefore
// reaches the next connection and never changes one already open.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/dialogue.h"
#include "registry/registry.h"

namespace app {

// What a reload may change for new connections besides the registry.
struct DialogueSettings {
    int cipher = 2;
    std::size_t payloadLimit = 60000;
    std::int32_t revision = 1;  // the settings push's revision: one more each reload
};

class SessionFactory final : public net::DialogueFactory {
  public:
    SessionFactory(registry::Registry& registry, DialogueSettings settings);

    std::unique_ptr<net::Dialogue> open(net::DialogueOutput& output, std::uint64_t sessionKey,
                                        const std::string& peer) override;
    // Safe from any thread; the next connection opened gets these.
    void replace(DialogueSettings settings);
    DialogueSettings current() const;

  private:
    registry::Registry& registry;
    mutable std::mutex lock;  // held only for a copy
    DialogueSettings settings;
};

}  // namespace app
