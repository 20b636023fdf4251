// The whole stack in one table: each layer beside its floor, all measured in
// the same run, for 2-word reads and 4096-word reads and writes.
//
//   layer               what one round trip is                         floor
//   TCP ping-pong       the ESL request and reply on loopback TCP       -
//   TCP, peer polls     the same, the peer waiting in poll as the       TCP ping-pong
//                       server's select does (what that wait costs)
//   Unix ping-pong      the device round trip's bytes on a socket pair  -
//   device round trip   the board library's bytes on the pipes of an    Unix ping-pong
//                       emulated board (device layer + emulator)
//   library             TAVRO_QDN8_ESLReadData/WriteData on that board  device round trip
//   server loop         CESLServer over TCP, fake board library         TCP ping-pong
//   whole path          the simulation's link -> Corvane_Server         TCP + Unix ping-pong
//                       (headless) -> QDNBOARD8 -> emulated board
//
//   stack_bench [round trips per layer and round, default 2000]
//
// Rounds are interleaved (every layer once per round, five rounds), so a busy
// machine slows all layers of a round alike; the medians and 99th percentiles
// are over all round trips of a layer. Ratios are of medians.
#include "../../tests/app/ChildProcess.h"

#include <Board.h>
#include <Common.h>
#include <ESLServer.h>
#include <EmulatorProcess.h>
#include <PingPong.h>
#include <QDNBOARD8.h>
#include <RawEslRoundTrip.h>
#include <ServerLoopTrips.h>
#include <TAVRO_SDK.h>
#include <TAVRO_if.h>
#include <tavro/CommandLine.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using tavro_bench::CSamples;

namespace {

constexpr int kRounds = 5;
constexpr int kWarmUp = 500; // round trips before each fresh connection is measured

struct Case {
    const char* szName;
    bool bWrite;
    unsigned nWords;
};
const Case kCases[] = {
    {"read 2 words", false, 2}, {"read 4096 words", false, 4096}, {"write 4096 words", true, 4096}};

enum Layer { kTcp, kTcpPoll, kUnix, kDevice, kLibrary, kServer, kWhole, kLayers };
const char* const kLayerNames[kLayers] = {"TCP ping-pong", "TCP, peer polls", "Unix ping-pong", "device round trip",
                                          "library",       "server loop",     "whole path"};

// One TCP round trip of the case's request and reply on a connected socket.
bool EslTrip(int s, const std::vector<BYTE>& req, std::vector<BYTE>& reply) {
    return tavro_bench::SendAll(s, req.data(), req.size()) &&
           tavro_bench::RecvAll(s, reply.data(), reply.size());
}

struct Row {
    CSamples samples;
};

void PrintTable(FILE* pOut, const Case& c, Row (&rows)[kLayers]) {
    const double tUnix = rows[kUnix].samples.Median(), tTcp = rows[kTcp].samples.Median();
    struct Floor {
        const char* szName;
        double tUs;
        double dGoal; // ratio at most; 0: none
        const char* szGoal;
    };
    const bool bServerGoal = !(c.nWords == 4096 && !c.bWrite);
    const Floor floors[kLayers] = {
        {"", 0, 0, ""},
        {"TCP ping-pong", tTcp, 0, ""}, // what the server's select itself costs
        {"", 0, 0, ""},
        {"Unix ping-pong", tUnix, 1.2, "<= 1.2"},
        {"device round trip", rows[kDevice].samples.Median(), 1.05, "~ 1.0 (<= 1.05)"},
        {"TCP ping-pong", tTcp, bServerGoal ? 1.1 : 0, bServerGoal ? "<= 1.1" : "-"},
        {"TCP + Unix", tTcp + tUnix, c.nWords == 2 ? 1.2 : 0, c.nWords == 2 ? "<= 1.2" : ">= 100 MB/s"},
    };
    for (int l = 0; l < kLayers; ++l) {
        const CSamples& s = rows[l].samples;
        const double tMedian = s.Median();
        const double dMBs = tMedian > 0 ? 2.0 * c.nWords / tMedian : 0; // bytes per microsecond = MB/s
        char szRatio[16] = "", szMet[8] = "";
        if (floors[l].tUs > 0) {
            const double dRatio = tMedian / floors[l].tUs;
            std::snprintf(szRatio, sizeof szRatio, "%.2f", dRatio);
            if (floors[l].dGoal > 0)
                std::snprintf(szMet, sizeof szMet, "%s", dRatio <= floors[l].dGoal ? "yes" : "no");
        }
        if (l == kWhole && c.nWords == 4096)
            std::snprintf(szMet, sizeof szMet, "%s", dMBs >= 100 ? "yes" : "no");
        std::fprintf(pOut, "| %-16s | %-17s | %9.1f | %9.1f | %-17s | %5s | %7.1f | %-15s | %-3s |\n",
                     l == 0 ? c.szName : "", kLayerNames[l], tMedian, s.P99(), floors[l].szName, szRatio,
                     dMBs, floors[l].szGoal, szMet);
    }
}

} // namespace

