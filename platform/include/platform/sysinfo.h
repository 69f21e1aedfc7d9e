#pragma once
// Facts about the machine that the installer reports.

#include <cstdint>

namespace platform {

// The part of GetVersionExA's answer that names the Windows version.
struct OsVersionFacts {
    std::uint32_t platformId;  // 2 = an NT platform
    std::uint32_t major;
    std::uint32_t minor;
};

// Windows: GetVersionExA. POSIX: platform id 0 (not Windows) with the kernel's release
// numbers, so the version name is "win undefine" rather than a made-up Windows name.
OsVersionFacts osVersion();

// Whether the processor has SSE2 (IsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE)).
bool hasSse2();

}  // namespace platform
