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

// Round-trip times on a log scale: 8 buckets per power of two of nanoseconds,
// exact below 8 ns, so any percentile is known within 1/16 of its value
// (about 6 %) with a fixed 2.5 KiB, however long the simulation runs.
class CTAVRO_LatencyHistogram {
public:
    static constexpr unsigned kBuckets = 320; // up to 2^42 ns (over an hour); longer counts as longest

    void Add(std::uint64_t nNanoseconds);
    std::uint64_t Count() const { return m_nCount; }
    // The value at or below which the fraction dFraction (0..1] of the samples
    // lies, as the middle of its bucket (never above the largest sample); 0
    // with no samples.
    std::uint64_t PercentileNs(double dFraction) const;
    std::uint64_t MaxNs() const { return m_nMaxNs; }

    static unsigned BucketOf(std::uint64_t nNanoseconds);
    static std::uint64_t BucketLowNs(unsigned nBucket);  // smallest value of the bucket
    static std::uint64_t BucketHighNs(unsigned nBucket); // largest value of the bucket

private:
    std::uint64_t m_nBucket[kBuckets] = {};
    std::uint64_t m_nCount = 0;
    std::uint64_t m_nMaxNs = 0;
};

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
