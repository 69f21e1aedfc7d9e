#pragma once
#include <cstdint>

#include "statclient/channel/response_handler.h"

namespace statclient {

// A caller's handler of a resource request: the answer arrives in parts.
class ResourceHandler {
  public:
    virtual ~ResourceHandler() = default;
    virtual void onFailure() = 0;
    // data is freed right after the call; copy what you keep.
    virtual void onPart(std::int64_t index, std::int64_t count, const codec::Value* data) = 0;
    virtual void onError(std::int32_t errorCode) = 0;
};

// What the engine sends with a resource request: unpacks each part for the caller's handler
// and deletes itself after the final notification (the last part, a failure or an error).
class ResourceRequestHandler final : public ResponseHandler, public ErrorHandler {
  public:
    // resourceHandler may be null and is not owned. Always made with new.
    explicit ResourceRequestHandler(ResourceHandler* resourceHandler) : handler(resourceHandler) {}

    void onResult(std::int32_t code, codec::ValueList& results) override;
    void onFailure() override;
    void onError(std::int32_t errorCode) override;

  private:
    ~ResourceRequestHandler() override = default;

    ResourceHandler* handler;
};

}  // namespace statclient
