// The C runtime's thread start, Sleep and the critical section: on Windows
// the system's own (<process.h>, <windows.h>), plus the guard object the kit
// uses around a critical section.
#ifndef TAVRO_PLATFORM_WINTHREAD_H
#define TAVRO_PLATFORM_WINTHREAD_H

#include <platform/wintypes.h>

#include <process.h>

// Enters in its constructor and leaves in its destructor, so no path can
// leave the lock held.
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
