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

// Whether a stop request has arrived since watchStopRequests, taken or not: the process is
// ending, and a blocking wait (a TCP connect) should not hold it up.
bool stopRequestArrived();
// The handle of watchStopRequests (-1 when nothing is watched), for a blocking wait that must
// wake when a request arrives. Reading it is left to takeStopRequest.
int stopRequestHandle();

}  // namespace platform
