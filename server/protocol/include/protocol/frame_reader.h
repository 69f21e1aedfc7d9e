#pragma once
// Cuts what the socket delivered into frames (a two-byte big-endian length, then the payload)
// on the connection's own thread. Unlike the client's assembler it knows a limit of any size
// and judges a frame by its header, so an oversized frame is refused before its bytes arrive.

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace protocol {

inline constexpr std::size_t kFrameHeaderSize = 2;
inline constexpr std::size_t kLargestFrame = 0xFFFF;

class FrameReader {
  public:
    enum class Step {
        Frame,     // frame() holds a whole payload
        NeedMore,  // every byte given so far is taken
        Oversized  // announcedSize() is above the limit; the stream cannot go on
    };

    explicit FrameReader(std::size_t limit) : limit(limit) {}

    // Takes bytes from data[*used...size) and advances *used past them; stops after one frame.
    Step next(const std::uint8_t* data, std::size_t size, std::size_t* used);
    const common::ByteVector& frame() const { return payload; }
    // The length the current (or refused) frame's header announced.
    std::size_t announcedSize() const { return expected; }
    void setLimit(std::size_t newLimit) { limit = newLimit; }

  private:
    std::size_t limit;
    std::uint8_t header[kFrameHeaderSize] = {};
    std::size_t headerBytes = 0;
    std::size_t expected = 0;
    common::ByteVector payload;
};

// The frame of a payload: its two-byte length, then the bytes. Empty when the payload is too
// long for the header.
common::ByteVector framed(const common::ByteVector& payload);

}  // namespace protocol
