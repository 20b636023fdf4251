// Board table, last-error store, and the exports that open, close, reset and
// configure the engine of a board.
#include "Board.h"

#include <QDN8Protocol.h>
#include <QDNBOARD8.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace qdn8 {

// Handed out by TAVRO_QDN8_GetLastErrorMsg for a board number that has no entry of its own.
const char kExceedMaxBoardCount[] = "Exceed max board count.";

// Zeroed entries mean closed boards: a null ReadDev is the test for "not open" throughout the
// exports below.
BoardEntry g_Boards[kBoardCount] = {};
// One buffer for the whole library rather than one per board; its size is counted in words and
// must change together with the pointer.
WORD* g_pEslReadBuffer = nullptr;
DWORD g_nEslReadBufferWords = 0;

// Copies the text, cut to fit the entry, so callers may pass a local buffer.
void SetLastErrorMsg(int nBoard, const char* szText) {
    if (!IsValidBoard(nBoard))
        return;
    std::snprintf(g_Boards[nBoard].LastErrorMsg, kLastErrorChars, "%s", szText);
}

void SetCallFailureMsg(int nBoard, const char* szOp, const char* szText) {
    if (!IsValidBoard(nBoard))
        return;
    if (!CallCancelled(nBoard)) {
        SetLastErrorMsg(nBoard, szText);
        return;
    }
    char szCancelled[kLastErrorChars];
    std::snprintf(szCancelled, sizeof(szCancelled), "%s cancelled!", szOp);
    SetLastErrorMsg(nBoard, szCancelled);
}

void SetPipeFailureMsg(int nBoard, const char* szOp, const char* szWhat, const UsbPipe* p) {
    char szText[kLastErrorChars];
    std::snprintf(szText, sizeof(szText), "%s: %s (%s)!", szOp, szWhat, PipeFailureText(p->nFailure));
    SetCallFailureMsg(nBoard, szOp, szText);
}

bool RestartStreams(int nBoard, const char* szOp) {
    BoardEntry& b = g_Boards[nBoard];
    // The firmware starts a new command stream with the write pipe's start
    // and a new reply session with the read pipe's, so both go out, in this
    // order, and nothing else is in flight on the three pipes meanwhile.
    // Writes the system completed before the failure were taken by the
    // transport: the board takes them before the restart (in the order they
    // were started), and the reply session the restart starts drops whatever
    // they asked for. A write cut off by a cancel is never taken.
    AbandonTransfers(b.WriteDev);
    AbandonTransfers(b.ReadDev);
    AbandonTransfers(b.CmdDev);
    const BYTE nWriteStart = BYTE(std::rand() % 16);
    const BYTE nReadStart = BYTE(std::rand() % 16);
    bool bSent = SendScrambleStart(b.CmdDev, kPipeWrite, nWriteStart) &&
                 SendScrambleStart(b.CmdDev, kPipeRead, nReadStart);
    // A write's completion may only say that the transport has it, not that
    // the board runs: the board must answer a request (bounded) before the
    // transfer goes on, so that a board that is still frozen fails the
    // transfer before any of its words are sent, and none of them lands
    // once the board wakes up.
    BYTE desc[256];
    if (bSent && !GetDeviceDescriptor(b.CmdDev, desc))
        bSent = false;
    if (!bSent) {
        SetPipeFailureMsg(nBoard, szOp, "can not restart the board's streams", b.CmdDev);
        AbandonTransfers(b.CmdDev);
        return false;
    }
    b.WriteDev->nScrambleIndex = nWriteStart;
    b.ReadDev->nScrambleIndex = nReadStart;
    b.bRestartStreams = 0;
    return true;
}

// Can be called repeatedly, since pointer and size are cleared together.
void ReleaseEslReadBuffer() {
    delete[] g_pEslReadBuffer;
    g_pEslReadBuffer = nullptr;
    g_nEslReadBufferWords = 0;
}

