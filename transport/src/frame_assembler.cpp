#include "transport/frame_assembler.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace transport {

// Sanitized builds take the plain C++ read, the one their checks can see.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZENK_ASSEMBLER_PLAIN_READ 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZENK_ASSEMBLER_PLAIN_READ 1
#endif
#endif

namespace {
// The big-endian length of the header at `at`. The walk over a chunk's headers is a chain of
// dependent loads (each length is needed before the next header can be read), so every step
// between one load and the next address counts.
inline std::size_t readLength(const std::uint8_t* at) {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && \
    !defined(ZENK_ASSEMBLER_PLAIN_READ)
    // The zero-extending load clears the upper bits and the 16-bit rotate leaves them clear.
    // The compiler cannot see that and would clear them again: one more step on the chain.
    std::size_t n;
    asm("movzwl %1, %k0\n\trolw $8, %w0"
        : "=r"(n)
        : "m"(*reinterpret_cast<const std::uint8_t(*)[2]>(at))
        : "cc");
    return n;
#else
    std::uint16_t v;
    std::memcpy(&v, at, 2);
    if constexpr (std::endian::native == std::endian::little)
        v = static_cast<std::uint16_t>((v >> 8) | (v << 8));
    return v;
#endif
}

// The length byte of the frame after the one at `at` whose length is `n` (under 256), read at
// an address formed from `n` itself, so the walk waits for one load per frame and not for a
// load and an add.
inline std::size_t lengthByteAfter(const std::uint8_t* at, std::size_t n) {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && \
    !defined(ZENK_ASSEMBLER_PLAIN_READ)
    std::size_t next;
    // The compiler would form the next header's address first and add a step to the chain.
    asm("movzbl 3(%1,%2), %k0"
        : "=r"(next)
        : "r"(at), "r"(n), "m"(*reinterpret_cast<const std::uint8_t(*)[2 + 256 + 2]>(at)));
    return next;
#else
    return at[2 + n + 1];
#endif
}

// Where the run of frames from `at` whose headers announce `n` (under 256) ends: at the first
// header that differs or at the first such frame the chunk cuts. A queue of equal frames (a
// file sent in blocks of one size) needs no length read to find the next header, so the walk
// steps by a constant and the header compares stay off its chain. `count` grows by the frames
// passed.
inline const std::uint8_t* sameLengthRun(const std::uint8_t* at, const std::uint8_t* end,
                                         std::size_t n, std::size_t& count) {
    // The two header bytes as one native 16-bit load sees them.
    const std::uint32_t header =
        std::endian::native == std::endian::little ? static_cast<std::uint32_t>(n) << 8 : n;
    const std::size_t step = 2 + n;
    if (static_cast<std::size_t>(end - at) < step) return at;
    // The last header whose frame the chunk holds whole, if the run reaches it.
    const std::uint8_t* const last = end - step;
    do {
        std::uint16_t h;
        std::memcpy(&h, at, 2);
        if (h != header) break;
        at += step;
        ++count;
    } while (at <= last);
    return at;
}

// Where the whole frames from `at` end: at the first header that the chunk cuts, that
// announces more than `limit`, or that lies past `end`. `count` grows by the frames passed.
inline const std::uint8_t* walkWholeFrames(const std::uint8_t* at, const std::uint8_t* end,
                                           std::size_t limit, std::size_t& count) {
    while (end - at >= 2) {
        if (at[0] == 0) {
            // Frames under 256 bytes, the common small ones: the length is the second byte.
            std::size_t n = at[1];
            for (;;) {
                const std::size_t room = static_cast<std::size_t>(end - at) - 2;
                if (room < n) return at;
                // The chunk's later lines are on their way while the walk waits for this one.
                __builtin_prefetch(at + 256);
                if (room - n < 2) {
                    ++count;
                    return at + 2 + n;
                }
                const std::size_t next = lengthByteAfter(at, n);
                const bool wide = at[2 + n] != 0;
                at += 2 + n;
                ++count;
                if (wide) break;
                if (next == n) {
                    at = sameLengthRun(at, end, n, count);
                    break;
                }
                n = next;
            }
        } else {
            const std::size_t n = readLength(at);
            if (n > limit || static_cast<std::size_t>(end - at) - 2 < n) return at;
            at += 2 + n;
            ++count;
        }
    }
    return at;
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
    FrameOwner* const to = owner;
    // A lifted limit lets every 16-bit length pass, so one compare serves both settings.
    const std::size_t limit = unlimited.load(std::memory_order_relaxed) ? 0xFFFF : kFrameLimit;
    std::size_t p = 0;
    for (;;) {
        if (!inFrame) {
            std::size_t n;
            if (pendingHeader < 0) {
                // The whole frames lying in this chunk go to the owner as one run.
                const std::size_t start = p;
                std::size_t count = 0;
                p = static_cast<std::size_t>(walkWholeFrames(data + p, data + size, limit, count) -
                                             data);
                if (count && to) to->queueFrames(data + start, p - start, count);
                if (size - p < 2) {
                    if (p < size) pendingHeader = data[p];
                    return;
                }
                n = readLength(data + p);
                p += 2;
            } else {
                if (p == size) return;
                n = static_cast<std::size_t>(pendingHeader) * 256 + data[p];
                pendingHeader = -1;
                p += 1;
            }
            if (n > limit) {
                // The rest of the chunk belongs to a frame nobody will take.
                filled = 0;
                if (to) to->disconnect();
                return;
            }
            inFrame = true;
            expected = n;
            filled = 0;
            if (frameRoom < n) {
                frame = std::make_unique_for_overwrite<std::uint8_t[]>(n);
                frameRoom = n;
            }
        }
        const std::size_t n = std::min(expected - filled, size - p);
        if (n) std::memcpy(frame.get() + filled, data + p, n);
        filled += n;
        p += n;
        if (filled < expected) return;
        if (to) to->queueFrame(frame.get(), expected);
        filled = 0;
        expected = 0;
        inFrame = false;
    }
}

void FrameAssembler::resetAssembly() {
    resetWanted.store(true, std::memory_order_release);
}

void FrameAssembler::dropPartial() {
    frame.reset();
    frameRoom = 0;
    filled = 0;
    expected = 0;
    inFrame = false;
    pendingHeader = -1;
}

void FrameAssembler::setUnlimitedFrames(bool on) {
    unlimited.store(on, std::memory_order_relaxed);
}

common::ByteVector frameOf(const common::ByteVector& payload) {
    common::ByteVector frame;
    frame.reserve(payload.size() + FrameAssembler::kHeaderWidth);
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

}  // namespace transport
