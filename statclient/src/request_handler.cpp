#include "statclient/request_handler.h"

#include "statclient/stat_client.h"

namespace statclient {

RequestHandler::~RequestHandler() {
    delete body;
}

void RequestHandler::onFailure() {
    // The client's notice does nothing today; a handler failed before any client exists (a
    // test double of the installer) must not make one.
    if (StatClient* client = StatClient::existingInstance()) client->onRequestFailed();
    destroy();
}

void RequestHandler::onError(std::int32_t) {
    destroy();
}

}  // namespace statclient
