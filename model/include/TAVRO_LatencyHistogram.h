// Durations on a log scale: 8 buckets per power of two of nanoseconds, exact
// below 8 ns, so any percentile is known within 1/16 of its value (about
// 6 %) with a fixed 2.5 KiB, however many samples come. Adding a sample
// allocates nothing. Shared by the target's link statistics and the server's
// run summary; no SystemC, no locks (its owner guards it).
#ifndef TAVRO_LATENCYHISTOGRAM_H
#define TAVRO_LATENCYHISTOGRAM_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

class CTAVRO_LatencyHistogram {
  public:
    static constexpr unsigned kBuckets = 320; // up to 2^42 ns (over an hour); longer counts as longest

    void Add(std::uint64_t nNanoseconds) {
        ++m_nBucket[BucketOf(nNanoseconds)];
        ++m_nCount;
        if (nNanoseconds > m_nMaxNs)
            m_nMaxNs = nNanoseconds;
    }
    std::uint64_t Count() const { return m_nCount; }
    std::uint64_t MaxNs() const { return m_nMaxNs; }

    // The value at or below which the fraction dFraction (0..1] of the samples
    // lies, as the middle of its bucket (never above the largest sample); 0
    // with no samples.
    std::uint64_t PercentileNs(double dFraction) const {
        if (m_nCount == 0)
            return 0;
        // The rank of the sample asked for, 1-based: p50 of 4 samples is the 2nd.
        auto nRank = static_cast<std::uint64_t>(std::ceil(dFraction * static_cast<double>(m_nCount)));
        nRank = nRank < 1 ? 1 : (nRank > m_nCount ? m_nCount : nRank);
        std::uint64_t nSeen = 0;
        for (unsigned i = 0; i < kBuckets; ++i) {
            nSeen += m_nBucket[i];
            if (nSeen >= nRank) {
                const std::uint64_t nLow = BucketLowNs(i);
                const std::uint64_t nHigh = BucketHighNs(i) < m_nMaxNs ? BucketHighNs(i) : m_nMaxNs;
                return nLow + (nHigh - nLow) / 2;
            }
        }
        return m_nMaxNs;
    }

    // Below 8 ns every value has its own bucket; above, a power of two is
    // split into 8 buckets by the three bits after the leading one.
    static unsigned BucketOf(std::uint64_t ns) {
        if (ns < 8)
            return static_cast<unsigned>(ns);
        unsigned e = 0; // floor(log2(ns)), at least 3
        for (std::uint64_t v = ns; v >>= 1;)
            ++e;
        const unsigned nBucket = 8 * (e - 2) + static_cast<unsigned>((ns >> (e - 3)) & 7);
        return nBucket < kBuckets ? nBucket : kBuckets - 1;
    }
    // Smallest and largest value of a bucket.
    static std::uint64_t BucketLowNs(unsigned nBucket) {
        if (nBucket < 8)
            return nBucket;
        return (8ull + nBucket % 8) << (nBucket / 8 - 1);
    }
    static std::uint64_t BucketHighNs(unsigned nBucket) {
        if (nBucket < 8)
            return nBucket;
        if (nBucket == kBuckets - 1)
            return UINT64_MAX; // the last bucket takes everything longer
        return BucketLowNs(nBucket + 1) - 1;
    }

  private:
    std::uint64_t m_nBucket[kBuckets] = {};
    std::uint64_t m_nCount = 0;
    std::uint64_t m_nMaxNs = 0;
};

// "850 ns", "85 us", "8.50 ms", "8.50 s".
inline std::string TavroFormatNs(std::uint64_t ns) {
    char sz[32];
    if (ns < 1000)
        std::snprintf(sz, sizeof sz, "%llu ns", static_cast<unsigned long long>(ns));
    else if (ns < 1000000)
        std::snprintf(sz, sizeof sz, "%.0f us", static_cast<double>(ns) / 1e3);
    else if (ns < 1000000000)
        std::snprintf(sz, sizeof sz, "%.2f ms", static_cast<double>(ns) / 1e6);
    else
        std::snprintf(sz, sizeof sz, "%.2f s", static_cast<double>(ns) / 1e9);
    return sz;
}

#endif
