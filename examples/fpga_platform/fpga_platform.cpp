// A small virtual platform around the FPGA target: a loosely timed
// initiator and an approximately timed one share the FPGA's 8 KiB address
// space (4096 words) through a two-way router, the LT one the lower half,
// the AT one the upper half. Each fills its half with a pattern in bursts of
// several sizes, reads it back and compares; the AT initiator does its last
// round with requests pipelined. When both are done, the whole space is read
// once more in one transaction of the largest size. A summary ends the run:
// the overall rate, and the rate of the largest transfers alone.
//
//   fpga_platform HOST PORT [CYCLE_NS] [--verbose]
//
// HOST and PORT name the server that owns the board; CYCLE_NS is the board
// clock period (10 ns unless given). One line per pass is printed, or one
// per transaction with --verbose. Exits 0 (PASS) when every transaction
// succeeded and everything read back equal, 1 (FAIL) otherwise, 2 on a bad
// command line.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <systemc>
#include <tlm>
#include <tlm_utils/multi_passthrough_target_socket.h>
#include <tlm_utils/peq_with_get.h>
#include <tlm_utils/simple_initiator_socket.h>

#include "TAVRO_target.h"
#include <tavro/CommandLine.h>

using namespace sc_core;
using tlm::tlm_generic_payload;

namespace {

constexpr unsigned kSpaceBytes = TAVRO_target::kMaxBytes; // also the largest transaction

// Set at the first failed transfer: the initiators issue nothing more, let
// what is in flight finish and end, so the simulation runs out by itself.
bool g_stopping = false;
constexpr unsigned kHalfBytes = kSpaceBytes / 2;
constexpr sc_dt::uint64 kLtBase = 0x0000; // byte addresses 0x0000..0x0fff
constexpr sc_dt::uint64 kAtBase = kHalfBytes; // 0x1000..0x1fff

// One round over an initiator's half: written in bursts of one size, read
// back in bursts of another, so a burst landing at the wrong place or with
// the wrong length shows. Every round writes a new pattern, so a read
// returning the previous round's data shows too.
struct Round {
    unsigned writeBytes, readBytes;
    bool pipelined = false; // AT only: the next request without waiting for the response
};
constexpr Round kLtRounds[] = {{64, 1024}, {1024, 4096}, {4096, 64}};
constexpr Round kAtRounds[] = {{64, 1024}, {1024, 4096}, {4096, 64}, {64, 64, true}};

// Varies with the address beyond 256 bytes, so a shifted burst reads back wrong.
unsigned char PatternByte(unsigned seed, sc_dt::uint64 addr) {
    return static_cast<unsigned char>(seed * 37 + addr * 11 + (addr >> 8) * 7 + 1);
}

// One pass (a run of equal bursts in one direction) for the compact output.
struct Pass {
    const char* who;
    bool write;
    sc_dt::uint64 base;
    unsigned bursts, burstBytes;
    bool pipelined;
    sc_time fastest = SC_ZERO_TIME, slowest = SC_ZERO_TIME;
    unsigned done = 0, failed = 0;
    std::string firstError = "";
};

// What the space should hold, kept as the initiators write, and the totals
// of the summary. Shared by both initiators: all in the scheduler's thread.
class Scoreboard {
public:
    explicit Scoreboard(bool verbose) : m_verbose(verbose) {}

    // Fills a write's data with the pattern and remembers it as expected.
    void Fill(sc_dt::uint64 addr, unsigned char* data, unsigned len, unsigned seed) {
        for (unsigned i = 0; i < len; ++i)
            m_expected[addr + i] = data[i] = PatternByte(seed, addr + i);
    }

