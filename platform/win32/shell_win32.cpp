#include <windows.h>

#include <shellapi.h>

#include "platform/shell.h"

namespace platform {

int shellOpen(const std::string& path) {
    HINSTANCE result = ShellExecuteA(nullptr, "open", path.c_str(), nullptr, nullptr, SW_HIDE);
    return static_cast<int>(reinterpret_cast<INT_PTR>(result));
}

}  // namespace platform
