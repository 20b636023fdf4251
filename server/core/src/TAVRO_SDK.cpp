#include "TAVRO_SDK.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

// The row number is the model number and must agree across g_szDllNames, g_szFuncNames,
// g_szCancelNames and kModelParts. A path ending in QDNBOARD8.dll gives row 1, and so the QDN8
// exports.
const char g_szDllNames[TAVRO_MODEL_COUNT][20] = {
    "HWRBOARD6.dll",
    "QDNBOARD8.dll",
};

// LoadBoardLibraryLocked picks the names by column number, so their order within a row is fixed.
const char g_szFuncNames[TAVRO_MODEL_COUNT][TAVRO_MODEL_FUNC_COUNT][50] = {
    {"TAVRO_HWR6_AppOpen", "TAVRO_HWR6_AppClose", "TAVRO_HWR6_ESLReadData", "TAVRO_HWR6_ESLWriteData",
     "TAVRO_HWR6_ProgramFPGA", "TAVRO_HWR6_GetLastErrorMsg"},
    {"TAVRO_QDN8_AppOpen", "TAVRO_QDN8_AppClose", "TAVRO_QDN8_ESLReadData", "TAVRO_QDN8_ESLWriteData",
     "TAVRO_QDN8_ProgramFPGA", "TAVRO_QDN8_GetLastErrorMsg"},
};

// Kept apart from the six required exports because a library may lack this one and still load.
const char g_szCancelNames[TAVRO_MODEL_COUNT][50] = {
    "TAVRO_HWR6_CancelTransfer",
    "TAVRO_QDN8_CancelTransfer",
};

namespace {

// Our own last-error text for a transfer that finds no open board: the library
// is not asked, it may already be released.
const char kBoardClosed[] = "Board is closed";
// Ours too, for a transfer Close has cancelled when the library's own text
// does not say so (a library that reports its cancel as a USB error).
const char kCancelledByClose[] = "Transfer cancelled: the board is being closed";

// The library's failure texts of a board whose handles are dead (unplugged,
// or its process ended): only opening it again can bring it back.
bool SaysBoardIsGone(const char* szText) {
    return szText != nullptr && std::strstr(szText, "board is gone") != nullptr;
}

bool SaysCancelled(const char* szText) {
    return szText != nullptr && std::strstr(szText, "cancel") != nullptr;
}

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

// One switch for all CTAVRO_SDK objects, so it is atomic rather than guarded by the m_Lock of any
// one of them.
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

// Observers run inside this call, mostly while m_Lock is held. That mutex is not recursive, so an
// Update must not call back into Open, Close or a transfer on the same object.
void CTAVRO_SDK::SendBoardMessage(const char* szText) {
    SendMessageNow(MSG_BOARD, szText);
}

void CTAVRO_SDK::SelectBoard(const char* szBoardModel) {
    // Closes the old board while m_nBoardIdx still names it. It takes m_Lock itself, so it has to
    // run before the lock below.
    CloseSilently();
    std::lock_guard<std::mutex> lock(m_Lock);
    // The last character, read as a one-character decimal string; the model
    // texts end in the board's index. No text at all selects board 0.
    m_nBoardIdx = 0;
    if (szBoardModel != nullptr && *szBoardModel != '\0') {
        const char c = szBoardModel[std::strlen(szBoardModel) - 1];
        // Any other last character leaves board 0 selected.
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

// For a program at C:\app\server.exe this gives C:\app\SDK_DLLs. An empty result tells Open that
// there is no second place to look.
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
    m_bOpenCancelled = false;
    m_bOpening = true;
    m_szOpenFailure[0] = '\0';
    auto failed = [this](const char* szText) {
        std::snprintf(m_szOpenFailure, sizeof(m_szOpenFailure), "%s", szText);
        return false;
    };
    struct OpeningEnds {
        std::atomic<bool>& b;
        ~OpeningEnds() { b = false; }
    } opening{m_bOpening};
    // A cancel between two steps: the next one does not begin.
    auto cancelled = [this] {
        if (!m_bOpenCancelled)
            return false;
        SendBoardMessage("FPGA Open Cancelled!");
        std::snprintf(m_szOpenFailure, sizeof(m_szOpenFailure), "FPGA Open Cancelled!");
        return true;
    };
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
            return failed("DLL Not Found!");
        }
    }
    m_bLibLoaded = true;

    if (cancelled())
        return false;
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
        return failed(m_szErrMsg);
    }
    if (cancelled())
        return false;
    if (!m_pfnAppOpen(m_nBoardIdx)) {
        std::snprintf(m_szErrMsg, sizeof(m_szErrMsg), "FPGA Open Error - %s",
                      TextOr(m_pfnGetLastErrorMsg(m_nBoardIdx)));
        SendBoardMessage(m_szErrMsg);
        return failed(m_szErrMsg);
    }
    m_bOpened = true;
    if (cancelled())
        return false; // the caller's Close closes it
    SendBoardMessage("FPGA initialization is done...");
    m_bReopenDue = false;
    m_bCancelled = false;
    m_bOpenNow = true;
    return true;
}

void CTAVRO_SDK::CancelOpen() {
    if (!m_bOpening)
        return;
    m_bOpenCancelled = true;
    CallCancel();
}

void CTAVRO_SDK::CallCancel() {
    std::lock_guard<std::mutex> lock(m_CancelLock);
    if (m_pfnCancel != nullptr)
        m_pfnCancel(m_nCancelBoardIdx);
}

bool CTAVRO_SDK::ESLWriteData(WORD* pData, unsigned int nSize, unsigned int Address) {
    return Transfer(true, pData, nSize, Address, true) == TRANSFER_DONE;
}

