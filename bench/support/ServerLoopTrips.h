// Round trips of one strict request/reply client through a fresh CESLServer
// (one run, as each simulation gets), on whatever loader the caller opened,
// without the trace lines (as the headless server runs):
// the server loop's own cost, to be set against the TCP ping-pong of the same
// sizes (PingPong.h). Needs corvane_core.
#ifndef TAVRO_BENCH_SERVERLOOPTRIPS_H
#define TAVRO_BENCH_SERVERLOOPTRIPS_H

#include <ESLServer.h>
#include <PingPong.h>
#include <TAVRO_SDK.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tavro_bench {

// nTrips round trips into out, after a warm-up of nWarmUp. When pnCounter is
// given, *pnDelta becomes how much it grew during the measured trips alone
// (an allocation counter, say). False when the server did not start or a
// round trip failed.
inline bool MeasureServerLoop(CTAVRO_SDK& sdk, bool bWrite, unsigned nWords, int nWarmUp, int nTrips,
                              CSamples& out, const std::atomic<long>* pnCounter = nullptr,
                              long* pnDelta = nullptr) {
    CESLServer server;
    server.SetSDK(&sdk);
    server.SetPort(0);
    server.SetTraceLines(false); // as the headless server runs unless asked to trace
    if (!server.Start())
        return false;
    const int s = ConnectLoopback(server.GetBoundPort());
    // Made before the measurement: nothing of the client allocates inside it.
    std::vector<BYTE> req = EslRequest(bWrite, nWords);
    std::vector<BYTE> reply(EslReplyBytes(bWrite, nWords));
    auto trip = [&] { return SendAll(s, req.data(), req.size()) && RecvAll(s, reply.data(), reply.size()); };
    bool bOk = s >= 0;
    for (int i = 0; bOk && i < nWarmUp; ++i)
        bOk = trip();
    out.Reserve(nTrips);
    const long nBefore = pnCounter ? pnCounter->load() : 0;
    bOk = bOk && out.Measure(nTrips, trip);
    if (pnCounter && pnDelta)
        *pnDelta = pnCounter->load() - nBefore;
    if (s >= 0)
        ::close(s);
    while (server.IsRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return bOk;
}

} // namespace tavro_bench

#endif
