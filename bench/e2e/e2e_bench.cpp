// The whole path from the simulation's link through Corvane_Server (headless),
// QDNBOARD8 and the board emulator, beside the two floors measured in the same
// run: a bare loopback TCP ping-pong of the same request and reply sizes, and
// the device layer's raw round trip of the same transfer on a second emulated
// board (the board library's command bytes, prescrambled, straight on the
// pipes). Cases: LT reads of 2 words, reads and writes of 4096 words.
//
//   e2e_bench [benchmark options]     (run from anywhere; needs this build's bin/)
//
// Each case runs five times, interleaved; the fastest run is the figure. The
// summary at the end sets the path against the sum of its floors.
#include <tavro/CommandLine.h>
#include "../../tests/app/ChildProcess.h"

#include <Board.h>
#include <Common.h>
#include <ESLPacket.h>
#include <EmulatorProcess.h>
#include <PingPong.h>
#include <QDNBOARD8.h>
#include <RawEslRoundTrip.h>
#include <TAVRO_if.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

enum Case { kRead2, kRead4096, kWrite4096 };
const char* const kCaseNames[] = {"read 2 words", "read 4096 words", "write 4096 words"};
unsigned Words(Case c) {
    return c == kRead2 ? 2 : 4096;
}
bool IsWrite(Case c) {
    return c == kWrite4096;
}

std::string g_strFolder;
int g_nServerPort = 0;
std::unique_ptr<CTAVRO_if> g_pLink;

// ---- floor 1: bare loopback TCP ping-pong of the ESL sizes ----

using tavro_bench::NoDelay;
using tavro_bench::RecvAll;
using tavro_bench::SendAll;
using CPingPongPeer = tavro_bench::CTcpPingPongPeer;

std::unique_ptr<CPingPongPeer> g_pPeer;
int g_hPingPong = -1;

void BM_TcpFloor(benchmark::State& state) {
    Case c = static_cast<Case>(state.range(0));
    const unsigned n = Words(c);
    std::vector<BYTE> req = tavro_bench::EslRequest(IsWrite(c), n);
    std::vector<BYTE> reply(tavro_bench::EslReplyBytes(IsWrite(c), n));
    for (auto _ : state) {
        if (!SendAll(g_hPingPong, req.data(), req.size()) ||
            !RecvAll(g_hPingPong, reply.data(), reply.size())) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n * 2);
}

// ---- floor 2: the device layer's raw round trip (board index 1) ----

