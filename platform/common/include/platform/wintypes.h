// The handful of Windows scalar types that the server and the board library
// are written in. Widths are those of the Windows ABI (DWORD is 32 bits even
// where unsigned long is 64), so structures keep their layout on Linux.
#ifndef TAVRO_PLATFORM_WINTYPES_H
#define TAVRO_PLATFORM_WINTYPES_H

#include <cstdint>

typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef int BOOL;
typedef void* HANDLE;
typedef void* HMODULE;
typedef std::intptr_t INT_PTR;
typedef std::uintptr_t UINT_PTR;
typedef std::uintptr_t ULONG_PTR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#endif
