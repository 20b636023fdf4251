// A board library for the dialog tests: the six exports over a 4096-word
// memory, a log of the calls, and failures on cue (the setting
// TAVRO_RECORDING_BOARD_LIBRARY_FAIL names the exports that fail, e.g. "ProgramFPGA").
// The test binds the same file to read the log, which so survives the
// loader's FreeLibrary.
#include <platform/wintypes.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_Lock;
std::string g_strLog;
WORD g_Memory[4096];

bool Log(const std::string& strCall, const char* szExport) {
    std::lock_guard<std::mutex> guard(g_Lock);
    g_strLog += strCall + ";";
    const char* szFail = std::getenv("TAVRO_RECORDING_BOARD_LIBRARY_FAIL");
    return !(szFail && std::strstr(szFail, szExport));
}

} // namespace

FAKE_EXPORT bool TAVRO_QDN8_ProgramFPGA(int nBoard, const char* szFile) {
    return Log("ProgramFPGA(" + std::to_string(nBoard) + "," + szFile + ")", "ProgramFPGA");
}

FAKE_EXPORT bool TAVRO_QDN8_AppOpen(int nBoard) {
    return Log("AppOpen(" + std::to_string(nBoard) + ")", "AppOpen");
}

FAKE_EXPORT bool TAVRO_QDN8_AppClose(int nBoard) {
    return Log("AppClose(" + std::to_string(nBoard) + ")", "AppClose");
}

FAKE_EXPORT bool TAVRO_QDN8_ESLWriteData(int, const WORD* pData, unsigned int nSize, unsigned int nAddr,
                                         DWORD* pLat) {
    if (!Log("Write(" + std::to_string(nSize) + ")", "ESLWriteData") || nAddr + nSize > 4096)
        return false;
    std::memcpy(g_Memory + nAddr, pData, nSize * sizeof(WORD));
    pLat[0] = 1, pLat[1] = 2, pLat[2] = 3;
    return true;
}

FAKE_EXPORT bool TAVRO_QDN8_ESLReadData(int, WORD* pData, unsigned int nSize, unsigned int nAddr,
                                        DWORD* pLat) {
    if (!Log("Read(" + std::to_string(nSize) + ")", "ESLReadData") || nAddr + nSize > 4096)
        return false;
    std::memcpy(pData, g_Memory + nAddr, nSize * sizeof(WORD));
    pLat[0] = 4, pLat[1] = 5, pLat[2] = 6;
    return true;
}

FAKE_EXPORT const char* TAVRO_QDN8_GetLastErrorMsg(int) {
    return "fake failure";
}

FAKE_EXPORT const char* RecordingBoardLibrary_Log() {
    static std::string s_strCopy;
    std::lock_guard<std::mutex> guard(g_Lock);
    s_strCopy = g_strLog;
    return s_strCopy.c_str();
}

FAKE_EXPORT void RecordingBoardLibrary_ClearLog() {
    std::lock_guard<std::mutex> guard(g_Lock);
    g_strLog.clear();
}
