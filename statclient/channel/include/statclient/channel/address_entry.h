#pragma once
// A server address as the protocol carries it: 4 bytes of IPv4 address, most significant
// first, then a 2-byte big-endian port.

#include <cstddef>
#include <vector>

#include "common/bytes.h"
#include "transport/server_endpoint.h"

namespace statclient {

inline constexpr std::size_t kAddressEntrySize = 6;

// The endpoint of the 6 bytes at data[offset]; the caller checks there are 6.
transport::ServerEndpoint addressEntryAt(const common::ByteVector& data, std::size_t offset);
// One endpoint per whole 6-byte group, in order; a shorter tail is ignored.
std::vector<transport::ServerEndpoint> addressEntries(const common::ByteVector& data);

}  // namespace statclient