// Sends a status request and tests bit 0 of the one-word answer. A failed transfer and an FPGA
// without a design both give false; the caller can't tell them apart.
bool IsFpgaConfigured(UsbPipe* pReadDev, UsbPipe* pWriteDev) {
    CommandPacket query;
    query.U16(kItemRequest).U32(kSelectorReadRequest).U16(kSourceConfigStatus).U32(0);
    WORD wStatus = 0;
    // The read only starts here; wStatus is filled when WaitPipe completes it.
    if (!PipeWrite(pWriteDev, query.Data(), query.Size()) || !PipeRead(pReadDev, &wStatus, sizeof(wStatus)))
        return false;
    if (WaitPipe(pReadDev, kReplyTimeoutMs) != PIPE_OK) {
        DropPendingRead(pReadDev); // wStatus lives on this stack frame only
        return false;
    }
    return (wStatus & 1u) != 0;
}

namespace {

// The channel sits in the high byte beside a fixed low byte of 1: channel 3 sends 0x0301. Only the
// low eight bits of dwChannel count. True means that the write was started, not that the board
// acted on it.
bool StartEngineOption(UsbPipe* pWriteDev, DWORD dwChannel) {
    CommandPacket option;
    option.U16(kItemRequest)
        .U32(kSelectorControl)
        .U16(kControlEngineOption)
        .U16(((dwChannel & 0xFFu) << 8) | 0x01u);
    return PipeWrite(pWriteDev, option.Data(), option.Size());
}

// The four pipes of an open attempt; whatever is still held when the attempt
// gives up is closed in the order read, write, command, status.
struct OpenAttempt {
    UsbPipePtr ReadDev, WriteDev, CmdDev, StatusDev;
    // Spelled out because members would otherwise be destroyed in reverse, status pipe first.
    // After a successful open all four are null and nothing is closed.
    ~OpenAttempt() {
        ReadDev.reset();
        WriteDev.reset();
        CmdDev.reset();
        StatusDev.reset();
    }
};

// Lets an export store its message and return false in one statement.
bool Fail(int nBoard, const char* szText) {
    SetLastErrorMsg(nBoard, szText);
    return false;
}

// A step of the open failed: its text, or that the open was cancelled.
bool FailOpen(int nBoard, const char* szText) {
    SetCallFailureMsg(nBoard, "AppOpen", szText);
    return false;
}

} // namespace
} // namespace qdn8

using namespace qdn8;

