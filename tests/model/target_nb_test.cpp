// The target module's four-phase path: phase timing from the latencies,
// responses in request order, every way an initiator may end a phase,
// refusals, and protocol violations.
#include "sim_support.h"

#include <gmock/gmock.h>

using namespace tavro_test;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using tlm::tlm_generic_payload;
using Answer = TestInitiator::RespAnswer;

namespace {

// One target, one scriptable initiator and the stand-in server, 10 ns per
// board cycle.
struct Bench {
    // Members are built top to bottom and destroyed in reverse, so this order matters: the server
    // must exist before the target's constructor is given its port, and the memory manager must
    // outlive the modules that may still refer to its transactions.
    EslResponder server;
    CountingMm mm;
    TestInitiator ini{"ini"};
    TAVRO_target target{"fpga", ns(10), "127.0.0.1", server.Port()};
    // SystemC resolves bindings when elaboration ends, so the socket is bound here, before a test
    // calls sc_start.
    Bench() { ini.socket.bind(target.t_socket); }
};

// The delay is taken by value, so whatever the target writes to it stays here; tests read the
// timing from the initiator's event log instead. The result is handed back unchecked because some
// tests expect TLM_COMPLETED.
tlm::tlm_sync_enum Begin(TestInitiator& I, tlm_generic_payload* t, sc_core::sc_time delay = sc_core::SC_ZERO_TIME) {
    tlm::tlm_phase ph = tlm::BEGIN_REQ;
    tlm::tlm_sync_enum r = I.socket->nb_transport_fw(*t, ph, delay);
    EXPECT_EQ(ph, tlm::BEGIN_REQ) << "the target never changes the phase";
    return r;
}

// Waits (in simulated time) until the target holds no reference to `t` any
// more; the initiator's own reference stays.
void WaitReleased(tlm_generic_payload* t) {
    // A reference count has no event to wait on, so it is polled once per simulated nanosecond.
    // The bound of 100000 rounds, 100 us of simulated time, turns a reference that is never
    // dropped into a failed expectation instead of an endless loop. Call it from a SystemC thread,
    // before the test releases its own reference.
    for (int i = 0; i < 100000 && t->get_ref_count() > 1; ++i)
        sc_core::wait(ns(1));
    EXPECT_EQ(t->get_ref_count(), 1) << "the target did not release the transaction";
}

} // namespace

// END_REQ comes t + request latency after BEGIN_REQ, BEGIN_RESP a response
// latency later with the operation latency annotated; the data are in the
// transaction before BEGIN_REQ returns.
TEST(TargetNbTest, PhaseTimingFollowsTheLatencies) {
    RunInChild([] {
        Bench b;
        // The server counts in 16-bit words, so word 8 is byte address 0x10, the one read below.
        b.server.SetMemory(8, {0x1111, 0x2222});
        // At 10 ns per cycle: 20 ns request, 30 ns response and 40 ns operation latency.
        b.server.SetLatencies({2, 3, 4});
        b.ini.body = [&](TestInitiator& I) {
            unsigned char data[4] = {};
            tlm_generic_payload* t = b.mm.Make(tlm::TLM_READ_COMMAND, 0x10, data, 4);
            // The annotated 5 ns count from the current time, 0: END_REQ is due at 5 + 20 = 25 ns
            // and BEGIN_RESP at 25 + 30 = 55 ns, carrying the 40 ns as its delay.
            EXPECT_EQ(Begin(I, t, ns(5)), tlm::TLM_ACCEPTED);
            EXPECT_EQ(data[0], 0x11);
            EXPECT_EQ(data[3], 0x22);
            EXPECT_EQ(t->get_response_status(), tlm::TLM_INCOMPLETE_RESPONSE) << "status comes with BEGIN_RESP";
            WaitReleased(t);
            // Find returns pointers into the event vector, which a later backward call may
            // reallocate, so both are used up before the next transaction begins.
            const auto* endReq = I.Find(t, tlm::END_REQ);
            const auto* beginResp = I.Find(t, tlm::BEGIN_RESP);
            ASSERT_TRUE(endReq && beginResp);
            EXPECT_EQ(endReq->at, ns(25));
            EXPECT_EQ(endReq->delay, sc_core::SC_ZERO_TIME);
            EXPECT_EQ(beginResp->at, ns(55));
            EXPECT_EQ(beginResp->delay, ns(40));
            EXPECT_EQ(beginResp->status, tlm::TLM_OK_RESPONSE);
            // This drops the last reference, so the memory manager's free runs and its count
            // becomes 1.
            t->release();

            // Without a memory manager: served the same, nothing counted.
            tlm_generic_payload plain;
            unsigned char out[2] = {0x34, 0x12};
            plain.set_command(tlm::TLM_WRITE_COMMAND);
            plain.set_address(0x20);
            plain.set_data_ptr(out);
            plain.set_data_length(2);
            plain.set_streaming_width(2);
            plain.set_response_status(tlm::TLM_INCOMPLETE_RESPONSE);
            EXPECT_EQ(Begin(I, &plain), tlm::TLM_ACCEPTED);
            I.WaitUntil([&] { return I.Count(&plain, tlm::BEGIN_RESP) == 1; });
            // The payload lives on this thread's stack while a spawned process still holds its
            // address for END_RESP, 7 ns after BEGIN_RESP. One more nanosecond lets that call
            // finish before the payload goes out of scope.
            sc_core::wait(I.endRespAfter + ns(1)); // its END_RESP is through
            EXPECT_EQ(plain.get_response_status(), tlm::TLM_OK_RESPONSE);
        };
        sc_core::sc_start();
        EXPECT_EQ(b.mm.freed, 1);
        EXPECT_EQ(b.server.RequestCount(), 2u);
        // Byte address 0x20 is word 0x10, and the bytes 34 12 arrive low byte first as 0x1234.
        EXPECT_EQ(b.server.Memory()[0x10], 0x1234);
    });
}

