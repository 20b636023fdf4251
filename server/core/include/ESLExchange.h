// The two steps of the server's exchange with its client that need no socket:
// what to do with the bytes at the front of the receive buffer (NextFrame),
// and the execution of one whole packet into the send buffer
// (ExecutePacket). The connection loop calls both once per packet; the tests
// and the fuzzers call them on plain buffers with a board of their own.
//
// Nothing here allocates, reports or traces: the caller turns the outcome into
// messages, trace lines and statistics.
#ifndef CORVANE_ESLEXCHANGE_H
#define CORVANE_ESLEXCHANGE_H

#include "RunStats.h"
#include "Subject.h"

#include <ESLPacket.h>
#include <platform/wintypes.h>

constexpr int TAVRO_SERVER_BUFFER_BYTES = static_cast<int>(TAVRO_ESL_BUFFER_BYTES); // each way

// What the framing does next with the bytes at the front of the receive buffer.
struct ESL_FRAME {
    enum Kind {
        kNeedMore,       // not a whole packet yet (8 bytes or less, or fewer than nNeedBytes)
        kPacket,         // a whole packet of nPacketBytes whose reply fits: execute it now
        kWaitForSend,    // whole, but its reply waits until the pending replies have left
        kPacketTooLarge, // longer than the receive buffer: it can never be served
        kReplyTooLarge,  // its reply is longer than the send buffer: likewise
    };
    Kind nKind = kNeedMore;
    int nPacketBytes = 0;     // kPacket, kWaitForSend: the packet's length; kPacketTooLarge: as far as an int goes
    long long nReplyBytes = 0; // bytes ExecutePacket will append (0: no reply)
    int nNeedBytes = 0;       // kNeedMore: what the packet takes as far as its header tells
};

// Reads only the header of the packet at pRecv ([0, nRecvLen) buffered) and
// the count of unsent reply bytes. More than 8 bytes are needed, strictly:
// the header alone tells nothing for kinds that carry more. A reply waits
// while it does not fit the send buffer's free space and while a partial send
// left an odd count (its data words would land at an odd address).
ESL_FRAME NextFrame(const BYTE* pRecv, int nRecvLen, int nSendLen);

// Length of the packet at the front from its header alone (never above
// INT_MAX); the header must be buffered.
int EslPacketBytes(const BYTE* pPacket);

// The board as the execution of one packet sees it.
class IEslBoard {
  public:
    enum Result {
        kDone,   // transferred; the latencies are filled
        kFailed, // tried and failed; FailureText says why
        kNotRun, // refused before anything was tried: the board is closing
    };
    // adwLatency: request, response, operation; written on kDone only.
    virtual Result Transfer(bool bWrite, WORD* pData, unsigned int nWords, unsigned int nAddr,
                            DWORD adwLatency[3]) = 0;
    // The reason of the latest kFailed, valid until the next Transfer.
    virtual const char* FailureText() = 0;

  protected:
    ~IEslBoard() = default;
};

// What one execution did.
struct ESL_EXECUTION {
    bool bMagicOk = false;
    // The board refused to run the transfer: nothing was appended and the
    // packet stays unconsumed; the connection must end without a reply.
    bool bNotRun = false;
    int nReplyBytes = 0; // appended at pReply
    // The observers' line for the packet ("[3] Read Data: 4 Words"); empty
    // for a packet with the wrong magic.
    char szSummary[TAVRO_MSG_TEXT_CHARS] = {};
    PACKET_RECORD rec; // for the statistics and the trace; nPacketNs set
};

// Executes the whole packet at pPacket, for which NextFrame said kPacket, and
// appends its reply at pReply, which must have room for the reply NextFrame
// announced and lie at an even offset of an 8-byte-aligned buffer (read data
// lands there as words). nPktCount counts the run's data packets: it is
// incremented before a data packet is executed (the first is number 1). Write
// data go to the board from the packet itself; read data come from the board
// into the reply. A failed transfer is answered flagged
// (TAVRO_ESL_TYPE_FAILED), with zero latencies, and a failed read's data area
// carries the board's reason.
void ExecutePacket(BYTE* pPacket, BYTE* pReply, int& nPktCount, IEslBoard& board, ESL_EXECUTION& out);

#endif
