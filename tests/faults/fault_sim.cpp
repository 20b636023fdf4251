// The simulation side of the fault tests: one initiator that drives a
// TAVRO_target with bursts and checks every good read against a shadow of
// what it wrote, for a given wall-clock time, while the test harms the board,
// the server or this process.
//
//   fault_sim HOST PORT --seconds S [--words N] [--mode mixed|read|write] [--seed K]
//
// Prints "TRAFFIC <ms>" after the first good transaction and, at the end, one
// line "SUMMARY ok=.. failed=.. mismatches=.. first_error_ms=.. last_error_ms=..
// ok_after_last_error=.. max_call_ms=.. last_ok_ms=..", times on the system's
// monotonic clock in milliseconds (the harness reads the same clock). A write
// that failed leaves its words unknown (the board may hold either value); a
// read that ends TLM_OK_RESPONSE must match every word the shadow knows.
// After a failure the next transaction waits 100 ms, so that a board that fails
// at once does not flood the run; failures in a row for 15 s end it early (the
// link is gone for good, or the board does not come back).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <systemc>
#include <tlm>
#include <tlm_utils/simple_initiator_socket.h>

#include "TAVRO_if.h" // WORD
#include "TAVRO_target.h"

using namespace sc_core;

namespace {

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    int seconds = 5;
    unsigned words = 4096;
    std::string mode = "mixed";
    unsigned seed = 1;
};

class Driver : public sc_module {
  public:
    tlm_utils::simple_initiator_socket<Driver> socket;

    Driver(const sc_module_name& name, const Options& opts)
        : sc_module(name), socket("socket"), m_Opts(opts), m_Shadow(TAVRO_target::kBufferWords, -1),
          m_Rng(opts.seed) {
        SC_HAS_PROCESS(Driver);
        SC_THREAD(Run);
    }

    void Summary() const {
        std::printf("SUMMARY ok=%d failed=%d mismatches=%d first_error_ms=%lld last_error_ms=%lld "
                    "ok_after_last_error=%d max_call_ms=%lld last_ok_ms=%lld\n",
                    m_nOk, m_nFailed, m_nMismatches, m_tFirstError, m_tLastError, m_nOkAfterError, m_tMaxCall,
                    m_tLastOk);
        std::fflush(stdout);
    }

  private:
    // One transaction; true when it ended TLM_OK_RESPONSE.
    bool Transact(tlm::tlm_command cmd, unsigned addr, std::vector<WORD>& words) {
        tlm::tlm_generic_payload t;
        t.set_command(cmd);
        t.set_address(2ull * addr);
        t.set_data_ptr(reinterpret_cast<unsigned char*>(words.data()));
        t.set_data_length(static_cast<unsigned>(2 * words.size()));
        t.set_streaming_width(static_cast<unsigned>(2 * words.size()));
        t.set_response_status(tlm::TLM_INCOMPLETE_RESPONSE);
        sc_time delay = SC_ZERO_TIME;
        const long long tStart = NowMs();
        socket->b_transport(t, delay);
        const long long tEnd = NowMs();
        if (tEnd - tStart > m_tMaxCall)
            m_tMaxCall = tEnd - tStart;
        wait(delay);
        const bool ok = t.get_response_status() == tlm::TLM_OK_RESPONSE;
        if (ok) {
            ++m_nOk;
            m_tLastOk = tEnd;
            if (m_tLastError != 0)
                ++m_nOkAfterError;
            m_nInARow = 0;
            if (!m_bTrafficShown) {
                std::printf("TRAFFIC %lld\n", tEnd);
                std::fflush(stdout);
                m_bTrafficShown = true;
            }
        } else {
            ++m_nFailed;
            if (m_nInARow++ == 0)
                m_tFailingSince = tEnd;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (m_tFirstError == 0)
                m_tFirstError = tEnd;
            m_tLastError = tEnd;
            m_nOkAfterError = 0;
        }
        return ok;
    }

    void Write(unsigned addr, unsigned n) {
        std::vector<WORD> w(n);
        for (WORD& x : w)
            x = static_cast<WORD>(m_Rng());
        const bool ok = Transact(tlm::TLM_WRITE_COMMAND, addr, w);
        for (unsigned i = 0; i < n; ++i)
            m_Shadow[addr + i] = ok ? w[i] : -1;
    }

    void Read(unsigned addr, unsigned n) {
        std::vector<WORD> r(n, 0);
        if (!Transact(tlm::TLM_READ_COMMAND, addr, r))
            return;
        for (unsigned i = 0; i < n; ++i)
            if (m_Shadow[addr + i] >= 0 && r[i] != m_Shadow[addr + i]) {
                ++m_nMismatches;
                if (m_nMismatches <= 5)
                    std::printf("MISMATCH word %u: read 0x%04x, wrote 0x%04x\n", addr + i, r[i],
                                static_cast<unsigned>(m_Shadow[addr + i]));
                m_Shadow[addr + i] = r[i]; // counted once
            }
    }

    void Run() {
        const long long tEnd = NowMs() + 1000LL * m_Opts.seconds;
        const unsigned n = m_Opts.words;
        const unsigned nSpan = TAVRO_target::kBufferWords - n + 1;
        if (m_Opts.mode == "read")
            Write(0, TAVRO_target::kBufferWords);
        while (NowMs() < tEnd && !(m_nInARow > 0 && NowMs() - m_tFailingSince > 15000)) {
            const unsigned addr = static_cast<unsigned>(m_Rng() % nSpan);
            if (m_Opts.mode == "read") {
                Read(addr, n);
            } else if (m_Opts.mode == "write") {
                Write(addr, n);
                if (++m_nOps % 4 == 0)
                    Read(addr, n);
            } else {
                Write(addr, n);
                Read(addr, n);
            }
        }
        sc_stop();
    }

    Options m_Opts;
    std::vector<int> m_Shadow; // -1: not known
    std::mt19937 m_Rng;
    int m_nOk = 0, m_nFailed = 0, m_nMismatches = 0, m_nOkAfterError = 0, m_nInARow = 0, m_nOps = 0;
    long long m_tFirstError = 0, m_tLastError = 0, m_tMaxCall = 0, m_tLastOk = 0, m_tFailingSince = 0;
    bool m_bTrafficShown = false;
};

} // namespace

int sc_main(int argc, char* argv[]) {
    Options opts;
    if (argc < 3) {
        std::fprintf(stderr, "usage: fault_sim HOST PORT --seconds S [--words N] [--mode mixed|read|write] "
                             "[--seed K]\n");
        return 2;
    }
    opts.host = argv[1];
    opts.port = std::atoi(argv[2]);
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--seconds")
            opts.seconds = std::atoi(argv[i + 1]);
        else if (name == "--words")
            opts.words = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (name == "--mode")
            opts.mode = argv[i + 1];
        else if (name == "--seed")
            opts.seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    if (opts.words == 0 || opts.words > TAVRO_target::kBufferWords) {
        std::fprintf(stderr, "fault_sim: --words takes 1 to %u\n", TAVRO_target::kBufferWords);
        return 2;
    }
    sc_report_handler::set_actions("/IEEE_Std_1666/deprecated", SC_DO_NOTHING);
    TAVRO_target fpga("fpga", sc_time(10, SC_NS), opts.host.c_str(), opts.port);
    Driver driver("driver", opts);
    driver.socket.bind(fpga.t_socket);
    sc_start();
    driver.Summary();
    return 0;
}
