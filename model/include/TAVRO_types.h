// The byte, word and double-word types of the kit inside its own namespace.
// The target module's header uses only these, so a platform that includes it
// gets no BYTE, WORD or DWORD in its global namespace (where they would clash
// with other libraries' types of the same names). ESLPacket.h and TAVRO_if.h,
// whose callers name them plainly, bring them into the global namespace too.
#ifndef TAVRO_TYPES_H
#define TAVRO_TYPES_H

#include <cstdint>

namespace tavro {
typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
} // namespace tavro

#endif
