// The program's operator new, counting every allocation of every thread. In
// a file of its own: inlined into the benchmark's code, the compiler would
// take the replacement's free for a mismatch with the standard new.
#include <atomic>
#include <cstdlib>
#include <new>

std::atomic<long> g_nAllocations{0};

void* operator new(std::size_t n) {
    ++g_nAllocations;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
