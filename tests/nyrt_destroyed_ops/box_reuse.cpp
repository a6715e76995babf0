// box_reuse.cpp - the replaceable scalar operator new and delete of this test
// program (the libraries' allocations included), over malloc and free, with
// one block that a test may have kept and handed out again (box_reuse.h).
// The array and aligned forms stay the runtime's: they never see these blocks.
#include "box_reuse.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<void*> toKeep{nullptr};
std::atomic<void*> keptBlock{nullptr};
std::atomic<std::size_t> handOutSize{0};

void* allocate(std::size_t size) {
    std::size_t wanted = size;
    if (wanted != 0 && handOutSize.compare_exchange_strong(wanted, 0)) {
        if (void* block = keptBlock.exchange(nullptr)) return block;
    }
    return std::malloc(size == 0 ? 1 : size);
}

void release(void* block) {
    if (block == nullptr) return;
    void* expected = block;
    if (toKeep.compare_exchange_strong(expected, nullptr)) {
        keptBlock.store(block);
        return;
    }
    std::free(block);
}

}  // namespace

namespace box_reuse {

void keepWhenFreed(void* block) { toKeep.store(block); }
void* kept() { return keptBlock.load(); }
bool handOutTo(std::size_t size) {
    if (keptBlock.load() == nullptr) return false;
    handOutSize.store(size);
    return true;
}

}  // namespace box_reuse

void* operator new(std::size_t size) {
    void* block = allocate(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
