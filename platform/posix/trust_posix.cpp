#include "platform/trust.h"

namespace platform {

// No signature policy to consult here: refusing is the only answer that cannot start
// unchecked code.
bool hasTrustedSignature(const char*) {
    return false;
}

}  // namespace platform
