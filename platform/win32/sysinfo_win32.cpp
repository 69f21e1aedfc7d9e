#include <windows.h>

#include "platform/sysinfo.h"

namespace platform {

OsVersionFacts osVersion() {
    OSVERSIONINFOA info = {};
    info.dwOSVersionInfoSize = sizeof info;  // 148 bytes
    if (!GetVersionExA(&info)) return {0, 0, 0};
    return {info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion};
}

bool hasSse2() {
    return IsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE) != 0;
}

}  // namespace platform