void BM_DeviceFloor(benchmark::State& state) {
    Case c = static_cast<Case>(state.range(0));
    const unsigned n = Words(c);
    CRawEslRoundTrip raw(qdn8::g_Boards[1], n, IsWrite(c));
    for (auto _ : state) {
        if (!raw.Run()) {
            state.SkipWithError("raw transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n * 2);
}

// ---- the whole path: link -> Corvane_Server -> QDNBOARD8 -> emulator (board 0) ----

void BM_WholePath(benchmark::State& state) {
    Case c = static_cast<Case>(state.range(0));
    const unsigned n = Words(c);
    std::vector<WORD> words(n, 0x5A5A);
    for (auto _ : state) {
        bool bOk =
            IsWrite(c) ? g_pLink->ESLWriteData(words.data(), n, 0) : g_pLink->ESLReadData(words.data(), n, 0);
        if (!bOk || g_pLink->GetReqLatency() == 0) {
            state.SkipWithError(bOk ? "the board did not answer" : g_pLink->GetLastError());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n * 2);
}

double Fastest(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

#define E2E_CASE(fn, c)                                                                                      \
    BENCHMARK(fn)                                                                                            \
        ->Arg(c)                                                                                             \
        ->Unit(benchmark::kMicrosecond)                                                                      \
        ->UseRealTime()                                                                                      \
        ->Repetitions(5)                                                                                     \
        ->ComputeStatistics("min", Fastest)                                                                  \
        ->ReportAggregatesOnly(true)
E2E_CASE(BM_TcpFloor, kRead2);
E2E_CASE(BM_DeviceFloor, kRead2);
E2E_CASE(BM_WholePath, kRead2);
E2E_CASE(BM_TcpFloor, kRead4096);
E2E_CASE(BM_DeviceFloor, kRead4096);
E2E_CASE(BM_WholePath, kRead4096);
E2E_CASE(BM_TcpFloor, kWrite4096);
E2E_CASE(BM_DeviceFloor, kWrite4096);
E2E_CASE(BM_WholePath, kWrite4096);

// Keeps the fastest time per round trip (microseconds) of every case.
class CSummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& reports) override {
        for (const Run& run : reports)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min")
                m_Fastest[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(reports);
    }
    double Get(const char* szFn, Case c) const {
        auto it = m_Fastest.find(std::string(szFn) + "/" + std::to_string(static_cast<int>(c)));
        return it == m_Fastest.end() ? 0.0 : it->second;
    }

  private:
    std::map<std::string, double> m_Fastest;
};

void PrintSummary(const CSummaryReporter& r) {
    std::printf("\n%-18s %12s %12s %12s %10s %10s\n", "case", "path us", "tcp us", "device us", "path/sum",
                "path MB/s");
    for (Case c : {kRead2, kRead4096, kWrite4096}) {
        double tPath = r.Get("BM_WholePath", c), tTcp = r.Get("BM_TcpFloor", c),
               tDev = r.Get("BM_DeviceFloor", c);
        double dRatio = tTcp + tDev > 0 ? tPath / (tTcp + tDev) : 0;
        double dMBs = tPath > 0 ? Words(c) * 2.0 / tPath : 0; // bytes per microsecond = MB/s (1e6 bytes)
        std::printf("%-18s %12.1f %12.1f %12.1f %10.2f %10.2f\n", kCaseNames[c], tPath, tTcp, tDev, dRatio,
                    dMBs);
    }
    std::printf("goals: path/sum at most 1.25 for read 2 words; at least 80 MB/s for 4096 words\n");
}

} // namespace

int main(int argc, char** argv) {
    if (tavro::cli::AnswerVersion("e2e_bench", argc, argv))
        return 0;
    // First of all: --help (and a bad flag) end the program inside Initialize,
    // which must happen before any process or thread is started.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    char szTemplate[] = "/tmp/corvane-bench-XXXXXX";
    if (!mkdtemp(szTemplate))
        return 1;
    g_strFolder = szTemplate;
    setenv("TAVRO_DEVICE_DIR", szTemplate, 1);
    int nExit = 1;
    {
        tavro::test::EmulatorProcess board0(g_strFolder, {"--configured"}, 0); // the server's
        tavro::test::EmulatorProcess board1(g_strFolder, {"--configured"}, 1); // the device floor's
        if (!board0.Started() || !board1.Started() || !TAVRO_QDN8_AppOpen(1)) {
            std::fprintf(stderr, "no board: %s %s %s\n", board0.Error().c_str(), board1.Error().c_str(),
                         TAVRO_QDN8_GetLastErrorMsg(1));
        } else {
            // The FPGA already holds its design: no --design, the server warns and opens.
            CChildProcess server({CORVANE_SERVER_PATH, "--headless", "--board", "0", "--port", "0",
                                  "--port-file", g_strFolder + "/port"},
                                 CORVANE_BIN_DIR, g_strFolder + "/server.out", g_strFolder + "/server.err");
            g_pPeer = std::make_unique<CPingPongPeer>();
            g_hPingPong = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<unsigned short>(g_pPeer->Port()));
            NoDelay(g_hPingPong);
            bool bPeer = ::connect(g_hPingPong, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            bool bServing = server.WaitForOutput("Server Start...", 20000);
            std::ifstream(g_strFolder + "/port") >> g_nServerPort;
            g_pLink.reset(CTAVRO_IF_Factory::CreateIF());
            char szHost[] = "127.0.0.1";
            if (!bPeer || !bServing || !g_pLink->Init(szHost, g_nServerPort)) {
                std::fprintf(stderr, "no server: %s%s\n", server.Out().c_str(), server.Err().c_str());
            } else {
                CSummaryReporter reporter;
                benchmark::RunSpecifiedBenchmarks(&reporter);
                benchmark::Shutdown();
                PrintSummary(reporter);
                nExit = 0;
            }
            g_pLink->Finalize();
            g_pLink.reset();
            server.Signal(SIGTERM);
            server.WaitExit(10000);
            ::close(g_hPingPong);
            g_pPeer.reset();
            TAVRO_QDN8_AppClose(1);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(g_strFolder, ec);
    return nExit;
}
