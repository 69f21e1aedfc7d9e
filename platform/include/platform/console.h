#pragma once
// The process's standard streams as the terminal view needs them.

#include <cstddef>

namespace platform {

enum class StdStream { Input, Output };

// True when the stream is an interactive terminal (not a file, pipe or /dev/null).
bool isTerminal(StdStream stream);

// The handle of standard input for EventLoop::watchInput; -1 where the loop cannot watch it.
int standardInputHandle();

// Reads what standard input has ready, at most size bytes, without waiting once the loop has
// reported it readable. Returns the byte count, 0 at end of input, -1 on an error.
long readStandardInput(char* buffer, std::size_t size);

}  // namespace platform
