// The binding of the board enumeration library (see platform/dravik.h).
// Dialog thread only.
#ifndef CORVANE_ENUMLIBRARY_H
#define CORVANE_ENUMLIBRARY_H

#include <platform/dravik.h>

#define CORVANE_ENUM_LIBRARY "Dravik.dll"

// Binds the library once: true when it and all four exports are there (also
// when it was bound already). On a missing export the library is released.
bool LoadEnumLibrary(const char* szFileName);
// Releases the binding; the program calls it once at its end.
void FreeEnumLibrary();
// Where the latest failed LoadEnumLibrary looked and why ("" after success).
const char* EnumLibraryFailure();
// Where the bound library looks for boards, or "" when it does not say.
const char* EnumLibraryBoardPlace();

extern PFN_EnumUSBBoard g_pfnEnumUSBBoard;
extern PFN_GetLastErrCode g_pfnGetLastErrCode;
extern PFN_GetBoardCnt g_pfnGetBoardCnt;
extern PFN_GetBoardInfo g_pfnGetBoardInfo;

#endif
