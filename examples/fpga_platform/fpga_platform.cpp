// A small virtual platform around the FPGA target: a loosely timed
// initiator and an approximately timed one share the FPGA's address space
// through a two-way router. Each writes patterns into its half, reads them
// back, compares, and prints the simulated time every transaction took.
//
//   fpga_platform HOST PORT [CYCLE_NS]
//
// HOST and PORT name the server that owns the board; CYCLE_NS is the board
// clock period (10 ns unless given). Exits 0 when every pattern read back
// equal and every transaction succeeded.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include <systemc>
#include <tlm>
#include <tlm_utils/multi_passthrough_target_socket.h>
#include <tlm_utils/peq_with_get.h>
#include <tlm_utils/simple_initiator_socket.h>

#include "TAVRO_target.h"

using namespace sc_core;
using tlm::tlm_generic_payload;

namespace {

constexpr unsigned kBytesPerTransaction = 64;
constexpr unsigned kTransactions = 8;   // per initiator and direction
constexpr sc_dt::uint64 kLtBase = 0x0000; // byte addresses: words 0x000..0x7FF
constexpr sc_dt::uint64 kAtBase = 0x1000; // words 0x800..0xFFF

unsigned char PatternByte(unsigned seed, unsigned i) { return static_cast<unsigned char>(seed * 37 + i * 11 + 1); }

int g_failures = 0;

void Report(const char* who, const tlm_generic_payload& t, const sc_time& took) {
    std::printf("%-3s %-5s 0x%04llx %3u bytes  %-22s %s\n", who, t.is_read() ? "read" : "write",
                static_cast<unsigned long long>(t.get_address()), t.get_data_length(),
                t.get_response_string().c_str(), took.to_string().c_str());
    if (!t.is_response_ok())
        ++g_failures;
}

void Compare(const char* who, sc_dt::uint64 addr, const unsigned char* got, unsigned seed) {
    for (unsigned i = 0; i < kBytesPerTransaction; ++i)
        if (got[i] != PatternByte(seed, i)) {
            std::printf("%s MISMATCH at 0x%04llx: read 0x%02x, wrote 0x%02x\n", who,
                        static_cast<unsigned long long>(addr + i), got[i], PatternByte(seed, i));
            ++g_failures;
            return;
        }
}

// Loosely timed: blocking transport, the returned delay waited at once.
class LtInitiator : public sc_module {
public:
    tlm_utils::simple_initiator_socket<LtInitiator> socket;

    SC_HAS_PROCESS(LtInitiator);
    explicit LtInitiator(const sc_module_name& name) : sc_module(name), socket("socket") { SC_THREAD(Run); }

private:
    void Run() {
        unsigned char data[kBytesPerTransaction];
        for (int pass = 0; pass < 2; ++pass) {
            const bool write = pass == 0;
            for (unsigned n = 0; n < kTransactions; ++n) {
                const sc_dt::uint64 addr = kLtBase + n * kBytesPerTransaction;
                for (unsigned i = 0; i < kBytesPerTransaction; ++i)
                    data[i] = write ? PatternByte(n, i) : 0;
                tlm_generic_payload t;
                t.set_command(write ? tlm::TLM_WRITE_COMMAND : tlm::TLM_READ_COMMAND);
                t.set_address(addr);
                t.set_data_ptr(data);
                t.set_data_length(kBytesPerTransaction);
                t.set_streaming_width(kBytesPerTransaction);
                t.set_byte_enable_ptr(nullptr);
                t.set_response_status(tlm::TLM_INCOMPLETE_RESPONSE);
                sc_time delay = SC_ZERO_TIME;
                socket->b_transport(t, delay);
                wait(delay);
                Report("lt", t, delay);
                if (!write && t.is_response_ok())
                    Compare("lt", addr, data, n);
            }
        }
    }
};

// Approximately timed: the four phases, requests pipelined (the next
// BEGIN_REQ as soon as the previous END_REQ), responses taken by a second
// thread. Transactions come from a small pool (its memory manager).
class AtInitiator : public sc_module, public tlm::tlm_mm_interface {
public:
    tlm_utils::simple_initiator_socket<AtInitiator> socket;

