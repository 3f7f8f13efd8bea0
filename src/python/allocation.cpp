// Exhausted memory ends the process with a one-line report instead of unwinding through the
// interpreter. The module is built with hidden visibility, so these replace only its own
// allocations.
#include <cstdlib>
#include <new>

#include "helpers/failure.h"

namespace {

void* allocate_or_die(std::size_t bytes) {
    // malloc(0) may return null, which would be taken for exhausted memory, so an empty request
    // asks for 1 byte.
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (!p) ornavex::out_of_memory(bytes);
    return p;
}

void* allocate_aligned_or_die(std::size_t bytes, std::align_val_t alignment) {
    std::size_t align = static_cast<std::size_t>(alignment);
    // aligned_alloc expects a size that is a multiple of the alignment, hence the rounding up: 100
    // bytes at alignment 64 become (100 + 63) / 64 * 64 = 128. A zero request becomes one whole
    // alignment unit, so null still means failure.
    std::size_t rounded = (bytes + align - 1) / align * align;
    void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded);
    if (!p) ornavex::out_of_memory(bytes);
    return p;
}

}  // namespace

void* operator new(std::size_t bytes) { return allocate_or_die(bytes); }
void* operator new[](std::size_t bytes) { return allocate_or_die(bytes); }
void* operator new(std::size_t bytes, std::align_val_t a) { return allocate_aligned_or_die(bytes, a); }
void* operator new[](std::size_t bytes, std::align_val_t a) { return allocate_aligned_or_die(bytes, a); }
// Blocks from malloc and from aligned_alloc are both released by free, which also accepts null, so
// the size and alignment arguments of the forms below go unused.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
