// Arbitrary byte streams through the server's framing and packet execution
// alone (NextFrame, ExecutePacket): no socket, no board library, no server
// object. The board is a word memory with a shadow of its own; the first input
// byte seeds which transfers fail or are refused and how the stream is cut
// into receives and how far each send drains the replies. What must hold
// whatever comes: every byte is consumed by exactly the packets framed, every
// reply has the length the framing announced and lands inside the send
// buffer, a good read returns the shadow's words, a failed one is flagged and
// carries the reason, and a refused transfer appends nothing.
#include <ESLExchange.h>
#include <ESLServer.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

void CheckAt(bool bHolds, int nLine) {
    if (!bHolds) {
        std::fprintf(stderr, "invariant broken at line %d\n", nLine);
        __builtin_trap();
    }
}
#define Check(cond) CheckAt((cond), __LINE__)

constexpr unsigned kWords = 4096;
const char kReason[] = "FPGA Read Error fuzzed failure";

struct MemoryBoard : IEslBoard {
    std::uint32_t nRng = 1;
    WORD aMemory[kWords] = {};
    Result nLast = kDone;
    Result Transfer(bool bWrite, WORD* pData, unsigned int nWords, unsigned int nAddr,
                    DWORD adwLatency[3]) override {
        nRng = nRng * 1103515245u + 12345u;
        const unsigned nPick = (nRng >> 16) % 16;
        nLast = nPick == 0 ? kNotRun : nPick < 3 ? kFailed : kDone;
        if (nAddr > kWords || nWords > kWords - nAddr)
            nLast = nLast == kNotRun ? kNotRun : kFailed;
        if (nLast != kDone) {
            adwLatency[0] = adwLatency[1] = adwLatency[2] = 0xDEAD; // ignored on failure
            return nLast;
        }
        if (bWrite)
            std::memcpy(aMemory + nAddr, pData, 2u * nWords);
        else
            std::memcpy(pData, aMemory + nAddr, 2u * nWords);
        adwLatency[0] = 1;
        adwLatency[1] = 2;
        adwLatency[2] = nWords;
        return kDone;
    }
    const char* FailureText() override { return kReason; }
};

DWORD Dword(const BYTE* p) {
    DWORD v;
    std::memcpy(&v, p, 4);
    return v;
}

struct Harness {
    CLIENT_CONTEXT ctx;
    MemoryBoard board;
};

