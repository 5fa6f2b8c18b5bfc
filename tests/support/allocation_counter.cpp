#include "support/allocation_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define TAVIX_COUNT_WITH_SANITIZER_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVIX_COUNT_WITH_SANITIZER_HOOKS 1
#endif
#endif

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

#if defined(TAVIX_COUNT_WITH_SANITIZER_HOOKS)

// Under AddressSanitizer the sanitizer's own allocation hooks count: replacing operator new would
// hide new/delete mismatches from it in every test of the binary.
// Declared here: GCC does not ship the sanitizer interface headers.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_allocate)(const volatile void*,
                                                                             std::size_t),
                                                         void (*on_free)(const volatile void*));

namespace {

void on_allocate(const volatile void*, std::size_t) {
    allocations.fetch_add(1, std::memory_order_relaxed);
}
void on_free(const volatile void*) {}

const bool hooks_installed = __sanitizer_install_malloc_and_free_hooks(&on_allocate, &on_free) != 0;

}  // namespace

namespace support {

std::size_t heap_allocations() {
    if (!hooks_installed) {
        std::abort();  // a count of nothing would pass every zero-allocation check
    }
    return allocations.load(std::memory_order_relaxed);
}

}  // namespace support

#else

// Counting replacements of the global allocation functions. They pair malloc with free on
// purpose, which the compiler cannot see through inlining.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace support {

std::size_t heap_allocations() {
    return allocations.load(std::memory_order_relaxed);
}

}  // namespace support

#endif
