// ESL transfers through the exports against the board emulator, beside the
// device layer's raw round trip of the same bytes (the same writes and reads,
// already scrambled, no library in between) and the operating system's floor
// for them (a Unix socket ping-pong of the same bytes), and the time to load a
// 283 KiB bitstream. Allocations are counted per transfer for both paths:
// what the exports add over the raw path is the library's own.
//
//   boardlib_bench [--table-only | --no-table] [benchmark options]
//
// First a table: median and 99th percentile of each path per call, measured
// in interleaved rounds, with the ratios to the floor; then (unless
// --table-only) the Google Benchmark runs.
#include <tavro/CommandLine.h>
#include <Board.h>
#include <Common.h>
#include <EmulatorProcess.h>
#include <QDN8Protocol.h>
#include <QDNBOARD8.h>
#include <LatencyRounds.h>
#include <RawEslRoundTrip.h>
#include <PingPong.h>
#include <bitgen/BitFile.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {
std::atomic<unsigned long> g_nAllocs{0};
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" void* __libc_malloc(std::size_t);
// operator new of the C++ runtime comes here as well.
extern "C" void* malloc(std::size_t n) {
    g_nAllocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
#endif

namespace {

std::string g_sFolder;

void Report(benchmark::State& state, unsigned nWords, unsigned long nAllocsBefore) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(std::int64_t(state.iterations()) * nWords * 2);
    state.counters["allocs/transfer"] =
        double(g_nAllocs.load() - nAllocsBefore) / double(state.iterations() ? state.iterations() : 1);
}

void BM_ExportEslWrite(benchmark::State& state) {
    const unsigned n = unsigned(state.range(0));
    std::vector<WORD> src(n, 0x1234);
    DWORD lat[3];
    TAVRO_QDN8_ESLWriteData(0, src.data(), n, 0, lat); // warm: buffers grown once
    unsigned long nBefore = g_nAllocs.load();
    for (auto _ : state) {
        if (!TAVRO_QDN8_ESLWriteData(0, src.data(), n, 0, lat)) {
            state.SkipWithError(TAVRO_QDN8_GetLastErrorMsg(0));
            break;
        }
    }
    Report(state, n, nBefore);
}

void BM_ExportEslRead(benchmark::State& state) {
    const unsigned n = unsigned(state.range(0));
    std::vector<WORD> dest(n);
    DWORD lat[3];
    TAVRO_QDN8_ESLReadData(0, dest.data(), n, 0, lat);
    unsigned long nBefore = g_nAllocs.load();
    for (auto _ : state) {
        if (!TAVRO_QDN8_ESLReadData(0, dest.data(), n, 0, lat)) {
            state.SkipWithError(TAVRO_QDN8_GetLastErrorMsg(0));
            break;
        }
    }
    Report(state, n, nBefore);
}

// The same writes and reads as one ESL transfer through the exports, straight
// through the device layer on the board's own pipe handles.
void RawRoundTrip(benchmark::State& state, bool bWrite) {
    const unsigned n = unsigned(state.range(0));
    CRawEslRoundTrip raw(qdn8::g_Boards[0], n, bWrite);
    unsigned long nBefore = g_nAllocs.load();
    for (auto _ : state) {
        if (!raw.Run()) {
            state.SkipWithError("raw transfer failed");
            break;
        }
    }
    Report(state, n, nBefore);
}

void BM_RawEslWrite(benchmark::State& state) {
    RawRoundTrip(state, true);
}
void BM_RawEslRead(benchmark::State& state) {
    RawRoundTrip(state, false);
}

// The operating system's floor for the same bytes as the raw round trip.
void BM_UnixFloor(benchmark::State& state) {
    const unsigned n = unsigned(state.range(0));
    const bool bWrite = state.range(1) != 0;
    tavro_bench::CUnixPingPong floor(28 + (bWrite ? 2 * n : 0), qdn8::ReadRequestBytes(bWrite ? 12 : 2 * n + 12));
    for (auto _ : state) {
        if (!floor.Run()) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ProgramFpga283KiB(benchmark::State& state) {
    tavro::bitgen::BitFileOptions o;
    o.bitstreamBytes = 283 * 1024;
    std::string path = g_sFolder + "/design.bit";
    if (!tavro::bitgen::WriteBitFile(path, o)) {
        state.SkipWithError("can not write the design file");
        return;
    }
    for (auto _ : state) {
        if (!TAVRO_QDN8_ProgramFPGA(1, path.c_str())) {
            state.SkipWithError(TAVRO_QDN8_GetLastErrorMsg(1));
            break;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * o.bitstreamBytes);
}

// Round trips are bound by the board's latency and a shared machine's load,
// so each case runs five times, interleaved raw/exports per size, and the
// fastest run is the figure to compare.
double Fastest(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}
#define TAVRO_ESL_CASE(fn, words)                                                                            \
    BENCHMARK(fn)                                                                                            \
        ->Arg(words)                                                                                         \
        ->UseRealTime()                                                                                      \
        ->Repetitions(5)                                                                                     \
        ->ComputeStatistics("min", Fastest)                                                                  \
        ->ReportAggregatesOnly(true)
BENCHMARK(BM_UnixFloor)->Args({2, 1})->Args({4096, 1})->Args({2, 0})->Args({4096, 0})->UseRealTime()->Repetitions(5)->ComputeStatistics("min", Fastest)->ReportAggregatesOnly(true);
TAVRO_ESL_CASE(BM_RawEslWrite, 2);
TAVRO_ESL_CASE(BM_ExportEslWrite, 2);
TAVRO_ESL_CASE(BM_RawEslWrite, 4096);
TAVRO_ESL_CASE(BM_ExportEslWrite, 4096);
TAVRO_ESL_CASE(BM_RawEslRead, 2);
TAVRO_ESL_CASE(BM_ExportEslRead, 2);
TAVRO_ESL_CASE(BM_RawEslRead, 4096);
TAVRO_ESL_CASE(BM_ExportEslRead, 4096);
BENCHMARK(BM_ProgramFpga283KiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ComputeStatistics("min", Fastest)
    ->ReportAggregatesOnly(true);

// The floor, the raw device round trip and the exports, call by call.
void PrintTable() {
    struct Case {
        const char* name;
        unsigned words;
        bool write;
    } const cases[] = {{"read 2 words", 2, false}, {"read 4096 words", 4096, false}, {"write 4096 words", 4096, true}};
    constexpr int kRounds = 30, kPerRound = 100;
    std::printf("ESL transfer on the emulated board, per call: median / p99 in us over %d calls each, "
                "in %d interleaved rounds\n",
                kRounds * kPerRound, kRounds);
    std::printf("%-18s %-17s %-17s %-13s %-17s %-13s\n", "case", "Unix socket floor", "device round trip",
                "ratio (<=1.2)", "QDNBOARD8 export", "ratio");
    for (const Case& c : cases) {
        const std::size_t nOut = 28 + (c.write ? 2 * c.words : 0);
        const std::size_t nBack = qdn8::ReadRequestBytes(c.write ? 12 : 2 * c.words + 12);
        tavro_bench::CUnixPingPong floor(nOut, nBack);
        CRawEslRoundTrip raw(qdn8::g_Boards[0], c.words, c.write);
        std::vector<WORD> buf(c.words, 0x1234);
        DWORD lat[3];
        CLatencyRounds rounds;
        rounds.Add("floor", [&] { return floor.Run(); });
        rounds.Add("raw", [&] { return raw.Run(); });
        rounds.Add("export", [&] {
            return c.write ? TAVRO_QDN8_ESLWriteData(0, buf.data(), c.words, 0, lat)
                           : TAVRO_QDN8_ESLReadData(0, buf.data(), c.words, 0, lat);
        });
        rounds.Run(kRounds, kPerRound);
        LatencySummary f = rounds.Summary("floor"), r = rounds.Summary("raw"), e = rounds.Summary("export");
        auto pair = [](const LatencySummary& x) {
            static char b[4][32];
            static int i = 0;
            i = (i + 1) % 4;
            std::snprintf(b[i], sizeof b[i], "%.1f / %.1f", x.p50Us, x.p99Us);
            return b[i];
        };
        auto ratio = [](const LatencySummary& x, const LatencySummary& fl) {
            static char b[4][32];
            static int i = 0;
            i = (i + 1) % 4;
            std::snprintf(b[i], sizeof b[i], "%.2f / %.2f", x.p50Us / fl.p50Us, x.p99Us / fl.p99Us);
            return b[i];
        };
        std::printf("%-18s %-17s %-17s %-13s %-17s %-13s%s\n", c.name, pair(f), pair(r), ratio(r, f), pair(e),
                    ratio(e, f), f.ok && r.ok && e.ok ? "" : "  (some calls failed)");
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (tavro::cli::AnswerVersion("boardlib_bench", argc, argv))
        return 0;
    bool bTable = true, bBenchmarks = true;
    for (int i = 1; i < argc;) {
        const bool bOnly = std::strcmp(argv[i], "--table-only") == 0, bNone = std::strcmp(argv[i], "--no-table") == 0;
        if (!bOnly && !bNone) {
            ++i;
            continue;
        }
        bBenchmarks = bBenchmarks && !bOnly;
        bTable = bTable && !bNone;
        for (int j = i; j + 1 < argc; ++j)
            argv[j] = argv[j + 1];
        --argc;
    }
    // Google Benchmark reads the rest (--help lists its options); before
    // anything is set up, so a bad line leaves nothing behind.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    char tmpl[] = "/tmp/qdn8-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    g_sFolder = tmpl;
    setenv("TAVRO_DEVICE_DIR", tmpl, 1);
    int rc = 1;
    {
        tavro::test::EmulatorProcess board0(g_sFolder, {"--configured"}, 0);
        tavro::test::EmulatorProcess board1(g_sFolder, {}, 1); // programmed, never opened
        if (!board0.Started() || !board1.Started() || !TAVRO_QDN8_AppOpen(0)) {
            std::fprintf(stderr, "no board: %s %s\n", board0.Error().c_str(), TAVRO_QDN8_GetLastErrorMsg(0));
        } else {
            if (bTable)
                PrintTable();
            if (bBenchmarks)
                benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            TAVRO_QDN8_AppClose(0);
            rc = 0;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(g_sFolder, ec);
    return rc;
}
