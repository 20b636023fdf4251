// What the target's board link did, per direction: how many transfers, how
// many bytes, how many failed, how long each round trip to the server took in
// wall-clock time, and how much simulated time the transfers added.
//
// TAVRO_target keeps one TAVRO_LINK_STATS, reports it at the end of the
// simulation and hands it out through GetLinkStats(). Everything runs in the
// SystemC scheduler's thread; no locks.
#ifndef TAVRO_LINKSTATS_H
#define TAVRO_LINKSTATS_H

#include <cstdint>
#include <string>

#include <systemc>

#include "TAVRO_LatencyHistogram.h"

struct TAVRO_LINK_DIRECTION_STATS {
    std::uint64_t nTransactions = 0; // link transfers tried, failed ones included
    std::uint64_t nBytes = 0;        // data bytes of the transfers that succeeded
    std::uint64_t nFailed = 0;       // link transfers that failed
    std::uint64_t nWallTotalNs = 0;  // wall-clock time spent waiting for the server
    CTAVRO_LatencyHistogram WallNs;  // one sample per transfer
    sc_core::sc_time tSimulated;     // simulated time the transfers added

    std::uint64_t WallP50Ns() const { return WallNs.PercentileNs(0.50); }
    std::uint64_t WallP99Ns() const { return WallNs.PercentileNs(0.99); }
    // Data bytes per wall-clock second of link time; 0 without link time.
    double BytesPerSecond() const;
};

struct TAVRO_LINK_STATS {
    TAVRO_LINK_DIRECTION_STATS Read;
    TAVRO_LINK_DIRECTION_STATS Write;
};

// One line for a direction: "<what>: 3 transactions, 24 bytes, 1 failed;
// link round trip 250 us total, p50 80 us, p99 95 us, 0.10 MB/s; simulated 360 ns".
std::string FormatLinkDirection(const char* szWhat, const TAVRO_LINK_DIRECTION_STATS& s);

#endif
