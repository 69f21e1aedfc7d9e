#pragma once
// The codec's hot loops are built twice on x86-64 with GCC: once for every CPU, and once more
// with the later instructions (shifts by a count in any register that leave the flags alone,
// byte-swapping loads and stores, leading-zero counts, 32-byte lanes). Which one runs is
// chosen once, from what the CPU reports. Elsewhere (the 32-bit Windows build, clang) there is
// the one build.

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ZENK_CODEC_WIDE 1
// The wide build's functions start on a 64-byte line: the speed of their hot loops depends on
// where those fall against the CPU's fetch lines, and this way it does not change with the
// size of whatever the linker puts before them.
#define ZENK_WIDE_FUNCTION gnu::target("avx2,bmi,bmi2,lzcnt,movbe"), gnu::noinline, gnu::aligned(64)

namespace codec::detail {
// True when the CPU has everything the wide build uses (callers keep the answer); defined with
// the decoder.
bool hasWideInstructions();
}  // namespace codec::detail
#else
#define ZENK_CODEC_WIDE 0
#endif
