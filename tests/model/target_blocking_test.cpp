// The target module's blocking path against the stand-in server: word
// mapping, timing from the board's latencies, refusals and link failures.
#include "sim_support.h"

#include <gmock/gmock.h>

using namespace tavro_test;
using ::testing::HasSubstr;
using tlm::tlm_generic_payload;

namespace {

DWORD At32(const std::vector<std::uint8_t>& p, std::size_t off) {
    DWORD v;
    std::memcpy(&v, p.data() + off, 4);
    return v;
}

} // namespace

TEST(TargetBlockingTest, ReadWriteTimingAndWordMapping) {
    RunInChild([] {
        EslResponder server;
        server.SetLatencies({3, 4, 5});
        TestInitiator ini("ini");
        TAVRO_target target("fpga", ns(10), "127.0.0.1", server.Port());
        ini.socket.bind(target.t_socket);
        ini.body = [&](TestInitiator& I) {
            // 10 ns x (3 + 4 + 5) per transfer; bytes 2k, 2k+1 are the low
            // and high byte of word k.
            unsigned char out[8] = {0, 1, 2, 3, 4, 5, 6, 7};
            Result r = Transport(I, tlm::TLM_WRITE_COMMAND, 0x100, out, 8);
            EXPECT_EQ(r.status, tlm::TLM_OK_RESPONSE);
            EXPECT_EQ(r.took, ns(120));
            EXPECT_FALSE(r.dmi);
            std::vector<WORD> mem = server.Memory();
            EXPECT_EQ(mem[0x80], 0x0100);
            EXPECT_EQ(mem[0x83], 0x0706);

            unsigned char in[8] = {};
            r = Transport(I, tlm::TLM_READ_COMMAND, 0x101, in, 8); // odd byte address: the same word
            EXPECT_EQ(r.status, tlm::TLM_OK_RESPONSE);
            EXPECT_EQ(r.took, ns(120));
            EXPECT_EQ(std::memcmp(in, out, 8), 0);

            unsigned char top[4] = {0xAA, 0xBB, 0xCC, 0xDD};
            EXPECT_EQ(Transport(I, tlm::TLM_WRITE_COMMAND, 0x1FFC, top, 4).status, tlm::TLM_OK_RESPONSE);
            EXPECT_EQ(Transport(I, tlm::TLM_READ_COMMAND, 0x1FFE, in, 2).status, tlm::TLM_OK_RESPONSE); // word 0xFFF
            EXPECT_EQ(in[0], 0xCC);

            // Odd lengths move len / 2 words; the last byte comes from the
            // staging buffer: CC DD CC DD after the 4-byte write and the
            // 2-byte read, where the server holds 02 03.
            unsigned char three[3] = {};
            EXPECT_EQ(Transport(I, tlm::TLM_READ_COMMAND, 0x100, three, 3).status, tlm::TLM_OK_RESPONSE);
            EXPECT_EQ(three[0], 0x00);
            EXPECT_EQ(three[1], 0x01);
            EXPECT_EQ(three[2], 0xCC) << "byte 2 of an odd read comes from the staging buffer";
            unsigned char one = 0x99;
            r = Transport(I, tlm::TLM_WRITE_COMMAND, 0x300, &one, 1); // zero words, still a full exchange
            EXPECT_EQ(r.status, tlm::TLM_OK_RESPONSE);
            EXPECT_EQ(r.took, ns(120));
            one = 0;
            server.QueueLatencies({1, 1, 1});
            r = Transport(I, tlm::TLM_READ_COMMAND, 0x300, &one, 1);
            EXPECT_EQ(r.took, ns(30));
            EXPECT_EQ(one, 0x99);

            // The ignore command moves nothing and costs the latest latencies.
            const std::size_t before = server.RequestCount();
            r = Transport(I, tlm::TLM_IGNORE_COMMAND, 0x40, in, 8);
            EXPECT_EQ(r.status, tlm::TLM_OK_RESPONSE);
            EXPECT_EQ(r.took, ns(30));
            EXPECT_EQ(server.RequestCount(), before);
        };
        sc_core::sc_start();

        // The word address and count of every exchange, in order.
        const std::vector<std::pair<DWORD, DWORD>> expected = {{0x80, 4},  {0x80, 4},  {0xFFE, 2}, {0xFFF, 1},
                                                               {0x80, 1},  {0x180, 0}, {0x180, 0}};
        auto reqs = server.Requests();
        ASSERT_EQ(reqs.size(), expected.size());
        for (std::size_t i = 0; i < reqs.size(); ++i) {
            EXPECT_EQ(At32(reqs[i], 12), expected[i].first) << "request " << i;
            EXPECT_EQ(At32(reqs[i], 32), expected[i].second) << "request " << i;
        }
    });
}

