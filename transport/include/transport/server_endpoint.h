#pragma once
#include <cstdint>
#include <string>

namespace transport {

// A server address: a dotted IPv4 text (isAddress) or a host name to resolve, and a port.
class ServerEndpoint {
  public:
    ServerEndpoint() = default;
    // The host goes into address when isAddress is true, into hostName otherwise.
    ServerEndpoint(const std::string& host, std::int32_t port, bool isAddress);
    virtual ~ServerEndpoint() = default;

    virtual const std::string& address() const { return addressText; }
    virtual const std::string& hostName() const { return hostNameText; }
    virtual std::int32_t port() const { return portNumber; }
    virtual bool isAddress() const { return addressFlag; }

  private:
    std::string addressText;
    std::string hostNameText;
    std::int32_t portNumber = 0;
    bool addressFlag = false;
};

}  // namespace transport
