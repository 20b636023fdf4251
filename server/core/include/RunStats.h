// What one run of the server did, packet by packet: the counts and per-packet
// times behind the summary at the end of the run, and the protocol trace
// (one line per packet) for a person to read.
//
// Owned by CESLServer and used on its worker only (Begin on the thread that
// calls Start, before the worker exists). Nothing here allocates per packet;
// the trace goes to a stream the owner buffers, so a packet costs no system
// call.
#ifndef CORVANE_RUNSTATS_H
#define CORVANE_RUNSTATS_H

#include <TAVRO_LatencyHistogram.h>
#include <platform/wintypes.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

// One executed (or refused) packet, as the trace shows it.
struct PACKET_RECORD {
    enum Kind { kData, kIgnoredType, kIgnoredDataType, kBadMagic };
    Kind nKind = kData;
    int nPacket = 0;     // m_nPktCount of data packets; 0 for the others
    int nPktType = 0;    // PktType; for kIgnoredDataType the data Type
    bool bWrite = false; // data packets: write (to the board) or read
    DWORD dwAddr = 0;    // word address
    DWORD dwWords = 0;   // DataCnt
    DWORD dwLatency[3] = {0, 0, 0};
    std::uint64_t nBoardNs = 0;  // wall time of the board transfer
    std::uint64_t nPacketNs = 0; // wall time of the whole packet's execution
    bool bOk = true;             // the board transfer succeeded
};

class CRunStats {
  public:
    using Clock = std::chrono::steady_clock;

    // A new run: everything back to zero, the clock starts.
    void Begin();
    // A client was accepted: the summary's wall time starts here.
    void Connected();
    void Add(const PACKET_RECORD& rec);
    // Nanoseconds since Begin.
    std::uint64_t SinceBeginNs() const;

    // "Run Summary: 3 packets, 8 words read, 4 words written, 1 failed,
    // 0.012 s, 0.00 MB/s, per packet p50 45 us, p99 80 us".
    void FormatSummary(char* szText, size_t nChars) const;
    // One trace line for rec, and the column heads that start a run's trace.
    void WriteTraceLine(FILE* pTrace, const PACKET_RECORD& rec) const;
    static void WriteTraceHeader(FILE* pTrace);

    int Packets() const { return m_nPackets; }
    std::uint64_t WordsRead() const { return m_nWordsRead; }
    std::uint64_t WordsWritten() const { return m_nWordsWritten; }
    int Failed() const { return m_nFailed; }
    const CTAVRO_LatencyHistogram& PacketNs() const { return m_PacketNs; }

  private:
    Clock::time_point m_tBegin{};
    Clock::time_point m_tConnected{};
    bool m_bConnected = false;
    int m_nPackets = 0; // data packets executed
    std::uint64_t m_nWordsRead = 0;
    std::uint64_t m_nWordsWritten = 0;
    int m_nFailed = 0; // board transfers that failed
    CTAVRO_LatencyHistogram m_PacketNs;
};

#endif
