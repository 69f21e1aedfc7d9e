// The per-thread block cache behind values: their objects, the characters of a String and the
// item slots of a container. Blocks come from the general heap in size classes of 16 bytes and
// go back to a small per-thread free list; a block freed on another thread simply joins that
// thread's list, and a thread's list is returned to the heap when the thread ends. Under
// AddressSanitizer the cache is off, so every use after free of a value is still caught.

#include <cstdint>
#include <new>

#include "codec/value.h"

namespace codec {

#if ZENK_VALUE_BLOCKS

namespace detail {
ZENK_BLOCK_CACHE_TLS constinit thread_local BlockCache blockCache{};
}  // namespace detail

namespace {

constexpr std::size_t kClasses = detail::kBlockClasses;
constexpr std::size_t kGrain = detail::kBlockGrain;
constexpr std::uint32_t kMaxCached = detail::kMaxCachedBlocks;
using detail::FreeBlock;

struct Cleaner {
    bool armed = false;
    ~Cleaner() {
        for (std::size_t i = 0; i < kClasses; ++i) {
            while (FreeBlock* block = detail::blockCache.heads[i]) {
                detail::blockCache.heads[i] = block->next;
                ::operator delete(block);
            }
            detail::blockCache.counts[i] = kMaxCached;  // full: every release goes the slow way
        }
        detail::blockCache.closed = true;
    }
};
thread_local Cleaner cleaner;

inline std::size_t classOf(std::size_t size) {
    return (size + kGrain - 1) / kGrain - 1;
}

}  // namespace

namespace detail {

void* allocateBlockSlow(std::size_t size) {
    const std::size_t index = classOf(size ? size : 1);
    if (index < kClasses) {
        if (FreeBlock* block = detail::blockCache.heads[index]) {
            detail::blockCache.heads[index] = block->next;
            --detail::blockCache.counts[index];
            return block;
        }
        cleaner.armed = true;  // registers the thread's clean-up
        return ::operator new((index + 1) * kGrain);
    }
    return ::operator new(size);
}

void releaseBlockSlow(void* block, std::size_t size) noexcept {
    if (!block) return;
    const std::size_t index = classOf(size ? size : 1);
    if (index < kClasses && !detail::blockCache.closed &&
        detail::blockCache.counts[index] < kMaxCached) {
        // A thread that only frees (values made on another thread) must still hand its list
        // back when it ends.
        if (detail::blockCache.counts[index] == 0) cleaner.armed = true;
        auto* free = static_cast<FreeBlock*>(block);
        free->next = detail::blockCache.heads[index];
        detail::blockCache.heads[index] = free;
        ++detail::blockCache.counts[index];
        return;
    }
    ::operator delete(block);
}

void releaseChainSlow(FreeBlock* first, FreeBlock* last, std::uint32_t n,
                      std::size_t size) noexcept {
    const std::size_t index = classOf(size);
    BlockCache& cache = detail::blockCache;
    if (index < kClasses && !cache.closed && n <= kMaxCached - cache.counts[index]) {
        cleaner.armed = true;  // as for a single block given to an empty list
        last->next = cache.heads[index];
        cache.heads[index] = first;
        cache.counts[index] += n;
        return;
    }
    last->next = nullptr;
    while (first) {
        FreeBlock* const next = first->next;
        releaseBlockSlow(first, size);
        first = next;
    }
}

}  // namespace detail

#else

namespace detail {
void* allocateBlockSlow(std::size_t size) {
    return ::operator new(size ? size : 1);
}
void releaseBlockSlow(void* block, std::size_t) noexcept {
    ::operator delete(block);
}
}  // namespace detail

#endif

}  // namespace codec
