// The target's link statistics: what a scripted run of blocking and
// four-phase transfers, refusals and link failures leaves in the counts, how
// they are reported at the end of the simulation, and the histogram that
// gives the round-trip percentiles.
#include "sim_support.h"

#include <gmock/gmock.h>

#include <memory>

using namespace tavro_test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

tlm::tlm_response_status Blocking(TestInitiator& ini, tlm::tlm_command cmd, sc_dt::uint64 addr, unsigned char* data,
                                  unsigned len) {
    return Transport(ini, cmd, addr, data, len).status;
}

// Per direction: two blocking transfers that succeed, one four-phase read,
// a refusal that never reaches the link, then the server breaks off the
// connection and one read and one write fail.
void ScriptedRun(TestInitiator& I, EslResponder& server, CountingMm& mm) {
    unsigned char buf[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(Blocking(I, tlm::TLM_WRITE_COMMAND, 0, buf, 8), tlm::TLM_OK_RESPONSE);
    EXPECT_EQ(Blocking(I, tlm::TLM_WRITE_COMMAND, 0x10, buf, 6), tlm::TLM_OK_RESPONSE);
    EXPECT_EQ(Blocking(I, tlm::TLM_READ_COMMAND, 0, buf, 4), tlm::TLM_OK_RESPONSE);
    EXPECT_EQ(Blocking(I, tlm::TLM_READ_COMMAND, 0x2000, buf, 4), tlm::TLM_ADDRESS_ERROR_RESPONSE);

    unsigned char nbData[16] = {};
    tlm::tlm_generic_payload* t = mm.Make(tlm::TLM_READ_COMMAND, 0x20, nbData, 16);
    tlm::tlm_phase ph = tlm::BEGIN_REQ;
    sc_core::sc_time d = sc_core::SC_ZERO_TIME;
    EXPECT_EQ(I.socket->nb_transport_fw(*t, ph, d), tlm::TLM_ACCEPTED);
    I.WaitUntil([&] { return I.Count(t, tlm::BEGIN_RESP) == 1; });
    sc_core::wait(ns(100)); // its END_RESP

    server.CloseMidReply(0);
    EXPECT_EQ(Blocking(I, tlm::TLM_READ_COMMAND, 0, buf, 4), tlm::TLM_GENERIC_ERROR_RESPONSE);
    EXPECT_EQ(Blocking(I, tlm::TLM_WRITE_COMMAND, 0, buf, 2), tlm::TLM_GENERIC_ERROR_RESPONSE);
    t->release();
}

void ExpectScriptedCounts(const TAVRO_LINK_STATS& s) {
    // 10 ns x (3 + 4 + 5) per transfer that succeeded, one cycle per failure.
    EXPECT_EQ(s.Read.nTransactions, 3u);
    EXPECT_EQ(s.Read.nBytes, 4u + 16u);
    EXPECT_EQ(s.Read.nFailed, 1u);
    EXPECT_EQ(s.Read.tSimulated, ns(250));
    EXPECT_EQ(s.Write.nTransactions, 3u);
    EXPECT_EQ(s.Write.nBytes, 8u + 6u);
    EXPECT_EQ(s.Write.nFailed, 1u);
    EXPECT_EQ(s.Write.tSimulated, ns(250));
    for (const TAVRO_LINK_DIRECTION_STATS* p : {&s.Read, &s.Write}) {
        EXPECT_EQ(p->WallNs.Count(), 3u) << "one round trip per transfer";
        EXPECT_GT(p->nWallTotalNs, 0u);
        EXPECT_LE(p->WallP50Ns(), p->WallP99Ns());
        EXPECT_LE(p->WallP99Ns(), p->WallNs.MaxNs());
        EXPECT_LE(p->WallNs.MaxNs(), p->nWallTotalNs);
    }
}

} // namespace

// The counts after the run, through the accessor; the report at the end of
// the simulation with the same figures, exactly once per direction.
TEST(TargetStatsTest, ScriptedRunIsCountedAndReportedOnce) {
    RunInChild([] {
        CoutCapture out;
        {
            EslResponder server;
            server.SetLatencies({3, 4, 5});
            CountingMm mm;
            TestInitiator ini("ini");
            TAVRO_target target("fpga", ns(10), "127.0.0.1", server.Port());
            ini.socket.bind(target.t_socket);
            ini.body = [&](TestInitiator& I) {
                ScriptedRun(I, server, mm);
                EXPECT_THAT(out.Text(), Not(HasSubstr(TAVRO_target::kLinkStatsMsgType)));
                sc_core::sc_stop();
            };
            sc_core::sc_start();
            ExpectScriptedCounts(target.GetLinkStats());
            EXPECT_THAT(out.Text(), HasSubstr("/TAVRO/target/link: fpga read: 3 transactions, 20 bytes, 1 failed;"));
            EXPECT_THAT(out.Text(), HasSubstr("/TAVRO/target/link: fpga write: 3 transactions, 14 bytes, 1 failed;"));
            EXPECT_THAT(out.Text(), HasSubstr("MB/s; simulated 250 ns"));

            target.ResetLinkStats();
            EXPECT_EQ(target.GetLinkStats().Read.nTransactions, 0u);
            EXPECT_EQ(target.GetLinkStats().Write.WallNs.Count(), 0u);
        }
        const std::string text = out.Text();
        size_t nReports = 0;
        for (size_t at = text.find("/TAVRO/target/link: fpga read:"); at != std::string::npos;
             at = text.find("/TAVRO/target/link: fpga read:", at + 1))
            ++nReports;
        EXPECT_EQ(nReports, 1u) << text;
    });
}