    // Counts a finished transaction of the pass, prints it when verbose, and
    // compares what a read returned with what was written there.
    void Finished(Pass& pass, const tlm_generic_payload& t, const sc_time& took) {
        ++m_transactions;
        if (m_verbose)
            std::printf("%-3s %-5s 0x%04llx %4u bytes  %-22s %s\n", pass.who, t.is_read() ? "read" : "write",
                        static_cast<unsigned long long>(t.get_address()), t.get_data_length(),
                        t.get_response_string().c_str(), took.to_string().c_str());
        if (pass.done++ == 0 || took < pass.fastest)
            pass.fastest = took;
        if (took > pass.slowest)
            pass.slowest = took;
        const bool ok = t.is_response_ok();
        if (ok)
            m_bytes += t.get_data_length();
        if (ok && (t.is_write() || Matches(pass.who, t.get_address(), t.get_data_ptr(), t.get_data_length())))
            return;
        if (pass.failed++ == 0)
            pass.firstError = ok ? "MISMATCH" : t.get_response_string();
        ++m_failures;
    }

    void Print(const Pass& p) const {
        if (m_verbose)
            return;
        std::printf("%-3s %-5s 0x%04llx..0x%04llx  %2u x %4u bytes%s  ", p.who, p.write ? "write" : "read",
                    static_cast<unsigned long long>(p.base),
                    static_cast<unsigned long long>(p.base + p.bursts * p.burstBytes - 1), p.bursts, p.burstBytes,
                    p.pipelined ? ", pipelined" : "");
        if (p.fastest == p.slowest)
            std::printf("%s each", p.fastest.to_string().c_str());
        else
            std::printf("%s to %s", p.fastest.to_string().c_str(), p.slowest.to_string().c_str());
        if (p.failed > 0)
            std::printf(", %u failed: %s", p.failed, p.firstError.c_str());
        std::printf("\n");
    }

    // The final read waits here until every initiator has called Done.
    void Done() {
        if (--m_running == 0)
            m_allDone.notify(SC_ZERO_TIME);
    }
    void WaitForAll() {
        while (m_running > 0)
            wait(m_allDone);
    }

    bool Passed() const { return m_failures == 0 && m_transactions > 0; }

    // Wall-clock time of one transaction's link transfer (the call that
    // moves its data); only the largest transfers are kept, to show what the
    // path can do beside the cost of many small ones.
    void LinkTime(const tlm_generic_payload& t, double seconds) {
        if (t.get_data_length() < kLargeBytes || !t.is_response_ok())
            return;
        m_largeBytes += t.get_data_length();
        m_largeSeconds += seconds;
    }

    void PrintSummary(double wallSeconds) const {
        std::printf("%lu transactions, %lu bytes moved, %lu failed\n", m_transactions, m_bytes, m_failures);
        std::printf(
            "simulated time %s, wall time %.3f s, %.2f MB/s overall, %.2f MB/s in transfers of %u bytes "
            "and more\n",
            sc_time_stamp().to_string().c_str(), wallSeconds,
            wallSeconds > 0 ? m_bytes / wallSeconds / 1e6 : 0.0,
            m_largeSeconds > 0 ? m_largeBytes / m_largeSeconds / 1e6 : 0.0, kLargeBytes);
        std::printf("%s\n", Passed() ? "PASS" : "FAIL");
    }

private:
    bool Matches(const char* who, sc_dt::uint64 addr, const unsigned char* got, unsigned len) const {
        for (unsigned i = 0; i < len; ++i)
            if (got[i] != m_expected[addr + i]) {
                std::printf("%s MISMATCH at 0x%04llx: read 0x%02x, wrote 0x%02x\n", who,
                            static_cast<unsigned long long>(addr + i), got[i], m_expected[addr + i]);
                return false;
            }
        return true;
    }

