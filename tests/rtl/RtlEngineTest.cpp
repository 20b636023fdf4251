// The compiled designs inside the board engine, in-process: the cycle counts
// the Verilog ESL engine reports (wait states included), the computing
// register block, design selection by the programmed bitstream, the
// interrupt path, a stuck design and its reset, and random word streams that
// must never wedge the engine.
#include "EngineHost.h"

#include <bitgen/BitFile.h>
#include <emulator/RtlDesign.h>

#include <gtest/gtest.h>

extern "C" {
#include <fstapi.h>
}

#include <fstream>
#include <random>
#include <sstream>

using namespace tavro::test;
using tavro::emu::BoardEngine;
using tavro::emu::DesignFolder;
using tavro::emu::EngineConfig;

namespace {

struct Lat {
    std::uint32_t req, resp, op;
    bool operator==(const Lat& o) const { return req == o.req && resp == o.resp && op == o.op; }
};
std::ostream& operator<<(std::ostream& os, const Lat& l) {
    return os << "{" << l.req << ", " << l.resp << ", " << l.op << "}";
}

EngineConfig WithDesign(const std::string& name, const std::string& waveform = "",
                        const std::string& folder = TAVRO_DESIGN_DIR) {
    EngineConfig c = Host::Configured();
    c.designs = std::make_shared<DesignFolder>(folder, waveform);
    c.startDesign = name;
    return c;
}

Lat LatAt(const Bytes& r, std::size_t at) { return {Get32(r, at), Get32(r, at + 4), Get32(r, at + 8)}; }

Lat Write(Host& h, std::uint32_t addr, const std::vector<std::uint16_t>& words) {
    h.Send(EslRequest(true, addr, static_cast<std::uint32_t>(words.size())));
    h.Send(WordBytes(words));
    Bytes r = h.Reply(12);
    EXPECT_EQ(r.size(), 12u) << "no reply to a write at " << addr;
    return r.size() == 12 ? LatAt(r, 0) : Lat{0, 0, 0};
}

Lat Read(Host& h, std::uint32_t addr, std::uint32_t n, std::vector<std::uint16_t>* words) {
    h.Send(EslRequest(false, addr, n));
    Bytes r = h.Reply(2 * n + 12);
    EXPECT_EQ(r.size(), 2 * n + 12) << "no reply to a read at " << addr;
    if (r.size() != 2 * n + 12)
        return {0, 0, 0};
    words->clear();
    for (std::uint32_t i = 0; i < n; ++i)
        words->push_back(Get16(r, 2 * i));
    return LatAt(r, 2 * n);
}

std::vector<std::uint16_t> Pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint16_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint16_t>(seed * 40503u + i * 7919u + (i >> 5));
    return v;
}

// rtl_busy_job's registers (tests/rtl/rtl_busy_job.sv).
constexpr std::uint32_t kJobLo = 0x1000, kJobHi = 0x1001, kJobStatus = 0x1002;
EngineConfig WithBusyJob(const std::string& waveform = "") {
    return WithDesign("rtl_busy_job", waveform, TAVRO_TEST_DESIGN_DIR);
}

constexpr std::uint32_t kRegStatus = 0x1000, kRegWait = 0x1001, kRegCoef = 0x1002, kRegAcc = 0x1004,
                        kRegHold = 0x1007, kRegOption = 0x1008, kDataWindow = 0x1800;

