#include <io.h>
#include <stdio.h>
#include <windows.h>

#include "platform/console.h"

namespace platform {

bool isTerminal(StdStream stream) {
    return _isatty(_fileno(stream == StdStream::Input ? stdin : stdout)) != 0;
}

// The Windows loop dispatches window messages only; it has no handles to watch.
int standardInputHandle() {
    return -1;
}

long readStandardInput(char* buffer, std::size_t size) {
    DWORD got = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, static_cast<DWORD>(size), &got, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return static_cast<long>(got);
}

}  // namespace platform
