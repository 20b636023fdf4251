// CTAVRO_SDK: the loader of the board access library, the server's only way to
// the FPGA board. Binds the library of the board model from ".\SDK_DLLs" at run
// time, programs the FPGA, opens the board and carries out the ESL transfers
// the server core asks for. Reports every step as MSG_BOARD messages.
//
// Threads: SelectBoard, Open, Close, CloseSilently and destruction on the
// owner's thread; the two transfers on the server's worker. One lock serialises
// them all, so Close never overlaps a transfer and no transfer reaches a
// library that Close has released: a transfer on a loader whose board is not
// open fails at once with "FPGA Write Error Board is closed" / "FPGA Read Error
// Board is closed". Messages are sent with that lock held, so an observer must
// not call the loader from Update.
#ifndef CORVANE_TAVRO_SDK_H
#define CORVANE_TAVRO_SDK_H

#include "Subject.h"

#include <platform/dynload.h>
#include <platform/wintypes.h>

#include <atomic>
#include <mutex>
#include <string>

// The model table: library file names and their six export names, in the order
// AppOpen, AppClose, ESLReadData, ESLWriteData, ProgramFPGA, GetLastErrorMsg.
constexpr int TAVRO_MODEL_COUNT = 2;
constexpr int TAVRO_MODEL_FUNC_COUNT = 6;
extern const char g_szDllNames[TAVRO_MODEL_COUNT][20];
extern const char g_szFuncNames[TAVRO_MODEL_COUNT][TAVRO_MODEL_FUNC_COUNT][50];
// The optional cancel export of each model (may be missing from a library).
extern const char g_szCancelNames[TAVRO_MODEL_COUNT][50];

// Folder of the board libraries, relative to the current directory.
#define TAVRO_SDK_DLL_FOLDER ".\\SDK_DLLs"

// The board library's exports as the loader calls them (one-byte bool results).
typedef bool (*PFN_TAVRO_AppOpen)(int nBoardIdx);
typedef bool (*PFN_TAVRO_AppClose)(int nBoardIdx);
typedef bool (*PFN_TAVRO_ESLReadData)(int nBoardIdx, WORD* pBuffer, unsigned int nSize, unsigned int Address,
                                      DWORD* pLatency);
typedef bool (*PFN_TAVRO_ESLWriteData)(int nBoardIdx, const WORD* pData, unsigned int nSize,
                                       unsigned int Address, DWORD* pLatency);
typedef bool (*PFN_TAVRO_ProgramFPGA)(int nBoardIdx, const char* szDesignFile);
typedef const char* (*PFN_TAVRO_GetLastErrorMsg)(int nBoardIdx);
// Optional export, looked up by name: ends the transfer in flight on a board
// from another thread, so that a close need not wait out the board's time-out.
typedef bool (*PFN_TAVRO_CancelTransfer)(int nBoardIdx);

class CTAVRO_SDK : public CSubject {
  public:
    CTAVRO_SDK();
    ~CTAVRO_SDK(); // Close()
    CTAVRO_SDK(const CTAVRO_SDK&) = delete;
    CTAVRO_SDK& operator=(const CTAVRO_SDK&) = delete;

    // Closes whatever was open (silently) and takes the board index from the
    // last character of the model text: a digit gives its value, anything else
    // (or an empty text) 0.
    void SelectBoard(const char* szBoardModel);
    // Binds the library, programs the FPGA (skipped with a warning when
    // m_szDesignFile is empty), opens the board.
    bool Open();
    // One transfer of nSize 16-bit words at word address Address; latencies in
    // m_dwLatency (0, 0, 0 after a failure).
    bool ESLWriteData(WORD* pData, unsigned int nSize, unsigned int Address);
    bool ESLReadData(WORD* pBuffer, unsigned int nSize, unsigned int Address);
    // Closes the board, releases the library, "FPGA is closed!", DetachAll.
    // Always true. Transfers are refused from the moment it is called; a
    // transfer in flight is cancelled when the library can cancel (an optional
    // export), and "FPGA is closed!" is sent before Close waits for it.
    bool Close();
    // Whether the board is open and no Close has begun. Any thread.
    bool IsOpen() const { return m_bOpenNow; }
    // The reason of the latest failed transfer ("FPGA Read Error ..."). Only
    // for the thread that runs the transfers, between transfers.
    const char* GetTransferError() const { return m_szTransferErr; }
    void CloseSilently();
    bool LoadBoardLibrary(const char* szPath);
    void FreeBoardLibrary();

    // Where Open looks when .\SDK_DLLs below the working directory has no
    // board library: the SDK_DLLs folder beside the running program, so an
    // installed server runs from any working directory (and relative paths
    // on its command line keep meaning what they meant there). Off until the
    // program turns it on; the working directory always comes first.
    static void SearchBesideProgram(bool bOn);

    int m_nBoardIdx;
    char m_szDesignFile[1024]; // empty: the FPGA is programmed by other means
    bool m_bOpened;
    bool m_bLibLoaded;
    char m_szErrMsg[1024];
    char m_szDllName[30];
    DWORD m_dwLatency[3]; // request, response, operation, in board clock cycles

  private:
    bool LoadBoardLibraryLocked(const char* szPath);
    void FreeBoardLibraryLocked();
    void CloseLocked(bool bReport, bool bSayClosed);
    bool Transfer(bool bWrite, WORD* pData, unsigned int nSize, unsigned int Address);
    void SendBoardMessage(const char* szText);
    // The folder ".\SDK_DLLs" is relative to; the program's own SDK_DLLs.
    static std::string WorkingDirectory();
    static std::string ProgramSdkFolder();

    std::string m_strLoadFailure; // why the latest LoadBoardLibraryLocked failed

    std::mutex m_Lock; // serialises every operation on the bound library
    std::atomic<bool> m_bOpenNow{false}; // m_bOpened, and no Close under way
    char m_szTransferErr[1024] = {};      // the transfers' own, apart from m_szErrMsg of Close
    // Optional; set under m_Lock, read by Close before it takes the lock.
    std::atomic<PFN_TAVRO_CancelTransfer> m_pfnCancel{nullptr};

    HMODULE m_hBoardLib;
    PFN_TAVRO_AppOpen m_pfnAppOpen;
    PFN_TAVRO_AppClose m_pfnAppClose;
    PFN_TAVRO_ESLReadData m_pfnESLReadData;
    PFN_TAVRO_ESLWriteData m_pfnESLWriteData;
    PFN_TAVRO_ProgramFPGA m_pfnProgramFPGA;
    PFN_TAVRO_GetLastErrorMsg m_pfnGetLastErrorMsg;
};

#endif