TEST(RtlEngineTest, LatenciesAreTheEnginesCycleCountsWaitStatesIncluded) {
    // write of n words: request 5 + n, response 0, operation n * (1 + W);
    // read: request 5, response n, operation n * (1 + W).
    struct Case {
        const char* design;
        int waitStates; // -1: as the design comes out of reset
        std::uint32_t effectiveWait;
    } cases[] = {{"tavro_esl_memory", -1, 0}, {"rtl_memory", -1, 2}, {"rtl_memory", 0, 0}, {"rtl_memory", 5, 5}};
    for (const Case& c : cases) {
        Host h(WithDesign(c.design));
        ASSERT_NE(h.engine.Rtl(), nullptr) << c.design;
        if (c.waitStates >= 0) {
            // A register answers in the access's first cycle.
            EXPECT_EQ(Write(h, kRegWait, {static_cast<std::uint16_t>(c.waitStates)}), (Lat{6, 0, 1}));
        }
        for (std::uint32_t n : {1u, 7u, 4096u}) {
            SCOPED_TRACE(std::string(c.design) + " W " + std::to_string(c.effectiveWait) + " n " + std::to_string(n));
            const std::uint32_t op = n * (1 + c.effectiveWait);
            std::vector<std::uint16_t> out = Pattern(n, n), in;
            EXPECT_EQ(Write(h, 0, out), (Lat{5 + n, 0, op}));
            EXPECT_EQ(Read(h, 0, n, &in), (Lat{5, n, op}));
            EXPECT_EQ(in, out);
        }
        EXPECT_EQ(h.engine.ProtocolErrors(), 0u);
        EXPECT_FALSE(h.engine.DesignBusy()); // idle: the clock stands
    }
}

TEST(RtlEngineTest, ABusyDesignsCountsDoNotDependOnHowTheHostSplitsItsWrites) {
    // A background job keeps busy_o high between transfers and while the
    // host is between the writes of one; the edges of those pauses must not
    // be the transfer's.
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{14}, std::size_t{100}}) {
        SCOPED_TRACE("writes of " + std::to_string(chunk) + " bytes");
        Host h(WithBusyJob());
        ASSERT_NE(h.engine.Rtl(), nullptr);
        Write(h, kJobLo, {0xFFFF});
        Write(h, kJobHi, {0xFFFF}); // a job of 2^32 - 1 cycles: busy for the whole test
        const std::vector<std::uint16_t> out = Pattern(64, static_cast<unsigned>(chunk));
        h.Send(EslRequest(true, 0x100, 64), chunk);
        h.Send(WordBytes(out), chunk);
        Bytes r = h.Reply(12);
        ASSERT_EQ(r.size(), 12u);
        EXPECT_EQ(LatAt(r, 0), (Lat{5 + 64, 0, 64}));
        h.Send(EslRequest(false, 0x100, 64), chunk);
        std::vector<std::uint16_t> in;
        r = h.Reply(2 * 64 + 12);
        ASSERT_EQ(r.size(), 2u * 64 + 12);
        for (std::size_t i = 0; i < 64; ++i)
            in.push_back(Get16(r, 2 * i));
        EXPECT_EQ(in, out);
        EXPECT_EQ(LatAt(r, 128), (Lat{5, 64, 64}));
        Read(h, kJobStatus, 1, &in);
        EXPECT_EQ(in, std::vector<std::uint16_t>{1}) << "the job ran all along";
        EXPECT_TRUE(h.engine.DesignBusy());
    }
}

TEST(RtlEngineTest, MultiplyAccumulateIsRightAndItsBusyTimeIsInTheLatencies) {
    Host h(WithDesign("rtl_memory"));
    std::vector<std::uint16_t> r;
    for (std::uint32_t n : {1u, 3u, 200u}) {
        SCOPED_TRACE("n " + std::to_string(n));
        const std::uint16_t a = static_cast<std::uint16_t>(0xF00D + n);
        Write(h, kRegStatus, {1}); // clear
        Write(h, kRegCoef, {a});
        std::vector<std::uint16_t> xs = Pattern(n, 3 * n + 1);
        std::uint32_t expect = 0;
        for (std::uint16_t x : xs)
            expect += static_cast<std::uint32_t>(a) * x; // wraps at 32 bits like the accumulator
        // The first word starts at once, every further one waits 15 cycles for
        // the 16-cycle multiply before it (the engine's own cycle between the
        // two accesses is the 16th).
        EXPECT_EQ(Write(h, kDataWindow, xs), (Lat{5 + n, 0, 1 + 16 * (n - 1)}));
        EXPECT_EQ(Read(h, kRegAcc, 3, &r), (Lat{5, 3, 3}));
        EXPECT_EQ(r[0] | static_cast<std::uint32_t>(r[1]) << 16, expect);
        EXPECT_EQ(r[2], n); // COUNT
        Read(h, kRegStatus, 1, &r);
        EXPECT_EQ(r[0], 0); // not busy any more: the design ran until it was idle
    }
}

