// ESL transfers per second through the exports against the board emulator,
// beside the device layer's raw round trip of the same bytes (the same writes
// and reads, already scrambled, no library in between), and the time to load
// a 283 KiB bitstream. Allocations are counted per transfer for both paths:
// what the exports add over the raw path is the library's own.
#include <tavro/CommandLine.h>
#include <Board.h>
#include <Common.h>
#include <EmulatorProcess.h>
#include <QDN8Protocol.h>
#include <QDNBOARD8.h>
#include <RawEslRoundTrip.h>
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

} // namespace

int main(int argc, char** argv) {
    if (tavro::cli::AnswerVersion("boardlib_bench", argc, argv))
        return 0;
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
