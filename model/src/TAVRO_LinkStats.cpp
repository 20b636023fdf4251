#include "TAVRO_LinkStats.h"

#include <cmath>
#include <cstdio>

namespace {

// Below 8 ns every value has its own bucket; above, a power of two is split
// into 8 buckets by the three bits after the leading one.
constexpr unsigned kExactBelow = 8;

unsigned Log2(std::uint64_t v) {
    unsigned n = 0;
    while (v >>= 1)
        ++n;
    return n;
}

// "850 ns", "85 us", "8.50 ms", "8.50 s": three significant digits at most.
std::string FormatNs(std::uint64_t ns) {
    char sz[32];
    if (ns < 1000)
        std::snprintf(sz, sizeof sz, "%llu ns", static_cast<unsigned long long>(ns));
    else if (ns < 1000000)
        std::snprintf(sz, sizeof sz, "%.0f us", ns / 1e3);
    else if (ns < 1000000000)
        std::snprintf(sz, sizeof sz, "%.2f ms", ns / 1e6);
    else
        std::snprintf(sz, sizeof sz, "%.2f s", ns / 1e9);
    return sz;
}

} // namespace

unsigned CTAVRO_LatencyHistogram::BucketOf(std::uint64_t ns) {
    if (ns < kExactBelow)
        return static_cast<unsigned>(ns);
    const unsigned e = Log2(ns); // at least 3
    const unsigned nBucket = 8 * (e - 2) + static_cast<unsigned>((ns >> (e - 3)) & 7);
    return nBucket < kBuckets ? nBucket : kBuckets - 1;
}

std::uint64_t CTAVRO_LatencyHistogram::BucketLowNs(unsigned nBucket) {
    if (nBucket < kExactBelow)
        return nBucket;
    const unsigned e = nBucket / 8 + 2;
    return (8ull + nBucket % 8) << (e - 3);
}

std::uint64_t CTAVRO_LatencyHistogram::BucketHighNs(unsigned nBucket) {
    if (nBucket < kExactBelow)
        return nBucket;
    if (nBucket == kBuckets - 1)
        return UINT64_MAX; // the last bucket takes everything longer
    return BucketLowNs(nBucket + 1) - 1;
}

void CTAVRO_LatencyHistogram::Add(std::uint64_t ns) {
    ++m_nBucket[BucketOf(ns)];
    ++m_nCount;
    if (ns > m_nMaxNs)
        m_nMaxNs = ns;
}

std::uint64_t CTAVRO_LatencyHistogram::PercentileNs(double dFraction) const {
    if (m_nCount == 0)
        return 0;
    // The rank of the sample asked for, 1-based: p50 of 4 samples is the 2nd.
    std::uint64_t nRank = static_cast<std::uint64_t>(std::ceil(dFraction * static_cast<double>(m_nCount)));
    if (nRank < 1)
        nRank = 1;
    if (nRank > m_nCount)
        nRank = m_nCount;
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

double TAVRO_LINK_DIRECTION_STATS::BytesPerSecond() const {
    return nWallTotalNs > 0 ? static_cast<double>(nBytes) * 1e9 / static_cast<double>(nWallTotalNs) : 0.0;
}

std::string FormatLinkDirection(const char* szWhat, const TAVRO_LINK_DIRECTION_STATS& s) {
    char sz[512];
    std::snprintf(sz, sizeof sz,
                  "%s: %llu transactions, %llu bytes, %llu failed; link round trip %s total, p50 %s, p99 %s, "
                  "%.2f MB/s; simulated %s",
                  szWhat, static_cast<unsigned long long>(s.nTransactions),
                  static_cast<unsigned long long>(s.nBytes), static_cast<unsigned long long>(s.nFailed),
                  FormatNs(s.nWallTotalNs).c_str(), FormatNs(s.WallP50Ns()).c_str(),
                  FormatNs(s.WallP99Ns()).c_str(), s.BytesPerSecond() / 1e6, s.tSimulated.to_string().c_str());
    return sz;
}
