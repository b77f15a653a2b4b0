/*
 * Puts a counter in front of the C allocation functions: each one adds to the calling thread's
 * slot and passes the call to the C library's __libc_ entry points, since calling malloc by name
 * would come back here. HeapAllocations sums the slots on demand.
 */
#include "HeapAllocations.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace Torvin::Bench {
namespace {

constexpr unsigned kSlots = 64;

struct alignas(64) Slot {
    std::atomic<std::uint64_t> count{0};
};

Slot g_slots[kSlots];
std::atomic<unsigned> g_nextSlot{0};
// Constant-initialised and in the executable's static TLS, so reading it never allocates.
thread_local unsigned t_slot = kSlots;

// Runs inside malloc, so it must not allocate. kSlots marks a thread without a slot; the 65th
// thread gets slot 0 again, which is why the addition stays atomic.
void CountOne() {
    unsigned slot = t_slot;
    if (slot == kSlots) {
        slot = g_nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots;
        t_slot = slot;
    }
    g_slots[slot].count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::uint64_t HeapAllocations() {
    std::uint64_t total = 0;
    for (const Slot& slot : g_slots) {
        // While other threads allocate, the sum is no exact snapshot.
        total += slot.count.load(std::memory_order_relaxed);
    }
    return total;
}

}  // namespace Torvin::Bench

extern "C" {

void* malloc(std::size_t size) {
    Torvin::Bench::CountOne();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    Torvin::Bench::CountOne();
    return __libc_calloc(count, size);
}

// Counts one per call, also when the block is resized in place.
void* realloc(void* pointer, std::size_t size) {
    Torvin::Bench::CountOne();
    return __libc_realloc(pointer, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
    Torvin::Bench::CountOne();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    Torvin::Bench::CountOne();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
    // Rejected calls are not counted. An alignment of 24 fails, as 24 & 23 is 16.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    Torvin::Bench::CountOne();
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) {
        return ENOMEM;
    }
    *result = pointer;
    return 0;
}

}  // extern "C"
