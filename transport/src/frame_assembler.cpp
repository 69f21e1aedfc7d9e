#include "transport/frame_assembler.h"

#include <algorithm>

namespace transport {

FrameAssembler::FrameAssembler(FrameOwner* owner) : owner(owner) {}

FrameAssembler::~FrameAssembler() = default;

void FrameAssembler::feed(const common::ByteVector& chunk) {
    feed(chunk.data(), chunk.size());
}

void FrameAssembler::feed(const std::uint8_t* data, std::size_t size) {
    bool oversized = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        std::size_t p = 0;
        while (p < size) {
            if (!inFrame) {
                // A new frame starts here: its header may be split across chunks.
                std::size_t n;
                if (pendingHeader >= 0) {
                    n = static_cast<std::size_t>(pendingHeader) * 256 + data[p];
                    pendingHeader = -1;
                    p += 1;
                } else if (size - p == 1) {
                    pendingHeader = data[p];
                    return;
                } else {
                    n = static_cast<std::size_t>(data[p]) * 256 + data[p + 1];
                    p += 2;
                }
                if (n > kFrameLimit && !unlimited.load(std::memory_order_relaxed)) {
                    // The rest of the chunk belongs to a frame nobody will take.
                    frame.clear();
                    filled = 0;
                    oversized = true;
                    break;
                }
                if (size - p >= n) {
                    // The whole payload is in this chunk: hand it over without staging it.
                    if (owner) owner->queueFrame(data + p, n);
                    p += n;
                    continue;
                }
                inFrame = true;
                expected = n;
                filled = 0;
                frame.resize(n);
            }
            std::size_t n = std::min(expected - filled, size - p);
            std::copy(data + p, data + p + n, frame.begin() + static_cast<std::ptrdiff_t>(filled));
            filled += n;
            p += n;
            if (filled >= expected) {
                if (owner) owner->queueFrame(frame.data(), expected);
                frame.clear();
                filled = 0;
                expected = 0;
                inFrame = false;
            }
        }
    }
    if (oversized && owner) owner->disconnect();
}

void FrameAssembler::resetAssembly() {
    std::lock_guard<std::mutex> guard(lock);
    frame.clear();
    frame.shrink_to_fit();
    filled = 0;
    expected = 0;
    inFrame = false;
    pendingHeader = -1;
}

void FrameAssembler::setUnlimitedFrames(bool on) {
    unlimited.store(on, std::memory_order_relaxed);
}

}  // namespace transport
