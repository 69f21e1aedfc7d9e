#include "platform/trust.h"

namespace platform {

// No signature policy to consult here: refusing is the only answer that cannot start
// unchecked code.
bool hasTrustedSignature(const char*) {
    return false;
}

bool hasPublisherSignature(const char*, const char*) {
    return false;
}

void trustRootForTests(const std::uint8_t*, std::size_t) {}

}  // namespace platform