extern "C" {

// Points into the table itself, so the text changes with the next failure stored for that board.
const char* TAVRO_QDN8_GetLastErrorMsg(int nBoard) {
    if (!IsValidBoard(nBoard))
        return kExceedMaxBoardCount;
    return g_Boards[nBoard].LastErrorMsg;
}

bool TAVRO_QDN8_AppOpen(int nBoard) {
    if (!IsValidBoard(nBoard))
        return false;
    for (BoardEntry& b : g_Boards)
        b.Channel = 0;
    BoardEntry& board = g_Boards[nBoard];
    if (board.ReadDev != nullptr)
        return Fail(nBoard, "Already Open this Board!");

    BoardCall call(board.Cancel);
    CancelScope* pCancel = &board.Cancel;
    OpenAttempt a;
    std::srand(unsigned(std::time(nullptr)));
    a.WriteDev.reset(
        OpenScrambledPipe(BoardInterfaceGuid, DWORD(nBoard), kPipeWrite, BYTE(std::rand() % 16), pCancel));
    if (!a.WriteDev)
        return FailOpen(nBoard, "Can not open this board for write!");
    a.ReadDev.reset(
        OpenScrambledPipe(BoardInterfaceGuid, DWORD(nBoard), kPipeRead, BYTE(std::rand() % 16), pCancel));
    if (!a.ReadDev)
        return FailOpen(nBoard, "Can not open this board for read!");
    a.CmdDev.reset(OpenPipe(BoardInterfaceGuid, DWORD(nBoard), kPipeCmd, pCancel));
    if (!a.CmdDev)
        return FailOpen(nBoard, "Can not open this board CmdDev!");
    a.StatusDev.reset(OpenPipe(BoardInterfaceGuid, DWORD(nBoard), kPipeStatus, pCancel));
    if (!a.StatusDev)
        return FailOpen(nBoard, "Can not open this board StatusDev!");

    BYTE descriptor[256];
    if (!GetDeviceDescriptor(a.ReadDev.get(), descriptor))
        return FailOpen(nBoard, "Can not get USB description string.");
    unsigned bcdDevice =
        descriptor[kDescriptorBcdDeviceOffset] | (descriptor[kDescriptorBcdDeviceOffset + 1] << 8);
    if (bcdDevice != kFirmwareVersion) {
        char szText[kLastErrorChars];
        std::snprintf(szText, sizeof(szText), "Can not run this TAVRO Engine(0x%04X), Version error![0x%04X]",
                      bcdDevice, unsigned(kFirmwareVersion));
        return Fail(nBoard, szText);
    }
    BYTE description[256];
    if (!GetDescriptionString(a.ReadDev.get(), description))
        return FailOpen(nBoard, "Can not get TAVRO USB description string.");
    unsigned nProduct =
        description[kDescriptionProductIdOffset] | (description[kDescriptionProductIdOffset + 1] << 8);
    if (nProduct != kSupportedProductIds[0] && nProduct != kSupportedProductIds[1])
        return Fail(nBoard, "Can not use this FPGA board.");
    if (!IsFpgaConfigured(a.ReadDev.get(), a.WriteDev.get()))
        return FailOpen(nBoard, "FPGA does not program!");

    if (!StartEngineOption(a.WriteDev.get(), board.Channel))
        return FailOpen(nBoard, "Can not set Engine Option.");

    board.WriteDev = a.WriteDev.release();
    board.ReadDev = a.ReadDev.release();
    board.CmdDev = a.CmdDev.release();
    board.StatusDev = a.StatusDev.release();
    board.bRestartStreams = 0;
    return true;
}

bool TAVRO_QDN8_AppClose(int nBoard) {
    if (!IsValidBoard(nBoard))
        return false;
    BoardEntry& board = g_Boards[nBoard];
    if (board.ReadDev == nullptr)
        return true;
    // The waits for writes still in flight can be cancelled too; the board
    // is closed all the same.
    BoardCall call(board.Cancel);
    if (board.bRestartStreams) {
        // After a failure the board may never take what is in flight:
        // closing does not wait for it.
        AbandonTransfers(board.WriteDev);
        AbandonTransfers(board.CmdDev);
        board.bRestartStreams = 0;
    }
    ClosePipe(board.WriteDev);
    ClosePipe(board.ReadDev);
    ClosePipe(board.CmdDev);
    ClosePipe(board.StatusDev);
    board.WriteDev = board.ReadDev = board.CmdDev = board.StatusDev = nullptr;
    ReleaseEslReadBuffer();
    return true;
}

bool TAVRO_QDN8_AppReset(int nBoard) {
    if (!IsValidBoard(nBoard))
        return false;
    BoardEntry& board = g_Boards[nBoard];
    if (board.ReadDev == nullptr)
        return true;
    BoardCall call(board.Cancel);
    if (board.bRestartStreams && !RestartStreams(nBoard, "AppReset"))
        return false;
    CommandPacket reset;
    reset.U16(kItemRequest).U32(kSelectorControl).U16(kControlEngineReset);
    if (!PipeWrite(board.WriteDev, reset.Data(), reset.Size())) {
        board.bRestartStreams = 1;
        SetCallFailureMsg(nBoard, "AppReset", "Can not set Engine Option.");
        return false;
    }
    return true;
}

bool TAVRO_QDN8_AppChannelSelector(int nBoard, int nChannel) {
    if (!IsValidBoard(nBoard))
        return false;
    BoardEntry& board = g_Boards[nBoard];
    if (board.ReadDev == nullptr)
        return Fail(nBoard, "AppChannelSelector: board is not open!");
    board.Channel = DWORD(nChannel) & 0xFFu;
    BoardCall call(board.Cancel);
    if (board.bRestartStreams && !RestartStreams(nBoard, "AppChannelSelector"))
        return false;
    if (!StartEngineOption(board.WriteDev, board.Channel)) {
        board.bRestartStreams = 1;
        SetCallFailureMsg(nBoard, "AppChannelSelector", "Can not set Engine Option.");
        return false;
    }
    return true;
}

} // extern "C"
