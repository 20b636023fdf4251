#include "ESLExchange.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kBufferBytes = TAVRO_SERVER_BUFFER_BYTES;
constexpr int kHeaderBytes = static_cast<int>(TAVRO_ESL_HEADER_BYTES);
constexpr int kFixedBytes = static_cast<int>(TAVRO_ESL_FIXED_BYTES);
constexpr int kReservedBytes = 12; // packet kinds 0 and 1

DWORD ReadDword(const BYTE* p) {
    DWORD v;
    std::memcpy(&v, p, sizeof(v)); // the wire is little-endian, as is every host we build for
    return v;
}

void WriteDword(BYTE* p, DWORD v) {
    std::memcpy(p, &v, sizeof(v));
}

// Length of the packet at the front, from its header alone, in 64 bits: the
// counts come from the peer and 12 + 0xFFFFFFFF must not wrap.
long long PacketBytes(const BYTE* p) {
    switch (p[TAVRO_ESL_OFS_PKTTYPE]) {
    case TAVRO_PKT_RESERVED0:
        return kReservedBytes;
    case TAVRO_PKT_RESERVED1:
        return kReservedBytes + static_cast<long long>(ReadDword(p + 8));
    case TAVRO_PKT_DATA:
        if (p[TAVRO_ESL_OFS_TYPE] == TAVRO_ESL_TYPE_WRITE)
            return kFixedBytes + 2LL * ReadDword(p + TAVRO_ESL_OFS_DATACNT);
        return kFixedBytes;
    default:
        return kHeaderBytes;
    }
}

// Bytes the header's length depends on: until they are buffered the length read
// from the buffer would come from stale bytes behind the data.
int LengthFieldBytes(const BYTE* p) {
    switch (p[TAVRO_ESL_OFS_PKTTYPE]) {
    case TAVRO_PKT_RESERVED0:
    case TAVRO_PKT_RESERVED1:
        return kReservedBytes;
    case TAVRO_PKT_DATA:
        return kFixedBytes;
    default:
        return kHeaderBytes;
    }
}

// The five letters in any case, then the terminator; byte 6 means nothing.
bool MagicMatches(const BYTE* p) {
    for (int i = 0; i < 5; ++i) {
        BYTE c = p[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<BYTE>(c - 'a' + 'A');
        if (c != static_cast<BYTE>(TAVRO_ESL_MAGIC[i]))
            return false;
    }
    return p[5] == 0;
}

// Bytes of the reply that ExecutePacket will append for the packet at the front.
long long ReplyBytes(const BYTE* p) {
    if (!MagicMatches(p) || p[TAVRO_ESL_OFS_PKTTYPE] != TAVRO_PKT_DATA)
        return 0;
    switch (p[TAVRO_ESL_OFS_TYPE]) {
    case TAVRO_ESL_TYPE_WRITE:
        return kFixedBytes;
    case TAVRO_ESL_TYPE_READ:
        return kFixedBytes + 2LL * ReadDword(p + TAVRO_ESL_OFS_DATACNT);
    default:
        return 0;
    }
}

std::uint64_t NsSince(CRunStats::Clock::time_point t0) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(CRunStats::Clock::now() - t0).count());
}

} // namespace

int EslPacketBytes(const BYTE* pPacket) {
    const long long nBytes = PacketBytes(pPacket);
    return nBytes > INT_MAX ? INT_MAX : static_cast<int>(nBytes);
}

ESL_FRAME NextFrame(const BYTE* pRecv, int nRecvLen, int nSendLen) {
    ESL_FRAME f;
    if (nRecvLen <= kHeaderBytes) {
        f.nNeedBytes = kHeaderBytes + 1;
        return f;
    }
    const int nLengthBytes = LengthFieldBytes(pRecv);
    if (nRecvLen < nLengthBytes) {
        f.nNeedBytes = nLengthBytes;
        return f;
    }
    const int nPacket = EslPacketBytes(pRecv);
    f.nPacketBytes = nPacket;
    if (nPacket > kBufferBytes) {
        f.nKind = ESL_FRAME::kPacketTooLarge;
        return f;
    }
    if (nPacket > nRecvLen) {
        f.nNeedBytes = nPacket;
        return f;
    }
    f.nReplyBytes = ReplyBytes(pRecv);
    if (f.nReplyBytes > kBufferBytes)
        f.nKind = ESL_FRAME::kReplyTooLarge;
    else if (f.nReplyBytes > kBufferBytes - nSendLen || (f.nReplyBytes > 0 && (nSendLen & 1) != 0))
        f.nKind = ESL_FRAME::kWaitForSend;
    else
        f.nKind = ESL_FRAME::kPacket;
    return f;
}

