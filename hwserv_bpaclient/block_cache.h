// Blocks of memory that containers give back, kept for their next: a deque that moves through
// its elements (push at the back, pop at the front) allocates nothing in the steady state.
#ifndef HWS_BLOCK_CACHE_H
#define HWS_BLOCK_CACHE_H

#include <algorithm>
#include <cstddef>
#include <deque>
#include <new>
#include <vector>

namespace hws {

// At most `most` blocks kept: as many as a round of the containers' work frees.
class BlockCache {
  public:
    explicit BlockCache(std::size_t most) : most_(most) {
        blocks_.reserve(std::min<std::size_t>(most, 64));
    }
    ~BlockCache() {
        for (const Block& block : blocks_) ::operator delete(block.memory);
    }
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    void* take(std::size_t size) {
        for (std::size_t i = blocks_.size(); i-- > 0;)
            if (blocks_[i].size == size) {
                void* memory = blocks_[i].memory;
                blocks_[i] = blocks_.back();
                blocks_.pop_back();
                return memory;
            }
        return ::operator new(size);
    }
    void give(void* memory, std::size_t size) {
        if (blocks_.size() < most_)
            blocks_.push_back({memory, size});
        else
            ::operator delete(memory);
    }

  private:
    std::size_t most_;
    struct Block {
        void* memory;
        std::size_t size;
    };
    std::vector<Block> blocks_;
};

// The allocator of a container whose blocks go through a BlockCache.
template <class T>
struct Cached {
    using value_type = T;
    explicit Cached(BlockCache* blocks) noexcept : cache(blocks) {}
    template <class U>
    Cached(const Cached<U>& other) noexcept : cache(other.cache) {}
    T* allocate(std::size_t n) { return static_cast<T*>(cache->take(n * sizeof(T))); }
    void deallocate(T* memory, std::size_t n) noexcept { cache->give(memory, n * sizeof(T)); }
    template <class U>
    bool operator==(const Cached<U>& other) const noexcept {
        return cache == other.cache;
    }
    template <class U>
    bool operator!=(const Cached<U>& other) const noexcept {
        return cache != other.cache;
    }
    BlockCache* cache;
};

template <class T>
using CachedDeque = std::deque<T, Cached<T>>;

}  // namespace hws

#endif  // HWS_BLOCK_CACHE_H