TEST(RtlEngineTest, ProgrammingSelectsTheDesignByTheNameInTheBitstream) {
    struct Case {
        std::string field;
        const char* runs; // nullptr: the built-in design
    } cases[] = {
        {"rtl_memory.ncd;UserID=0xFFFFFFFF", "rtl_memory"},
        {"tavro_esl_memory", "tavro_esl_memory"},
        {"tavro_esl.ncd;UserID=0xFFFFFFFF", nullptr}, // no such compiled design
        {"../designs/rtl_memory", nullptr},           // never a path
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        EngineConfig cfg;
        cfg.designs = std::make_shared<DesignFolder>(TAVRO_DESIGN_DIR, "");
        Host h(cfg);
        tavro::bitgen::BitFileOptions o;
        o.designName = c.field;
        h.Send(ConfigItem(tavro::bitgen::MakeBitstream(o)), 1000);
        ASSERT_TRUE(h.engine.Configured());
        if (c.runs) {
            ASSERT_NE(h.engine.Rtl(), nullptr);
            EXPECT_EQ(h.engine.Rtl()->Name(), c.runs);
        } else {
            EXPECT_EQ(h.engine.Rtl(), nullptr);
        }
        // Either design serves the same transfer.
        std::vector<std::uint16_t> in;
        Write(h, 0x20, {0xBEEF, 0x1234});
        Read(h, 0x20, 2, &in);
        EXPECT_EQ(in, (std::vector<std::uint16_t>{0xBEEF, 0x1234}));
    }
}

TEST(RtlEngineTest, ReprogrammingStartsTheDesignAfresh) {
    EngineConfig cfg;
    cfg.designs = std::make_shared<DesignFolder>(TAVRO_DESIGN_DIR, "");
    Host h(cfg);
    tavro::bitgen::BitFileOptions o;
    o.designName = "rtl_memory.ncd";
    std::vector<std::uint16_t> in;
    for (int pass = 0; pass < 2; ++pass) {
        h.Send(ConfigItem(tavro::bitgen::MakeBitstream(o)));
        ASSERT_NE(h.engine.Rtl(), nullptr);
        Read(h, 0x40, 1, &in);
        EXPECT_EQ(in, std::vector<std::uint16_t>{0}) << "pass " << pass;
        Write(h, 0x40, {0x7777});
    }
}

TEST(RtlEngineTest, InterruptOptionAndChannelReachTheDesign) {
    Host h(WithDesign("rtl_memory"));
    h.Send(EngineOption(5));
    std::vector<std::uint16_t> r;
    Read(h, kRegOption, 1, &r);
    EXPECT_EQ(r[0], 0x0501);
    const std::uint8_t irq = qdn8::kCmdInterruptWrite;
    h.engine.CmdWrite(&irq, 1);
    std::uint8_t b = 0;
    auto next = BoardEngine::Clock::now();
    ASSERT_TRUE(h.engine.ReadStatus(&b, BoardEngine::Clock::now(), &next));
    EXPECT_EQ(b, 1);
    EXPECT_FALSE(h.engine.ReadStatus(&b, BoardEngine::Clock::now(), &next)); // one byte per request
}

TEST(RtlEngineTest, AStuckDesignAnswersNothingUntilTheEngineReset) {
    Host h(WithDesign("rtl_memory"));
    Write(h, 0x10, {0xABCD});
    Write(h, kRegHold, {1}); // every later access hangs
    h.Send(EslRequest(false, 0x10, 1));
    for (int look = 0; look < 3; ++look)
        EXPECT_TRUE(h.Pull().empty()) << "look " << look; // each look clocks it a little further, in vain
    EXPECT_TRUE(h.engine.DesignBusy());
    h.Send(EngineReset());
    h.Pull(); // the reset drops the read request's share of replies the design never made
    std::vector<std::uint16_t> in;
    // The read request of the stuck read still waits for its 7 words: the next
    // reply fills it first, as on a board, so a whole exchange follows it.
    h.Send(EslRequest(false, 0x10, 1));
    Bytes r = h.Reply(14); // the stuck read's request, filled by this reply
    EXPECT_EQ(Get16(r, 0), 0xABCD);
    EXPECT_EQ(LatAt(r, 2), (Lat{5, 1, 3}));
    EXPECT_FALSE(h.engine.DesignBusy());
}

