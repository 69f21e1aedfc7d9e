#include <unistd.h>

#include "platform/console.h"

namespace platform {

bool isTerminal(StdStream stream) {
    return isatty(stream == StdStream::Input ? STDIN_FILENO : STDOUT_FILENO) == 1;
}

int standardInputHandle() {
    return STDIN_FILENO;
}

long readStandardInput(char* buffer, std::size_t size) {
    ssize_t n = read(STDIN_FILENO, buffer, size);
    return n < 0 ? -1 : static_cast<long>(n);
}

}  // namespace platform