void ExecutePacket(BYTE* pPacket, BYTE* pReply, int& nPktCount, IEslBoard& board, ESL_EXECUTION& out) {
    const auto tStart = CRunStats::Clock::now();
    out = ESL_EXECUTION();
    PACKET_RECORD& rec = out.rec;
    if (!MagicMatches(pPacket)) {
        rec.nKind = PACKET_RECORD::kBadMagic;
        return;
    }
    out.bMagicOk = true;
    const BYTE nPktType = pPacket[TAVRO_ESL_OFS_PKTTYPE];
    if (nPktType != TAVRO_PKT_DATA) {
        std::snprintf(out.szSummary, sizeof(out.szSummary), "Packet Type %d Ignored!", nPktType);
        rec.nKind = PACKET_RECORD::kIgnoredType;
        rec.nPktType = nPktType;
        rec.nPacketNs = NsSince(tStart);
        return;
    }

    TAVRO_ESL_DATA_PKT_PAYLOAD payload;
    std::memcpy(&payload, pPacket + kHeaderBytes, TAVRO_ESL_PAYLOAD_WIRE_BYTES);
    payload.pData = nullptr;
    const int nPacket = nPktCount + 1;
    rec.nPacket = nPacket;
    rec.dwAddr = payload.Addr;
    rec.dwWords = payload.DataCnt;
    rec.nPktType = payload.Type;
    const bool bWrite = payload.Type == TAVRO_ESL_TYPE_WRITE;
    if (!bWrite && payload.Type != TAVRO_ESL_TYPE_READ) {
        // Framed as 36 bytes without data: there is nothing it could be executed as.
        nPktCount = nPacket;
        std::snprintf(out.szSummary, sizeof(out.szSummary), "[%d] Data Type %d Ignored!", nPacket, payload.Type);
        rec.nKind = PACKET_RECORD::kIgnoredDataType;
        rec.nPacketNs = NsSince(tStart);
        return;
    }
    rec.bWrite = bWrite;

    // Write data straight from the packet (offset 36 of an aligned buffer),
    // read data straight into the reply (behind its 36 fixed bytes).
    WORD* pData = reinterpret_cast<WORD*>((bWrite ? pPacket : pReply) + kFixedBytes);
    DWORD adwLatency[3] = {0, 0, 0};
    const auto tBoard = CRunStats::Clock::now();
    const IEslBoard::Result nResult = board.Transfer(bWrite, pData, payload.DataCnt, payload.Addr, adwLatency);
    rec.nBoardNs = NsSince(tBoard);
    if (nResult == IEslBoard::kNotRun) {
        out.bNotRun = true;
        rec.nPacket = 0;
        return;
    }
    nPktCount = nPacket;
    rec.bOk = nResult == IEslBoard::kDone;
    if (!rec.bOk)
        adwLatency[0] = adwLatency[1] = adwLatency[2] = 0; // a failure is 0, 0, 0 whatever the board wrote
    std::snprintf(out.szSummary, sizeof(out.szSummary), bWrite ? "[%d] Write Data: %d Words" : "[%d] Read Data: %d Words",
                  nPacket, static_cast<int>(payload.DataCnt));

    std::memcpy(pReply, TAVRO_ESL_MAGIC, 5);
    pReply[5] = 0;
    pReply[6] = 0; // no meaning; written so that no stale byte leaves
    pReply[7] = TAVRO_PKT_DATA;
    if (!rec.bOk)
        payload.Type = static_cast<BYTE>(payload.Type | TAVRO_ESL_TYPE_FAILED);
    std::memcpy(pReply + kHeaderBytes, &payload, TAVRO_ESL_PAYLOAD_WIRE_BYTES);
    if (bWrite) {
        WriteDword(pReply + TAVRO_ESL_OFS_DATACNT, 0);
        out.nReplyBytes = kFixedBytes;
    } else {
        const size_t nDataBytes = 2u * static_cast<size_t>(payload.DataCnt);
        out.nReplyBytes = kFixedBytes + static_cast<int>(nDataBytes);
        if (!rec.bOk) {
            // The data area carries the reason instead of words (no stale
            // bytes of the send buffer either way).
            std::memset(pData, 0, nDataBytes);
            const char* szReason = board.FailureText();
            if (szReason != nullptr && nDataBytes > 0)
                std::memcpy(pData, szReason, std::min(std::strlen(szReason), nDataBytes - 1));
        }
    }
    WriteDword(pReply + TAVRO_ESL_OFS_REQLAT, adwLatency[0]);
    WriteDword(pReply + TAVRO_ESL_OFS_RESPLAT, adwLatency[1]);
    WriteDword(pReply + TAVRO_ESL_OFS_OPLAT, adwLatency[2]);
    std::memcpy(rec.dwLatency, adwLatency, sizeof rec.dwLatency);
    rec.nPacketNs = NsSince(tStart);
}
