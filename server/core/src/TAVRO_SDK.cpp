#include "TAVRO_SDK.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

const char g_szDllNames[TAVRO_MODEL_COUNT][20] = {
    "HWRBOARD6.dll",
    "QDNBOARD8.dll",
};

const char g_szFuncNames[TAVRO_MODEL_COUNT][TAVRO_MODEL_FUNC_COUNT][50] = {
    {"TAVRO_HWR6_AppOpen", "TAVRO_HWR6_AppClose", "TAVRO_HWR6_ESLReadData", "TAVRO_HWR6_ESLWriteData",
     "TAVRO_HWR6_ProgramFPGA", "TAVRO_HWR6_GetLastErrorMsg"},
    {"TAVRO_QDN8_AppOpen", "TAVRO_QDN8_AppClose", "TAVRO_QDN8_ESLReadData", "TAVRO_QDN8_ESLWriteData",
     "TAVRO_QDN8_ProgramFPGA", "TAVRO_QDN8_GetLastErrorMsg"},
};

const char g_szCancelNames[TAVRO_MODEL_COUNT][50] = {
    "TAVRO_HWR6_CancelTransfer",
    "TAVRO_QDN8_CancelTransfer",
};

namespace {

// Our own last-error text for a transfer that finds no open board: the library
// is not asked, it may already be released.
const char kBoardClosed[] = "Board is closed";

// Through the generic function type: Windows' FARPROC differs from it, and a
// direct cast to the export's type would warn there.
template <typename Fn> Fn Resolve(HMODULE hLib, const char* szName) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(hLib, szName)));
}

// The parts whose designs each model's library loads, for the line after a
// failed programming (same rows as g_szDllNames).
const char* const kModelParts[TAVRO_MODEL_COUNT] = {
    nullptr,
    "3s500epq208 or 3s250epq208",
};

std::atomic<bool> g_bSearchBesideProgram{false};

// A library that answers with no text at all still gives a printable message.
const char* TextOr(const char* szText) {
    return szText != nullptr ? szText : "";
}

} // namespace

CTAVRO_SDK::CTAVRO_SDK()
    : m_nBoardIdx(0), m_szDesignFile{}, m_bOpened(false),
      m_bLibLoaded(false), m_szErrMsg{}, m_szDllName{}, m_dwLatency{0, 0, 0}, m_hBoardLib(nullptr),
      m_pfnAppOpen(nullptr), m_pfnAppClose(nullptr), m_pfnESLReadData(nullptr), m_pfnESLWriteData(nullptr),
      m_pfnProgramFPGA(nullptr), m_pfnGetLastErrorMsg(nullptr) {}

CTAVRO_SDK::~CTAVRO_SDK() {
    Close();
}

void CTAVRO_SDK::SendBoardMessage(const char* szText) {
    SendMessageNow(MSG_BOARD, szText);
}

void CTAVRO_SDK::SelectBoard(const char* szBoardModel) {
    CloseSilently();
    std::lock_guard<std::mutex> lock(m_Lock);
    // The last character, read as a one-character decimal string; the model
    // texts end in the board's index. No text at all selects board 0.
    m_nBoardIdx = 0;
    if (szBoardModel != nullptr && *szBoardModel != '\0') {
        const char c = szBoardModel[std::strlen(szBoardModel) - 1];
        if (c >= '0' && c <= '9')
            m_nBoardIdx = c - '0';
    }
    std::snprintf(m_szDllName, sizeof(m_szDllName), "%s", g_szDllNames[1]);
}

void CTAVRO_SDK::SearchBesideProgram(bool bOn) {
    g_bSearchBesideProgram = bOn;
}

std::string CTAVRO_SDK::WorkingDirectory() {
    char szDir[1024];
    return GetCurrentDirectoryA(sizeof szDir, szDir) > 0 ? std::string(szDir) : std::string("?");
}

std::string CTAVRO_SDK::ProgramSdkFolder() {
    char szProgram[1024];
    if (GetModuleFileNameA(nullptr, szProgram, sizeof szProgram) == 0)
        return std::string();
    std::string strFolder(szProgram);
    size_t nSep = strFolder.find_last_of("/\\");
    return nSep == std::string::npos ? std::string() : strFolder.substr(0, nSep + 1) + "SDK_DLLs";
}