// The second BEGIN_REQ after the first END_REQ: responses leave in request
// order, the second as soon as the first END_RESP has arrived.
TEST(TargetNbTest, PipelinedRequestsAreAnsweredInOrder) {
    RunInChild([] {
        Bench b;
        b.server.SetMemory(0, {0xA0A0});
        // Word 0x10 is byte address 0x20, where the second read goes.
        b.server.SetMemory(0x10, {0xB0B0});
        b.server.SetLatencies({1, 2, 3});
        b.ini.body = [&](TestInitiator& I) {
            unsigned char da[2] = {}, db[2] = {};
            tlm_generic_payload* a = b.mm.Make(tlm::TLM_READ_COMMAND, 0, da, 2);
            tlm_generic_payload* c = b.mm.Make(tlm::TLM_READ_COMMAND, 0x20, db, 2);
            EXPECT_EQ(Begin(I, a), tlm::TLM_ACCEPTED);
            // The TLM base protocol allows one request at a time to await END_REQ, so the second
            // BEGIN_REQ has to wait for the first one's END_REQ, here at 10 ns.
            I.WaitUntil([&] { return I.Count(a, tlm::END_REQ) == 1; });
            EXPECT_EQ(Begin(I, c), tlm::TLM_ACCEPTED);
            WaitReleased(a);
            WaitReleased(c);
            // Checked with ASSERT because the lines below index the log. The four events are
            // END_REQ of the first at 10 ns, END_REQ of the second at 20 ns, then the two
            // BEGIN_RESPs at 30 and 37 ns.
            ASSERT_EQ(I.events.size(), 4u);
            EXPECT_EQ(I.events[0].trans, a);
            EXPECT_EQ(I.events[1].trans, c);
            EXPECT_EQ(I.events[1].phase, tlm::END_REQ);
            EXPECT_EQ(I.events[2].trans, a);
            EXPECT_EQ(I.events[2].phase, tlm::BEGIN_RESP);
            EXPECT_EQ(I.events[3].trans, c);
            EXPECT_EQ(I.events[3].phase, tlm::BEGIN_RESP);
            EXPECT_EQ(I.events[2].at, ns(30)); // 10 ns request + 20 ns response latency
            // The first END_RESP arrives at 30 + 7 = 37 ns, and the queued response leaves at that
            // same time.
            EXPECT_EQ(I.events[3].at, I.events[2].at + I.endRespAfter) << "no response latency for a queued one";
            EXPECT_EQ(da[1], 0xA0);
            EXPECT_EQ(db[1], 0xB0);
            a->release();
            c->release();
        };
        sc_core::sc_start();
        EXPECT_EQ(b.mm.freed, 2);
    });
}

