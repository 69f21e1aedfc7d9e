#pragma once
// Request 117: one command of the installer, filed under the Windows user's identity.

#include <cstdint>
#include <string>

#include "statclient/request_handler.h"

namespace statclient {

class StatClientApi;

inline constexpr std::int32_t kCommandRequest = 117;

// The user identity, looked up once per process on first use; a failed lookup stands as the
// name of the failing step. Window thread.
std::string userId();

class CommandRequest final : public RequestHandler {
  public:
    CommandRequest() = default;
    // body = [String userIdText, Long code | word << 32], then the client's sendRequest.
    void send(StatClientApi& client, const std::string& userIdText, std::int32_t code,
              std::int32_t word);
    // The answer carries nothing the client needs.
    void onResult(std::int32_t status, codec::ValueList& values) override;
    void destroy() override { delete this; }
};

void sendCommand(StatClientApi& client, const std::string& userIdText, std::int32_t code,
                 std::int32_t word);

}  // namespace statclient
