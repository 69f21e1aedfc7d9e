#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/signals.h"

namespace platform {

namespace {

// The self-pipe: the handler only writes the signal's number, the loop reads it.
int pipeFds[2] = {-1, -1};
// Set by the handler on whatever thread takes the signal, read by others: a lock-free atomic,
// which a handler may touch.
std::atomic<bool> arrived{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void onSignal(int signo) {
    int saved = errno;
    arrived.store(true);
    unsigned char byte = static_cast<unsigned char>(signo);
    // Full pipe: a request is pending anyway.
    ssize_t ignored = write(pipeFds[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

bool makePipe() {
    if (pipe(pipeFds) != 0) return false;
    for (int fd : pipeFds) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return true;
}

}  // namespace

int watchStopRequests() {
    if (pipeFds[0] < 0 && !makePipe()) return -1;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A peer that closes its socket must end in a failed write, not in the death of the
    // process.
    signal(SIGPIPE, SIG_IGN);
    return pipeFds[0];
}

StopRequest takeStopRequest() {
    if (pipeFds[0] < 0) return kNoStopRequest;
    StopRequest first = kNoStopRequest;
    unsigned char bytes[16];
    ssize_t n;
    while ((n = read(pipeFds[0], bytes, sizeof bytes)) > 0) {
        if (first == kNoStopRequest)
            first = bytes[0] == SIGTERM ? kTerminateRequest : kInterruptRequest;
    }
    return first;
}

void restoreStopRequests() {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
}

bool stopRequestArrived() {
    return arrived.load();
}

int stopRequestHandle() {
    return pipeFds[0];
}

}  // namespace platform
