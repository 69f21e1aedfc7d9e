#pragma once
// Bytes moved up by a bit offset across their borders, a vector of them at a time: the
// encoder's final shift and the decoder's string copy are the same step.

#include <cstdint>
#include <cstring>

namespace codec::detail {

using Lanes16 = std::uint16_t __attribute__((vector_size(16)));
using Lanes32 = std::uint16_t __attribute__((vector_size(32)));

// One lane's masks for a shift by pad bits: the bits of each byte that the shift keeps, and
// the low bits that the top of the byte after it fills in.
[[gnu::always_inline]] constexpr std::uint16_t keepHighLane(unsigned pad) {
    return static_cast<std::uint16_t>(((0xFFu << pad) & 0xFFu) * 0x101u);
}
[[gnu::always_inline]] constexpr std::uint16_t keepLowLane(unsigned pad) {
    return static_cast<std::uint16_t>((0xFFu >> (8 - pad)) * 0x101u);
}

// sizeof(Lanes) bytes from in, each shifted up by pad (0 to 7) bits and filled from the top of
// the byte after it, into out; in[sizeof(Lanes)] must exist. In 16-bit lanes: a lane shift
// carries bits across the byte border inside the lane, which the byte masks take out again.
// The masks are given as lanes, or as one lane's value for the compiler to spread.
template <typename Lanes, typename Mask>
[[gnu::always_inline]] inline void shiftUp(std::uint8_t* out, const std::uint8_t* in, unsigned pad,
                                           Mask keepHigh, Mask keepLow) {
    Lanes here;
    Lanes next;
    std::memcpy(&here, in, sizeof(Lanes));
    std::memcpy(&next, in + 1, sizeof(Lanes));
    here = ((here << pad) & keepHigh) | ((next >> (8 - pad)) & keepLow);
    std::memcpy(out, &here, sizeof(Lanes));
}

template <typename Lanes>
[[gnu::always_inline]] inline void copyShiftedUp(std::uint8_t* out, const std::uint8_t* in,
                                                 unsigned pad) {
    shiftUp<Lanes>(out, in, pad, keepHighLane(pad), keepLowLane(pad));
}

// The same step for a pad known when it is built: shifts by a constant, and the two halves put
// together as a bit select, which a CPU with a three-input logic operation does in one.
template <typename Lanes, unsigned Pad>
[[gnu::always_inline]] inline void copyShiftedUpBy(std::uint8_t* out, const std::uint8_t* in) {
    static_assert(Pad >= 1 && Pad <= 7);
    Lanes here;
    Lanes next;
    std::memcpy(&here, in, sizeof(Lanes));
    std::memcpy(&next, in + 1, sizeof(Lanes));
    const Lanes high = here << Pad;
    const Lanes low = next >> (8 - Pad);
    here = low ^ ((high ^ low) & keepHighLane(Pad));
    std::memcpy(out, &here, sizeof(Lanes));
}

// The same step for many runs at one bit offset, with the masks and shift counts made once.
template <typename Lanes>
struct ShiftedUp {
    Lanes keepHigh;
    Lanes keepLow;
    unsigned pad;

    [[gnu::always_inline]] explicit ShiftedUp(unsigned bits) : pad(bits) {
        keepHigh = Lanes{} + keepHighLane(pad);
        keepLow = Lanes{} + keepLowLane(pad);
    }
    [[gnu::always_inline]] void copy(std::uint8_t* out, const std::uint8_t* in) const {
        shiftUp<Lanes>(out, in, pad, keepHigh, keepLow);
    }
};

}  // namespace codec::detail
