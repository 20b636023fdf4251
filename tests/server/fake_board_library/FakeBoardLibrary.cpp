// A board access library for tests: the six exports over an in-memory design
// of FAKE_BOARD_WORDS words with fixed latencies. Failures are switched on by
// the test; a held transfer (or programming) waits until the test releases it
// or, when the test allows it, the cancel export ends it.
// Built without TAVRO_QDN8_GetLastErrorMsg (FAKE_BOARD_LACKS_EXPORT) it is the
// library that lacks an export.
#include "FakeBoardLibraryControl.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr size_t kMaxLogChars = 16384;

struct Board {
    std::mutex lock;
    std::condition_variable changed;
    WORD aMemory[FAKE_BOARD_WORDS] = {};
    unsigned nFailures = 0;
    bool bHold = false;
    bool bHeld = false;
    // Cancel: a held transfer ends, failing with this text (empty: the cancel
    // export ends nothing). A cancel that comes while no transfer is held is
    // lost, as one that lands between two steps of a real transfer would be.
    std::string cancelText;
    bool bCancel = false;
    int nPreHoldMs = 0; // a held transfer takes this long before it waits (unheld, uncancellable)
    char aszLastError[2][512] = {};
    std::string log;
};

Board& TheBoard() {
    static Board board;
    return board;
}

void LogLocked(Board& b, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
void LogLocked(Board& b, const char* szFormat, ...) {
    char szLine[256];
    va_list args;
    va_start(args, szFormat);
    std::vsnprintf(szLine, sizeof(szLine), szFormat, args);
    va_end(args);
    if (b.log.size() > kMaxLogChars)
        return; // long runs (benchmarks) must not grow it for ever
    if (!b.log.empty())
        b.log += ' ';
    b.log += szLine;
}

void SetErrorLocked(Board& b, int nBoardIdx, const char* szText) {
    if (nBoardIdx == 0 || nBoardIdx == 1)
        std::snprintf(b.aszLastError[nBoardIdx], sizeof(b.aszLastError[0]), "%s", szText);
}

// A failure switched on for nOp: stores its text and says so.
bool FailsLocked(Board& b, unsigned nOp, int nBoardIdx, const char* szText) {
    if ((b.nFailures & nOp) == 0)
        return false;
    SetErrorLocked(b, nBoardIdx, szText);
    return true;
}

// The library's callers hand it 16-bit words; a misaligned buffer is a fault of
// the caller that a real library would turn into undefined behaviour.
void RequireAligned(const void* p) {
    if ((reinterpret_cast<std::uintptr_t>(p) & 1u) != 0)
        __builtin_trap();
}

// False when a cancel ended the wait.
bool WaitWhileHeldLocked(Board& b, std::unique_lock<std::mutex>& lock) {
    if (!b.bHold)
        return true;
    if (b.nPreHoldMs > 0) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(b.nPreHoldMs));
        lock.lock();
    }
    b.bHeld = true;
    b.bCancel = false;
    b.changed.notify_all();
    b.changed.wait(lock, [&] { return !b.bHold || b.bCancel; });
    b.bHeld = false;
    const bool bCancelled = b.bCancel;
    b.bCancel = false;
    return !bCancelled;
}

} // namespace

FAKE_EXPORT void FakeBoardLibrary_Reset() {
    Board& b = TheBoard();
    std::lock_guard<std::mutex> lock(b.lock);
    std::memset(b.aMemory, 0, sizeof(b.aMemory));
    std::memset(b.aszLastError, 0, sizeof(b.aszLastError));
    b.nFailures = 0;
    b.bHold = false;
    b.cancelText.clear();
    b.bCancel = false;
    b.nPreHoldMs = 0;
    b.log.clear();
    b.changed.notify_all();
}

static char g_szFailText[256];

FAKE_EXPORT void FakeBoardLibrary_SetFailures(unsigned nMask, const char* szText) {
    Board& b = TheBoard();
    std::lock_guard<std::mutex> lock(b.lock);
    b.nFailures = nMask;
    std::snprintf(g_szFailText, sizeof(g_szFailText), "%s", szText != nullptr ? szText : "");
}

FAKE_EXPORT void FakeBoardLibrary_HoldTransfers(bool bHold) {
    Board& b = TheBoard();
    std::lock_guard<std::mutex> lock(b.lock);
    b.bHold = bHold;
    b.changed.notify_all();
}

FAKE_EXPORT void FakeBoardLibrary_SetCancel(const char* szText, int nPreHoldMs) {
    Board& b = TheBoard();
    std::lock_guard<std::mutex> lock(b.lock);
    b.cancelText = szText != nullptr ? szText : "";
    b.nPreHoldMs = nPreHoldMs;
}

FAKE_EXPORT bool TAVRO_QDN8_CancelTransfer(int nBoardIdx) {
    Board& b = TheBoard();
    std::lock_guard<std::mutex> lock(b.lock);
    if (b.bHeld && !b.cancelText.empty()) {
        b.bCancel = true;
        SetErrorLocked(b, nBoardIdx, b.cancelText.c_str());
        b.changed.notify_all();
    }
    return nBoardIdx == 0 || nBoardIdx == 1;
}

