#include "transport/server_endpoint.h"

namespace transport {

ServerEndpoint::ServerEndpoint(const std::string& host, std::int32_t port, bool isAddress)
    : addressText(isAddress ? host : std::string()),
      hostNameText(isAddress ? std::string() : host),
      portNumber(port),
      addressFlag(isAddress) {}

}  // namespace transport
