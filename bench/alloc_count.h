// Heap-allocation counting for the C++ benchmarks: the including program's
// malloc, calloc and realloc (the library's allocations go through them too)
// count calls while g_counting is set. Defines those three functions, so
// exactly one source file of a program includes it.
#pragma once

#include <atomic>
#include <cstddef>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
std::atomic<bool> g_counting{false};
std::atomic<unsigned long> g_allocs{0};
inline void note_alloc() {
    if (g_counting.load(std::memory_order_relaxed)) g_allocs.fetch_add(1);
}
} // namespace

extern "C" void* malloc(size_t n) noexcept {
    note_alloc();
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) noexcept {
    note_alloc();
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) noexcept {
    note_alloc();
    return __libc_realloc(p, n);
}
