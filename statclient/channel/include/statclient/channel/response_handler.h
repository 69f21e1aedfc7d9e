#pragma once
// The outcome of one request. The object a caller passes with a request implements both
// interfaces; the channel never destroys it, the object decides its own lifetime.

#include <cstdint>

#include "codec/value.h"

namespace statclient {

class ResponseHandler {
  public:
    virtual ~ResponseHandler() = default;
    // Timed out, failed by a state change of its channel, or never answered.
    virtual void onFailure() = 0;
    // results belong to the channel and are freed right after the call; a handler may take
    // values out of the list (setting the entries to null or erasing them) to keep them.
    virtual void onResult(std::int32_t code, codec::ValueList& results) = 0;
};

class ErrorHandler {
  public:
    virtual ~ErrorHandler() = default;
    virtual void onError(std::int32_t errorCode) = 0;
};

// The server answered the request with an error code: the handler's second interface hears
// it. A handler without one is told of a failure instead, so it still hears one outcome.
void tellError(ResponseHandler& handler, std::int32_t errorCode);

}  // namespace statclient
