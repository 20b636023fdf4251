// The smallest platform around the FPGA target: one loosely timed initiator
// writes four words, reads them back and compares.
//   my_platform HOST PORT
#include <tavro/TAVRO_target.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <systemc>
#include <tlm>
#include <tlm_utils/simple_initiator_socket.h>

// Run drives the whole test from a SystemC thread, since Transfer calls wait(), and leaves the
// verdict in passed for sc_main to turn into the exit code.
struct Initiator : sc_core::sc_module {
    tlm_utils::simple_initiator_socket<Initiator> socket{"socket"};
    bool passed = false;

    SC_HAS_PROCESS(Initiator);
    explicit Initiator(const sc_core::sc_module_name& name) : sc_module(name) { SC_THREAD(Run); }

    bool Transfer(tlm::tlm_command cmd, unsigned char* data) {
        tlm::tlm_generic_payload t;
        // A fresh payload starts as TLM_INCOMPLETE_RESPONSE, so a target that sets no status
        // counts as failed.
        t.set_command(cmd);
        t.set_address(0x100);
        t.set_data_ptr(data);
        t.set_data_length(8);
        // Equal to the length, so the address doesn't wrap within the burst.
        t.set_streaming_width(8);
        sc_core::sc_time delay = sc_core::SC_ZERO_TIME;
        socket->b_transport(t, delay);
        // Spends the annotated delay, so the time Run prints includes it.
        wait(delay);
        return t.is_response_ok();
    }

    void Run() {
        unsigned char out[8] = {1, 2, 3, 4, 5, 6, 7, 8}, in[8] = {};
        // A failed write skips the read; in starts zeroed, so untouched data can't match.
        passed = Transfer(tlm::TLM_WRITE_COMMAND, out) && Transfer(tlm::TLM_READ_COMMAND, in) &&
                 std::memcmp(in, out, sizeof out) == 0;
        std::printf("%s at %s\n", passed ? "PASS" : "FAIL", sc_core::sc_time_stamp().to_string().c_str());
    }
};

int sc_main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: my_platform HOST PORT\n");
        return 2;
    }
    Initiator ini("ini");
    // At 10 ns per board cycle, 12 cycles of latency add 120 ns.
    TAVRO_target fpga("fpga", sc_core::sc_time(10, sc_core::SC_NS), argv[1], std::atoi(argv[2]));
    ini.socket.bind(fpga.t_socket);
    sc_core::sc_start();
    return ini.passed ? 0 : 1;
}