TEST(RtlEngineTest, RandomWordStreamsNeverWedgeTheEngine) {
    std::mt19937 rng(20261218);
    Host h(WithDesign("rtl_memory"));
    auto word = [&]() -> std::uint16_t {
        switch (rng() % 6) {
        case 0: return 0; // read operation, a zero half
        case 1: return 1; // write operation
        case 2: return static_cast<std::uint16_t>(rng() % 8);
        case 3: return static_cast<std::uint16_t>(0x1000 + rng() % 16); // the registers
        default: return static_cast<std::uint16_t>(rng());
        }
    };
    std::vector<std::uint16_t> in;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::uint16_t> junk(1 + rng() % 200);
        for (auto& w : junk)
            w = word();
        h.Send(Concat({FifoHeader(static_cast<std::uint32_t>(junk.size())), WordBytes(junk)}), 1 + rng() % 64);
        // A new session (as an opening host makes) brings it back however the
        // junk left it: a scramble start on both pipes.
        h.engine.CmdWrite(ScrambleStart(false, kWriteIdx).data(), 3);
        h.engine.CmdWrite(ScrambleStart(true, kReadIdx).data(), 3);
        h.scrambler = WriteScrambler(kWriteIdx);
        Write(h, 0x0, {0x55AA}); // the junk may have held the registers: wait states and all
        ASSERT_EQ(Read(h, 0x0, 1, &in).resp, 1u);
        ASSERT_EQ(in, std::vector<std::uint16_t>{0x55AA});
    }
}

TEST(RtlEngineTest, WaveformHoldsEveryEdge) {
    const std::string path = ::testing::TempDir() + "/rtl_engine_test.vcd";
    {
        Host h(WithDesign("tavro_esl_memory", path));
        Write(h, 0x10, {1, 2, 3});
    }
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string vcd = ss.str();
    EXPECT_NE(vcd.find("clk_i"), std::string::npos);
    EXPECT_NE(vcd.find("in_ready_o"), std::string::npos);
    EXPECT_NE(vcd.find("\n#20\n"), std::string::npos); // cycle 10's low half
}

TEST(RtlEngineTest, TheWaveformOnDiskHoldsEveryEdgeWhileTheBoardIsAttached) {
    struct Case {
        const char* design;
        const char* folder;
        const char* file;
    } cases[] = {{"tavro_esl_memory", TAVRO_DESIGN_DIR, "attached.vcd"},
                 {"rtl_busy_job_fst", TAVRO_TEST_DESIGN_DIR, "attached.fst"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.design);
        const std::string path = ::testing::TempDir() + "/" + c.file;
        Host h(WithDesign(c.design, path, c.folder));
        ASSERT_NE(h.engine.Rtl(), nullptr);
        const bool fst = h.engine.Rtl()->WaveformFormat() == "fst";
        EXPECT_EQ(fst, std::string(c.file).find(".fst") != std::string::npos);
        std::vector<std::uint16_t> in;
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("after transfer " + std::to_string(round));
            Write(h, 0x10, {1, 2, 3});
            Read(h, 0x10, 3, &in);
            // The rising edge of the last cycle clocked so far.
            const std::uint64_t last = h.engine.Rtl()->Cycles() - 1;
            if (fst) {
                void* r = fstReaderOpen(path.c_str());
                ASSERT_NE(r, nullptr) << "FST not readable while attached";
                EXPECT_EQ(fstReaderGetEndTime(r), 4 * last + 2);
                fstReaderClose(r);
            } else {
                std::ifstream f(path);
                std::stringstream ss;
                ss << f.rdbuf();
                EXPECT_NE(ss.str().find("\n#" + std::to_string(2 * last + 1) + "\n"), std::string::npos);
            }
        }
    }
}

} // namespace