// TLM_COMPLETED at BEGIN_RESP ends the transaction and still starts the
// queued response at once.
TEST(TargetNbTest, CompletedAtBeginRespStartsTheNextResponse) {
    RunInChild([] {
        Bench b;
        // With this answer the initiator sends no END_RESP, so the target has to take the return
        // value itself as the end of the response.
        b.ini.respAnswer = Answer::Completed;
        b.server.SetLatencies({1, 2, 3});
        b.ini.body = [&](TestInitiator& I) {
            unsigned char da[2], db[2];
            tlm_generic_payload* a = b.mm.Make(tlm::TLM_WRITE_COMMAND, 0, da, 2);
            tlm_generic_payload* c = b.mm.Make(tlm::TLM_WRITE_COMMAND, 2, db, 2);
            Begin(I, a);
            I.WaitUntil([&] { return I.Count(a, tlm::END_REQ) == 1; });
            Begin(I, c);
            WaitReleased(a);
            WaitReleased(c);
            // Both transactions are still held by the test here. Releasing one earlier could let
            // its storage be reused, and a lookup by address would then be ambiguous.
            const auto* ra = I.Find(a, tlm::BEGIN_RESP);
            const auto* rc = I.Find(c, tlm::BEGIN_RESP);
            ASSERT_TRUE(ra && rc);
            // The second END_REQ falls at 20 ns, so its response is already queued when the first
            // one completes at 30 ns. Both BEGIN_RESPs therefore carry the same time, with no 7 ns
            // gap as in the test above.
            EXPECT_EQ(rc->at, ra->at);
            a->release();
            c->release();
        };
        sc_core::sc_start();
        EXPECT_EQ(b.mm.freed, 2);
    });
}

// TLM_COMPLETED at END_REQ: released, never answered. TLM_UPDATED with
// END_RESP at BEGIN_RESP: released once the END_RESP is due.
TEST(TargetNbTest, InitiatorEndsEarly) {
    RunInChild([] {
        Bench b;
        b.ini.body = [&](TestInitiator& I) {
            unsigned char d[2];
            tlm_generic_payload* a = b.mm.Make(tlm::TLM_WRITE_COMMAND, 0, d, 2);
            // Both are made before either is released, so they have different addresses and the
            // log entries of one cannot be taken for the other's.
            tlm_generic_payload* c = b.mm.Make(tlm::TLM_WRITE_COMMAND, 0, d, 2);
            I.endReqAnswer = tlm::TLM_COMPLETED;
            Begin(I, a);
            WaitReleased(a);
            // The release alone does not prove that no response follows; this leaves time for a
            // stray BEGIN_RESP to show up in the log.
            sc_core::wait(ns(100));
            EXPECT_EQ(I.Count(a, tlm::BEGIN_RESP), 0);
            // The answers are plain fields read at each backward call, so they can be switched
            // between transactions, once the first has been released.
            I.endReqAnswer = tlm::TLM_ACCEPTED;
            I.respAnswer = Answer::UpdatedEndResp;
            Begin(I, c);
            WaitReleased(c);
            EXPECT_EQ(I.Count(c, tlm::BEGIN_RESP), 1);
            a->release();
            c->release();
        };
        sc_core::sc_start();
        EXPECT_EQ(b.mm.freed, 2);
        // The transaction ended at END_REQ counts too: its exchange with the server had already
        // taken place.
        EXPECT_EQ(b.server.RequestCount(), 2u);
    });
}

