/*
 * Starts detached threads, sleeps, and wraps a recursive mutex as the critical section. A new
 * thread gets its function and argument through a small heap block, which _beginthread allocates
 * and ThreadEntry frees. The critical section calls pass straight to pthreads and rely on
 * InitializeCriticalSection having run first.
 */
#include <platform/winthread.h>

#include <cerrno>
#include <ctime>
#include <new>

namespace {

struct ThreadStart {
    void (*pfnStart)(void*);
    void* pArg;
};

void* ThreadEntry(void* pRaw) {
    // Copied and freed before the call, so the block does not leak even if the function never
    // returns.
    ThreadStart start = *static_cast<ThreadStart*>(pRaw);
    delete static_cast<ThreadStart*>(pRaw);
    start.pfnStart(start.pArg);
    return nullptr;
}

} // namespace

std::uintptr_t _beginthread(void (*start_address)(void*), unsigned stack_size, void* arglist) {
    const std::uintptr_t kFailed = static_cast<std::uintptr_t>(-1);
    if (start_address == nullptr)
        return kFailed;
    ThreadStart* pStart = new (std::nothrow) ThreadStart{start_address, arglist};
    if (pStart == nullptr)
        return kFailed;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete pStart;
        return kFailed;
    }
    bool bOk = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
    if (bOk && stack_size != 0)
        bOk = pthread_attr_setstacksize(&attr, stack_size) == 0;
    pthread_t thread{};
    if (bOk)
        bOk = pthread_create(&thread, &attr, ThreadEntry, pStart) == 0;
    pthread_attr_destroy(&attr);
    if (!bOk) {
        // Reached only when no thread was created; otherwise the block belongs to ThreadEntry and
        // may already be freed.
        delete pStart;
        return kFailed;
    }
    return static_cast<std::uintptr_t>(thread);
}

void Sleep(DWORD dwMilliseconds) {
    // 1500 ms becomes 1 s and 500000000 ns, keeping the nanoseconds below one second as nanosleep
    // requires.
    timespec t{static_cast<time_t>(dwMilliseconds / 1000),
               static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    // An interrupted nanosleep writes the remaining time into t, so the next round sleeps only the
    // rest.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Without the recursive type, a thread entering a second time could deadlock on itself.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&lpCriticalSection->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutex_lock(&lpCriticalSection->mutex);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    return pthread_mutex_trylock(&lpCriticalSection->mutex) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutex_unlock(&lpCriticalSection->mutex);
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutex_destroy(&lpCriticalSection->mutex);
}
