// The frame assembler fed arbitrary chunkings of arbitrary streams must give exactly the frames
// a plain one-pass reading of the whole stream gives, and stop at the first oversized header.
//
// Input: byte 0 = flags (bit 0 lifts the limit), byte 1 = how many chunk sizes follow (0-15),
// then those sizes (each 1-256 bytes, used in turn), then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/frame_assembler.h"

namespace {

using Frames = std::vector<std::vector<std::uint8_t>>;

struct Owner : transport::FrameOwner {
    Frames frames;
    int disconnects = 0;
    void queueFrame(const std::uint8_t* data, std::size_t size) override {
        frames.emplace_back(data, data + size);
    }
    void disconnect() override { ++disconnects; }
};

class Assembler : public transport::FrameAssembler {
  public:
    explicit Assembler(transport::FrameOwner* o) : FrameAssembler(o) {}
};

// The reference reading: whole stream at once, frame after frame.
void reference(const std::uint8_t* s, std::size_t n, bool unlimited, Frames* frames,
               bool* oversized) {
    std::size_t p = 0;
    *oversized = false;
    while (n - p >= 2) {
        std::size_t len = static_cast<std::size_t>(s[p]) * 256 + s[p + 1];
        if (!unlimited && len > transport::FrameAssembler::kFrameLimit) {
            *oversized = true;
            return;
        }
        if (n - p - 2 < len) return;
        frames->emplace_back(s + p + 2, s + p + 2 + len);
        p += 2 + len;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool unlimited = data[0] & 1;
    const std::size_t k = data[1] % 16;
    if (size < 2 + k) return 0;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < k; ++i) sizes.push_back(static_cast<std::size_t>(data[2 + i]) + 1);
    if (sizes.empty()) sizes.push_back(1024);
    const std::uint8_t* stream = data + 2 + k;
    const std::size_t n = size - 2 - k;

    Owner owner;
    Assembler assembler(&owner);
    assembler.setUnlimitedFrames(unlimited);
    std::size_t p = 0;
    for (std::size_t c = 0; p < n && owner.disconnects == 0; ++c) {
        std::size_t len = std::min(sizes[c % sizes.size()], n - p);
        // A fresh copy, so reading past the chunk is caught.
        std::vector<std::uint8_t> chunk(stream + p, stream + p + len);
        assembler.feed(chunk);
        p += len;
    }

    Frames expected;
    bool oversized = false;
    reference(stream, n, unlimited, &expected, &oversized);
    if (owner.frames != expected) std::abort();
    if (owner.disconnects != (oversized ? 1 : 0)) std::abort();
    return 0;
}
