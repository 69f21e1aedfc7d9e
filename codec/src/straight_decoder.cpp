#include "straight_decoder.h"

#include <cstring>

#include "codec/asn_codec.h"
#include "codec/word_io.h"
#include "lane_shift.h"
#include "wide_build.h"
#include "wire_tags.h"

namespace codec::detail {

namespace {

// The body of an open frame that holds whole values rather than array elements.
constexpr std::uint32_t kItems = 0xFF;

// A container being read: what its length still claims, where its items start on the
// stack, and how its body is written.
struct Open {
    std::int64_t left;
    std::size_t first;
    std::uint32_t element;  // the array element tag, or kItems for a collection
};

// count bytes from in at a bit offset; count is at most the whole bytes queued, so with an
// offset the byte after the run exists.
[[gnu::noinline]] void copyRunExact(std::uint8_t* out, const std::uint8_t* in, std::size_t count,
                                    unsigned offset) {
    if (offset == 0) {
        std::memcpy(out, in, count);
        return;
    }
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) storeShifted(out + i, in + i, offset);
    for (; i < count; ++i)
        out[i] = static_cast<std::uint8_t>((in[i] << offset) | (in[i + 1] >> (8 - offset)));
}

// The same, a whole word at a time when out has room bytes writable and the input a byte
// after the last word. With lanes (in the wide build), a string of up to 32 bytes goes in one
// step: measured, that pays for the items of a collection, while for an array's elements the
// words are as fast and the loop that reads them is better left as it is.
template <bool Wide>
[[gnu::always_inline]] inline void copyRun(std::uint8_t* out, std::size_t room,
                                           const std::uint8_t* data, std::size_t size,
                                           std::uint64_t pos, std::size_t count,
                                           [[maybe_unused]] bool lanes) {
    const auto at = static_cast<std::size_t>(pos >> 3);
    const auto offset = static_cast<unsigned>(pos & 7);
#if ZENK_CODEC_WIDE
    if constexpr (Wide) {
        if (lanes && count <= 32 && room >= 32 && at + 33 <= size) {
            copyShiftedUp<Lanes32>(out, data + at, offset);
            return;
        }
    }
#endif
    const std::size_t words = (count + 7) >> 3;
    if (words * 8 <= room && at + words * 8 + 1 <= size) {
        for (std::size_t i = 0; i < words * 8; i += 8) storeShifted(out + i, data + at + i, offset);
        return;
    }
    copyRunExact(out, data + at, count, offset);
}

[[gnu::noinline]] Value** growStack(ValueList& stack) {
    stack.resize(stack.size() * 2);
    return stack.data();
}

[[gnu::noinline]] void freeAll(Value** first, Value** last) {
    for (; first != last; ++first) delete *first;
}

#if ZENK_CODEC_WIDE
// The 24 bits from an item's header on: a String of up to 40 characters, with a length of one
// byte or (from 32 characters) two, in whole bytes.
constexpr std::uint32_t kOneByteString = (0x40 | kTagString) << 16;
constexpr std::uint32_t kTwoByteString = (0x80 | kTagString) << 16;
constexpr bool shortString(std::uint32_t h) {
    return (h & 0xCF0700) == kOneByteString ||
           ((h & 0xCF0007) == kTwoByteString && (h & 0xFFFF) <= String::kInline * 8);
}
// Bytes from such a String's header on that a run of them reads: the header, the characters
// and the window after them.
constexpr std::size_t kStringReach = 3 + String::kInline + 9;

// Where a run of strings left off (returned in two registers).
struct StringRun {
    std::uint64_t pos;
    Value** top;
};

// Strings of up to 40 characters, one after another, as in a collection of settings, from pos
// on, none starting span bytes or more after it (the caller keeps that well inside the input
// and within the count of the run's container): all at the bit offset of the first, so its
// lane masks serve them all, and the cache's list of String blocks is held in a register
// meanwhile. The next header is loaded from the byte the string ends at, and a one-byte
// length is taken from that word by one shift and a mask: from one length to the next there
// is a load and three steps. The run stops before any other item, when the stack is full or
// the cache has no block left; the caller reads on from there. Out of line, so its state
// stays in registers of its own.
[[ZENK_WIDE_FUNCTION]] StringRun readStrings(const std::uint8_t* data, std::uint64_t pos,
                                             std::size_t span, Value** top, Value** const cap) {
    const auto offset = static_cast<unsigned>(pos & 7);
    const std::uint8_t* const start = data + (pos >> 3);
    const std::uint8_t* p = start;
    const std::uint8_t* const stop = p + span;
    std::uint64_t raw = loadBig64(p);
#if ZENK_VALUE_BLOCKS
    constexpr std::size_t kClass = detail::blockClass(sizeof(String));
    detail::BlockCache& cache = detail::blockCache;
    detail::FreeBlock* held = cache.heads[kClass];
    Value** const first = top;
    auto more = [&] { return held != nullptr; };
    auto made = [&](std::size_t length, char*& chars) __attribute__((always_inline)) {
        detail::FreeBlock* const block = held;
        held = block->next;
        return String::inBlock(block, length, chars);
    };
#else
    auto more = [] { return true; };
    auto made = [](std::size_t length, char*& chars) { return String::withLength(length, chars); };
#endif
    const ShiftedUp<Lanes32> lanes(offset);
    while (more() && top != cap) {
        // The header and the two bytes after it, in the low 24 bits.
        const auto h = static_cast<std::uint32_t>(raw >> (40 - offset));
        char* chars;
        String* text;
        const std::uint8_t* next;
        if ((h & 0xCF0700) == kOneByteString) [[likely]] {
            const auto length = static_cast<std::size_t>((raw >> (51 - offset)) & 0x1F);
            next = p + 2 + length;
            raw = loadBig64(next);
            text = made(length, chars);
            lanes.copy(reinterpret_cast<std::uint8_t*>(chars), p + 2);
        } else if (shortString(h)) {
            const std::size_t length = (h & 0xFFFF) >> 3;
            next = p + 3 + length;
            raw = loadBig64(next);
            text = made(length, chars);
            auto* out = reinterpret_cast<std::uint8_t*>(chars);
            lanes.copy(out, p + 3);
            if (length > 32) storeShifted(out + 32, p + 3 + 32, offset);
        } else {
            break;
        }
        p = next;
        *top++ = text;
        if (p >= stop) break;
    }
#if ZENK_VALUE_BLOCKS
    cache.heads[kClass] = held;
    cache.counts[kClass] -= static_cast<std::uint32_t>(top - first);
#endif
    return {pos + std::uint64_t{static_cast<std::size_t>(p - start)} * 8, top};
}
// Bytes the input holds past the end of an entry that readEntries reads: a window loaded at
// any byte of it, and a string's lanes copied from any byte of it.
constexpr std::size_t kEntryReach = String::kInline + 9;

// The byte masks of a lane step for each bit offset, for a run whose strings each have one of
// their own: two loads instead of making and spreading them for every string.
struct LaneMasks {
    alignas(32) std::uint16_t keepHigh[8][16];
    alignas(32) std::uint16_t keepLow[8][16];
};
constexpr LaneMasks makeLaneMasks() {
    LaneMasks m{};
    for (unsigned pad = 0; pad < 8; ++pad)
        for (unsigned i = 0; i < 16; ++i) {
            m.keepHigh[pad][i] = keepHighLane(pad);
            m.keepLow[pad][i] = keepLowLane(pad);
        }
    return m;
}
constexpr LaneMasks kLaneMasks = makeLaneMasks();

// Where a run of entries left off (returned in two registers).
struct EntryRun {
    std::uint64_t pos;
    Value** top;
};

// The elements of an array of arrays from pos on, while each is an array of up to
// kInlineItems Long or String arrays of up to kInlineItems items each (as each entry of a
// timings report), has one-byte lengths and small numbers and strings, accounts for exactly
// the bits its length claims and ends by limit (which the caller keeps within its container's
// count and kEntryReach bytes inside the input). Each array is made before its items, which
// go straight into its inline slots, so only the entries pass through the stack. The cache's
// lists of String/Array and of Long blocks are held in registers meanwhile and written back
// once. Anything else, a full stack or an empty list stops the run before that element, which
// is then read the usual way. Out of line, so its state stays in registers of its own; its
// loops start on 32-byte lines, so where they fall against the fetch lines does not move with
// the size of the code before them inside it.
[[ZENK_WIDE_FUNCTION, gnu::optimize("align-loops=32")]] EntryRun readEntries(
    const std::uint8_t* data, std::uint64_t pos, const std::uint64_t limit, Value** top,
    Value** const cap) {
    constexpr std::size_t kItems = ValueContainer::kInlineItems;
    auto window = [data](std::uint64_t at) __attribute__((always_inline)) {
        return loadBig64(data + (at >> 3)) << (at & 7);
    };
#if ZENK_VALUE_BLOCKS
    constexpr std::size_t kLarge = detail::blockClass(sizeof(String));
    constexpr std::size_t kSmall = detail::blockClass(sizeof(Long));
    static_assert(detail::blockClass(sizeof(Array)) == kLarge && kLarge != kSmall);
    detail::BlockCache& cache = detail::blockCache;
    detail::FreeBlock* large = cache.heads[kLarge];
    detail::FreeBlock* small = cache.heads[kSmall];
    std::uint32_t largeUsed = 0;
    std::uint32_t smallUsed = 0;
    auto take = [](detail::FreeBlock * &list, std::uint32_t & used) __attribute__((always_inline)) {
        detail::FreeBlock* const block = list;
        list = block->next;
        ++used;
        return static_cast<void*>(block);
    };
    auto settle = [&] {
        cache.heads[kLarge] = large;
        cache.heads[kSmall] = small;
        cache.counts[kLarge] -= largeUsed;
        cache.counts[kSmall] -= smallUsed;
    };
    auto hasLarge = [&] { return large != nullptr; };
    auto hasSmall = [&] { return small != nullptr; };
    auto newLong = [&](std::uint64_t v) {
        return ::new (take(small, smallUsed)) Long(static_cast<std::int64_t>(v));
    };
    auto newString = [&](std::size_t length, char*& chars) {
        return String::inBlock(take(large, largeUsed), length, chars);
    };
    auto newArray = [&] { return ::new (take(large, largeUsed)) Array(); };
#else
    auto settle = [] {};
    auto hasLarge = [] { return true; };
    auto hasSmall = [] { return true; };
    auto newLong = [](std::uint64_t v) { return new Long(static_cast<std::int64_t>(v)); };
    auto newString = [](std::size_t length, char*& chars) {
        return String::withLength(length, chars);
    };
    auto newArray = [] { return new Array(); };
#endif
    // An element's length takes one to three bytes (an entry of a report takes two).
    auto prefixBits = [](std::uint64_t v) { return 2 + 8 * static_cast<unsigned>(v >> 62); };
    auto claimed = [](std::uint64_t v) { return (v << 2) >> (64 - 8 * (v >> 62)); };
    while (pos < limit && top < cap && hasLarge()) {
        const std::uint64_t entryPos = pos;
        std::uint64_t w = window(pos);
        unsigned b = prefixBits(w);
        if (b == 2 || ((w << b) >> 60) != kTagArray) break;
        const std::uint64_t end = pos + b + claimed(w);  // b > 2 here
        if (end > limit) break;
        pos += b + 4;
        Array* const entry = newArray();
        Value** const entryItems = entry->inlineItems();
        std::size_t entryCount = 0;
        bool whole = true;
        while (pos < end) {
            w = window(pos);
            b = prefixBits(w);
            const std::uint64_t innerEnd = pos + b + (b == 2 ? 0 : claimed(w));
            const auto inner = static_cast<std::uint32_t>((w << b) >> 60);
            if (b == 2 || (inner != kTagLong && inner != kTagString) || innerEnd > end ||
                innerEnd < pos + b + 4 || entryCount == kItems || !hasLarge()) {
                whole = false;
                break;
            }
            pos += b + 4;
            Array* const array = newArray();
            entryItems[entryCount++] = array;
            Value** const items = array->inlineItems();
            std::size_t count = 0;
            if (inner == kTagLong) {
                while (pos < innerEnd && count < kItems && hasSmall()) {
                    w = window(pos);
                    // The prefix's 10 bits: none or one length byte, and at most 47 bits.
                    const auto t = static_cast<std::uint32_t>(w >> 54);
                    if (t > 0x100 + 47) break;
                    const std::uint32_t k = t & 0xFF;
                    // Shifted by one first, so that no bits also gives 0.
                    const std::uint64_t v = t >> 8 ? ((w << 10) >> 1) >> (63 - k) : 0;
                    pos += t >> 8 ? 10 + k : 2;
                    items[count++] = newLong(v);
                }
            } else {
                while (pos < innerEnd && count < kItems && hasLarge()) {
                    w = window(pos);
                    const auto l = static_cast<std::uint32_t>(w >> 62);
                    const auto k = static_cast<std::uint32_t>((w >> 54) & 0xFF);
                    if (l > 1 || (l == 1 && (k % 8 != 0 || k > String::kInline * 8))) break;
                    const std::size_t length = l ? k / 8 : 0;
                    pos += l ? 10 : 2;
                    const auto at = static_cast<std::size_t>(pos >> 3);
                    const auto offset = static_cast<unsigned>(pos & 7);
                    char* chars;
                    String* const text = newString(length, chars);
                    auto* out = reinterpret_cast<std::uint8_t*>(chars);
                    // A fixed number of steps for any length, so no loop's end to guess.
                    Lanes32 high;
                    Lanes32 low;
                    std::memcpy(&high, kLaneMasks.keepHigh[offset], sizeof high);
                    std::memcpy(&low, kLaneMasks.keepLow[offset], sizeof low);
                    shiftUp<Lanes32>(out, data + at, offset, high, low);
                    if (length > 32) storeShifted(out + 32, data + at + 32, offset);
                    pos += std::uint64_t{length} * 8;
                    items[count++] = text;
                }
            }
            array->adoptedInline(count);
            if (pos != innerEnd) {
                whole = false;
                break;
            }
        }
        entry->adoptedInline(entryCount);
        if (whole && pos == end) {
            *top++ = entry;
            continue;
        }
        // Not one the run reads: what it made of it goes, and the usual way reads it.
        settle();
        delete entry;
        return {entryPos, top};
    }
    settle();
    return {pos, top};
}
#endif

// The reading itself, built once for every CPU and once more for the later instructions (see
// decodeStraight).
template <bool Wide>
[[gnu::always_inline]] inline bool readStraight(const std::uint8_t* data, std::size_t size,
                                                ValueList& stack, ValueList& out) {
    constexpr int kMaxDepth = AsnCodec::kMaxDecodeDepth;
    if (stack.size() < 256) stack.resize(256);
    // All reader and stack state in locals, so it stays in registers while values are made.
    Value** base = stack.data();
    Value** top = base;
    Value** cap = base + stack.size();
    std::uint64_t pos = 0;
    const std::uint64_t bits = std::uint64_t{size} * 8;
    Open opens[kMaxDepth];
    int depth = 0;

    auto push = [&](Value * v) __attribute__((always_inline)) {
        if (top == cap) {
            const auto used = static_cast<std::size_t>(top - base);
            base = growStack(stack);
            top = base + used;
            cap = base + stack.size();
        }
        *top++ = v;
    };
    // The next bits, first bit highest, kept in a register between fields: at least 57 of
    // them are read from the input (past its end they are zero), so most fields are taken by
    // a shift instead of a load that would wait for the previous field's length.
    std::uint64_t acc = 0;
    std::uint32_t avail = 0;
    auto refill = [&]() __attribute__((always_inline)) {
        acc = loadBig64Within(data, size, static_cast<std::size_t>(pos >> 3)) << (pos & 7);
        avail = 64 - static_cast<std::uint32_t>(pos & 7);
    };
    // Past n bits, n at most 57.
    auto advance = [&](std::uint32_t n) __attribute__((always_inline)) {
        pos += n;
        acc <<= n;
        avail -= n;
        if (avail < 57) refill();
    };
    // Past n bits, any number.
    auto jump = [&](std::uint64_t n) __attribute__((always_inline)) {
        pos += n;
        refill();
    };
    refill();
    auto window = [&]() __attribute__((always_inline)) {
        return acc;
    };
    // Whole bytes not yet read (a partly read byte does not count).
    auto queued = [&]() __attribute__((always_inline)) {
        return static_cast<std::size_t>((bits - pos) >> 3);
    };
    auto giveUp = [&]() {
        freeAll(base, top);
        return false;
    };

    auto longBody = [&](std::int64_t n) __attribute__((always_inline))->bool {
        if (n == 0) {
            push(new Long(0));
            return true;
        }
        if (n > 64 || static_cast<std::uint64_t>(n) > bits - pos) return false;
        std::uint64_t v;
        if (n <= 57) {
            v = window() >> (64 - n);
            advance(static_cast<std::uint32_t>(n));
        } else {
            // More than one window holds: the high part, then the low 32 bits.
            const std::uint64_t high = window() >> (64 - (n - 32));
            advance(static_cast<std::uint32_t>(n - 32));
            v = (high << 32) | (window() >> 32);
            advance(32);
        }
        push(new Long(static_cast<std::int64_t>(v)));
        return true;
    };
    // A string's body at pos; the window need not be up to date, as the jump past the body
    // reads it afresh.
    auto stringBody = [&](std::int64_t n, bool lanes) __attribute__((always_inline))->bool {
        if (n % 8 != 0) return false;
        const auto length = static_cast<std::size_t>(n / 8);
        char* chars = nullptr;
        const auto at = static_cast<std::size_t>(pos >> 3);
        if (length <= String::kInline && at + String::kInline + 9 <= size) [[likely]] {
            // The characters, the byte after their last word and the window after them all lie
            // within the input: one test instead of one for each.
            String* text = String::withLength(length, chars);
            auto* out = reinterpret_cast<std::uint8_t*>(chars);
            const auto offset = static_cast<unsigned>(pos & 7);
            bool copied = false;
#if ZENK_CODEC_WIDE
            if constexpr (Wide) {
                if (lanes && length <= 32) {
                    copyShiftedUp<Lanes32>(out, data + at, offset);
                    copied = true;
                }
            }
#endif
            if (!copied)
                for (std::size_t i = 0; i < length; i += 8)
                    storeShifted(out + i, data + at + i, offset);
            // The next window from the byte the string ends at, found from its length alone (a
            // whole number of bytes leaves the bit offset as it was): one step less from this
            // length to the next header.
            pos += std::uint64_t{length} * 8;
            acc = loadBig64(data + at + length) << offset;
            avail = 64 - offset;
            push(text);
            return true;
        }
        if (length > queued()) return false;
        String* text = String::withLength(length, chars);
        if (length)
            copyRun<Wide>(reinterpret_cast<std::uint8_t*>(chars), String::writableChars(length),
                          data, size, pos, length, lanes);
        jump(std::uint64_t{length} * 8);
        push(text);
        return true;
    };
    // An element's prefix: its length field size and body length.
    struct Prefix {
        std::uint32_t bits;  // 2 + 8 * L
        std::int64_t n;
        std::uint64_t window;
    };
    auto prefix = [&](Prefix & p) __attribute__((always_inline))->bool {
        const std::uint64_t left = bits - pos;
        const std::uint64_t w = window();
        p.window = w;
        if ((w >> 62) == 1 && left >= 10) [[likely]] {
            // A one-byte length, as for nearly every number, string and small array: constant
            // shifts, no counting of length bytes.
            p.bits = 10;
            p.n = static_cast<std::int64_t>((w >> 54) & 0xFF);
            return true;
        }
        if (left < 2) return false;
        const auto l = static_cast<std::uint32_t>(w >> 62);
        p.bits = 2 + 8 * l;
        if (left < p.bits) return false;
        p.n = l ? static_cast<std::int64_t>((w << 2) >> (64 - 8 * l)) : 0;
        return true;
    };
    // Items on the stack from first on move into a new container, with one allocation of the
    // right size.
    auto close = [&](ValueContainer * container, std::size_t first) __attribute__((always_inline)) {
        container->adoptItems(base + first, static_cast<std::size_t>(top - base) - first);
        top = base + first;
        push(container);
    };
    // An array of Long, String or Bool elements: nothing in it opens a frame, so it is read
    // to its end at once, each kind in its own loop.
    auto scalarArray = [&](std::uint32_t e, std::int64_t left) __attribute__((always_inline))
                           ->bool {
        const auto first = static_cast<std::size_t>(top - base);
        if (e == kTagLong) {
            while (left > 0 && pos < bits) {
                Prefix p;
                if (!prefix(p)) return false;
                left -= p.n + p.bits;
                if (p.bits + p.n <= 57 && static_cast<std::uint64_t>(p.bits + p.n) <= bits - pos) {
                    // Prefix and number from the one window.
                    const std::uint64_t v = p.n ? (p.window << p.bits) >> (64 - p.n) : 0;
                    advance(p.bits + static_cast<std::uint32_t>(p.n));
                    push(new Long(static_cast<std::int64_t>(v)));
                    continue;
                }
                advance(p.bits);
                if (!longBody(p.n)) return false;
            }
        } else if (e == kTagString) {
            while (left > 0 && pos < bits) {
                Prefix p;
                if (!prefix(p)) return false;
                left -= p.n + p.bits;
                pos += p.bits;  // the string's jump reads the window afresh
                if (!stringBody(p.n, false)) return false;
            }
        } else {
            while (left > 0 && pos < bits) {
                push(new Bool(((window() >> 63) & 1) != 0));
                advance(1);
                left -= 1;
            }
        }
        close(new Array(), first);
        return true;
    };

    // A body of n bits whose header or prefix is read; false when it must be read carefully.
    // An array's element tag comes read with its header or prefix, from the same window.
    auto body = [&](std::uint32_t tag, std::int64_t n, std::uint32_t element)
                    __attribute__((always_inline))
                        ->bool {
        switch (tag) {
            case kTagLong:
                return longBody(n);
            case kTagString:
                return stringBody(n, true);
            case kTagArray: {
                if (element == kTagBytes) {
                    const std::int64_t wanted = (n - 4) / 8;
                    const auto count = static_cast<std::size_t>(wanted > 0 ? wanted : 0);
                    if (count > queued()) return false;
                    common::ByteVector bytes(count);
                    if (count)
                        copyRunExact(bytes.data(), data + (pos >> 3), count,
                                     static_cast<unsigned>(pos & 7));
                    jump(std::uint64_t{count} * 8);
                    push(new ByteArray(std::move(bytes)));
                    return true;
                }
                if (depth == kMaxDepth) return false;
                const auto scalar = [](std::uint32_t e) {
                    return e == kTagLong || e == kTagString || e == kTagBool;
                };
                if (!scalar(element) && element != kTagArray) {
                    opens[depth++] = {n - 4, static_cast<std::size_t>(top - base), element};
                    return true;
                }
                // An array of scalars, or an array of such arrays (each entry of a report),
                // read here to its end with no frame; an array of arrays that holds anything
                // deeper is left to a frame from that element on.
                const bool nested = element == kTagArray;
                const auto first = static_cast<std::size_t>(top - base);
                std::int64_t left = n - 4;
                std::uint32_t inner = element;
                std::int64_t innerBody = n - 4;
                for (;;) {
                    if (nested) {
                        if (left <= 0 || pos == bits) {
                            close(new Array(), first);
                            return true;
                        }
                        Prefix p;  // read, not yet passed: a frame reads it again
                        if (!prefix(p)) return false;
                        if (bits - pos < p.bits + 4) return false;
                        inner = static_cast<std::uint32_t>((p.window << p.bits) >> 60);
                        if (!scalar(inner)) {
                            opens[depth++] = {left, first, kTagArray};
                            return true;
                        }
                        if (depth + 1 == kMaxDepth) return false;  // as deep as a frame would be
                        left -= p.n + p.bits;
                        advance(p.bits + 4);
                        innerBody = p.n - 4;
                    }
                    if (!scalarArray(inner, innerBody)) return false;
                    if (!nested) return true;
                }
            }
            default:  // a collection
                if (depth == kMaxDepth) return false;
                opens[depth++] = {n, static_cast<std::size_t>(top - base), kItems};
                return true;
        }
    };

    // A run of items: a collection's, or the top level's, which ends with the input instead
    // of a length. Strings, nulls and flags are read here and the run goes on; any other
    // item's header leaves its tag and body length for the one place that reads bodies. What
    // an item accounts for is charged to its container before its body opens a frame.
    enum class Run { Body, Over, Refused, Strings };
#if ZENK_CODEC_WIDE
    // A string of up to 40 characters well inside the input, a block for it and room on the
    // stack: the start of a run of strings (which therefore reads at least this one).
    auto stringsAhead = [&]() __attribute__((always_inline)) {
        return shortString(static_cast<std::uint32_t>(window() >> 40)) && size >= kStringReach &&
               (pos >> 3) <= size - kStringReach && top != cap
#if ZENK_VALUE_BLOCKS
               && detail::blockCache.heads[detail::blockClass(sizeof(String))] != nullptr
#endif
            ;
    };
    auto strings = [&](std::int64_t left, bool bounded) __attribute__((always_inline)) {
        // Each string accounts for a whole number of bytes, so the count of the run's
        // container (more than 0 here) is used up at a byte known from the start.
        std::size_t span = size - kStringReach - static_cast<std::size_t>(pos >> 3) + 1;
        if (bounded) {
            const std::uint64_t counted = (static_cast<std::uint64_t>(left) + 7) / 8;
            if (counted < span) span = static_cast<std::size_t>(counted);
        }
        const StringRun run = readStrings(data, pos, span, top, cap);
        left -= static_cast<std::int64_t>(run.pos - pos);
        pos = run.pos;
        top = run.top;
        refill();
        return left;
    };
#endif
    auto items = [&](std::int64_t & left, bool bounded, std::uint32_t& tag, std::int64_t& n,
                     std::uint32_t& element) __attribute__((always_inline))
                     ->Run {
        do {
#if ZENK_CODEC_WIDE
            if constexpr (Wide) {
                if (stringsAhead()) [[unlikely]]
                    return Run::Strings;
            }
#endif
            if (bits - pos < 8) return Run::Refused;
            const std::uint64_t w = window();
            const auto h = static_cast<std::uint32_t>(w >> 56);
            const std::uint32_t l = h >> 6;
            const std::int64_t count = 8 + 8 * static_cast<std::int64_t>(l);
            if ((h & 0xCF) == (0x40 | kTagString)) {
                // The usual item: a string with a one-byte length, tested before the switch.
                const auto length = static_cast<std::int64_t>((w >> 48) & 0xFF);
                if (bits - pos < 16) return Run::Refused;
                left -= 16 + length;
                // Not advance: the string's bytes are copied from the position, and its jump
                // reads the window afresh, so a second load would only lengthen the chain from
                // one item's length to the next item's header.
                pos += 16;
                if (!stringBody(length, true)) return Run::Refused;
                continue;
            }
            tag = h & 0x0F;
            switch (tag) {
                case kTagNull:
                    left -= count;
                    advance(8);
                    push(nullptr);
                    continue;
                case kTagBool:
                    if (bits - pos < 9) return Run::Refused;
                    left -= count + 1;
                    advance(9);
                    push(new Bool(((w >> 55) & 1) != 0));
                    continue;
                case kTagArray:
                    // The element tag with the header, by one shift of the same window.
                    if (bits - pos < static_cast<std::uint64_t>(count) + 4) return Run::Refused;
                    n = l ? static_cast<std::int64_t>((w << 8) >> (64 - 8 * l)) : 0;
                    left -= count + n;
                    element = static_cast<std::uint32_t>((w << count) >> 60);
                    advance(static_cast<std::uint32_t>(count) + 4);
                    return Run::Body;
                case kTagLong:
                case kTagString:
                case kTagCollection:
                    if (bits - pos < static_cast<std::uint64_t>(count)) return Run::Refused;
                    n = l ? static_cast<std::int64_t>((w << 8) >> (64 - 8 * l)) : 0;
                    left -= count + n;
                    advance(static_cast<std::uint32_t>(count));
                    return Run::Body;
                default:
                    return Run::Refused;
            }
        } while (bounded ? left > 0 : queued() > 0);
        return Run::Over;
    };

    // Frames are only collections and arrays of arrays or of collections; whatever else they
    // hold is read in runs until a container opens a frame above them. Every other body is
    // read at one place, at the end of the loop, so its code is built once.
    for (;;) {
        std::uint32_t tag;
        std::int64_t n;
        std::uint32_t element = 0;
        if (depth == 0) {
            if (queued() == 0) break;
            std::int64_t unbounded = 0;
            const Run run = items(unbounded, false, tag, n, element);
            if (run == Run::Refused) return giveUp();
            if (run == Run::Over) continue;
#if ZENK_CODEC_WIDE
            if constexpr (Wide) {
                if (run == Run::Strings) [[unlikely]] {
                    strings(0, false);
                    continue;
                }
            }
#endif
        } else {
            Open& o = opens[depth - 1];
            if (o.element == kItems) {
                if (o.left <= 0) {
                    --depth;
                    close(new Collection(), o.first);
                    continue;
                }
                // The run's count stays in a register; it is stored back when the run stops.
                std::int64_t left = o.left;
                const Run run = items(left, true, tag, n, element);
                o.left = left;
                if (run == Run::Refused) return giveUp();
                if (run == Run::Over) continue;
#if ZENK_CODEC_WIDE
                if constexpr (Wide) {
                    if (run == Run::Strings) [[unlikely]] {
                        o.left = strings(left, true);
                        continue;
                    }
                }
#endif
            } else {
                if (o.left <= 0 || pos == bits) {
                    --depth;
                    close(new Array(), o.first);
                    continue;
                }
#if ZENK_CODEC_WIDE
                if constexpr (Wide) {
                    // Elements that are arrays of scalar arrays, well inside the input, read by
                    // a loop of their own; as deep as the usual way would read them.
                    if (o.element == kTagArray && depth + 1 < kMaxDepth && size > kEntryReach) {
                        std::uint64_t limit = (std::uint64_t{size} - kEntryReach) * 8;
                        if (pos < limit) {
                            if (static_cast<std::uint64_t>(o.left) < limit - pos)
                                limit = pos + static_cast<std::uint64_t>(o.left);
                            const EntryRun run = readEntries(data, pos, limit, top, cap);
                            if (run.pos != pos) {
                                o.left -= static_cast<std::int64_t>(run.pos - pos);
                                pos = run.pos;
                                top = run.top;
                                refill();
                                continue;
                            }
                        }
                    }
                }
#endif
                // An array of arrays or of collections: the element's prefix, then its body.
                Prefix p;
                if (o.element != kTagArray && o.element != kTagCollection) return giveUp();
                if (!prefix(p)) return giveUp();
                o.left -= p.n + p.bits;
                if (o.element == kTagArray) {
                    if (bits - pos < p.bits + 4) return giveUp();
                    element = static_cast<std::uint32_t>((p.window << p.bits) >> 60);
                    advance(p.bits + 4);
                } else {
                    advance(p.bits);
                }
                tag = o.element;
                n = p.n;
            }
        }
        if (!body(tag, n, element)) return giveUp();
    }
    out.assign(base, top);
    return true;
}

#if ZENK_CODEC_WIDE
// Nearly every field is taken by shifts by a count in a register; with the later instructions
// such a shift is one simple operation that leaves the flags alone instead of three, and a
// collection's strings are copied in one step.
[[ZENK_WIDE_FUNCTION]] bool readStraightWide(const std::uint8_t* data, std::size_t size,
                                             ValueList& stack, ValueList& out) {
    return readStraight<true>(data, size, stack, out);
}
#endif

}  // namespace

#if ZENK_CODEC_WIDE
bool hasWideInstructions() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("lzcnt") &&
           __builtin_cpu_supports("movbe");
}
#endif

bool decodeStraight(const std::uint8_t* data, std::size_t size, ValueList& stack, ValueList& out) {
#if ZENK_CODEC_WIDE
    static const bool wide = hasWideInstructions();
    if (wide) return readStraightWide(data, size, stack, out);
#endif
    return readStraight<false>(data, size, stack, out);
}

}  // namespace codec::detail