    unsigned char m_expected[kSpaceBytes] = {};
    static constexpr unsigned kLargeBytes = 4096; // the two largest burst sizes
    unsigned long m_transactions = 0, m_bytes = 0, m_failures = 0;
    unsigned long m_largeBytes = 0;
    double m_largeSeconds = 0;
    int m_running = 2; // the LT and the AT initiator
    sc_event m_allDone;
    bool m_verbose;
};

void SetUp(tlm_generic_payload& t, bool write, sc_dt::uint64 addr, unsigned char* data, unsigned len) {
    t.set_command(write ? tlm::TLM_WRITE_COMMAND : tlm::TLM_READ_COMMAND);
    t.set_address(addr);
    t.set_data_ptr(data);
    t.set_data_length(len);
    t.set_streaming_width(len);
    t.set_byte_enable_ptr(nullptr);
    t.set_response_status(tlm::TLM_INCOMPLETE_RESPONSE);
}

// Loosely timed: blocking transport, the returned delay waited at once.
// When both initiators are done it also reads the whole space back.
class LtInitiator : public sc_module {
public:
    tlm_utils::simple_initiator_socket<LtInitiator> socket;

    SC_HAS_PROCESS(LtInitiator);
    LtInitiator(const sc_module_name& name, Scoreboard& board)
        : sc_module(name), socket("socket"), m_board(board), m_data(kSpaceBytes) {
        SC_THREAD(Run);
    }

private:
    void Run() {
        unsigned seed = 0;
        for (const Round& r : kLtRounds) {
            ++seed;
            RunPass(true, kLtBase, kHalfBytes, r.writeBytes, seed);
            RunPass(false, kLtBase, kHalfBytes, r.readBytes);
        }
        m_board.Done();
        m_board.WaitForAll();
        if (!g_stopping)
            RunPass(false, 0, kSpaceBytes, kSpaceBytes);
        sc_stop(); // ends the simulation: the target reports its link statistics
    }

    // seed: the pattern a write pass fills in.
    void RunPass(bool write, sc_dt::uint64 base, unsigned bytes, unsigned burst, unsigned seed = 0) {
        if (g_stopping)
            return;
        Pass pass{name(), write, base, bytes / burst, burst, false};
        for (sc_dt::uint64 addr = base; addr < base + bytes && !g_stopping; addr += burst) {
            if (write)
                m_board.Fill(addr, m_data.data(), burst, seed);
            else
                std::memset(m_data.data(), 0, burst);
            tlm_generic_payload t;
            SetUp(t, write, addr, m_data.data(), burst);
            sc_time delay = SC_ZERO_TIME;
            const auto start = std::chrono::steady_clock::now();
            socket->b_transport(t, delay);
            m_board.LinkTime(t,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            wait(delay);
            m_board.Finished(pass, t, delay);
        }
        m_board.Print(pass);
    }

    Scoreboard& m_board;
    std::vector<unsigned char> m_data;
};

// Approximately timed: the four phases, responses taken by a second thread.
// Unpipelined, each request waits for the previous response; pipelined, the
// next BEGIN_REQ follows the previous END_REQ. Transactions come from a
// small pool (its memory manager).
class AtInitiator : public sc_module, public tlm::tlm_mm_interface {
public:
    tlm_utils::simple_initiator_socket<AtInitiator> socket;

    SC_HAS_PROCESS(AtInitiator);
    AtInitiator(const sc_module_name& name, Scoreboard& board)
        : sc_module(name), socket("socket"), m_board(board), m_responses("responses") {
        socket.register_nb_transport_bw(this, &AtInitiator::nb_transport_bw);
        SC_THREAD(Requests);
        SC_THREAD(Responses);
    }
    ~AtInitiator() override {
        for (tlm_generic_payload* t : m_pool)
            delete t;
    }

    void free(tlm_generic_payload* t) override {
        t->reset();
        m_pool.push_back(t);
    }

private:
    struct Job {
        Pass* pass;
        sc_time start;
        std::vector<unsigned char> data;
        double linkSeconds = 0; // wall-clock time of the BEGIN_REQ call, which moves the data
    };

    tlm_generic_payload* Allocate() {
        if (m_pool.empty())
            return new tlm_generic_payload(this);
        tlm_generic_payload* t = m_pool.back();
        m_pool.pop_back();
        return t;
    }

