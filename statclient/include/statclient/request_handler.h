#pragma once
// The outcome of one request to the server. The engine owns a handler from the moment the
// request is sent until it has told the handler exactly one of onResult, onError or
// onFailure; every handler of this system then deletes itself in destroy().

#include <cstdint>

#include "codec/value.h"
#include "statclient/channel/response_handler.h"

namespace statclient {

class RequestHandler : public ResponseHandler, public ErrorHandler {
  public:
    RequestHandler() = default;
    // Deletes body and with it the request's arguments.
    ~RequestHandler() override;
    RequestHandler(const RequestHandler&) = delete;
    RequestHandler& operator=(const RequestHandler&) = delete;

    // Time-out, a state change of the channel, or no session when the request was made:
    // tells the client (onRequestFailed) and then destroys the handler.
    void onFailure() override;
    // The server's answer; values belong to the caller and are freed after the call.
    void onResult(std::int32_t status, codec::ValueList& values) override = 0;
    virtual void destroy() = 0;
    // The server answered with an error code: destroys the handler.
    void onError(std::int32_t code) override;

  protected:
    // The request's arguments; owned, null until a subclass sets it.
    codec::Collection* body = nullptr;
};

}  // namespace statclient
