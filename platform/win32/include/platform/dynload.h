// Windows dynamic loading: the system's LoadLibraryA, GetProcAddress,
// FreeLibrary, GetModuleFileNameA and GetCurrentDirectoryA themselves.
//
// FARPROC is the system's (INT_PTR (*)()), so a direct cast to an export's
// own type trips -Wcast-function-type: cast through the generic void (*)(),
// which compilers accept in a cast to any function type, e.g.
//   reinterpret_cast<PFN_X>(reinterpret_cast<void (*)()>(GetProcAddress(h, "X")))
// (the same line builds unchanged on the POSIX stand-in).
#ifndef TAVRO_PLATFORM_DYNLOAD_H
#define TAVRO_PLATFORM_DYNLOAD_H

#include <platform/wintypes.h>

// LoadLibraryA of a relative path with a folder part (".\SDK_DLLs\x.dll")
// as the file below the working directory: the system itself would look for
// it along its DLL search order, the program's folder first. Other names go
// to LoadLibraryA as they are.
HMODULE LoadLibraryFromWorkingDirectory(LPCSTR lpLibFileName);

// The system's text for the calling thread's last error (FormatMessageA of
// GetLastError), to be read right after a LoadLibraryA that failed; "" when
// there is no error. Valid until the thread's next call.
const char* LoadLibraryErrorText();

#endif