TEST(TargetBlockingTest, RefusalsMoveNothingAndTakeNoTime) {
    RunInChild([] {
        EslResponder server;
        server.SetLatencies({3, 4, 5});
        TestInitiator ini("ini");
        TAVRO_target target("fpga", ns(10), "127.0.0.1", server.Port());
        ini.socket.bind(target.t_socket);
        ini.body = [&](TestInitiator& I) {
            static unsigned char data[8194];
            unsigned char be[4] = {0xFF, 0xFF, 0xFF, 0xFF};
            struct Case {
                const char* what;
                tlm::tlm_command cmd;
                sc_dt::uint64 addr;
                unsigned len, width;
                bool be;
                tlm::tlm_response_status status;
            };
            const Case cases[] = {
                {"byte address 0x2000", tlm::TLM_READ_COMMAND, 0x2000, 4, 4, false, tlm::TLM_ADDRESS_ERROR_RESPONSE},
                {"high address bits", tlm::TLM_WRITE_COMMAND, 0x100000000ULL, 4, 4, false,
                 tlm::TLM_ADDRESS_ERROR_RESPONSE},
                {"width below length", tlm::TLM_READ_COMMAND, 0, 4, 2, false, tlm::TLM_BURST_ERROR_RESPONSE},
                {"longer than the buffer", tlm::TLM_READ_COMMAND, 0, 8194, 8194, false, tlm::TLM_BURST_ERROR_RESPONSE},
                {"write longer than the buffer", tlm::TLM_WRITE_COMMAND, 0, 8194, 8194, false,
                 tlm::TLM_BURST_ERROR_RESPONSE},
                {"read with byte enables", tlm::TLM_READ_COMMAND, 0, 4, 4, true, tlm::TLM_BYTE_ENABLE_ERROR_RESPONSE},
                {"write with byte enables", tlm::TLM_WRITE_COMMAND, 0, 4, 4, true,
                 tlm::TLM_BYTE_ENABLE_ERROR_RESPONSE},
            };
            for (const Case& c : cases) {
                SCOPED_TRACE(c.what);
                Result r = Transport(I, c.cmd, c.addr, data, c.len, c.width, c.be ? be : nullptr, c.be ? 4 : 0);
                EXPECT_EQ(r.status, c.status);
                EXPECT_EQ(r.took, sc_core::SC_ZERO_TIME);
                EXPECT_TRUE(r.dmi) << "the DMI hint stays as the initiator set it";
            }
            EXPECT_EQ(server.RequestCount(), 0u);
            // The limits themselves pass: a whole buffer, a wider stream.
            EXPECT_EQ(Transport(I, tlm::TLM_READ_COMMAND, 0, data, 8192).status, tlm::TLM_OK_RESPONSE);
            EXPECT_EQ(Transport(I, tlm::TLM_WRITE_COMMAND, 0, data, 4, 8).status, tlm::TLM_OK_RESPONSE);
            EXPECT_EQ(server.RequestCount(), 2u);
        };
        sc_core::sc_start();
    });
}

