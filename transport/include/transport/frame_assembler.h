#pragma once
// The framing of the byte stream, both ways: a two-byte big-endian length, then that many
// payload bytes. The assembler cuts received chunks into frames (chunks may split a frame or
// its header anywhere); frameOf writes one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/bytes.h"

namespace transport {

// What the assembler hands its results to: the socket transport in the product, a recording
// double in tests.
class FrameOwner {
  public:
    virtual ~FrameOwner() = default;
    // One complete payload, without its header; called on the feeding thread in the middle of
    // a feed, so the owner may take its frame-queue lock but must not feed the assembler.
    virtual void queueFrame(const std::uint8_t* data, std::size_t size) = 0;
    // `count` whole frames, headers included, lying one after another in one chunk: a queue
    // can take them with one copy. By default each goes to queueFrame on its own.
    virtual void queueFrames(const std::uint8_t* run, std::size_t size, std::size_t count);
    // A header announced more than the limit; called as the feed's last act, with the partial
    // state already dropped.
    virtual void disconnect() = 0;
};

// The largest payload a frame can carry: its length must fit the two-byte header.
inline constexpr std::size_t kMaxFramePayload = 0xFFFF;

// The frame that carries payload (at most kMaxFramePayload bytes): its header, then payload.
common::ByteVector frameOf(const common::ByteVector& payload);

// Calls fn(payload, size) for each frame of a run handed to queueFrames.
template <typename Fn>
void forEachFrame(const std::uint8_t* run, std::size_t size, Fn&& fn) {
    for (std::size_t p = 0; p + 2 <= size;) {
        std::size_t n = static_cast<std::size_t>(run[p]) << 8 | run[p + 1];
        fn(run + p + 2, n);
        p += 2 + n;
    }
}

class FrameAssembler {
  public:
    static constexpr std::size_t kFrameLimit = 60000;
    static constexpr int kHeaderWidth = 2;

    explicit FrameAssembler(FrameOwner* owner = nullptr);
    virtual ~FrameAssembler();
    FrameAssembler(const FrameAssembler&) = delete;
    FrameAssembler& operator=(const FrameAssembler&) = delete;

    // Consumes the whole chunk; complete frames go to the owner in stream order. One thread
    // feeds at a time (the reading thread).
    void feed(const common::ByteVector& chunk);
    void feed(const std::uint8_t* data, std::size_t size);
    // Drops a partly received frame and a pending header byte before the next chunk is read.
    // Any thread may call it; it never waits for a feed in progress, which finishes as if the
    // reset had come just after it.
    void resetAssembly();
    // Lifts (true) or restores (false) the 60,000-byte limit; any thread, from the next chunk.
    void setUnlimitedFrames(bool unlimited);
    bool unlimitedFrames() const { return unlimited.load(std::memory_order_relaxed); }

  protected:
    void setOwner(FrameOwner* o) { owner = o; }

  private:
    void dropPartial();

    FrameOwner* owner;
    std::size_t filled = 0;    // payload bytes of the current frame received so far
    std::size_t expected = 0;  // N of the current frame while one is in progress
    bool inFrame = false;
    int pendingHeader = -1;  // first header byte when a chunk ended after it
    // The payload of a frame split across chunks: room for the longest one so far, never
    // zero-filled.
    std::unique_ptr<std::uint8_t[]> frame;
    std::size_t frameRoom = 0;
    std::atomic<bool> unlimited{false};
    std::atomic<bool> resetWanted{false};  // set by resetAssembly, taken by the next feed
};

}  // namespace transport