Harness* g_pHarness = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_pHarness = new Harness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    if (nSize == 0 || g_pHarness == nullptr)
        return 0;
    CLIENT_CONTEXT& c = g_pHarness->ctx;
    MemoryBoard& board = g_pHarness->board;
    std::memset(&c, 0, sizeof(c));
    std::memset(board.aMemory, 0, sizeof(board.aMemory));
    std::uint32_t nRng = pData[0] * 2654435761u + 1;
    board.nRng = nRng ^ 0x5bd1e995u;
    ++pData;
    --nSize;

    std::size_t nAt = 0, nConsumed = 0;
    int nPktCount = 0;
    for (;;) {
        nRng = nRng * 1103515245u + 12345u;
        const int nRoom = TAVRO_SERVER_BUFFER_BYTES - c.nRecvLen;
        if (nAt < nSize && nRoom > 0 && (c.nSendLen == 0 || (nRng & 0x100) != 0)) {
            std::size_t nChunk = 1 + (nRng >> 16) % 4200;
            nChunk = std::min<std::size_t>({nChunk, static_cast<std::size_t>(nRoom), nSize - nAt});
            std::memcpy(c.pRecvBuf + c.nRecvLen, pData + nAt, nChunk);
            c.nRecvLen += static_cast<int>(nChunk);
            nAt += nChunk;
        }
        bool bEnd = false;
        for (;;) {
            const ESL_FRAME f = NextFrame(c.pRecvBuf, c.nRecvLen, c.nSendLen);
            if (f.nKind == ESL_FRAME::kNeedMore) {
                Check(c.nRecvLen < TAVRO_SERVER_BUFFER_BYTES || f.nNeedBytes <= c.nRecvLen);
                break;
            }
            if (f.nKind == ESL_FRAME::kPacketTooLarge || f.nKind == ESL_FRAME::kReplyTooLarge) {
                bEnd = true;
                break;
            }
            if (f.nKind == ESL_FRAME::kWaitForSend) {
                Check(c.nSendLen > 0);
                break;
            }
            Check(f.nPacketBytes >= 8 && f.nPacketBytes <= c.nRecvLen);
            Check(f.nReplyBytes >= 0 && f.nReplyBytes <= TAVRO_SERVER_BUFFER_BYTES - c.nSendLen);
            Check(f.nReplyBytes == 0 || (c.nSendLen & 1) == 0);
            const BYTE nType = c.pRecvBuf[TAVRO_ESL_OFS_TYPE];
            const DWORD nAddr = Dword(c.pRecvBuf + TAVRO_ESL_OFS_ADDR);
            const DWORD nCount = Dword(c.pRecvBuf + TAVRO_ESL_OFS_DATACNT);
            BYTE* pReply = c.pSendBuf + c.nSendLen;
            ESL_EXECUTION exec;
            const int nBefore = nPktCount;
            ExecutePacket(c.pRecvBuf, pReply, nPktCount, board, exec);
            if (exec.bNotRun) {
                Check(exec.nReplyBytes == 0 && nPktCount == nBefore);
                bEnd = true; // the loop ends the connection here
                break;
            }
            Check(exec.nReplyBytes == f.nReplyBytes);
            Check(exec.bMagicOk || exec.szSummary[0] == '\0');
            if (exec.nReplyBytes > 0) {
                Check(nPktCount == nBefore + 1 && exec.rec.nPacket == nPktCount);
                Check(std::memcmp(pReply, "TAVRO\0", 6) == 0 && pReply[7] == TAVRO_PKT_DATA);
                const bool bOk = board.nLast == IEslBoard::kDone;
                Check(exec.rec.bOk == bOk);
                Check((pReply[TAVRO_ESL_OFS_TYPE] & TAVRO_ESL_TYPE_FAILED) == (bOk ? 0 : TAVRO_ESL_TYPE_FAILED));
                Check((pReply[TAVRO_ESL_OFS_TYPE] & TAVRO_ESL_TYPE_DIRECTION) == nType);
                Check(Dword(pReply + TAVRO_ESL_OFS_ADDR) == nAddr);
                if (!bOk)
                    Check(Dword(pReply + TAVRO_ESL_OFS_REQLAT) == 0 && Dword(pReply + TAVRO_ESL_OFS_OPLAT) == 0);
                if (nType == TAVRO_ESL_TYPE_READ) {
                    Check(Dword(pReply + TAVRO_ESL_OFS_DATACNT) == nCount);
                    const BYTE* pWords = pReply + TAVRO_ESL_OFS_DATA;
                    if (bOk)
                        Check(std::memcmp(pWords, board.aMemory + nAddr, 2u * nCount) == 0);
                    else if (nCount > 0)
                        Check(std::strncmp(reinterpret_cast<const char*>(pWords), kReason, 2u * nCount - 1) == 0);
                } else {
                    Check(Dword(pReply + TAVRO_ESL_OFS_DATACNT) == 0);
                }
            }
            c.nSendLen += exec.nReplyBytes;
            std::memmove(c.pRecvBuf, c.pRecvBuf + f.nPacketBytes, static_cast<std::size_t>(c.nRecvLen - f.nPacketBytes));
            c.nRecvLen -= f.nPacketBytes;
            nConsumed += static_cast<std::size_t>(f.nPacketBytes);
        }
        Check(nConsumed + static_cast<std::size_t>(c.nRecvLen) == nAt);
        if (bEnd)
            return 0;
        if (c.nSendLen > 0) {
            const int nSent = (nRng & 0x200) != 0 ? c.nSendLen : 1 + static_cast<int>((nRng >> 8) % c.nSendLen);
            std::memmove(c.pSendBuf, c.pSendBuf + nSent, static_cast<std::size_t>(c.nSendLen - nSent));
            c.nSendLen -= nSent;
        } else if (nAt == nSize) {
            return 0; // all fed, all answered: what is left waits for bytes that never come
        }
    }
}