int main(int argc, char** argv) {
    long long nTripsArg = 2000;
    const int nExitNow = tavro::cli::ParseOptionalCount(
        "stack_bench",
        "usage: stack_bench [TRIPS]\n  TRIPS  round trips per layer, case and round, 100 to 10000000 (2000)\n", argc,
        argv, "TRIPS", 100, 10000000, 2000, nTripsArg);
    if (nExitNow >= 0)
        return nExitNow;
    const int nTrips = static_cast<int>(nTripsArg);
    // The in-process server traces to standard output; the table goes to the
    // original one.
    std::fflush(stdout);
    FILE* pOut = fdopen(dup(1), "w");
    if (!pOut || !std::freopen("/dev/null", "w", stdout))
        return 1;

    char szTemplate[] = "/tmp/corvane-stack-XXXXXX";
    if (!mkdtemp(szTemplate))
        return 1;
    const std::string strFolder = szTemplate;
    setenv("TAVRO_DEVICE_DIR", szTemplate, 1);
    int nExit = 1;
    {
        tavro::test::EmulatorProcess board0(strFolder, {"--configured"}, 0); // the whole path's
        tavro::test::EmulatorProcess board1(strFolder, {"--configured"}, 1); // device and library layers
        CChildProcess server({CORVANE_SERVER_PATH, "--headless", "--board", "0", "--port", "0", "--port-file",
                              strFolder + "/port"},
                             CORVANE_BIN_DIR, strFolder + "/server.out", strFolder + "/server.err");
        bool bServing = server.WaitForOutput("Server Start...", 20000);
        int nServerPort = 0;
        std::ifstream(strFolder + "/port") >> nServerPort;
        std::unique_ptr<CTAVRO_if> pLink(CTAVRO_IF_Factory::CreateIF());
        char szHost[] = "127.0.0.1";
        CTAVRO_SDK fakeSdk;
        bool bFake = chdir(CORVANE_FAKE_SDK_DIR) == 0;
        fakeSdk.SelectBoard("QDN8 Board 0");
        bFake = bFake && fakeSdk.Open();
        if (!board0.Started() || !board1.Started() || !TAVRO_QDN8_AppOpen(1) || !bServing ||
            !pLink->Init(szHost, nServerPort) || !bFake) {
            std::fprintf(stderr, "stack_bench: setup failed: %s %s %s; server: %s%s\n",
                         board0.Error().c_str(), board1.Error().c_str(), TAVRO_QDN8_GetLastErrorMsg(1),
                         server.Out().c_str(), server.Err().c_str());
        } else {
            std::fprintf(
                pOut,
                "| case             | layer             | median us |    p99 us | floor             | ratio "
                "|    MB/s | goal            | met |\n"
                "|---|---|--:|--:|---|--:|--:|---|---|\n");
            bool bOk = true;
            for (const Case& c : kCases) {
                Row rows[kLayers];
                std::vector<BYTE> req = tavro_bench::EslRequest(c.bWrite, c.nWords);
                std::vector<BYTE> reply(tavro_bench::EslReplyBytes(c.bWrite, c.nWords));
                std::vector<WORD> words(c.nWords, 0x5A5A);
                DWORD dwLatency[3];
                for (int r = 0; bOk && r < kRounds; ++r) {
                    for (Layer l : {kTcp, kTcpPoll}) {
                        // Fresh per round, as the server loop's run is: a new
                        // thread and connection, warmed up alike.
                        tavro_bench::CTcpPingPongPeer peer(l == kTcpPoll);
                        const int hPingPong = tavro_bench::ConnectLoopback(peer.Port());
                        bOk = bOk && hPingPong >= 0;
                        for (int i = 0; bOk && i < kWarmUp; ++i)
                            bOk = EslTrip(hPingPong, req, reply);
                        bOk = bOk && rows[l].samples.Measure(nTrips, [&] { return EslTrip(hPingPong, req, reply); });
                        if (hPingPong >= 0)
                            ::close(hPingPong);
                    }
                    {
                        // A fresh one per round: its start waits for the library's last write.
                        CRawEslRoundTrip raw(qdn8::g_Boards[1], c.nWords, c.bWrite);
                        tavro_bench::CUnixPingPong unixPair(raw.RequestBytes(), raw.ReplyBytes());
                        bOk = bOk && rows[kUnix].samples.Measure(nTrips, [&] { return unixPair.Run(); });
                        bOk = bOk && rows[kDevice].samples.Measure(nTrips, [&] { return raw.Run(); });
                    }
                    bOk = bOk && rows[kLibrary].samples.Measure(nTrips, [&] {
                        return c.bWrite ? TAVRO_QDN8_ESLWriteData(1, words.data(), c.nWords, 0, dwLatency)
                                        : TAVRO_QDN8_ESLReadData(1, words.data(), c.nWords, 0, dwLatency);
                    });
                    bOk = bOk && tavro_bench::MeasureServerLoop(fakeSdk, c.bWrite, c.nWords, kWarmUp, nTrips,
                                                                rows[kServer].samples);
                    bOk = bOk && rows[kWhole].samples.Measure(nTrips, [&] {
                        return (c.bWrite ? pLink->ESLWriteData(words.data(), c.nWords, 0)
                                         : pLink->ESLReadData(words.data(), c.nWords, 0)) &&
                               pLink->GetReqLatency() != 0;
                    });
                }
                if (!bOk) {
                    std::fprintf(stderr, "stack_bench: a round trip of %s failed (%s; %s)\n", c.szName,
                                 pLink->GetLastError(), TAVRO_QDN8_GetLastErrorMsg(1));
                    break;
                }
                PrintTable(pOut, c, rows);
            }
            std::fprintf(pOut,
                         "\n%d rounds x %d round trips per layer and case; ratio = median / median of the "
                         "floor; MB/s = data bytes / median\n",
                         kRounds, nTrips);
            nExit = bOk ? 0 : 1;
        }
        fakeSdk.Close();
        pLink->Finalize();
        server.Signal(SIGTERM);
        server.WaitExit(10000);
        TAVRO_QDN8_AppClose(1);
    }
    std::error_code ec;
    std::filesystem::remove_all(strFolder, ec);
    std::fclose(pOut);
    return nExit;
}
