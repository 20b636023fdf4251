// The Verilog designs under the emulator: how many design cycles per second
// the emulator clocks (in-process, the example design rtl_memory with its two
// wait states) beside the same verilated model clocked alone in a tight loop
// over the same words, in the same run; and ESL transfers through the whole path (link ->
// Corvane_Server -> QDNBOARD8 -> board-emulator) against the RTL reference
// design tavro_esl_memory beside the same path against the built-in engine,
// measured in the same run, interleaved round by round: a 2-word read, a
// 4096-word read and a 4096-word write. Medians and p99 of single transfers
// over all rounds, and the ratio of the medians (goal: at most 1.3 for the
// 2-word read).
//
//   rtl_bench [ROUNDS]        (run from anywhere; needs this build's bin/ and designs/)
#include "../../tests/app/ChildProcess.h"
#include "../../tests/emulator/EngineHost.h"

#include <EmulatorProcess.h>
#include <emulator/RtlDesign.h>
#include <TAVRO_if.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Quantile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// ---- design cycles per second, in-process ----

// The same verilated model on its own, in a tight loop: the words of `iters`
// ESL writes and reads of 4096 words offered straight to run(), the output
// collected into one buffer. What the emulator could reach at best.
struct Standalone {
    std::unique_ptr<tavro::emu::RtlDesign> design;
    std::vector<std::uint16_t> stream; // one write and one read, as the design's input
    std::vector<std::uint16_t> out = std::vector<std::uint16_t>(1 << 14);

    explicit Standalone(const std::string& path) {
        std::string why;
        design = tavro::emu::RtlDesign::Load(path, "", &why);
        if (!design)
            std::printf("%s: %s\n", path.c_str(), why.c_str());
        stream = {1, 0, 0, 4095, 0};
        stream.insert(stream.end(), 4096, 0x5A5A);
        stream.insert(stream.end(), {0, 0, 0, 4095, 0});
    }
    // Cycles clocked for `iters` rounds of the stream.
    std::uint64_t Run(int iters) {
        std::uint64_t cycles = 0;
        std::uint8_t status[64];
        for (int i = 0; i < iters; ++i) {
            tavro_design_run r{};
            r.in = stream.data();
            r.in_count = stream.size();
            do {
                r.out = out.data();
                r.out_capacity = out.size();
                r.status = status;
                r.status_capacity = sizeof status;
                r.max_cycles = ~0ull;
                design->Run(r);
                cycles += r.cycles;
                r.in += r.in_taken;
                r.in_count -= r.in_taken;
            } while (r.cycles > 0 && (r.in_count > 0 || r.busy));
        }
        return cycles;
    }
};

void CyclesPerSecond(int rounds) {
    using namespace tavro::test;
    tavro::emu::EngineConfig cfg = Host::Configured();
    cfg.designs = std::make_shared<tavro::emu::DesignFolder>(TAVRO_DESIGN_DIR, "");
    cfg.startDesign = "rtl_memory";
    Host h(cfg);
    Standalone alone(std::string(TAVRO_DESIGN_DIR) + "/rtl_memory.so");
    if (!h.engine.Rtl() || !alone.design) {
        std::printf("rtl_memory not found in %s\n", TAVRO_DESIGN_DIR);
        return;
    }
    std::vector<std::uint16_t> words(4096, 0x5A5A);
    const Bytes data = WordBytes(words);
    std::vector<double> rates, aloneRates, ratios;
    for (int r = 0; r < rounds; ++r) {
        // The emulator and the model alone, round by round, so load hits both alike.
        const std::uint64_t c0 = h.engine.Rtl()->Cycles();
        auto t0 = Clock::now();
        for (int i = 0; i < 8; ++i) {
            h.Send(EslRequest(true, 0, 4096));
            h.Send(data);
            h.Reply(12);
            h.Send(EslRequest(false, 0, 4096));
            h.Reply(8192 + 12);
        }
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        rates.push_back(static_cast<double>(h.engine.Rtl()->Cycles() - c0) / s / 1e6);
        t0 = Clock::now();
        const std::uint64_t cycles = alone.Run(8);
        s = std::chrono::duration<double>(Clock::now() - t0).count();
        aloneRates.push_back(static_cast<double>(cycles) / s / 1e6);
        ratios.push_back(rates.back() / aloneRates.back());
    }
    std::printf("rtl_memory (4096-word writes and reads, 2 wait states), %d rounds:\n"
                "  under the emulator    median %.1f M cycles/s, slowest round %.1f M cycles/s\n"
                "  the same model alone  median %.1f M cycles/s, slowest round %.1f M cycles/s\n"
                "  emulator / alone      median %.2f (goal: about 0.8 or better)\n\n",
                rounds, Quantile(rates, 0.5), Quantile(rates, 0.0), Quantile(aloneRates, 0.5),
                Quantile(aloneRates, 0.0), Quantile(ratios, 0.5));
}

