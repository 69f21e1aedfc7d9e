#include "statclient/channel/resource_request_handler.h"

namespace statclient {

void tellError(ResponseHandler& handler, std::int32_t errorCode) {
    if (auto* errors = dynamic_cast<ErrorHandler*>(&handler))
        errors->onError(errorCode);
    else
        handler.onFailure();
}

void ResourceRequestHandler::onResult(std::int32_t, codec::ValueList& results) {
    std::int64_t index = codec::longValue(results.size() > 0 ? results[0] : nullptr);
    std::int64_t count = codec::longValue(results.size() > 1 ? results[1] : nullptr);
    if (handler) handler->onPart(index, count, results.size() > 2 ? results[2] : nullptr);
    codec::deleteValues(results);
    if (index == count) delete this;
}

void ResourceRequestHandler::onFailure() {
    if (handler) handler->onFailure();
    delete this;
}

void ResourceRequestHandler::onError(std::int32_t errorCode) {
    if (handler) handler->onError(errorCode);
    delete this;
}

}  // namespace statclient
