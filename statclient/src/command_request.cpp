#include "statclient/command_request.h"

#include "platform/identity.h"
#include "statclient/stat_client_api.h"

namespace statclient {

std::string userId() {
    // Every lookup outcome is a non-empty text, so the system is asked once per process.
    static std::string cache;
    if (cache.empty()) cache = platform::processUserSid();
    return cache;
}

void CommandRequest::send(StatClientApi& client, const std::string& userIdText, std::int32_t code,
                          std::int32_t word) {
    delete body;
    body = new codec::Collection();
    body->add(new codec::String(userIdText));
    const std::uint64_t number =
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(word)) << 32) |
        static_cast<std::uint32_t>(code);
    body->add(new codec::Long(static_cast<std::int64_t>(number)));
    // Either the engine owns this handler from now on, or it has already destroyed itself.
    client.sendRequest(kCommandRequest, body->items(), this);
}

void CommandRequest::onResult(std::int32_t, codec::ValueList&) {
    destroy();
}

void sendCommand(StatClientApi& client, const std::string& userIdText, std::int32_t code,
                 std::int32_t word) {
    (new CommandRequest())->send(client, userIdText, code, word);
}

}  // namespace statclient
