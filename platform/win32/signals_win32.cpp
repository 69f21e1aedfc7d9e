#include "platform/signals.h"

namespace platform {

// The Windows installer is a GUI process: no console sends it Ctrl-C, and its loop watches no
// handles. Stop requests keep their default effect there.
int watchStopRequests() {
    return -1;
}

StopRequest takeStopRequest() {
    return kNoStopRequest;
}

void restoreStopRequests() {}

bool stopRequestArrived() {
    return false;
}

int stopRequestHandle() {
    return -1;
}

}  // namespace platform