// What is refused at once (TLM_COMPLETED, never acquired) and what is
// accepted and answered with an error at BEGIN_RESP.
TEST(TargetNbTest, RefusalsAndErrorResponses) {
    RunInChild([] {
        // Declared before the bench so that it also catches what the target prints while it is
        // built; the text is compared as a whole at the end.
        CoutCapture out;
        Bench b;
        b.ini.body = [&](TestInitiator& I) {
            // One 2-byte word more than the 8192 bytes that fit the buffer. Static storage keeps
            // it off the simulation thread's stack.
            static unsigned char d[8194];
            unsigned char be[2] = {0xFF, 0xFF};
            struct Immediate {
                const char* what;
                sc_dt::uint64 addr;
                unsigned len, width;
                tlm::tlm_response_status status;
            };
            // Address 0x4000 is refused at once, while 0x2000 and 0x3FFE in the second table are
            // accepted first and fail later.
            const Immediate now[] = {{"byte address 0x4000", 0x4000, 2, 2, tlm::TLM_ADDRESS_ERROR_RESPONSE},
                                     {"width below length", 0, 4, 2, tlm::TLM_BURST_ERROR_RESPONSE},
                                     {"longer than the buffer", 0, 8194, 8194, tlm::TLM_BURST_ERROR_RESPONSE}};
            for (const Immediate& c : now) {
                SCOPED_TRACE(c.what);
                tlm_generic_payload* t = b.mm.Make(tlm::TLM_READ_COMMAND, c.addr, d, c.len);
                // Make sets the streaming width equal to the length, so the case's own width has
                // to be put in afterwards.
                t->set_streaming_width(c.width);
                EXPECT_EQ(Begin(I, t), tlm::TLM_COMPLETED);
                EXPECT_EQ(t->get_response_status(), c.status);
                // A count of 1 is the initiator's own reference, which shows that the target took
                // none for a refused request.
                EXPECT_EQ(t->get_ref_count(), 1);
                t->release();
            }
            // Gives a wrongly scheduled END_REQ or BEGIN_RESP time to arrive before the log is
            // checked for being empty.
            sc_core::wait(ns(100));
            EXPECT_TRUE(I.events.empty());

            struct Late {
                const char* what;
                tlm::tlm_command cmd;
                sc_dt::uint64 addr;
                bool be;
                bool cut;
                tlm::tlm_response_status status;
                bool flagged = false; // the server answers "board transfer failed"
            };
            // The order of the rows matters. The cut reply closes the link for good, so it must
            // come after the flagged transfers, which need a working connection, and directly
            // before the last row, which relies on the closed link.
            const Late later[] = {
                {"byte address 0x2000", tlm::TLM_READ_COMMAND, 0x2000, false, false, tlm::TLM_ADDRESS_ERROR_RESPONSE},
                {"byte address 0x3FFE", tlm::TLM_WRITE_COMMAND, 0x3FFE, false, false, tlm::TLM_ADDRESS_ERROR_RESPONSE},
                {"byte enables", tlm::TLM_READ_COMMAND, 0, true, false, tlm::TLM_BYTE_ENABLE_ERROR_RESPONSE},
                {"flagged read", tlm::TLM_READ_COMMAND, 0, false, false, tlm::TLM_GENERIC_ERROR_RESPONSE, true},
                {"flagged write", tlm::TLM_WRITE_COMMAND, 0, false, false, tlm::TLM_GENERIC_ERROR_RESPONSE, true},
                {"reply cut short", tlm::TLM_READ_COMMAND, 0, false, true, tlm::TLM_GENERIC_ERROR_RESPONSE},
                {"link closed", tlm::TLM_WRITE_COMMAND, 0, false, false, tlm::TLM_GENERIC_ERROR_RESPONSE},
            };
            for (const Late& c : later) {
                SCOPED_TRACE(c.what);
                // The server's faults are set up before BEGIN_REQ because the exchange happens
                // inside that call.
                if (c.cut)
                    b.server.CloseMidReply(3);
                if (c.flagged)
                    b.server.FailNext(1, "FPGA Read Error time-out");
                tlm_generic_payload* t = b.mm.Make(c.cmd, c.addr, d, 2);
                if (c.be) {
                    t->set_byte_enable_ptr(be);
                    t->set_byte_enable_length(2);
                }
                EXPECT_EQ(Begin(I, t), tlm::TLM_ACCEPTED);
                WaitReleased(t);
                // Storage freed in an earlier round may come back for this transaction; Find
                // searches from the newest event, so it returns this round's response.
                const auto* resp = I.Find(t, tlm::BEGIN_RESP);
                ASSERT_TRUE(resp);
                // The status was copied into the log at the BEGIN_RESP call, so this checks what
                // the initiator saw at that moment.
                EXPECT_EQ(resp->status, c.status);
                t->release();
            }
        };
        sc_core::sc_start();
        EXPECT_EQ(b.server.RequestCount(), 3u) << "only the flagged and the cut transfers reached the server";
        // Beside each failure line, one warning with the link's reason.
        auto failed = [](const char* szLine, const char* szWhat, const char* szWhy) {
            return std::string(szLine) + "\n\nWarning: /TAVRO/target/transfer: " + szWhat +
                   " of 1 words at word address 0x000 failed: " + szWhy + "\nIn file: [^\n]*\nIn process: [^\n]*\n";
        };
        // The whole output has to match, so an extra line fails the test. The first two lines are
        // word addresses, 0x2000 / 2 = 4096 and 0x3FFE / 2 = 8191; the byte-enable case prints
        // nothing.
        EXPECT_THAT(out.Text(),
                    MatchesRegex("fpgaadr = 4096\nfpgaadr = 8191\n" +
                                 failed("Read Data Failed!", "read", "board transfer failed: FP") + // the reason, cut to one word
                                 failed("Write Data Failed!", "write", "board transfer failed") +
                                 failed("Read Data Failed!", "read", "Receive Failed: server closed the connection[^\n]*") +
                                 failed("Write Data Failed!", "write", "Interface is not initialized")));
        // Three requests refused at once plus seven answered late, each freed exactly once.
        EXPECT_EQ(b.mm.freed, 10);
    });
}

