#pragma once

// Counts heap allocations per thread, to prove real-time code allocates
// nothing. Replaces the global operator new of the test program: include this
// header in exactly ONE source file of a test program.

#include <cstdint>
#include <cstdlib>
#include <new>

namespace quillora::testing {

inline thread_local std::uint64_t t_allocations = 0;

// Allocations made so far by the calling thread.
inline std::uint64_t allocationsOnThisThread() { return t_allocations; }

}  // namespace quillora::testing

void* operator new(std::size_t size)
{
    ++quillora::testing::t_allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void* operator new(std::size_t size, std::align_val_t align)
{
    ++quillora::testing::t_allocations;
    const auto a = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size, std::align_val_t align) { return ::operator new(size, align); }

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
