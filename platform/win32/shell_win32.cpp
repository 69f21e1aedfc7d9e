#include <windows.h>

#include <shellapi.h>

#include "platform/shell.h"

namespace platform {

int shellOpen(const std::string& path) {
    // A link in the downloaded file's place would start whatever it points to.
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return kShellAccessDenied;
    HINSTANCE result = ShellExecuteA(nullptr, "open", path.c_str(), nullptr, nullptr, SW_HIDE);
    return static_cast<int>(reinterpret_cast<INT_PTR>(result));
}

}  // namespace platform
