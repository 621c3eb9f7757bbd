#pragma once

// Counts heap allocations made by the calling thread, through the C
// allocation functions (operator new and the Rubber Band library end there
// too). Interposes them in the test program: include this header in exactly
// ONE source file of a test program.

#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace quillora::test::heap {

inline thread_local std::uint64_t t_allocations = 0;

// Allocations made so far by the calling thread.
inline std::uint64_t allocations()
{
    return t_allocations;
}

}  // namespace quillora::test::heap

extern "C" {

void* malloc(std::size_t size) noexcept
{
    ++quillora::test::heap::t_allocations;
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept
{
    ++quillora::test::heap::t_allocations;
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) noexcept
{
    ++quillora::test::heap::t_allocations;
    return __libc_realloc(pointer, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept
{
    ++quillora::test::heap::t_allocations;
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    return memalign(alignment, size);
}

int posix_memalign(void** pointer, std::size_t alignment, std::size_t size) noexcept
{
    *pointer = memalign(alignment, size);
    return *pointer ? 0 : ENOMEM;
}

}  // extern "C"