bool CTAVRO_SDK::Open() {
    std::lock_guard<std::mutex> lock(m_Lock);
    char szPath[1024];
    std::snprintf(szPath, sizeof(szPath), "%s\\%s", TAVRO_SDK_DLL_FOLDER, m_szDllName);

    const bool bProgram = m_szDesignFile[0] != '\0';
    if (!bProgram)
        SendBoardMessage("Warning: User Program FPGA MANUALLY!");

    if (!LoadBoardLibraryLocked(szPath)) {
        // Where it looked and why, each on a line after the message.
        std::vector<std::string> tried{std::string("Looked for ") + szPath + " in " + WorkingDirectory() + ": " +
                                       m_strLoadFailure};
        bool bLoaded = false;
        std::string strBeside = g_bSearchBesideProgram ? ProgramSdkFolder() : std::string();
        if (!strBeside.empty()) {
            const char* szSep = strBeside.find('/') != std::string::npos ? "/" : "\\";
            std::string strPath = strBeside + szSep + m_szDllName;
            bLoaded = LoadBoardLibraryLocked(strPath.c_str());
            tried.push_back("Looked for " + strPath + ": " + m_strLoadFailure);
        }
        if (!bLoaded) {
            SendBoardMessage("DLL Not Found!");
            for (const std::string& strLine : tried)
                SendBoardMessage(strLine.c_str());
            return false;
        }
    }
    m_bLibLoaded = true;

    if (bProgram && !m_pfnProgramFPGA(m_nBoardIdx, m_szDesignFile)) {
        std::snprintf(m_szErrMsg, sizeof(m_szErrMsg), "Program FPGA Error - %s",
                      TextOr(m_pfnGetLastErrorMsg(m_nBoardIdx)));
        SendBoardMessage(m_szErrMsg);
        // Which file, seen from where, and what the board takes.
        int nModel = 0;
        while (nModel < TAVRO_MODEL_COUNT && std::strcmp(m_szDllName, g_szDllNames[nModel]) != 0)
            ++nModel;
        const bool bRelative = m_szDesignFile[0] != '/' && m_szDesignFile[0] != '\\' &&
                               !(m_szDesignFile[0] != '\0' && m_szDesignFile[1] == ':');
        std::string strLine = std::string("Design file: ") + m_szDesignFile +
                              (bRelative ? " (in " + WorkingDirectory() + ")" : std::string());
        if (nModel < TAVRO_MODEL_COUNT && kModelParts[nModel] != nullptr)
            strLine += std::string("; the board takes .bit designs for the part ") + kModelParts[nModel];
        SendBoardMessage(strLine.c_str());
        return false;
    }
    if (!m_pfnAppOpen(m_nBoardIdx)) {
        std::snprintf(m_szErrMsg, sizeof(m_szErrMsg), "FPGA Open Error - %s",
                      TextOr(m_pfnGetLastErrorMsg(m_nBoardIdx)));
        SendBoardMessage(m_szErrMsg);
        return false;
    }
    SendBoardMessage("FPGA initialization is done...");
    m_bOpened = true;
    m_bOpenNow = true;
    return true;
}

bool CTAVRO_SDK::ESLWriteData(WORD* pData, unsigned int nSize, unsigned int Address) {
    return Transfer(true, pData, nSize, Address);
}

bool CTAVRO_SDK::ESLReadData(WORD* pBuffer, unsigned int nSize, unsigned int Address) {
    return Transfer(false, pBuffer, nSize, Address);
}

bool CTAVRO_SDK::Transfer(bool bWrite, WORD* pData, unsigned int nSize, unsigned int Address) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_dwLatency[0] = m_dwLatency[1] = m_dwLatency[2] = 0;
    // A Close that has begun refuses the transfer even before it has the lock.
    const bool bOpen = m_bOpened && m_bOpenNow;
    const bool bOk = bOpen && (bWrite ? m_pfnESLWriteData(m_nBoardIdx, pData, nSize, Address, m_dwLatency)
                                      : m_pfnESLReadData(m_nBoardIdx, pData, nSize, Address, m_dwLatency));
    if (!bOk) {
        std::snprintf(m_szTransferErr, sizeof(m_szTransferErr), "%s %s",
                      bWrite ? "FPGA Write Error" : "FPGA Read Error",
                      bOpen ? TextOr(m_pfnGetLastErrorMsg(m_nBoardIdx)) : kBoardClosed);
        // A library that failed may still have written latencies: a failure is 0, 0, 0.
        m_dwLatency[0] = m_dwLatency[1] = m_dwLatency[2] = 0;
        SendBoardMessage(m_szTransferErr);
    }
    return bOk;
}

void CTAVRO_SDK::CloseLocked(bool bReport, bool bSayClosed) {
    m_bOpenNow = false;
    if (m_bOpened && !m_pfnAppClose(m_nBoardIdx) && bReport) {
        std::snprintf(m_szErrMsg, sizeof(m_szErrMsg), "FPGA Close Error %s",
                      TextOr(m_pfnGetLastErrorMsg(m_nBoardIdx)));
        SendBoardMessage(m_szErrMsg);
    }
    if (m_bLibLoaded)
        FreeBoardLibraryLocked();
    if (bReport && bSayClosed)
        SendBoardMessage("FPGA is closed!");
    m_bOpened = false;
    m_bLibLoaded = false;
}

