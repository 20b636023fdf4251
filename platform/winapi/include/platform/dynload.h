// Windows dynamic loading, served by the POSIX dynamic linker.
//
// Contract:
// - LoadLibraryA(name): loads a shared object and returns its handle, or null
//   when the file is missing, not a shared object of this machine, or its own
//   dependencies cannot be resolved. A Windows-style path is accepted: every
//   '\' becomes '/', so ".\SDK_DLLs\QDNBOARD8.dll" is the file SDK_DLLs/QDNBOARD8.dll
//   below the current directory. A name with a folder part is taken as that
//   path (relative to the current directory); a bare name is looked for, as on
//   Windows, first in the folder of the running program, then in the current
//   directory, then where the dynamic linker looks. The file name is kept as
//   given (".dll" included); loading the same file again counts a reference.
//   All symbols are resolved at load time; the object's symbols stay private to
//   it. Blocks only for the file system and the object's constructors.
// - GetProcAddress(module, name): the address of the exported symbol name, or
//   null. Cast it (reinterpret_cast) to the export's exact function pointer
//   type before calling it.
// - FreeLibrary(module): drops one reference; the object is unloaded with the
//   last one, after which no address obtained from it may be used. TRUE on
//   success, FALSE for a null or unknown handle.
// Thread safety: any thread; the dynamic linker serialises loads and unloads.
#ifndef TAVRO_PLATFORM_DYNLOAD_H
#define TAVRO_PLATFORM_DYNLOAD_H

#include <platform/wintypes.h>

typedef const char* LPCSTR;
// The generic function pointer type: compilers accept casts from it to any
// function pointer type without a warning.
typedef void (*FARPROC)();

HMODULE LoadLibraryA(LPCSTR lpLibFileName);
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);

// - GetModuleFileNameA(null, buffer, size): the running program's full path
//   (only the null module is served). Returns its length, or 0 when it
//   can't be told or does not fit (buffer then empty).
// - GetCurrentDirectoryA(size, buffer): the working directory. Returns its
//   length, or 0 when it does not fit (buffer then empty).
DWORD GetModuleFileNameA(HMODULE hModule, char* lpFilename, DWORD nSize);
DWORD GetCurrentDirectoryA(DWORD nBufferLength, char* lpBuffer);

// ---- Extensions of this stand-in ----

// A path with a folder part taken from the working directory, as the
// loader's ".\SDK_DLLs\..." means it: here LoadLibraryA itself. (Windows
// looks for a relative path along its DLL search order, the program's folder
// first; its layer puts the working directory in front.)
HMODULE LoadLibraryFromWorkingDirectory(LPCSTR lpLibFileName);

// (On Windows: FormatMessage of GetLastError.)

// The dynamic linker's reason for the latest LoadLibraryA of the calling
// thread that failed ("" if none has failed). Valid until the thread's next
// LoadLibraryA.
const char* LoadLibraryErrorText();

#endif