    void Requests() {
        unsigned seed = 100;
        for (const Round& r : kAtRounds) {
            ++seed;
            RunPass(true, r.writeBytes, r.pipelined, seed);
            RunPass(false, r.readBytes, r.pipelined);
        }
        m_board.Done();
    }

    void RunPass(bool write, unsigned burst, bool pipelined, unsigned seed = 0) {
        if (g_stopping)
            return;
        Pass pass{name(), write, kAtBase, kHalfBytes / burst, burst, pipelined};
        for (sc_dt::uint64 addr = kAtBase; addr < kAtBase + kHalfBytes && !g_stopping; addr += burst) {
            tlm_generic_payload* t = Allocate();
            t->acquire();
            Job& job = m_jobs[t];
            job.pass = &pass;
            job.start = sc_time_stamp();
            job.data.assign(burst, 0);
            if (write)
                m_board.Fill(addr, job.data.data(), burst, seed);
            SetUp(*t, write, addr, job.data.data(), burst);
            tlm::tlm_phase phase = tlm::BEGIN_REQ;
            sc_time delay = SC_ZERO_TIME;
            // The target moves the data before BEGIN_REQ returns.
            const auto start = std::chrono::steady_clock::now();
            const tlm::tlm_sync_enum status = socket->nb_transport_fw(*t, phase, delay);
            job.linkSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (status == tlm::TLM_COMPLETED)
                Finish(*t); // refused at once
            else if (pipelined)
                wait(m_endRequest); // the target is ready for the next request
            else
                WaitForResponses();
        }
        WaitForResponses(); // the next pass starts once this one is answered
        m_board.Print(pass);
    }

    void WaitForResponses() {
        while (!m_jobs.empty())
            wait(m_allDone);
    }

    tlm::tlm_sync_enum nb_transport_bw(tlm_generic_payload& t, tlm::tlm_phase& phase, sc_time& delay) {
        if (phase == tlm::END_REQ)
            m_endRequest.notify(delay);
        else if (phase == tlm::BEGIN_RESP)
            m_responses.notify(t, delay); // taken at start + operation latency
        return tlm::TLM_ACCEPTED;
    }

    void Responses() {
        for (;;) {
            wait(m_responses.get_event());
            while (tlm_generic_payload* t = m_responses.get_next_transaction()) {
                tlm::tlm_phase phase = tlm::END_RESP;
                sc_time delay = SC_ZERO_TIME;
                socket->nb_transport_fw(*t, phase, delay);
                Finish(*t);
            }
        }
    }

    void Finish(tlm_generic_payload& t) {
        Job& job = m_jobs[&t];
        m_board.Finished(*job.pass, t, sc_time_stamp() - job.start);
        m_board.LinkTime(t, job.linkSeconds); // the status is final only now
        m_jobs.erase(&t);
        t.release();
        if (m_jobs.empty())
            m_allDone.notify(SC_ZERO_TIME);
    }

    Scoreboard& m_board;
    tlm_utils::peq_with_get<tlm_generic_payload> m_responses;
    sc_event m_endRequest, m_allDone;
    std::map<tlm_generic_payload*, Job> m_jobs; // in flight
    std::vector<tlm_generic_payload*> m_pool;
};

// Two initiators onto the FPGA's one socket. Backward calls go to the
// initiator that sent the transaction.
class Router : public sc_module {
public:
    tlm_utils::multi_passthrough_target_socket<Router> front;
    tlm_utils::simple_initiator_socket<Router> back;

