#include "protocol/frame_reader.h"

#include <algorithm>

namespace protocol {

FrameReader::Step FrameReader::next(const std::uint8_t* data, std::size_t size, std::size_t* used) {
    std::size_t p = *used;
    if (headerBytes == kFrameHeaderSize && payload.size() == expected) {
        // The last call handed out a whole frame: start the next one.
        headerBytes = 0;
        payload.clear();
    }
    while (headerBytes < kFrameHeaderSize) {
        if (p == size) {
            *used = p;
            return Step::NeedMore;
        }
        header[headerBytes++] = data[p++];
        if (headerBytes == kFrameHeaderSize) {
            expected = static_cast<std::size_t>(header[0]) << 8 | header[1];
            if (expected > limit) {
                *used = p;
                return Step::Oversized;
            }
            payload.reserve(expected);
        }
    }
    const std::size_t take = std::min(expected - payload.size(), size - p);
    payload.insert(payload.end(), data + p, data + p + take);
    p += take;
    *used = p;
    return payload.size() == expected ? Step::Frame : Step::NeedMore;
}

common::ByteVector framed(const common::ByteVector& payload) {
    if (payload.size() > kLargestFrame) return {};
    common::ByteVector frame;
    frame.reserve(kFrameHeaderSize + payload.size());
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

}  // namespace protocol
