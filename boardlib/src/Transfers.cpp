// Data transfer exports: ESL transfers with latencies, blocking and
// non-blocking FIFO transfers, interrupt writes.
#include "Board.h"

#include <QDN8Protocol.h>
#include <QDNBOARD8.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace qdn8 {
namespace {

// Largest run one call takes: what the driver carries in one transfer, for
// the export whose biggest transfer is largest (an ESL read's reply: the run
// and the six latency words). Checked before anything is sent.
constexpr DWORD kMaxTransferWords = (kMaxPipeTransferBytes - 2 * kEslLatencyWords) / 2;
static_assert(6 + 2ull * kMaxTransferWords <= kMaxPipeTransferBytes, "an interrupt write of the largest run fits");
constexpr DWORD kStatusPollMs = 100;

bool Fail(int nBoard, const char* szText) {
    SetLastErrorMsg(nBoard, szText);
    return false;
}

bool FailOp(int nBoard, const char* szOp, const char* szWhat) {
    char szText[kLastErrorChars];
    std::snprintf(szText, sizeof(szText), "%s: %s", szOp, szWhat);
    return Fail(nBoard, szText);
}

// A failure after the board may have seen part of the transfer: the message
// (or that szOp was cancelled), and the streams are restarted before the
// next transfer.
bool Broken(int nBoard, const char* szOp, const char* szText) {
    g_Boards[nBoard].bRestartStreams = 1;
    SetCallFailureMsg(nBoard, szOp, szText);
    return false;
}

// A write or read of the transfer could not be started on pipe p.
bool NotStarted(int nBoard, const char* szOp, const char* szWhat, const UsbPipe* p) {
    g_Boards[nBoard].bRestartStreams = 1;
    SetPipeFailureMsg(nBoard, szOp, szWhat, p);
    return false;
}

// The checks that the index-checking exports have, for the transfer exports
// that would otherwise dereference a missing board.
BoardEntry* OpenBoard(int nBoard, const char* szOp) {
    if (!IsValidBoard(nBoard))
        return nullptr;
    if (g_Boards[nBoard].ReadDev == nullptr) {
        FailOp(nBoard, szOp, "board is not open!");
        return nullptr;
    }
    return &g_Boards[nBoard];
}

// Runs of nMin to kMaxTransferWords words; refused with the limit in the text.
bool CheckCount(int nBoard, const char* szOp, long long nWords, long long nMin) {
    if (nWords >= nMin && nWords <= static_cast<long long>(kMaxTransferWords))
        return true;
    char szText[kLastErrorChars];
    std::snprintf(szText, sizeof(szText), "%s: word count %lld out of range (%lld to %lu words)!", szOp, nWords,
                  nMin, static_cast<unsigned long>(kMaxTransferWords));
    return Fail(nBoard, szText);
}

// Count checks of the FIFO and interrupt exports: every run holds at least one word.
bool CheckRun(int nBoard, const char* szOp, const void* pWords, int nWords) {
    if (!CheckCount(nBoard, szOp, nWords, 1))
        return false;
    if (pWords == nullptr)
        return FailOp(nBoard, szOp, "no data buffer!");
    return true;
}

// The streams are in step before anything of a new transfer is sent.
bool StreamsReady(int nBoard, const char* szOp) {
    return !g_Boards[nBoard].bRestartStreams || RestartStreams(nBoard, szOp);
}

// The wait of a transfer on pipe p ended with r: its time-out or USB-error
// text, or that szOp was cancelled. A failed wait marks the streams.
bool WaitFailed(int nBoard, const char* szOp, BYTE r, const char* szTimeout, const char* szError) {
    return Broken(nBoard, szOp, r == PIPE_TIMEOUT ? szTimeout : szError);
}

// Waits for the reply of a blocking read. On failure the caller's destination
// is about to go away, so the read, still outstanding, will deliver nothing.
bool WaitReply(int nBoard, UsbPipe* pReadDev, const char* szOp, const char* szTimeout, const char* szError) {
    BYTE r = WaitPipe(pReadDev, kReplyTimeoutMs);
    if (r == PIPE_OK)
        return true;
    DropPendingRead(pReadDev);
    return WaitFailed(nBoard, szOp, r, szTimeout, szError);
}

void DecodeLatencies(const BYTE* p, DWORD* pLatencies) {
    for (int i = 0; i < 3; ++i)
        std::memcpy(&pLatencies[i], p + 4 * i, 4); // little-endian host, as the board
}

bool EslArgs(int nBoard, const char* szOp, const void* pWords, unsigned nWords, const DWORD* pLatencies) {
    if (!CheckCount(nBoard, szOp, nWords, 0))
        return false;
    if ((pWords == nullptr && nWords != 0) || pLatencies == nullptr)
        return FailOp(nBoard, szOp, "no data buffer!");
    return true;
}

} // namespace
} // namespace qdn8

