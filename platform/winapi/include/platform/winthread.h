// The C runtime's thread start, Sleep and the critical section, served by
// POSIX threads.
//
// Contract:
// - _beginthread(start, stack_size, arg): runs start(arg) on a new thread
//   (stack_size 0: the default size) and returns at once. The thread is
//   detached: it ends when start returns, and its value is an identifier only,
//   never waited on or closed. Returns (uintptr_t)-1 when no thread could be
//   started. Whoever passes arg keeps it valid until start is done with it.
// - Sleep(ms): suspends the calling thread for at least ms milliseconds.
// - CRITICAL_SECTION: a recursive lock, as in Windows: the owning thread may
//   enter again and must leave as often as it entered. Initialize before first
//   use, Delete after last use (no thread inside); it must not be copied or moved
//   while initialised. Enter blocks until the lock is free; TryEnter never
//   blocks and returns TRUE when it entered. A thread leaves only what it entered.
//   CCriticalSectionLock is the guard object: it enters in its constructor and
//   leaves in its destructor, so no path can leave the lock held.
#ifndef TAVRO_PLATFORM_WINTHREAD_H
#define TAVRO_PLATFORM_WINTHREAD_H

#include <platform/wintypes.h>

#include <pthread.h>

#include <cstdint>

std::uintptr_t _beginthread(void (*start_address)(void*), unsigned stack_size, void* arglist);

void Sleep(DWORD dwMilliseconds);

struct CRITICAL_SECTION {
    pthread_mutex_t mutex; // recursive; valid between Initialize and Delete
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

class CCriticalSectionLock {
  public:
    explicit CCriticalSectionLock(CRITICAL_SECTION& cs) : m_cs(cs) { EnterCriticalSection(&m_cs); }
    ~CCriticalSectionLock() { LeaveCriticalSection(&m_cs); }
    CCriticalSectionLock(const CCriticalSectionLock&) = delete;
    CCriticalSectionLock& operator=(const CCriticalSectionLock&) = delete;

  private:
    CRITICAL_SECTION& m_cs;
};

#endif