    SC_HAS_PROCESS(AtInitiator);
    explicit AtInitiator(const sc_module_name& name) : sc_module(name), socket("socket"), m_responses("responses") {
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
        unsigned seed;
        sc_time start;
        unsigned char data[kBytesPerTransaction];
    };

    tlm_generic_payload* Allocate() {
        if (m_pool.empty())
            return new tlm_generic_payload(this);
        tlm_generic_payload* t = m_pool.back();
        m_pool.pop_back();
        return t;
    }

    void Requests() {
        for (int pass = 0; pass < 2; ++pass) {
            const bool write = pass == 0;
            for (unsigned n = 0; n < kTransactions; ++n) {
                tlm_generic_payload* t = Allocate();
                t->acquire();
                Job& job = m_jobs[t];
                job.seed = n;
                job.start = sc_time_stamp();
                for (unsigned i = 0; i < kBytesPerTransaction; ++i)
                    job.data[i] = write ? PatternByte(100 + n, i) : 0;
                t->set_command(write ? tlm::TLM_WRITE_COMMAND : tlm::TLM_READ_COMMAND);
                t->set_address(kAtBase + n * kBytesPerTransaction);
                t->set_data_ptr(job.data);
                t->set_data_length(kBytesPerTransaction);
                t->set_streaming_width(kBytesPerTransaction);
                t->set_byte_enable_ptr(nullptr);
                t->set_response_status(tlm::TLM_INCOMPLETE_RESPONSE);
                tlm::tlm_phase phase = tlm::BEGIN_REQ;
                sc_time delay = SC_ZERO_TIME;
                if (socket->nb_transport_fw(*t, phase, delay) == tlm::TLM_COMPLETED) {
                    Finish(*t); // refused at once
                    continue;
                }
                wait(m_endRequest); // the target is ready for the next request
            }
            while (!m_jobs.empty()) // the reads start once every write is answered
                wait(m_allDone);
        }
    }

    tlm::tlm_sync_enum nb_transport_bw(tlm_generic_payload& t, tlm::tlm_phase& phase, sc_time& delay) {
        if (phase == tlm::END_REQ) {
            m_endRequest.notify(delay);
        } else if (phase == tlm::BEGIN_RESP) {
            m_responses.notify(t, delay); // taken at start + operation latency
        }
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
        Report("at", t, sc_time_stamp() - job.start);
        if (t.is_read() && t.is_response_ok())
            Compare("at", t.get_address(), job.data, 100 + job.seed);
        m_jobs.erase(&t);
        t.release();
        if (m_jobs.empty())
            m_allDone.notify(SC_ZERO_TIME);
    }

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

} // namespace

int sc_main(int argc, char* argv[]) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s HOST PORT [CYCLE_NS]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[2]);
    const double cycleNs = argc == 4 ? std::atof(argv[3]) : 10.0;
    if (port <= 0 || port > 65535 || cycleNs <= 0) {
        std::fprintf(stderr, "%s: bad port or cycle time\n", argv[0]);
        return 2;
    }

    LtInitiator lt("lt");
    AtInitiator at("at");
    Router router("router");
    TAVRO_target fpga("fpga", sc_time(cycleNs, SC_NS), argv[1], port);
    lt.socket.bind(router.front);
    at.socket.bind(router.front);
    router.back.bind(fpga.t_socket);

    sc_start();
    std::printf("%s: %u transactions, %d failed, finished at %s\n", g_failures == 0 ? "PASS" : "FAIL",
                4 * kTransactions, g_failures, sc_time_stamp().to_string().c_str());
    return g_failures == 0 ? 0 : 1;
}
