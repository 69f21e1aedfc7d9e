#pragma once
// Stop requests from outside (Ctrl-C in the terminal, a termination request), delivered to the
// window thread through its loop instead of interrupting whatever code runs.

namespace platform {

// The two requests, numbered like their POSIX signals.
enum StopRequest { kNoStopRequest = 0, kInterruptRequest = 2, kTerminateRequest = 15 };

// Catches both requests from now on and returns a handle for EventLoop::watchInput that turns
// readable when one arrives; -1 when they cannot be caught this way (no such loop support).
// Calling it again returns the same handle.
int watchStopRequests();

// The request that arrived first and was not yet taken (kNoStopRequest when none); also clears
// the handle's readiness.
StopRequest takeStopRequest();

// Gives both requests their default effect again (the process ends on the next one).
void restoreStopRequests();

}  // namespace platform
