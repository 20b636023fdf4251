// The library's process-wide state: the table of open boards, their last-error
// texts and the ESL receive buffer. Plain data without locks: the caller
// serializes calls on a board, and ESL reads of both boards (see QDNBOARD8.h).
// The one exception is each board's cancellation state, which another thread
// reaches through TAVRO_QDN8_CancelTransfer and which has its own lock.
#ifndef TAVRO_BOARDLIB_BOARD_H
#define TAVRO_BOARDLIB_BOARD_H

#include "Common.h"

#include <cstring>

namespace qdn8 {

constexpr int kBoardCount = 2;
constexpr std::size_t kLastErrorChars = 512;
constexpr DWORD kReplyTimeoutMs = 5000;

extern const char kExceedMaxBoardCount[];

struct BoardEntry {
    UsbPipe* WriteDev;  // pipe 0, scrambled: the command stream
    UsbPipe* ReadDev;   // pipe 2, scrambled: set exactly when the board is open
    UsbPipe* CmdDev;    // pipe 1
    UsbPipe* StatusDev; // pipe 3
    DWORD Channel;      // low 8 bits used
    char LastErrorMsg[kLastErrorChars];
    // A transfer failed, so the command stream, the replies and the scramble
    // positions may be out of step with the board: the next transfer first
    // restarts them (RestartStreams).
    BYTE bRestartStreams;
    // Every call on the board that can wait runs in this scope (BoardCall),
    // and every pipe of the board, its own or a configuration's, is attached.
    CancelScope Cancel;
};

extern BoardEntry g_Boards[kBoardCount];

// Library-wide ESL receive buffer, shared by both boards' ESL reads.
extern WORD* g_pEslReadBuffer;
extern DWORD g_nEslReadBufferWords; // capacity in words, 0 = none

inline bool IsValidBoard(int nBoard) {
    return nBoard >= 0 && nBoard < kBoardCount;
}

void SetLastErrorMsg(int nBoard, const char* szText);
// The call in progress on the board has been cancelled.
inline bool CallCancelled(int nBoard) {
    return g_Boards[nBoard].Cancel.Cancelled();
}
// Stores szText, or "<szOp> cancelled!" when the call was cancelled: a call
// ended by a cancel says so, whichever of its steps the cancel ended.
void SetCallFailureMsg(int nBoard, const char* szOp, const char* szText);
// Stores "<szOp>: <szWhat> (<cause>)!" with the cause of pipe p's last failure.
void SetPipeFailureMsg(int nBoard, const char* szOp, const char* szWhat, const UsbPipe* p);
// Brings an open board's streams back in step after a failed transfer:
// cancels what is in flight on the data and command pipes and gives both data
// pipes a fresh scramble start, which the board takes as a new command stream
// and a new reply session (dropping replies nobody will collect). False, with
// the board's last-error text naming szOp, when the board does not take it
// or the call is cancelled.
bool RestartStreams(int nBoard, const char* szOp);
bool IsFpgaConfigured(UsbPipe* pReadDev, UsbPipe* pWriteDev);
void ReleaseEslReadBuffer();

// Little-endian command packet, assembled field by field on the stack (the
// longest command is 28 bytes), so a transfer allocates nothing for it.
class CommandPacket {
  public:
    CommandPacket& U16(unsigned v) {
        if (m_nSize + 2 <= sizeof(m_bytes)) {
            m_bytes[m_nSize++] = BYTE(v);
            m_bytes[m_nSize++] = BYTE(v >> 8);
        }
        return *this;
    }
    CommandPacket& U32(DWORD v) { return U16(v & 0xFFFFu).U16(v >> 16); }
    const BYTE* Data() const { return m_bytes; }
    DWORD Size() const { return m_nSize; }

  private:
    BYTE m_bytes[32] = {};
    DWORD m_nSize = 0;
};

} // namespace qdn8

#endif
