// The board library's exports against the emulator running a compiled design
// that stays busy: what the host's waits give such a design.
#include <DeviceTestUtil.h>
#include <EmulatorProcess.h>
#include <QDNBOARD8.h>
#include <emulator/RtlDesign.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

const std::string kTestDesigns = TAVRO_TEST_DESIGN_DIR;
// rtl_busy_job's registers (rtl_busy_job.sv).
constexpr unsigned kJobLo = 0x1000, kDoneLo = 0x1003;

// The design's clock cycles per second in a tight loop of its own, in this
// build: a job it never finishes, clocked for about 200 ms.
double StandaloneCyclesPerSecond() {
    std::string why;
    auto d = tavro::emu::RtlDesign::Load(kTestDesigns + "/rtl_busy_job.so", "", &why);
    if (!d) {
        ADD_FAILURE() << why;
        return 0;
    }
    // An ESL write of JOB_LO and JOB_HI: a job of 2^32 - 1 cycles.
    const std::uint16_t start[] = {1, kJobLo & 0xFFFF, 0, 1, 0, 0xFFFF, 0xFFFF};
    std::uint16_t out[64];
    std::uint8_t status[8];
    tavro_design_run r{};
    r.in = start;
    r.in_count = sizeof start / sizeof start[0];
    std::uint64_t cycles = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    while (elapsed() < 0.2) {
        r.out = out;
        r.out_capacity = 64;
        r.status = status;
        r.status_capacity = 8;
        r.max_cycles = 1u << 14;
        d->Run(r);
        cycles += r.cycles;
        r.in += r.in_taken;
        r.in_count -= r.in_taken;
        if (r.cycles == 0)
            break;
    }
    return static_cast<double>(cycles) / elapsed();
}

class BusyDesignOnTheBoard : public ::testing::Test {
protected:
    void TearDown() override { TAVRO_QDN8_AppClose(0); }
    std::string Last() const { return TAVRO_QDN8_GetLastErrorMsg(0); }
    tavro::test::TempDeviceFolder m_dev;
};

TEST_F(BusyDesignOnTheBoard, AnInterruptRaisedAfterALongJobReachesTheInterruptWait) {
    const double rate = StandaloneCyclesPerSecond();
    ASSERT_GT(rate, 0);
    const auto job = static_cast<std::uint32_t>(rate * 0.5); // about half a second of design clock
    tavro::test::EmulatorProcess board(m_dev.Path(),
                                       {"--configured", "--design-dir=" + kTestDesigns, "--design=rtl_busy_job"});
    ASSERT_TRUE(board.Started()) << board.Error();
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    WORD length[2] = {static_cast<WORD>(job & 0xFFFF), static_cast<WORD>(job >> 16)};
    DWORD lat[3] = {};
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, length, 2, kJobLo, lat)) << Last();
    // The host waits; the design is clocked on meanwhile, as for a waiting
    // read (a fifth or so of the wall time), and its status byte ends the
    // wait. The time-out is generous for loaded machines and instrumented
    // builds: unclocked, the job would never end.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(TAVRO_QDN8_WaitInterrupt(0, 10000)) << Last() << " (job of " << job << " cycles)";
    std::printf("job of %u cycles (%.0f cycles/s standalone) ended the wait after %.2f s\n", job, rate,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    WORD done[2] = {};
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, done, 2, kDoneLo, lat)) << Last();
    EXPECT_EQ(done[0], 1) << "one job finished";
}

TEST_F(BusyDesignOnTheBoard, ABusyDesignsCountsAreTheSameForEveryTransfer) {
    // The library sends an ESL write's request and its data in two writes;
    // the job keeps the design busy in between.
    tavro::test::EmulatorProcess board(m_dev.Path(),
                                       {"--configured", "--design-dir=" + kTestDesigns, "--design=rtl_busy_job"});
    ASSERT_TRUE(board.Started()) << board.Error();
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    WORD forever[2] = {0xFFFF, 0xFFFF};
    DWORD lat[3] = {};
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, forever, 2, kJobLo, lat)) << Last();
    std::vector<WORD> out(64), in(64);
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("transfer " + std::to_string(i));
        for (std::size_t k = 0; k < out.size(); ++k)
            out[k] = static_cast<WORD>(i * 131 + k);
        ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, out.data(), 64, 0x200, lat)) << Last();
        EXPECT_EQ(lat[0], 5u + 64u);
        EXPECT_EQ(lat[1], 0u);
        EXPECT_EQ(lat[2], 64u);
        ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, in.data(), 64, 0x200, lat)) << Last();
        EXPECT_EQ(in, out);
        EXPECT_EQ(lat[0], 5u);
        EXPECT_EQ(lat[1], 64u);
    }
    WORD running = 0;
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, &running, 1, kJobLo + 2, lat)) << Last();
    EXPECT_EQ(running, 1) << "the job ran all along";
}

} // namespace
