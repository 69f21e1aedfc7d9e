#include "statclient/channel/address_entry.h"

#include <string>

namespace statclient {

transport::ServerEndpoint addressEntryAt(const common::ByteVector& data, std::size_t offset) {
    const std::uint8_t* p = data.data() + offset;
    std::string host = std::to_string(p[0]) + "." + std::to_string(p[1]) + "." +
                       std::to_string(p[2]) + "." + std::to_string(p[3]);
    std::int32_t port = (std::int32_t{p[4]} << 8) | p[5];
    return transport::ServerEndpoint(host, port, true);
}

std::vector<transport::ServerEndpoint> addressEntries(const common::ByteVector& data) {
    std::vector<transport::ServerEndpoint> list;
    for (std::size_t offset = 0; offset + kAddressEntrySize <= data.size();
         offset += kAddressEntrySize)
        list.push_back(addressEntryAt(data, offset));
    return list;
}

}  // namespace statclient