// END_REQ or BEGIN_RESP sent forward: an error report of type "TLM-2"; when
// the report returns, the transaction is completed with a generic error.
TEST(TargetNbTest, IllegalForwardPhasesAreReported) {
    RunInChild([] {
        // The strings are copied because the report object belongs to the caller and need not
        // outlive the handler.
        struct Seen {
            sc_core::sc_severity severity;
            std::string type, msg, file;
        };
        // The handler is a plain function pointer, so its lambda cannot capture; static storage
        // lets it reach the list all the same.
        static std::vector<Seen> seen;
        // SystemC's default handler throws on an error report. This one records it and returns, so
        // the call into the target carries on and its completion can be checked.
        sc_core::sc_report_handler::set_handler([](const sc_core::sc_report& r, const sc_core::sc_actions&) {
            seen.push_back({r.get_severity(), r.get_msg_type(), r.get_msg(), r.get_file_name()});
        });
        Bench b;
        b.ini.body = [&](TestInitiator& I) {
            unsigned char d[2];
            for (tlm::tlm_phase phase : {tlm::END_REQ, tlm::BEGIN_RESP}) {
                tlm_generic_payload* t = b.mm.Make(tlm::TLM_READ_COMMAND, 0, d, 2);
                tlm::tlm_phase ph = phase;
                sc_core::sc_time delay = sc_core::SC_ZERO_TIME;
                // Each phase goes in on a fresh transaction with no BEGIN_REQ before it.
                EXPECT_EQ(I.socket->nb_transport_fw(*t, ph, delay), tlm::TLM_COMPLETED);
                EXPECT_EQ(t->get_response_status(), tlm::TLM_GENERIC_ERROR_RESPONSE);
                EXPECT_EQ(t->get_ref_count(), 1);
                t->release();
            }
        };
        sc_core::sc_start();
        // One report per phase; an ASSERT, so the loop below does not run on a wrong number of
        // entries.
        ASSERT_EQ(seen.size(), 2u);
        for (const Seen& s : seen) {
            EXPECT_EQ(s.severity, sc_core::SC_ERROR);
            EXPECT_EQ(s.type, "TLM-2");
            EXPECT_EQ(s.msg, "Illegal transaction phase END_REQ or BEGIN_RESP received by target");
            // Matched as a substring because the recorded file name may include a directory that
            // depends on the build.
            EXPECT_THAT(s.file, HasSubstr("TAVRO_target.cpp"));
        }
        EXPECT_EQ(b.server.RequestCount(), 0u);
    });
}