FAKE_EXPORT void FakeBoardLibrary_WaitTransferHeld() {
    Board& b = TheBoard();
    std::unique_lock<std::mutex> lock(b.lock);
    b.changed.wait(lock, [&] { return b.bHeld; });
}

FAKE_EXPORT std::uint16_t* FakeBoardLibrary_Memory() {
    return TheBoard().aMemory;
}

FAKE_EXPORT void FakeBoardLibrary_Log(char* szOut, unsigned nChars) {
    Board& b = TheBoard();
    std::lock_guard<std::mutex> lock(b.lock);
    std::snprintf(szOut, nChars, "%s", b.log.c_str());
}

FAKE_EXPORT bool TAVRO_QDN8_ProgramFPGA(int nBoardIdx, const char* szDesignFile) {
    Board& b = TheBoard();
    std::unique_lock<std::mutex> lock(b.lock);
    if (b.bHold) {
        LogLocked(b, "program-begin(%d)", nBoardIdx);
        if (!WaitWhileHeldLocked(b, lock)) {
            LogLocked(b, "program-cancelled(%d)", nBoardIdx);
            return false;
        }
    }
    LogLocked(b, "program(%d,%s)", nBoardIdx, szDesignFile != nullptr ? szDesignFile : "");
    return !FailsLocked(b, FAKE_FAIL_PROGRAM, nBoardIdx, g_szFailText);
}

FAKE_EXPORT bool TAVRO_QDN8_AppOpen(int nBoardIdx) {
    Board& b = TheBoard();
    std::lock_guard<std::mutex> lock(b.lock);
    LogLocked(b, "open(%d)", nBoardIdx);
    return !FailsLocked(b, FAKE_FAIL_OPEN, nBoardIdx, g_szFailText);
}

FAKE_EXPORT bool TAVRO_QDN8_AppClose(int nBoardIdx) {
    Board& b = TheBoard();
    std::lock_guard<std::mutex> lock(b.lock);
    LogLocked(b, "close(%d)", nBoardIdx);
    return !FailsLocked(b, FAKE_FAIL_CLOSE, nBoardIdx, g_szFailText);
}

// What a write and a read share before they move words: the hold a test may
// put on them, the log line, a failure switched on, the address range.
static bool StartTransferLocked(Board& b, std::unique_lock<std::mutex>& lock, const char* szOp, unsigned nFailOp,
                                int nBoardIdx, const void* pWords, unsigned int Address, unsigned int nSize) {
    if (b.bHold) {
        LogLocked(b, "%s-begin(%d,0x%x,%u)", szOp, nBoardIdx, Address, nSize);
        if (!WaitWhileHeldLocked(b, lock)) {
            LogLocked(b, "%s-cancelled(%d)", szOp, nBoardIdx);
            return false;
        }
    }
    RequireAligned(pWords);
    LogLocked(b, "%s(%d,0x%x,%u)", szOp, nBoardIdx, Address, nSize);
    if (FailsLocked(b, nFailOp, nBoardIdx, g_szFailText))
        return false;
    if (Address > FAKE_BOARD_WORDS || nSize > FAKE_BOARD_WORDS - Address) {
        SetErrorLocked(b, nBoardIdx, "Address out of range");
        return false;
    }
    return true;
}

FAKE_EXPORT bool TAVRO_QDN8_ESLWriteData(int nBoardIdx, const WORD* pData, unsigned int nSize,
                                         unsigned int Address, DWORD* pLatency) {
    Board& b = TheBoard();
    std::unique_lock<std::mutex> lock(b.lock);
    if (!StartTransferLocked(b, lock, "write", FAKE_FAIL_WRITE, nBoardIdx, pData, Address, nSize))
        return false;
    // Byte copies: the caller's words need not be aligned.
    if (nSize > 0)
        std::memcpy(b.aMemory + Address, pData, 2u * nSize);
    std::memcpy(pLatency, FAKE_WRITE_LATENCY, sizeof(FAKE_WRITE_LATENCY));
    return true;
}

FAKE_EXPORT bool TAVRO_QDN8_ESLReadData(int nBoardIdx, WORD* pBuffer, unsigned int nSize,
                                        unsigned int Address, DWORD* pLatency) {
    Board& b = TheBoard();
    std::unique_lock<std::mutex> lock(b.lock);
    if (!StartTransferLocked(b, lock, "read", FAKE_FAIL_READ, nBoardIdx, pBuffer, Address, nSize))
        return false;
    if (nSize > 0)
        std::memcpy(pBuffer, b.aMemory + Address, 2u * nSize);
    std::memcpy(pLatency, FAKE_READ_LATENCY, sizeof(FAKE_READ_LATENCY));
    return true;
}

#ifndef FAKE_BOARD_LACKS_EXPORT
FAKE_EXPORT const char* TAVRO_QDN8_GetLastErrorMsg(int nBoardIdx) {
    if (nBoardIdx != 0 && nBoardIdx != 1)
        return "Exceed max board count.";
    return TheBoard().aszLastError[nBoardIdx];
}
#endif