bool CTAVRO_SDK::ESLReadData(WORD* pBuffer, unsigned int nSize, unsigned int Address) {
    return Transfer(false, pBuffer, nSize, Address, true) == TRANSFER_DONE;
}

TRANSFER_RESULT CTAVRO_SDK::RunTransfer(bool bWrite, WORD* pData, unsigned int nSize, unsigned int Address) {
    return Transfer(bWrite, pData, nSize, Address, false);
}

bool CTAVRO_SDK::ReopenLocked() {
    // Its handles are dead: closed first (the library forgets them), then as
    // at Open, without the messages of a start.
    if (m_bOpened)
        m_pfnAppClose(m_nBoardIdx);
    m_bOpened = false;
    const char* szStep = nullptr;
    if (m_szDesignFile[0] != '\0' && !m_pfnProgramFPGA(m_nBoardIdx, m_szDesignFile))
        szStep = "Program FPGA Error - ";
    else if (!m_pfnAppOpen(m_nBoardIdx))
        szStep = "FPGA Open Error - ";
    if (szStep != nullptr) {
        std::snprintf(m_szTransferErr, sizeof(m_szTransferErr), "%s%s", szStep,
                      TextOr(m_pfnGetLastErrorMsg(m_nBoardIdx)));
        return false;
    }
    m_bOpened = true;
    m_bReopenDue = false;
    SendBoardMessage("FPGA Reopened: Board Answers Again");
    return true;
}

TRANSFER_RESULT CTAVRO_SDK::Transfer(bool bWrite, WORD* pData, unsigned int nSize, unsigned int Address,
                                     bool bReportClosed) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_dwLatency[0] = m_dwLatency[1] = m_dwLatency[2] = 0;
    const char* szOp = bWrite ? "FPGA Write Error" : "FPGA Read Error";
    // Decided here, under the lock, against the flag Close clears first: a
    // Close that has begun never sees a transfer start after it.
    if (!m_bOpenNow || !m_bLibLoaded) {
        std::snprintf(m_szTransferErr, sizeof(m_szTransferErr), "%s %s", szOp, kBoardClosed);
        if (!bReportClosed)
            return TRANSFER_NOT_RUN;
        SendBoardMessage(m_szTransferErr);
        return TRANSFER_FAILED;
    }
    bool bOk = false, bRan = false;
    std::string strReason; // failures only
    const bool bReopened = m_bReopenDue;
    if (bReopened && !ReopenLocked()) {
        strReason = m_szTransferErr;
    } else if (bReopened && !m_bOpenNow) {
        strReason = kBoardClosed;
    } else {
        bRan = true;
        bOk = bWrite ? m_pfnESLWriteData(m_nBoardIdx, pData, nSize, Address, m_dwLatency)
                     : m_pfnESLReadData(m_nBoardIdx, pData, nSize, Address, m_dwLatency);
        if (!bOk) {
            const char* szLibrary = TextOr(m_pfnGetLastErrorMsg(m_nBoardIdx));
            // Close cancelled it: the board did not fail, whatever the library says.
            const bool bCancelled = m_bCancelled && !m_bOpenNow;
            strReason = bCancelled && !SaysCancelled(szLibrary) ? kCancelledByClose : szLibrary;
            if (!bCancelled && SaysBoardIsGone(szLibrary))
                m_bReopenDue = true;
        }
    }
    // Opening it again took long enough for a Close to begin: nothing ran.
    if (!bRan && !m_bOpenNow && !bReportClosed)
        return TRANSFER_NOT_RUN;
    if (!bOk) {
        std::snprintf(m_szTransferErr, sizeof(m_szTransferErr), "%s %s", szOp, strReason.c_str());
        // A library that failed may still have written latencies: a failure is 0, 0, 0.
        m_dwLatency[0] = m_dwLatency[1] = m_dwLatency[2] = 0;
        SendBoardMessage(m_szTransferErr);
    }
    return bOk ? TRANSFER_DONE : TRANSFER_FAILED;
}

// Shared by the reporting and the silent close. It also suits a board that never opened: AppClose
// is then skipped and only a loaded library is freed.
void CTAVRO_SDK::CloseLocked(bool bReport, bool bSayClosed) {
    m_bOpenNow = false;
    // bReport stands last so that a silent close still calls AppClose. Both this call and the
    // error text need the library, so they come before it is freed.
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
        // the library can, rather than waiting out the board's time-out. The
        // cancel is repeated until the transfer has returned: one that came
        // before the library's wait began would find nothing to end.
        SendBoardMessage("FPGA is closed!");
        bSaidClosed = true;
        m_bCancelled = true;
        // (Polled: a timed lock would do, but the thread checkers we run
        // under do not follow one.)
        auto tNextCancel = std::chrono::steady_clock::now();
        while (!lock.try_lock()) {
            if (std::chrono::steady_clock::now() >= tNextCancel) {
                CallCancel();
                tNextCancel += kCancelRepeat;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    CloseLocked(true, !bSaidClosed);
    DetachAll();
    return true;
}

// Sends no messages and keeps the observers, so those attached before SelectBoard also hear the
// Open that follows.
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
    // Makes Transfer refuse from now on instead of calling a pointer that was just cleared.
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
    std::lock_guard<std::mutex> cancelLock(m_CancelLock);
    m_pfnCancel = Resolve<PFN_TAVRO_CancelTransfer>(hLib, g_szCancelNames[nModel]);
    m_nCancelBoardIdx = m_nBoardIdx;
    return true;
}

void CTAVRO_SDK::FreeBoardLibraryLocked() {
    std::lock_guard<std::mutex> cancelLock(m_CancelLock);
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