    explicit Router(const sc_module_name& name) : sc_module(name), front("front"), back("back") {
        front.register_b_transport(this, &Router::b_transport);
        front.register_nb_transport_fw(this, &Router::nb_transport_fw);
        back.register_nb_transport_bw(this, &Router::nb_transport_bw);
    }

private:
    void b_transport(int, tlm_generic_payload& t, sc_time& delay) { back->b_transport(t, delay); }
    tlm::tlm_sync_enum nb_transport_fw(int id, tlm_generic_payload& t, tlm::tlm_phase& phase, sc_time& delay) {
        m_owner[&t] = id;
        return back->nb_transport_fw(t, phase, delay);
    }
    tlm::tlm_sync_enum nb_transport_bw(tlm_generic_payload& t, tlm::tlm_phase& phase, sc_time& delay) {
        return front[m_owner[&t]]->nb_transport_bw(t, phase, delay);
    }
    std::map<tlm_generic_payload*, int> m_owner;
};

// What went wrong with the link, taken from the target's reports: the first
// failed transfer ends the run (the link does not come back, every later
// transfer would fail as well) instead of running all of them.
std::string g_connectionFailure, g_transferFailure;

void ReportHandler(const sc_report& report, const sc_actions& actions) {
    const std::string type = report.get_msg_type();
    if (type == TAVRO_target::kMsgConnection) {
        g_connectionFailure = report.get_msg();
        return; // said once, by sc_main
    }
    if (type == TAVRO_target::kMsgTransfer) {
        if (g_transferFailure.empty()) {
            g_transferFailure = report.get_msg();
            std::printf("fpga_platform: the link failed, stopping: %s\n", report.get_msg());
            g_stopping = true;
        }
        return;
    }
    // The simulation ends with sc_stop, after the last transaction: that is
    // no news ("Simulation stopped by user").
    if (report.get_severity() == SC_INFO && type == "/OSCI/SystemC")
        return;
    sc_report_handler::default_handler(report, actions);
}

} // namespace

int sc_main(int argc, char* argv[]) {
    namespace cli = tavro::cli;
    static const char kUsage[] =
        "usage: fpga_platform HOST PORT [CYCLE_NS] [--verbose]\n"
        "Runs an LT and an AT initiator through one TAVRO_target against the\n"
        "Corvane_Server at HOST:PORT; they fill the FPGA's 4096 words, read them back\n"
        "and compare. Exit status 0 when everything matched.\n"
        "  HOST        the server's host name or IPv4 address\n"
        "  PORT        its TCP port, 1 to 65535\n"
        "  CYCLE_NS    one board clock cycle in ns, above 0 (10)\n"
        "  --verbose   one line per transaction\n"
        "  --help, --version\n";
    enum { kVerbose = 1 };
    static const cli::Option kOptions[] = {{"verbose", cli::Arg::kNone, kVerbose}};
    cli::Parser cmd("fpga_platform", kUsage, argc, argv, kOptions);
    bool verbose = false;
    for (int id; (id = cmd.Next()) != cli::kEnd;) {
        if (id != kVerbose)
            return cmd.ExitCode();
        verbose = true;
    }
    long long port = 0;
    double cycleNs = 10.0;
    const auto& args = cmd.Positionals();
    if (!cmd.PositionalCount(2, 3) || !cmd.Number("PORT", args[1], 1, 65535, port) ||
        (args.size() == 3 && !cmd.Positive("CYCLE_NS", args[2], cycleNs)))
        return cmd.ExitCode();

    sc_report_handler::set_handler(ReportHandler);
    Scoreboard board(verbose);
    LtInitiator lt("lt", board);
    AtInitiator at("at", board);
    Router router("router");
    TAVRO_target fpga("fpga", sc_time(cycleNs, SC_NS), args[0], static_cast<int>(port));
    lt.socket.bind(router.front);
    at.socket.bind(router.front);
    router.back.bind(fpga.t_socket);
    if (!g_connectionFailure.empty()) {
        std::printf("fpga_platform: stopping before the first transaction: %s\n"
                    "Is Corvane_Server serving at %s port %lld? Start it first, or give its host and port.\n",
                    g_connectionFailure.c_str(), args[0], port);
        return 1;
    }

    const auto start = std::chrono::steady_clock::now();
    sc_start();
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    board.PrintSummary(wall.count());
    return board.Passed() ? 0 : 1;
}
