#include "transport/frame_assembler.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace transport {

namespace {
// The big-endian length in one 16-bit load: the frame walk is a chain of dependent loads, so
// each one saved shortens it.
inline std::size_t readLength(const std::uint8_t* at) {
    std::uint16_t v;
    std::memcpy(&v, at, 2);
    if constexpr (std::endian::native == std::endian::little)
        v = static_cast<std::uint16_t>((v >> 8) | (v << 8));
    return v;
}
}  // namespace

void FrameOwner::queueFrames(const std::uint8_t* run, std::size_t size, std::size_t) {
    forEachFrame(run, size, [this](const std::uint8_t* d, std::size_t n) { queueFrame(d, n); });
}

FrameAssembler::FrameAssembler(FrameOwner* owner) : owner(owner) {}

FrameAssembler::~FrameAssembler() = default;

void FrameAssembler::feed(const common::ByteVector& chunk) {
    feed(chunk.data(), chunk.size());
}

void FrameAssembler::feed(const std::uint8_t* data, std::size_t size) {
    // A reset asked for since the last chunk, perhaps from another thread, takes effect before
    // this chunk is read. Only the feeding thread touches the assembly state, so the common
    // case costs one plain load and no lock.
    if (resetWanted.load(std::memory_order_relaxed) &&
        resetWanted.exchange(false, std::memory_order_acquire))
        dropPartial();
    bool oversized = false;
    {
        std::size_t p = 0;
        FrameOwner* const to = owner;
        const bool lifted = unlimited.load(std::memory_order_relaxed);
        while (p < size) {
            if (!inFrame && pendingHeader < 0) {
                // Fast path: the whole frames lying in this chunk go to the owner as one run.
                const std::size_t start = p;
                std::size_t count = 0;
                while (size - p >= 2) {
                    std::size_t n = readLength(data + p);
                    if ((n > kFrameLimit && !lifted) || size - p - 2 < n) break;
                    p += 2 + n;
                    ++count;
                }
                if (count && to) to->queueFrames(data + start, p - start, count);
                if (p == size) break;
            }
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
                if (n > kFrameLimit && !lifted) {
                    // The rest of the chunk belongs to a frame nobody will take.
                    frame.clear();
                    filled = 0;
                    oversized = true;
                    break;
                }
                inFrame = true;
                expected = n;
                filled = 0;
                frame.clear();
                frame.reserve(n);
            }
            std::size_t n = std::min(expected - filled, size - p);
            frame.insert(frame.end(), data + p, data + p + n);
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
    resetWanted.store(true, std::memory_order_release);
}

void FrameAssembler::dropPartial() {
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
