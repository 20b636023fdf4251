#include "EnumLibrary.h"

#include <platform/dynload.h>

#include <string>

PFN_EnumUSBBoard g_pfnEnumUSBBoard = nullptr;
PFN_GetLastErrCode g_pfnGetLastErrCode = nullptr;
PFN_GetBoardCnt g_pfnGetBoardCnt = nullptr;
PFN_GetBoardInfo g_pfnGetBoardInfo = nullptr;

namespace {

HMODULE g_hEnumLib = nullptr;
PFN_DravikBoardPlace g_pfnBoardPlace = nullptr;
std::string g_strFailure;

// Through the generic function pointer type: a direct cast from Windows'
// FARPROC to an export's own type warns (see platform/dynload.h).
template <typename T> bool Resolve(const char* szName, T& pfn) {
    pfn = reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddress(g_hEnumLib, szName)));
    return pfn != nullptr;
}

void ClearPointers() {
    g_pfnBoardPlace = nullptr;
    g_pfnEnumUSBBoard = nullptr;
    g_pfnGetLastErrCode = nullptr;
    g_pfnGetBoardCnt = nullptr;
    g_pfnGetBoardInfo = nullptr;
}

} // namespace

bool LoadEnumLibrary(const char* szFileName) {
    if (g_hEnumLib)
        return true;
    g_strFailure.clear();
    g_hEnumLib = LoadLibraryA(szFileName);
    if (!g_hEnumLib) {
        // A bare name is looked for as on Windows: beside the program, in the
        // working directory, then on the system's library path.
        char szProgram[1024], szCwd[1024];
        std::string strProgram = GetModuleFileNameA(nullptr, szProgram, sizeof szProgram) ? szProgram : "?";
        // Keeps the folder with its trailing separator: "/opt/kit/server" becomes "/opt/kit/".
        strProgram = strProgram.substr(0, strProgram.find_last_of("/\\") + 1);
        g_strFailure = std::string(szFileName) + " was looked for beside the program (" + strProgram +
                       "), in the working directory (" +
                       (GetCurrentDirectoryA(sizeof szCwd, szCwd) ? szCwd : "?") +
                       ") and on the system's library path: " + LoadLibraryErrorText();
        return false;
    }
    const char* const kNames[] = {"EnumUSBBoard", "GetLastErrCode", "GetBoardCnt", "GetBoardInfo"};
    // The && chain stops at the first missing export, so earlier pointers may already be set when
    // bAll is false.
    bool bAll = Resolve(kNames[0], g_pfnEnumUSBBoard) && Resolve(kNames[1], g_pfnGetLastErrCode) &&
                Resolve(kNames[2], g_pfnGetBoardCnt) && Resolve(kNames[3], g_pfnGetBoardInfo);
    if (!bAll) {
        g_strFailure = std::string(szFileName) + " lacks one of its exports EnumUSBBoard, GetLastErrCode, "
                                                 "GetBoardCnt, GetBoardInfo";
        // Resets those pointers and drops the module, so a later call tries afresh; g_strFailure
        // survives.
        FreeEnumLibrary();
        return false;
    }
    // The result is ignored: without this export the pointer stays null and EnumLibraryBoardPlace
    // returns "".
    Resolve(DRAVIK_BOARD_PLACE_EXPORT, g_pfnBoardPlace); // optional
    return true;
}

void FreeEnumLibrary() {
    // Cleared before unloading, since the addresses are invalid once the module is gone.
    ClearPointers();
    if (g_hEnumLib) {
        FreeLibrary(g_hEnumLib);
        g_hEnumLib = nullptr;
    }
}

const char* EnumLibraryFailure() {
    // Points into g_strFailure, so a later load attempt can invalidate it.
    return g_strFailure.c_str();
}

const char* EnumLibraryBoardPlace() {
    const char* szPlace = g_pfnBoardPlace ? g_pfnBoardPlace() : nullptr;
    return szPlace ? szPlace : "";
}