// A server that cannot be reached, and one that breaks off a reply: the
// transaction fails, prints why, and costs one cycle.
TEST(TargetBlockingTest, LinkFailuresAreFailedTransactions) {
    RunInChild([] {
        CoutCapture out;
        // Counted, not shown: the lines on standard output are checked whole.
        sc_core::sc_report_handler::set_actions(TAVRO_target::kMsgConnection, sc_core::SC_DO_NOTHING);
        sc_core::sc_report_handler::set_actions(TAVRO_target::kMsgTransfer, sc_core::SC_DO_NOTHING);
        EslResponder server;
        server.SetLatencies({3, 4, 5});
        TestInitiator ini("ini"), ini2("ini2");
        TAVRO_target dead("dead", ns(10), "127.0.0.1", 0); // port 0 never accepts
        TAVRO_target cut("cut", ns(10), "127.0.0.1", server.Port());
        ini.socket.bind(dead.t_socket);
        ini2.socket.bind(cut.t_socket);
        EXPECT_THAT(out.Text(), HasSubstr("FPGA Init Failed: Connection Failed!\n"));
        ini.body = [&](TestInitiator& I) {
            unsigned char buf[4] = {};
            Result r = Transport(I, tlm::TLM_READ_COMMAND, 0, buf, 4);
            EXPECT_EQ(r.status, tlm::TLM_GENERIC_ERROR_RESPONSE);
            EXPECT_EQ(r.took, ns(10));
            EXPECT_FALSE(r.dmi);
            r = Transport(I, tlm::TLM_WRITE_COMMAND, 0, buf, 4);
            EXPECT_EQ(r.status, tlm::TLM_GENERIC_ERROR_RESPONSE);
            EXPECT_EQ(r.took, ns(10));
        };
        ini2.body = [&](TestInitiator& I) {
            sc_core::wait(ns(1)); // after the other initiator, so the lines come in order
            unsigned char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            EXPECT_EQ(Transport(I, tlm::TLM_WRITE_COMMAND, 0, buf, 8).status, tlm::TLM_OK_RESPONSE);
            server.CloseMidReply(10);
            unsigned char in[8] = {};
            Result r = Transport(I, tlm::TLM_READ_COMMAND, 0, in, 8);
            EXPECT_EQ(r.status, tlm::TLM_GENERIC_ERROR_RESPONSE);
            EXPECT_EQ(r.took, ns(10));
            r = Transport(I, tlm::TLM_WRITE_COMMAND, 0, buf, 8); // the link closed itself
            EXPECT_EQ(r.status, tlm::TLM_GENERIC_ERROR_RESPONSE);
        };
        // A server that flags its replies as failed board transfers: both
        // commands are failed transactions, the read's data stay untouched.
        EslResponder flagging;
        TestInitiator ini3("ini3");
        TAVRO_target flagged("flagged", ns(10), "127.0.0.1", flagging.Port());
        ini3.socket.bind(flagged.t_socket);
        ini3.body = [&](TestInitiator& I) {
            sc_core::wait(ns(2));
            flagging.FailNext(2, "FPGA Read Error time-out");
            unsigned char in[4] = {9, 9, 9, 9};
            Result r = Transport(I, tlm::TLM_READ_COMMAND, 0, in, 4);
            EXPECT_EQ(r.status, tlm::TLM_GENERIC_ERROR_RESPONSE);
            EXPECT_EQ(r.took, ns(10));
            EXPECT_EQ(in[0], 9);
            r = Transport(I, tlm::TLM_WRITE_COMMAND, 0, in, 4);
            EXPECT_EQ(r.status, tlm::TLM_GENERIC_ERROR_RESPONSE);
            EXPECT_EQ(Transport(I, tlm::TLM_READ_COMMAND, 0, in, 4).status, tlm::TLM_OK_RESPONSE);
        };
        sc_core::sc_start();
        EXPECT_EQ(out.Text(), "FPGA Init Failed: Connection Failed!\n"
                              "FPGA Init: server 127.0.0.1, port 0: Connection refused\n"
                              "Read Data Failed!\nWrite Data Failed!\n"
                              "Read Data Failed!\nWrite Data Failed!\n"
                              "Read Data Failed!\nWrite Data Failed!\n");
        // Once each, through the report handler as well.
        EXPECT_EQ(sc_core::sc_report_handler::get_count(TAVRO_target::kMsgConnection), 1);
        EXPECT_EQ(sc_core::sc_report_handler::get_count(TAVRO_target::kMsgTransfer), 6);
    });
}

// The reports are ordinary SystemC warnings: by default shown and the
// simulation goes on; a user's sc_report_handler setting makes the first
// failed transfer an error that throws out of b_transport, with the link's
// reason in the message.
TEST(TargetBlockingTest, ReportsFollowTheUsersReportHandlerSettings) {
    RunInChild([] {
        CoutCapture out;
        TestInitiator ini("ini");
        TAVRO_target dead("dead", ns(10), "127.0.0.1", 0);
        ini.socket.bind(dead.t_socket);
        EXPECT_THAT(out.Text(), HasSubstr("Warning: /TAVRO/target/connection: cannot reach the server 127.0.0.1, "
                                          "port 0: Connection refused (Connection Failed!)"));
        ini.body = [&](TestInitiator& I) {
            unsigned char buf[4] = {};
            EXPECT_EQ(Transport(I, tlm::TLM_READ_COMMAND, 0x100, buf, 4).status, tlm::TLM_GENERIC_ERROR_RESPONSE);
            EXPECT_THAT(out.Text(), HasSubstr("Warning: /TAVRO/target/transfer: read of 2 words at word address "
                                              "0x080 failed: Interface is not initialized"));
            sc_core::sc_report_handler::set_actions(TAVRO_target::kMsgTransfer, sc_core::SC_WARNING,
                                                    sc_core::SC_DISPLAY | sc_core::SC_THROW);
            try {
                Transport(I, tlm::TLM_WRITE_COMMAND, 0, buf, 4);
                ADD_FAILURE() << "no report thrown";
            } catch (const sc_core::sc_report& r) {
                EXPECT_STREQ(r.get_msg_type(), TAVRO_target::kMsgTransfer);
                EXPECT_EQ(r.get_severity(), sc_core::SC_WARNING);
                EXPECT_THAT(r.get_msg(), HasSubstr("write of 2 words at word address 0x000 failed: "
                                                   "Interface is not initialized"));
            }
        };
        sc_core::sc_start();
        EXPECT_EQ(sc_core::sc_report_handler::get_count(TAVRO_target::kMsgTransfer), 2);
    });
}