bool CTAVRO_SDK::Close() {
    // From here on no new transfer starts.
    m_bOpenNow = false;
    bool bSaidClosed = false;
    std::unique_lock<std::mutex> lock(m_Lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        // A transfer is in flight: the user hears at once that the board is
        // closed (nothing more runs on it), and the transfer is cancelled if
        // the library can, rather than waiting out the board's time-out.
        SendBoardMessage("FPGA is closed!");
        bSaidClosed = true;
        if (PFN_TAVRO_CancelTransfer pfnCancel = m_pfnCancel)
            pfnCancel(m_nBoardIdx);
        lock.lock();
    }
    CloseLocked(true, !bSaidClosed);
    DetachAll();
    return true;
}

void CTAVRO_SDK::CloseSilently() {
    std::lock_guard<std::mutex> lock(m_Lock);
    CloseLocked(false, false);
}

bool CTAVRO_SDK::LoadBoardLibrary(const char* szPath) {
    std::lock_guard<std::mutex> lock(m_Lock);
    return LoadBoardLibraryLocked(szPath);
}

void CTAVRO_SDK::FreeBoardLibrary() {
    std::lock_guard<std::mutex> lock(m_Lock);
    FreeBoardLibraryLocked();
    m_bOpened = false;
    m_bLibLoaded = false;
}

bool CTAVRO_SDK::LoadBoardLibraryLocked(const char* szPath) {
    if (m_hBoardLib != nullptr)
        return true;
    m_strLoadFailure = "no path";
    if (szPath == nullptr)
        return false;
    // ".\SDK_DLLs" means below the working directory, which Windows' own
    // search for a relative path does not look in first.
    HMODULE hLib = LoadLibraryFromWorkingDirectory(szPath);
    if (hLib == nullptr) {
        m_strLoadFailure = LoadLibraryErrorText();
        return false;
    }

    int nModel = 0;
    while (nModel < TAVRO_MODEL_COUNT && std::strstr(szPath, g_szDllNames[nModel]) == nullptr)
        ++nModel;
    if (nModel == TAVRO_MODEL_COUNT) {
        m_strLoadFailure = "not a board library the server knows";
        FreeLibrary(hLib);
        return false;
    }

    const char(&names)[TAVRO_MODEL_FUNC_COUNT][50] = g_szFuncNames[nModel];
    auto pfnAppOpen = Resolve<PFN_TAVRO_AppOpen>(hLib, names[0]);
    auto pfnAppClose = pfnAppOpen ? Resolve<PFN_TAVRO_AppClose>(hLib, names[1]) : nullptr;
    auto pfnRead = pfnAppClose ? Resolve<PFN_TAVRO_ESLReadData>(hLib, names[2]) : nullptr;
    auto pfnWrite = pfnRead ? Resolve<PFN_TAVRO_ESLWriteData>(hLib, names[3]) : nullptr;
    auto pfnProgram = pfnWrite ? Resolve<PFN_TAVRO_ProgramFPGA>(hLib, names[4]) : nullptr;
    auto pfnLastError = pfnProgram ? Resolve<PFN_TAVRO_GetLastErrorMsg>(hLib, names[5]) : nullptr;
    if (pfnLastError == nullptr) {
        m_strLoadFailure = "the library lacks one of the six exports";
        FreeLibrary(hLib);
        return false;
    }
    m_hBoardLib = hLib;
    m_pfnAppOpen = pfnAppOpen;
    m_pfnAppClose = pfnAppClose;
    m_pfnESLReadData = pfnRead;
    m_pfnESLWriteData = pfnWrite;
    m_pfnProgramFPGA = pfnProgram;
    m_pfnGetLastErrorMsg = pfnLastError;
    m_pfnCancel = Resolve<PFN_TAVRO_CancelTransfer>(hLib, g_szCancelNames[nModel]);
    return true;
}

void CTAVRO_SDK::FreeBoardLibraryLocked() {
    if (m_hBoardLib != nullptr)
        FreeLibrary(m_hBoardLib);
    m_hBoardLib = nullptr;
    m_pfnAppOpen = nullptr;
    m_pfnAppClose = nullptr;
    m_pfnESLReadData = nullptr;
    m_pfnESLWriteData = nullptr;
    m_pfnProgramFPGA = nullptr;
    m_pfnGetLastErrorMsg = nullptr;
    m_pfnCancel = nullptr;
}