// Without sc_stop the simulation ends by starvation; the report then comes
// when the module goes, the user's own switch silences it, and a module that
// never used its link reports nothing.
TEST(TargetStatsTest, ReportAtDestructionAndSwitchedOff) {
    RunInChild([] {
        CoutCapture out;
        EslResponder server;
        TestInitiator ini("ini"), idle("idle"), spare("spare");
        auto target = std::make_unique<TAVRO_target>("fpga", ns(10), "127.0.0.1", server.Port());
        EslResponder quietServer; // one connection at a time each
        auto quiet = std::make_unique<TAVRO_target>("quiet", ns(10), "127.0.0.1", quietServer.Port());
        ini.socket.bind(target->t_socket);
        idle.socket.bind(quiet->t_socket);
        auto unused = std::make_unique<TAVRO_target>("unused", ns(10), "127.0.0.1", server.Port());
        spare.socket.bind(unused->t_socket);
        ini.body = [&](TestInitiator& I) {
            unsigned char buf[4] = {};
            EXPECT_EQ(Blocking(I, tlm::TLM_READ_COMMAND, 0, buf, 4), tlm::TLM_OK_RESPONSE);
        };
        idle.body = [&](TestInitiator& I) {
            unsigned char buf[2] = {};
            EXPECT_EQ(Blocking(I, tlm::TLM_WRITE_COMMAND, 0, buf, 2), tlm::TLM_OK_RESPONSE);
        };
        sc_core::sc_start();
        EXPECT_THAT(out.Text(), Not(HasSubstr(TAVRO_target::kLinkStatsMsgType)));
        target.reset();
        EXPECT_THAT(out.Text(), HasSubstr("/TAVRO/target/link: fpga read: 1 transactions, 4 bytes, 0 failed;"));
        EXPECT_THAT(out.Text(), HasSubstr("/TAVRO/target/link: fpga write: 0 transactions, 0 bytes, 0 failed;"));
        sc_core::sc_report_handler::set_actions(TAVRO_target::kLinkStatsMsgType, sc_core::SC_DO_NOTHING);
        quiet.reset();
        EXPECT_THAT(out.Text(), Not(HasSubstr("quiet")));

        // A module whose link was never used has nothing to report.
        sc_core::sc_report_handler::set_actions(TAVRO_target::kLinkStatsMsgType, sc_core::SC_DISPLAY);
        const size_t nBefore = out.Text().size();
        unused.reset();
        EXPECT_EQ(out.Text().size(), nBefore) << out.Text();
    });
}

// Each value lands in a bucket that holds it, buckets follow one another
// without gaps, and a percentile is within 1/16 of the exact one.
TEST(TargetStatsTest, HistogramBucketsAndPercentiles) {
    for (unsigned b = 0; b + 1 < CTAVRO_LatencyHistogram::kBuckets; ++b)
        ASSERT_EQ(CTAVRO_LatencyHistogram::BucketHighNs(b) + 1, CTAVRO_LatencyHistogram::BucketLowNs(b + 1))
            << b;
    for (std::uint64_t v : {0ull, 1ull, 7ull, 8ull, 15ull, 16ull, 17ull, 1000ull, 65535ull, 65536ull,
                            123456789ull, 1ull << 41, ~0ull}) {
        const unsigned b = CTAVRO_LatencyHistogram::BucketOf(v);
        EXPECT_LE(CTAVRO_LatencyHistogram::BucketLowNs(b), v) << v;
        EXPECT_GE(CTAVRO_LatencyHistogram::BucketHighNs(b), v) << v;
    }

    CTAVRO_LatencyHistogram h;
    EXPECT_EQ(h.PercentileNs(0.5), 0u);
    // 1..1000 us: p50 is 500 us, p99 990 us.
    for (std::uint64_t us = 1; us <= 1000; ++us)
        h.Add(us * 1000);
    struct {
        double fraction;
        double exactNs;
    } const cases[] = {{0.5, 500e3}, {0.99, 990e3}, {1.0, 1000e3}, {0.001, 1e3}};
    for (const auto& c : cases) {
        const double got = static_cast<double>(h.PercentileNs(c.fraction));
        EXPECT_NEAR(got, c.exactNs, c.exactNs / 16) << c.fraction;
    }
    EXPECT_EQ(h.MaxNs(), 1000000u);
    EXPECT_LE(h.PercentileNs(1.0), h.MaxNs());
}
