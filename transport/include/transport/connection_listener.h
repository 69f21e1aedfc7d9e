#pragma once
#include "common/bytes.h"

namespace transport {

// What one connection reports to, whichever layer holds it: the socket transport's owner, the
// framed connection above that, and the channel at the top all hear the same two calls, on
// the window thread.
class ConnectionListener {
  public:
    virtual ~ConnectionListener() = default;
    // One complete frame payload, without its length header; never empty above the transport.
    virtual void onData(const common::ByteVector& frame) = 0;
    // The connection is no longer usable, or its opening failed; the listener reads the state
    // if it needs it.
    virtual void onClosed() = 0;
};

}  // namespace transport