// ---- the whole path, built-in beside RTL ----

struct Path {
    std::unique_ptr<tavro::test::EmulatorProcess> board;
    std::unique_ptr<CChildProcess> server;
    std::unique_ptr<CTAVRO_if> link;
};

bool StartPath(Path& p, const std::string& folder, int slot, std::vector<std::string> boardArgs) {
    p.board = std::make_unique<tavro::test::EmulatorProcess>(folder, boardArgs, slot);
    if (!p.board->Started()) {
        std::fprintf(stderr, "no board: %s\n", p.board->Error().c_str());
        return false;
    }
    const std::string portFile = folder + "/port" + std::to_string(slot);
    // The FPGA already holds its design: no --design, the server warns and opens.
    p.server = std::make_unique<CChildProcess>(
        std::vector<std::string>{CORVANE_SERVER_PATH, "--headless", "--board", std::to_string(slot), "--port", "0",
                                 "--port-file", portFile},
        CORVANE_BIN_DIR, portFile + ".out", portFile + ".err");
    if (!p.server->WaitForOutput("Server Start...", 20000)) {
        std::fprintf(stderr, "no server: %s%s\n", p.server->Out().c_str(), p.server->Err().c_str());
        return false;
    }
    int port = 0;
    std::ifstream(portFile) >> port;
    p.link.reset(CTAVRO_IF_Factory::CreateIF());
    char host[] = "127.0.0.1";
    return p.link->Init(host, port);
}

void StopPath(Path& p) {
    if (p.link)
        p.link->Finalize();
    p.link.reset();
    if (p.server) {
        p.server->Signal(SIGTERM);
        p.server->WaitExit(10000);
    }
    p.server.reset();
    p.board.reset();
}

struct Case {
    const char* name;
    unsigned words;
    bool write;
    int perRound;
};

// One transfer's time in microseconds, or a negative value when it failed.
double Once(CTAVRO_if& link, const Case& c, std::vector<WORD>& buf) {
    const auto t0 = Clock::now();
    const bool ok = c.write ? link.ESLWriteData(buf.data(), c.words, 0) : link.ESLReadData(buf.data(), c.words, 0);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    return ok && link.GetReqLatency() != 0 ? us : -1;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    CyclesPerSecond(rounds);

    char tmpl[] = "/tmp/rtl-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string folder = tmpl;
    setenv("TAVRO_DEVICE_DIR", tmpl, 1);
    int exitCode = 1;
    {
        Path builtIn, rtl;
        if (StartPath(builtIn, folder, 0, {"--configured"}) &&
            StartPath(rtl, folder, 1,
                      {"--configured", "--design-dir=" + std::string(TAVRO_DESIGN_DIR), "--design=tavro_esl_memory"})) {
            const Case cases[] = {{"read 2 words", 2, false, 200}, {"read 4096 words", 4096, false, 20},
                                  {"write 4096 words", 4096, true, 20}};
            std::printf("%-18s %22s %22s %14s\n", "case", "built-in median/p99 us", "rtl median/p99 us",
                        "rtl/built-in");
            bool ok = true;
            for (const Case& c : cases) {
                std::vector<WORD> buf(c.words, 0x1234);
                std::vector<double> tb, tr;
                for (int r = 0; r < rounds && ok; ++r) {
                    // Interleaved, the first of the pair alternating, so load hits both alike.
                    for (int k = 0; k < 2; ++k) {
                        const bool first = (r + k) % 2 == 0;
                        Path& p = first ? builtIn : rtl;
                        auto& into = first ? tb : tr;
                        for (int i = 0; i < c.perRound && ok; ++i) {
                            double us = Once(*p.link, c, buf);
                            ok = us >= 0;
                            into.push_back(us);
                        }
                    }
                }
                if (!ok) {
                    std::fprintf(stderr, "%s: a transfer failed\n", c.name);
                    break;
                }
                const double mb = Quantile(tb, 0.5), mr = Quantile(tr, 0.5);
                std::printf("%-18s %12.1f / %7.1f %12.1f / %7.1f %14.2f\n", c.name, mb, Quantile(tb, 0.99), mr,
                            Quantile(tr, 0.99), mb > 0 ? mr / mb : 0);
            }
            std::printf("goal: rtl/built-in at most 1.3 for the 2-word read\n");
            exitCode = ok ? 0 : 1;
        }
        StopPath(rtl);
        StopPath(builtIn);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return exitCode;
}
