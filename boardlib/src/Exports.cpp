// The shared object's own unit: the exports themselves live in qdn8_core,
// linked in whole; this checks at compile time that their declarations stay
// the C-linkage, one-byte-bool surface the loader binds by name.
#include <QDNBOARD8.h>

#include <type_traits>

static_assert(sizeof(bool) == 1, "exports return a one-byte bool");
static_assert(std::is_same<decltype(&TAVRO_QDN8_ESLReadData),
                           bool (*)(int, WORD*, unsigned int, unsigned int, DWORD*)>::value,
              "ESL read signature");
static_assert(std::is_same<decltype(&TAVRO_QDN8_GetLastErrorMsg), const char* (*)(int)>::value,
              "last-error signature");
