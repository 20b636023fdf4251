/*
 * Gathers the figures of one run and prints them as a one-line summary and as a trace table. Begin
 * has to come first, since it clears the counters and sets the start time. Connected then marks
 * when the client arrived, and Add folds each data packet into the counters that FormatSummary
 * reads. The trace writers change no counter: a trace line comes straight from the record handed
 * in, with its time counted from Begin.
 */
#include "RunStats.h"

#include <string>

namespace {

std::uint64_t NsBetween(CRunStats::Clock::time_point a, CRunStats::Clock::time_point b) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
}

} // namespace

// Assigning a fresh object clears every counter and the connected mark, so one object can serve
// run after run.
void CRunStats::Begin() {
    *this = CRunStats();
    // Taken after the reset, which would otherwise wipe it.
    m_tBegin = Clock::now();
}

// Only the first call after Begin counts, so a client that connects again does not shorten the
// wall time.
void CRunStats::Connected() {
    if (!m_bConnected) {
        m_bConnected = true;
        m_tConnected = Clock::now();
    }
}

std::uint64_t CRunStats::SinceBeginNs() const {
    return NsBetween(m_tBegin, Clock::now());
}

// A failed packet still counts in m_nPackets and in the percentiles, but its words are left out,
// so the MB/s figure covers only words that were really moved.
void CRunStats::Add(const PACKET_RECORD& rec) {
    if (rec.nKind != PACKET_RECORD::kData)
        return;
    ++m_nPackets;
    if (!rec.bOk)
        ++m_nFailed;
    else if (rec.bWrite)
        m_nWordsWritten += rec.dwWords;
    else
        m_nWordsRead += rec.dwWords;
    m_PacketNs.Add(rec.nPacketNs);
}

void CRunStats::FormatSummary(char* szText, size_t nChars) const {
    // The wall time of the run as the client saw it: from its connection on.
    const std::uint64_t nWallNs = NsBetween(m_bConnected ? m_tConnected : m_tBegin, Clock::now());
    const double dSeconds = static_cast<double>(nWallNs) / 1e9;
    // A word is two bytes: 1,500,000 words in 2 s are 3,000,000 bytes, printed as 1.50 MB/s.
    const double dBytes = 2.0 * static_cast<double>(m_nWordsRead + m_nWordsWritten);
    std::snprintf(
        szText, nChars,
        "Run Summary: %d packets, %llu words read, %llu words written, %d failed, %.3f s, %.2f MB/s, "
        "per packet p50 %s, p99 %s",
        m_nPackets, static_cast<unsigned long long>(m_nWordsRead),
        static_cast<unsigned long long>(m_nWordsWritten), m_nFailed, dSeconds,
        dSeconds > 0 ? dBytes / dSeconds / 1e6 : 0.0, TavroFormatNs(m_PacketNs.PercentileNs(0.5)).c_str(),
        TavroFormatNs(m_PacketNs.PercentileNs(0.99)).c_str());
}

// The widths here must match those in WriteTraceLine, where two spaces stand in for the leading "#
// ".
void CRunStats::WriteTraceHeader(FILE* pTrace) {
    std::fprintf(pTrace, "# %12s %6s %-5s %-9s %6s %5s %8s %8s %8s %10s %s\n", "time(us)", "packet", "dir",
                 "kind", "addr", "words", "req", "resp", "op", "board(us)", "outcome");
}

void CRunStats::WriteTraceLine(FILE* pTrace, const PACKET_RECORD& rec) const {
    const double dUs = static_cast<double>(SinceBeginNs()) / 1e3;
    switch (rec.nKind) {
    case PACKET_RECORD::kData:
        std::fprintf(pTrace, "  %12.1f %6d %-5s %-9s 0x%04x %5u %8u %8u %8u %10.1f %s\n", dUs, rec.nPacket,
                     rec.bWrite ? "write" : "read", "data", static_cast<unsigned>(rec.dwAddr),
                     static_cast<unsigned>(rec.dwWords), static_cast<unsigned>(rec.dwLatency[0]),
                     static_cast<unsigned>(rec.dwLatency[1]), static_cast<unsigned>(rec.dwLatency[2]),
                     static_cast<double>(rec.nBoardNs) / 1e3, rec.bOk ? "ok" : "FAILED");
        break;
    // Ignored packets carry their type number in the kind column, such as "type 7", and dashes
    // where no transfer took place.
    case PACKET_RECORD::kIgnoredType:
    case PACKET_RECORD::kIgnoredDataType: {
        char szKind[16];
        std::snprintf(szKind, sizeof szKind, rec.nKind == PACKET_RECORD::kIgnoredType ? "type %d" : "data %d",
                      rec.nPktType);
        std::fprintf(pTrace, "  %12.1f %6d %-5s %-9s %6s %5s %8s %8s %8s %10s %s\n", dUs, rec.nPacket, "-",
                     szKind, "-", "-", "-", "-", "-", "-", "ignored");
        break;
    }
    case PACKET_RECORD::kBadMagic:
        std::fprintf(pTrace, "  %12.1f %6s %-5s %-9s %6s %5s %8s %8s %8s %10s %s\n", dUs, "-", "-",
                     "bad magic", "-", "-", "-", "-", "-", "-", "dropped");
        break;
    }
}
