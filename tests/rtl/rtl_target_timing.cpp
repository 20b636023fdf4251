// A simulation for the whole-path test: scripted blocking transfers on a
// TAVRO_target served by the example design (rtl_memory, 2 wait states after
// reset), each checked for the time the target adds: the design's cycle
// counts times the cycle time.
//
//   rtl_target_timing HOST PORT      exits 0 and prints PASS when every delay is right
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <systemc>
#include <tlm>
#include <tlm_utils/simple_initiator_socket.h>

#include "TAVRO_target.h"

using namespace sc_core;

namespace {

const sc_time kCycle(10, SC_NS);
constexpr unsigned kWait = 2; // the example design's wait states after reset

struct Scripted : sc_module {
    tlm_utils::simple_initiator_socket<Scripted> socket;
    int failures = 0;

    SC_HAS_PROCESS(Scripted);
    explicit Scripted(sc_module_name n) : sc_module(n), socket("socket") { SC_THREAD(Run); }

    void One(bool write, sc_dt::uint64 byteAddr, unsigned words) {
        std::vector<unsigned char> data(2 * words);
        for (unsigned i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>(i * 13 + words);
        tlm::tlm_generic_payload t;
        t.set_command(write ? tlm::TLM_WRITE_COMMAND : tlm::TLM_READ_COMMAND);
        t.set_address(byteAddr);
        t.set_data_ptr(data.data());
        t.set_data_length(static_cast<unsigned>(data.size()));
        t.set_streaming_width(static_cast<unsigned>(data.size()));
        t.set_byte_enable_ptr(nullptr);
        t.set_response_status(tlm::TLM_INCOMPLETE_RESPONSE);
        sc_time delay = SC_ZERO_TIME;
        socket->b_transport(t, delay);
        // write: request 5 + n, response 0; read: request 5, response n;
        // operation n * (1 + wait states) either way.
        const unsigned cycles = 5 + words + words * (1 + kWait);
        const sc_time want = kCycle * static_cast<double>(cycles);
        const bool ok = t.is_response_ok() && delay == want;
        std::printf("%-5s %4u words: %s added, %s expected (%u cycles) %s\n", write ? "write" : "read", words,
                    delay.to_string().c_str(), want.to_string().c_str(), cycles, ok ? "ok" : "WRONG");
        failures += !ok;
    }

    void Run() {
        for (unsigned n : {1u, 2u, 64u, 4096u}) {
            One(true, 0, n);
            One(false, 0, n);
        }
        std::printf("%s\n", failures == 0 ? "PASS" : "FAIL");
        sc_stop();
    }
};

} // namespace

int sc_main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 2;
    }
    Scripted scripted("scripted");
    TAVRO_target fpga("fpga", kCycle, argv[1], std::atoi(argv[2]));
    scripted.socket.bind(fpga.t_socket);
    sc_start();
    return scripted.failures == 0 ? 0 : 1;
}