using namespace qdn8;

extern "C" {

bool TAVRO_QDN8_ESLWriteData(int nBoard, const WORD* pSrc, unsigned int nWords, unsigned int nAddr,
                             DWORD* pLatencies) {
    BoardEntry* b = OpenBoard(nBoard, "ESLWriteData");
    if (b == nullptr || !EslArgs(nBoard, "ESLWriteData", pSrc, nWords, pLatencies))
        return false;
    BoardCall call(b->Cancel);
    if (nWords == 0) { // one-byte transactions of the target module move no word
        pLatencies[0] = pLatencies[1] = pLatencies[2] = 0;
        return true;
    }
    CommandPacket request;
    request.U16(kItemRequest).U32(kSelectorReadRequest).U16(kSourceFifo).U32(kEslLatencyWords - 1);
    request.U16(kItemFifoData).U32(kEslHeaderWords - 1 + nWords);
    request.U16(kEslOpWrite).U32(nAddr).U32(nWords - 1);
    BYTE reply[kEslLatencyWords * 2];
    if (!StreamsReady(nBoard, "ESLWriteData"))
        return false;
    if (!PipeWrite(b->WriteDev, request.Data(), request.Size()))
        return NotStarted(nBoard, "ESLWriteData", "can not send the request", b->WriteDev);
    if (!PipeWrite(b->WriteDev, pSrc, nWords * 2))
        return NotStarted(nBoard, "ESLWriteData", "can not send the data", b->WriteDev);
    if (!PipeRead(b->ReadDev, reply, sizeof(reply)))
        return NotStarted(nBoard, "ESLWriteData", "can not start the reply's read", b->ReadDev);
    if (!WaitReply(nBoard, b->ReadDev, "ESLWriteData", "ESLWriteData time out(5 sec.)!", "ESLWriteData USB error!"))
        return false;
    DecodeLatencies(reply, pLatencies);
    return true;
}

bool TAVRO_QDN8_ESLReadData(int nBoard, WORD* pDest, unsigned int nWords, unsigned int nAddr,
                            DWORD* pLatencies) {
    BoardEntry* b = OpenBoard(nBoard, "ESLReadData");
    if (b == nullptr || !EslArgs(nBoard, "ESLReadData", pDest, nWords, pLatencies))
        return false;
    BoardCall call(b->Cancel);
    if (nWords == 0) {
        pLatencies[0] = pLatencies[1] = pLatencies[2] = 0;
        return true;
    }
    // The receive buffer is made ready before the request goes out: a request
    // whose reply nobody reads would put the reply stream out of step.
    DWORD nNeed = nWords + kEslLatencyWords;
    if (g_nEslReadBufferWords < nNeed) {
        ReleaseEslReadBuffer();
        g_pEslReadBuffer = new (std::nothrow) WORD[nNeed];
        if (g_pEslReadBuffer == nullptr)
            return FailOp(nBoard, "ESLReadData", "can not allocate the receive buffer!");
        g_nEslReadBufferWords = nNeed;
    }
    CommandPacket request;
    request.U16(kItemRequest).U32(kSelectorReadRequest).U16(kSourceFifo).U32(nWords + kEslLatencyWords - 1);
    request.U16(kItemFifoData).U32(kEslHeaderWords - 1);
    request.U16(kEslOpRead).U32(nAddr).U32(nWords - 1);
    if (!StreamsReady(nBoard, "ESLReadData"))
        return false;
    if (!PipeWrite(b->WriteDev, request.Data(), request.Size()))
        return NotStarted(nBoard, "ESLReadData", "can not send the request", b->WriteDev);
    if (!PipeRead(b->ReadDev, g_pEslReadBuffer, nNeed * 2))
        return NotStarted(nBoard, "ESLReadData", "can not start the reply's read", b->ReadDev);
    if (!WaitReply(nBoard, b->ReadDev, "ESLReadData", "ESLReadData time out(5 sec.)!", "ESLReadData USB error!"))
        return false;
    std::memcpy(pDest, g_pEslReadBuffer, std::size_t(nWords) * 2);
    DecodeLatencies(reinterpret_cast<const BYTE*>(g_pEslReadBuffer) + std::size_t(nWords) * 2, pLatencies);
    return true;
}

namespace {

// The request and the read of a FIFO read; false with the text when either
// can't be started.
bool StartFifoRead(int nBoard, const char* szOp, WORD* pDest, int nWords) {
    BoardEntry* b = &g_Boards[nBoard];
    if (!StreamsReady(nBoard, szOp))
        return false;
    CommandPacket request;
    request.U16(kItemRequest).U32(kSelectorReadRequest).U16(kSourceFifo).U32(DWORD(nWords) - 1);
    if (!PipeWrite(b->WriteDev, request.Data(), request.Size()))
        return NotStarted(nBoard, szOp, "can not send the request", b->WriteDev);
    if (!PipeRead(b->ReadDev, pDest, DWORD(nWords) * 2))
        return NotStarted(nBoard, szOp, "can not start the read", b->ReadDev);
    return true;
}

bool StartFifoWrite(int nBoard, const char* szOp, const WORD* pSrc, int nWords) {
    BoardEntry* b = &g_Boards[nBoard];
    if (!StreamsReady(nBoard, szOp))
        return false;
    CommandPacket header;
    header.U16(kItemFifoData).U32(DWORD(nWords) - 1);
    if (!PipeWrite(b->WriteDev, header.Data(), header.Size()))
        return NotStarted(nBoard, szOp, "can not send the header", b->WriteDev);
    if (!PipeWrite(b->WriteDev, pSrc, DWORD(nWords) * 2))
        return NotStarted(nBoard, szOp, "can not send the data", b->WriteDev);
    return true;
}

} // namespace

bool TAVRO_QDN8_AppFIFOReadData(int nBoard, WORD* pDest, int nWords) {
    BoardEntry* b = OpenBoard(nBoard, "FIFOReadData");
    if (b == nullptr || !CheckRun(nBoard, "FIFOReadData", pDest, nWords))
        return false;
    BoardCall call(b->Cancel);
    if (!StartFifoRead(nBoard, "FIFOReadData", pDest, nWords))
        return false;
    return WaitReply(nBoard, b->ReadDev, "FIFOReadData", "FIFOReadData time out(5 sec.)!", "FIFOReadData USB error!");
}

bool TAVRO_QDN8_AppFIFOWriteData(int nBoard, const WORD* pSrc, int nWords) {
    BoardEntry* b = OpenBoard(nBoard, "FIFOWriteData");
    if (b == nullptr || !CheckRun(nBoard, "FIFOWriteData", pSrc, nWords))
        return false;
    BoardCall call(b->Cancel);
    if (!StartFifoWrite(nBoard, "FIFOWriteData", pSrc, nWords))
        return false;
    BYTE r = WaitPipe(b->WriteDev, kReplyTimeoutMs);
    return r == PIPE_OK ||
           WaitFailed(nBoard, "FIFOWriteData", r, "FIFOWriteData time out(5 sec.)!", "FIFOWriteData USB error!");
}

bool TAVRO_QDN8_NBReadData(int nBoard, WORD* pDest, int nWords) {
    BoardEntry* b = OpenBoard(nBoard, "NBReadData");
    if (b == nullptr || !CheckRun(nBoard, "NBReadData", pDest, nWords))
        return false;
    BoardCall call(b->Cancel); // starting may restart the streams, and waits for the write before it
    return StartFifoRead(nBoard, "NBReadData", pDest, nWords);
}

bool TAVRO_QDN8_NBWriteData(int nBoard, const WORD* pSrc, int nWords) {
    BoardEntry* b = OpenBoard(nBoard, "NBWriteData");
    if (b == nullptr || !CheckRun(nBoard, "NBWriteData", pSrc, nWords))
        return false;
    BoardCall call(b->Cancel);
    return StartFifoWrite(nBoard, "NBWriteData", pSrc, nWords);
}

bool TAVRO_QDN8_WaitReadComplete(int nBoard, DWORD /*dwTimeoutMs: the wait is always 5000 ms*/) {
    if (!IsValidBoard(nBoard))
        return false;
    if (g_Boards[nBoard].ReadDev == nullptr)
        return FailOp(nBoard, "WaitReadComplete", "board is not open!");
    // On a time-out the read stays outstanding with its destination, which
    // the non-blocking contract keeps valid until the data is delivered, or
    // until the next transfer restarts the streams and cancels it.
    BoardCall call(g_Boards[nBoard].Cancel);
    BYTE r = WaitPipe(g_Boards[nBoard].ReadDev, kReplyTimeoutMs);
    return r == PIPE_OK || WaitFailed(nBoard, "NBReadData", r, "NBReadData time out!", "NBReadData USB error!");
}

bool TAVRO_QDN8_WaitWriteComplete(int nBoard, DWORD dwTimeoutMs) {
    if (!IsValidBoard(nBoard))
        return false;
    if (g_Boards[nBoard].WriteDev == nullptr)
        return FailOp(nBoard, "WaitWriteComplete", "board is not open!");
    // The caller's own time-out may be short (a poll): running out of it is
    // no fault of the streams, and the write stays outstanding. A cancel ends
    // even a wait without limit.
    BoardCall call(g_Boards[nBoard].Cancel);
    BYTE r = WaitPipe(g_Boards[nBoard].WriteDev, dwTimeoutMs);
    if (r == PIPE_TIMEOUT)
        return Fail(nBoard, "WaitWritedComplete time out!");
    if (r != PIPE_OK)
        return Broken(nBoard, "NBWriteData", "NBWriteData USB error!");
    return true;
}

bool TAVRO_QDN8_InterruptWriteData(int nBoard, const WORD* pSrc, int nWords) {
    if (!IsValidBoard(nBoard))
        return false;
    BoardEntry* b = &g_Boards[nBoard];
    if (b->WriteDev == nullptr || b->CmdDev == nullptr)
        return FailOp(nBoard, "InterruptWriteData", "board is not open!");
    if (!CheckRun(nBoard, "InterruptWriteData", pSrc, nWords))
        return false;
    // Header and words in one write, in a buffer sized to the run.
    const std::size_t nBytes = 6 + std::size_t(nWords) * 2;
    std::unique_ptr<BYTE[]> packet(new (std::nothrow) BYTE[nBytes]);
    if (!packet)
        return FailOp(nBoard, "InterruptWriteData", "can not allocate the packet buffer!");
    CommandPacket header;
    header.U16(kItemFifoData).U32(DWORD(nWords) - 1);
    std::memcpy(packet.get(), header.Data(), header.Size());
    std::memcpy(packet.get() + header.Size(), pSrc, std::size_t(nWords) * 2);
    BoardCall call(b->Cancel);
    if (!StreamsReady(nBoard, "InterruptWriteData"))
        return false;
    // The board keeps the order of writes on one pipe only: one on the
    // command pipe may overtake FIFO words still on their way on the write
    // pipe, and the packet the announcement. So the writes before it are
    // finished (taken by the transport) before the announcement starts, and
    // the announcement before the packet: then the interrupt request reaches
    // the design after every FIFO word written before it. (Both waits are
    // short: writes are posted, unless the board stopped taking data.)
    if (WaitPipe(b->WriteDev, kCompleteLimitMs) != PIPE_OK)
        return NotStarted(nBoard, "InterruptWriteData", "can not finish the writes before it", b->WriteDev);
    const BYTE announce = kCmdInterruptWrite;
    if (!PipeWrite(b->CmdDev, &announce, 1) || WaitPipe(b->CmdDev, kCompleteLimitMs) != PIPE_OK)
        return NotStarted(nBoard, "InterruptWriteData", "can not announce the write", b->CmdDev);
    if (!PipeWrite(b->WriteDev, packet.get(), DWORD(nBytes)))
        return NotStarted(nBoard, "InterruptWriteData", "can not send the packet", b->WriteDev);
    return true;
}

bool TAVRO_QDN8_WaitInterrupt(int nBoard, DWORD dwTimeoutMs) {
    if (!IsValidBoard(nBoard))
        return false;
    BoardEntry* b = &g_Boards[nBoard];
    if (b->CmdDev == nullptr || b->StatusDev == nullptr)
        return FailOp(nBoard, "WaitInterrupt", "board is not open!");
    BoardCall call(b->Cancel);
    bool bSuccess = false;
    BYTE s = 0;
    DWORD k = 0;
    do {
        // A cancel ends the status read, so the poll returns the error at once.
        s = ReadStatusByte(b->StatusDev, kStatusPollMs);
        if (s == 0 || s == PIPE_TIMEOUT) {
            SetCallFailureMsg(nBoard, "InterruptWriteData", "InterruptWriteData time out!");
            bSuccess = false;
        } else if (s == PIPE_ERROR) {
            SetCallFailureMsg(nBoard, "InterruptWriteData", "InterruptWriteData USB error!");
            bSuccess = false;
        } else {
            bSuccess = true;
        }
        ++k;
    } while (std::uint64_t(k) * kStatusPollMs < dwTimeoutMs && s == PIPE_TIMEOUT);
    if (bSuccess)
        return true;
    const BYTE giveUp = kCmdInterruptGiveUp;
    PipeWrite(b->CmdDev, &giveUp, 1);
    return false;
}

} // extern "C"
