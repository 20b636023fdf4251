// The byte, word and double-word types of the kit inside its own namespace.
// The target module's header uses only these, so a platform that includes it
// gets no BYTE, WORD or DWORD in its global namespace (where they would clash
// with other libraries' types of the same names). ESLPacket.h and TAVRO_if.h,
// whose callers name them plainly, bring them into the global namespace too.
#ifndef TAVRO_TYPES_H
#define TAVRO_TYPES_H

#include <cstdint>

#ifdef _WIN32
// Windows declares the three itself, with the same widths (DWORD is its
// 32-bit unsigned long): the kit's names are the system's, so a unit may
// include this and <windows.h> in either order.
#ifdef __MINGW32__
#include <minwindef.h>
#else
#include <windows.h>
#endif
namespace tavro {
typedef ::BYTE BYTE;
typedef ::WORD WORD;
typedef ::DWORD DWORD;
} // namespace tavro
#else
namespace tavro {
typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
} // namespace tavro
#endif
static_assert(sizeof(tavro::BYTE) == 1 && sizeof(tavro::WORD) == 2 && sizeof(tavro::DWORD) == 4,
              "the wire's widths");

#endif
