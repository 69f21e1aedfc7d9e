#pragma once
// Carries the server's verdict on the downloaded file (request 118) back to the controller.

#include <cstdint>
#include <memory>
#include <string>

#include "install/stat_port.h"
#include "statclient/request_handler.h"
#include "statclient/stat_client_api.h"

namespace install {

// The request number of the file check; the server answers a verdict with the same number.
inline constexpr std::int32_t kFileCheckRequest = 118;

// Where a check's outcome goes; emptied when the controller goes away first.
struct FileCheckCell {
    FileCheckTarget* target = nullptr;
};

class FileCheckHandler final : public statclient::RequestHandler {
  public:
    // body = [String hash, String fileName]; client (not owned) tells, when the request
    // fails, whether the server is only away.
    FileCheckHandler(std::shared_ptr<FileCheckCell> cell, statclient::StatClientApi* client,
                     const std::string& hash, const std::string& fileName);

    // A verdict needs status 118 and a first value; any other reply is a check that could
    // not be made, so the controller never waits for nothing.
    void onResult(std::int32_t status, codec::ValueList& values) override;
    void onFailure() override;
    void onError(std::int32_t code) override;
    void destroy() override;

    codec::ValueList arguments() const;

  private:
    void tellImpossible(NoVerdict why);
    std::shared_ptr<FileCheckCell> cell_;
    statclient::StatClientApi* client_;
};

// The statistics client behind the installer's port. The port deletes client when owned.
std::unique_ptr<StatPort> makeStatClientPort(statclient::StatClientApi* client, bool owned);

}  // namespace install
