// Round trips of one strict request/reply client through CESLServer (loader
// on the fake board library), beside a bare loopback TCP ping-pong of the same
// request and reply sizes measured in the same run. The ratio of the medians
// is the loop's own cost; allocations are counted while the server is
// measured (all threads), to show that none happens per packet.
//
//   bench_server [round trips per measurement, default 10000]
//
// Rounds are interleaved (server, then ping-pong, seven times), so a busy
// machine slows both alike; medians and 99th percentiles are over all round
// trips of a side.
#include <PingPong.h>
#include <ServerLoopTrips.h>
#include <tavro/CommandLine.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

extern std::atomic<long> g_nAllocations; // CountingNew.cpp

namespace {

struct Shape {
    const char* szName;
    bool bWrite;
    unsigned nWords;
};

} // namespace

int main(int argc, char** argv) {
    long long nTripsArg = 10000;
    const int nExit = tavro::cli::ParseOptionalCount(
        "bench_server", "usage: bench_server [TRIPS]\n  TRIPS  round trips per measurement, 100 to 100000000 (10000)\n",
        argc, argv, "TRIPS", 100, 100000000, 10000, nTripsArg);
    const int nTrips = static_cast<int>(nTripsArg);
    if (nExit >= 0)
        return nExit;
    // The server traces every pass to standard output; the results go to the
    // original one.
    std::fflush(stdout);
    FILE* pOut = fdopen(dup(1), "w");
    if (!pOut || std::freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    if (chdir(CORVANE_FAKE_SDK_DIR) != 0) {
        std::fprintf(stderr, "no fake board library in %s\n", CORVANE_FAKE_SDK_DIR);
        return 1;
    }
    CTAVRO_SDK sdk;
    sdk.SelectBoard("QDN8 Board 0");
    if (!sdk.Open()) {
        std::fprintf(stderr, "the fake board library does not open\n");
        return 1;
    }

    const Shape shapes[] = {{"read 2 words", false, 2}, {"write 4096 words", true, 4096}};
    std::fprintf(pOut, "%-18s %11s %9s %11s %9s %7s %14s\n", "packet", "server us", "p99", "ping-pong", "p99",
                 "ratio", "allocs/packet");
    for (const Shape& shape : shapes) {
        tavro_bench::CSamples server, raw;
        long nAllocs = 0;
        bool bOk = true;
        for (int nRound = 0; bOk && nRound < 7; ++nRound) {
            long nRoundAllocs = 0;
            // The warm-up also fills the fake board's capped call log.
            bOk = tavro_bench::MeasureServerLoop(sdk, shape.bWrite, shape.nWords, 2000, nTrips, server,
                                                 &g_nAllocations, &nRoundAllocs);
            nAllocs = std::max(nAllocs, nRoundAllocs);
            tavro_bench::CTcpPingPongPeer peer;
            const int fd = tavro_bench::ConnectLoopback(peer.Port());
            std::vector<BYTE> req = tavro_bench::EslRequest(shape.bWrite, shape.nWords);
            std::vector<BYTE> reply(tavro_bench::EslReplyBytes(shape.bWrite, shape.nWords));
            auto trip = [&] {
                return tavro_bench::SendAll(fd, req.data(), req.size()) &&
                       tavro_bench::RecvAll(fd, reply.data(), reply.size());
            };
            for (int i = 0; bOk && i < 2000; ++i)
                bOk = trip();
            bOk = bOk && raw.Measure(nTrips, trip);
            ::close(fd);
        }
        if (!bOk) {
            std::fprintf(stderr, "%s: a round trip failed\n", shape.szName);
            return 1;
        }
        std::fprintf(pOut, "%-18s %11.1f %9.1f %11.1f %9.1f %7.3f %14.4f\n", shape.szName, server.Median(),
                     server.P99(), raw.Median(), raw.P99(), server.Median() / raw.Median(),
                     static_cast<double>(nAllocs) / nTrips);
    }
    std::fprintf(pOut,
                 "ratio = median server round trip / median ping-pong round trip (goal: at most 1.1)\n");
    std::fclose(pOut);
    return 0;
}
