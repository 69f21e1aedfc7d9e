#pragma once
#include "common/bytes.h"

namespace statclient {

// What a framed connection reports to: its channel. Both calls come on the window thread.
class ConnectionListener {
  public:
    virtual ~ConnectionListener() = default;
    // One received packet, never empty.
    virtual void onData(const common::ByteVector& packet) = 0;
    // The connection went down or its opening failed; once per ended connection.
    virtual void onClosed() = 0;
};

}  // namespace statclient
