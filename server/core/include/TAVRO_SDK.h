// CTAVRO_SDK: the loader of the board access library, the server's only way to
// the FPGA board. Binds the library of the board model from ".\SDK_DLLs" at run
// time, programs the FPGA, opens the board and carries out the ESL transfers
// the server core asks for. Reports every step as MSG_BOARD messages.
//
// Threads: SelectBoard, Open, Close, CloseSilently and destruction on the
// owner's thread; the transfers on the server's worker; CancelOpen on any
// thread. One lock (m_Lock) serialises all but CancelOpen, so Close never
// overlaps a transfer and no transfer reaches a library that Close has
// released: a transfer on a loader whose board is not open fails at once with
// "FPGA Write Error Board is closed" / "FPGA Read Error Board is closed" (or,
// through RunTransfer, is not run at all). Whether a transfer runs is decided
// under m_Lock, against the same flag Close clears, so a Close that has begun
// is never answered by a transfer. Messages are sent with m_Lock held, so an
// observer must not call the loader from Update.
//
// A board that was gone (its handles dead: unplugged, or its process ended)
// is opened again before the next transfer: closed, programmed with the run's
// design file (an attached board's FPGA comes up unconfigured) and opened,
// and the transfer goes on when that worked ("FPGA Reopened: Board Answers
// Again"). Until then every transfer tries again and fails with the reason.
#ifndef CORVANE_TAVRO_SDK_H
#define CORVANE_TAVRO_SDK_H

#include "Subject.h"

#include <platform/dynload.h>
#include <platform/wintypes.h>

#include <atomic>
#include <chrono>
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

// How a transfer asked for through RunTransfer ended.
enum TRANSFER_RESULT {
    TRANSFER_DONE,    // latencies in m_dwLatency
    TRANSFER_FAILED,  // reported; GetTransferError says why
    TRANSFER_NOT_RUN, // nothing tried: the board is closed or a Close has begun (no message)
};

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
    // The same, for the server's loop: a transfer that finds the board closed
    // (or a Close begun) is not run and not reported, so that the loop can end
    // the connection instead of answering it.
    TRANSFER_RESULT RunTransfer(bool bWrite, WORD* pData, unsigned int nSize, unsigned int Address);
    // Closes the board, releases the library, "FPGA is closed!", DetachAll.
    // Always true. Transfers are refused from the moment it is called; a
    // transfer in flight is cancelled when the library can cancel (an optional
    // export), again every kCancelRepeat until it has returned, so a cancel
    // that lands between two steps of the transfer is not lost; "FPGA is
    // closed!" is sent before Close waits for it. A transfer so ended says it
    // was cancelled, never that the board failed.
    bool Close();
    // Whether the board is in service: opened, and no Close has begun. Any thread.
    bool IsOpen() const { return m_bOpenNow; }
    // Any thread: an Open under way stops at its next step and fails ("FPGA
    // Open Cancelled!"), and the library's wait in progress (programming,
    // opening) is cancelled. Nothing happens without an Open under way; a
    // caller that must not lose the request repeats it until Open returned.
    void CancelOpen();
    // Why the latest Open failed: its first message ("DLL Not Found!",
    // "Program FPGA Error - ...", "FPGA Open Error - ...", "FPGA Open
    // Cancelled!"); empty after a successful one. Owner's thread.
    const char* GetOpenFailure() const { return m_szOpenFailure; }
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
    TRANSFER_RESULT Transfer(bool bWrite, WORD* pData, unsigned int nSize, unsigned int Address,
                             bool bReportClosed);
    // The board that was gone, closed, programmed and opened again; false
    // with the reason in m_szTransferErr (the step and the library's text).
    bool ReopenLocked();
    // The library's cancel export, if it has one; safe against the library's
    // release on another thread.
    void CallCancel();
    void SendBoardMessage(const char* szText);
    // The folder ".\SDK_DLLs" is relative to; the program's own SDK_DLLs.
    static std::string WorkingDirectory();
    static std::string ProgramSdkFolder();

    std::string m_strLoadFailure; // why the latest LoadBoardLibraryLocked failed

  public:
    // How often Close repeats its cancel while the transfer it waits for runs.
    static constexpr std::chrono::milliseconds kCancelRepeat{20};

  private:
    std::mutex m_Lock; // serialises every operation on the bound library but the cancel
    // The run's board is in service: set by a successful Open, cleared by the
    // first step of Close (before it waits for m_Lock). Read under m_Lock where
    // it decides whether a transfer runs.
    std::atomic<bool> m_bOpenNow{false};
    bool m_bReopenDue = false;           // under m_Lock: the board was gone; reopen before the next transfer
    std::atomic<bool> m_bCancelled{false}; // Close has cancelled the transfer in flight
    std::atomic<bool> m_bOpening{false};   // an Open is under way (CancelOpen acts only then)
    std::atomic<bool> m_bOpenCancelled{false};
    char m_szTransferErr[1024] = {}; // the transfers' own, apart from m_szErrMsg of Close
    char m_szOpenFailure[1024] = {};

    // Guards the cancel export against the library's release: the cancel is
    // the one call made without m_Lock. Taken after m_Lock, never before.
    std::mutex m_CancelLock;
    PFN_TAVRO_CancelTransfer m_pfnCancel = nullptr; // optional export; under m_CancelLock
    int m_nCancelBoardIdx = 0;                      // the bound board's index; under m_CancelLock

    HMODULE m_hBoardLib;
    PFN_TAVRO_AppOpen m_pfnAppOpen;
    PFN_TAVRO_AppClose m_pfnAppClose;
    PFN_TAVRO_ESLReadData m_pfnESLReadData;
    PFN_TAVRO_ESLWriteData m_pfnESLWriteData;
    PFN_TAVRO_ProgramFPGA m_pfnProgramFPGA;
    PFN_TAVRO_GetLastErrorMsg m_pfnGetLastErrorMsg;
};

#endif
