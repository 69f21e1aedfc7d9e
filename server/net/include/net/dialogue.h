#pragma once
// What the network side asks of the dialogue that runs on each connection, and what it offers
// it. The network side knows nothing of the protocol: bytes in, whole frames and events out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "events/event.h"

namespace net {

// The connection, as its dialogue sees it. Calls come on the connection's own thread, from
// inside Dialogue::receive.
class DialogueOutput {
  public:
    virtual ~DialogueOutput() = default;
    // One whole frame, header included, queued for the peer.
    virtual void sendFrame(common::ByteVector frame) = 0;
    // One thing that happened; the connection stamps it with its session key and the time
    // (and the peer's address into SessionOpened when the operator keeps peers).
    virtual void record(events::Payload payload) = 0;
};

class Dialogue {
  public:
    virtual ~Dialogue() = default;
    // Bytes as read from the socket; false ends the connection now, for closeReason().
    virtual bool receive(const std::uint8_t* data, std::size_t size) = 0;
    virtual std::string closeReason() const = 0;
    // The connection ends for a reason only the network side sees (the peer closed, a
    // time-out, the server stopping); the dialogue records the close of its session.
    virtual void end(const std::string& reason) = 0;
    // Whether the peer's hello has arrived (the hello deadline stops counting then).
    virtual bool helloSeen() const = 0;
};

// Makes the dialogue of each new connection. Called on the connection's thread; a factory
// reads whatever configuration is current at that moment, so a reload reaches the next
// connection.
class DialogueFactory {
  public:
    virtual ~DialogueFactory() = default;
    virtual std::unique_ptr<Dialogue> open(DialogueOutput& output, std::uint64_t sessionKey,
                                           const std::string& peer) = 0;
};

// Where stamped events go. submit must not wait for a disk or a database; false means the
// event was dropped (the sink counts and reports its own drops).
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual bool submit(events::Event event) = 0;
};

}  // namespace net
