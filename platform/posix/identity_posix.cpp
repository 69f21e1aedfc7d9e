#include <unistd.h>

#include <string>

#include "platform/identity.h"

namespace platform {

// The form Windows itself gives a Unix user it meets (the "Unix User" authority 22, sub 1).
std::string processUserSid() {
    return "S-1-22-1-" + std::to_string(static_cast<unsigned long>(getuid()));
}

}  // namespace platform
