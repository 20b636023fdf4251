// A scripted enumeration library for the dialog tests. The boards come from
// the setting TAVRO_FAKE_BOARDS, read at every EnumUSBBoard:
// "name|model|type;name|model|type..." with type in hex (e.g. 2200).
#include <platform/dravik.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Unmangled, visible names let a loader find the functions by name.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Filled by EnumUSBBoard and read by the other calls, which see the list as of the last
// enumeration.
std::vector<BOARD_INFO> g_Boards;

// Cuts long text to nDest - 1 bytes, so the result stays zero-terminated; nDest must be at least
// 1.
void Copy(char* pDest, size_t nDest, const std::string& s) {
    std::memset(pDest, 0, nDest);
    std::memcpy(pDest, s.data(), std::min(s.size(), nDest - 1));
}

} // namespace

FAKE_EXPORT int EnumUSBBoard(int, int) {
    g_Boards.clear();
    const char* szSpec = std::getenv("TAVRO_FAKE_BOARDS");
    std::string strSpec = szSpec ? szSpec : "";
    size_t nPos = 0;
    while (nPos < strSpec.size()) {
        size_t nEnd = strSpec.find(';', nPos);
        if (nEnd == std::string::npos)
            nEnd = strSpec.size();
        std::string strEntry = strSpec.substr(nPos, nEnd - nPos);
        // After the last entry this lies past the end, which stops the loop.
        nPos = nEnd + 1;
        size_t nBar1 = strEntry.find('|');
        size_t nBar2 = strEntry.find('|', nBar1 + 1);
        // An entry with fewer than two bars is skipped and takes no index.
        if (nBar1 == std::string::npos || nBar2 == std::string::npos)
            continue;
        BOARD_INFO info{};
        Copy(info.BoardName, sizeof info.BoardName, strEntry.substr(0, nBar1));
        Copy(info.BoardModel, sizeof info.BoardModel, strEntry.substr(nBar1 + 1, nBar2 - nBar1 - 1));
        // For "QDN8 USB Board|QDN8-USB-0|2200" the bars are at 14 and 25, the model is 10
        // characters long and the type is 0x2200.
        info.BoardType = static_cast<WORD>(std::strtoul(strEntry.c_str() + nBar2 + 1, nullptr, 16));
        g_Boards.push_back(info);
    }
    return static_cast<int>(g_Boards.size());
}

// A bad index or null pointer returns 0 and writes nothing.
FAKE_EXPORT int GetBoardInfo(int nIndex, BOARD_INFO* pInfo) {
    if (nIndex < 0 || nIndex >= static_cast<int>(g_Boards.size()) || !pInfo)
        return 0;
    *pInfo = g_Boards[static_cast<size_t>(nIndex)];
    return 1;
}

FAKE_EXPORT int GetLastErrCode() {
    return 0;
}

#ifndef FAKE_DRAVIK_WITHOUT_BOARD_CNT
// Defining the macro above builds a library that lacks this export.
FAKE_EXPORT int GetBoardCnt() {
    return static_cast<int>(g_Boards.size());
}
#endif
