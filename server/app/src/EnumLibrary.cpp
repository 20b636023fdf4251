#include "EnumLibrary.h"

#include <platform/dynload.h>

PFN_EnumUSBBoard g_pfnEnumUSBBoard = nullptr;
PFN_GetLastErrCode g_pfnGetLastErrCode = nullptr;
PFN_GetBoardCnt g_pfnGetBoardCnt = nullptr;
PFN_GetBoardInfo g_pfnGetBoardInfo = nullptr;

namespace {

HMODULE g_hEnumLib = nullptr;

template <typename T> bool Resolve(const char* szName, T& pfn) {
    pfn = reinterpret_cast<T>(GetProcAddress(g_hEnumLib, szName));
    return pfn != nullptr;
}

void ClearPointers() {
    g_pfnEnumUSBBoard = nullptr;
    g_pfnGetLastErrCode = nullptr;
    g_pfnGetBoardCnt = nullptr;
    g_pfnGetBoardInfo = nullptr;
}

} // namespace

bool LoadEnumLibrary(const char* szFileName) {
    if (g_hEnumLib)
        return true;
    g_hEnumLib = LoadLibraryA(szFileName);
    if (!g_hEnumLib)
        return false;
    if (!Resolve("EnumUSBBoard", g_pfnEnumUSBBoard) || !Resolve("GetLastErrCode", g_pfnGetLastErrCode) ||
        !Resolve("GetBoardCnt", g_pfnGetBoardCnt) || !Resolve("GetBoardInfo", g_pfnGetBoardInfo)) {
        FreeEnumLibrary();
        return false;
    }
    return true;
}

void FreeEnumLibrary() {
    ClearPointers();
    if (g_hEnumLib) {
        FreeLibrary(g_hEnumLib);
        g_hEnumLib = nullptr;
    }
}
