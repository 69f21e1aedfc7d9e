// The per-thread block cache behind values: their objects, the characters of a String and the
// item slots of a container. Blocks come from the general heap in size classes of 16 bytes and
// go back to a small per-thread free list; a block freed on another thread simply joins that
// thread's list, and a thread's list is returned to the heap when the thread ends. Under
// AddressSanitizer the cache is off, so every use after free of a value is still caught.

#include <cstdint>
#include <new>

#include "codec/value.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZENK_VALUE_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZENK_VALUE_BLOCKS 0
#endif
#endif
#ifndef ZENK_VALUE_BLOCKS
#define ZENK_VALUE_BLOCKS 1
#endif

namespace codec {

#if ZENK_VALUE_BLOCKS

namespace {

constexpr std::size_t kGrain = 16;
constexpr std::size_t kClasses = 16;        // 16 to 256 bytes
constexpr std::uint32_t kMaxCached = 1024;  // per class and thread; beyond that, back to the heap

struct FreeBlock {
    FreeBlock* next;
};

// Trivially destructible, so reaching it costs nothing; the cleaner below empties it when the
// thread ends.
struct Cache {
    FreeBlock* heads[kClasses];
    std::uint32_t counts[kClasses];
    bool closed;
};
thread_local Cache cache{};

struct Cleaner {
    bool armed = false;
    ~Cleaner() {
        for (std::size_t i = 0; i < kClasses; ++i) {
            while (FreeBlock* block = cache.heads[i]) {
                cache.heads[i] = block->next;
                ::operator delete(block);
            }
            cache.counts[i] = 0;
        }
        cache.closed = true;
    }
};
thread_local Cleaner cleaner;

inline std::size_t classOf(std::size_t size) {
    return (size + kGrain - 1) / kGrain - 1;
}

}  // namespace

namespace detail {

void* allocateBlock(std::size_t size) {
    const std::size_t index = classOf(size ? size : 1);
    if (index < kClasses) {
        if (FreeBlock* block = cache.heads[index]) {
            cache.heads[index] = block->next;
            --cache.counts[index];
            return block;
        }
        cleaner.armed = true;  // registers the thread's clean-up
        return ::operator new((index + 1) * kGrain);
    }
    return ::operator new(size);
}

void releaseBlock(void* block, std::size_t size) noexcept {
    if (!block) return;
    const std::size_t index = classOf(size ? size : 1);
    if (index < kClasses && !cache.closed && cache.counts[index] < kMaxCached) {
        // A thread that only frees (values made on another thread) must still hand its list
        // back when it ends.
        if (cache.counts[index] == 0) cleaner.armed = true;
        auto* free = static_cast<FreeBlock*>(block);
        free->next = cache.heads[index];
        cache.heads[index] = free;
        ++cache.counts[index];
        return;
    }
    ::operator delete(block);
}

}  // namespace detail

#else

namespace detail {
void* allocateBlock(std::size_t size) {
    return ::operator new(size ? size : 1);
}
void releaseBlock(void* block, std::size_t) noexcept {
    ::operator delete(block);
}
}  // namespace detail

#endif

}  // namespace codec
