// On Windows the kit's code takes the Windows scalar types (BYTE, WORD, DWORD,
// BOOL, HANDLE, HMODULE, ...) from the system itself. The lean variant keeps
// <windows.h> from dragging in the old winsock.h (which would clash with
// <winsock2.h>) and the min/max macros (which would break std::min).
#ifndef TAVRO_PLATFORM_WINTYPES_H
#define TAVRO_PLATFORM_WINTYPES_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <windows.h>

#endif
