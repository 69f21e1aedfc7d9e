#include <sys/utsname.h>

#include <cstdlib>

#include "platform/sysinfo.h"

namespace platform {

OsVersionFacts osVersion() {
    OsVersionFacts facts{0, 0, 0};
    struct utsname name;
    if (::uname(&name) == 0) {
        char* end = nullptr;
        facts.major = static_cast<std::uint32_t>(std::strtoul(name.release, &end, 10));
        if (end && *end == '.')
            facts.minor = static_cast<std::uint32_t>(std::strtoul(end + 1, nullptr, 10));
    }
    return facts;
}

bool hasSse2() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("sse2");
#else
    return false;
#endif
}

}  // namespace platform
