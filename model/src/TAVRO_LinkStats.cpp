/*
 * Turns one direction's link counters into a throughput figure and a one-line text report.
 */
#include "TAVRO_LinkStats.h"

#include <cstdio>

double TAVRO_LINK_DIRECTION_STATS::BytesPerSecond() const {
    // Zero measured time gives 0 instead of a division by zero; 2000 bytes in 1000000 ns give
    // 2000000 bytes/s.
    return nWallTotalNs > 0 ? static_cast<double>(nBytes) * 1e9 / static_cast<double>(nWallTotalNs) : 0.0;
}

std::string FormatLinkDirection(const char* szWhat, const TAVRO_LINK_DIRECTION_STATS& s) {
    char sz[512];
    // Text beyond 511 characters is cut, so a long szWhat costs the tail.
    std::snprintf(sz, sizeof sz,
                  "%s: %llu transactions, %llu bytes, %llu failed; link round trip %s total, p50 %s, p99 %s, "
                  "%.2f MB/s; simulated %s",
                  szWhat, static_cast<unsigned long long>(s.nTransactions),
                  static_cast<unsigned long long>(s.nBytes), static_cast<unsigned long long>(s.nFailed),
                  TavroFormatNs(s.nWallTotalNs).c_str(), TavroFormatNs(s.WallP50Ns()).c_str(),
                  TavroFormatNs(s.WallP99Ns()).c_str(), s.BytesPerSecond() / 1e6,
                  s.tSimulated.to_string().c_str());
    return sz;
}
