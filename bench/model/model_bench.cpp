// What the simulation side adds to the network round trip: one blocking read
// of 2 and of 4096 words through the FPGA target and its TCP client, beside a
// raw blocking TCP ping-pong of the very same bytes against the same
// stand-in server, in the same run. Rounds of the two alternate so that both
// see the same machine; the median round counts.
//
//   model_bench [ROUNDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <systemc>
#include <tlm>
#include <tlm_utils/simple_initiator_socket.h>

#include "EslResponder.h"
#include "TAVRO_target.h"
#include <tavro/CommandLine.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Initiator : sc_core::sc_module {
    tlm_utils::simple_initiator_socket<Initiator> socket;
    explicit Initiator(const sc_core::sc_module_name& n) : sc_module(n), socket("socket") {}
};

// The plain client: a connected blocking socket with default options, like
// the link's, sending a prepared read request and reading its whole reply.
class RawPingPong {
public:
    RawPingPong(std::uint16_t port, unsigned words) : m_reply(TAVRO_ESL_FIXED_BYTES + 2 * words) {
        m_fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (m_fd < 0 || connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::perror("raw connect");
            std::exit(1);
        }
        std::memcpy(m_request, "TAVRO", 6);
        m_request[TAVRO_ESL_OFS_PKTTYPE] = TAVRO_PKT_DATA;
        m_request[TAVRO_ESL_OFS_TYPE] = TAVRO_ESL_TYPE_READ;
        DWORD n = words;
        std::memcpy(m_request + TAVRO_ESL_OFS_DATACNT, &n, 4);
    }
    ~RawPingPong() { close(m_fd); }
    void Once() {
        if (send(m_fd, m_request, sizeof m_request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof m_request))
            std::exit(1);
        std::size_t got = 0;
        while (got < m_reply.size()) {
            ssize_t r = recv(m_fd, m_reply.data() + got, m_reply.size() - got, 0);
            if (r <= 0)
                std::exit(1);
            got += static_cast<std::size_t>(r);
        }
    }

private:
    int m_fd;
    unsigned char m_request[TAVRO_ESL_FIXED_BYTES] = {};
    std::vector<unsigned char> m_reply;
};

template <class F> double NsPerOp(F&& op, int iterations) {
    auto start = Clock::now();
    for (int i = 0; i < iterations; ++i)
        op();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int sc_main(int argc, char* argv[]) {
    long long nRounds = 9;
    const int nExit = tavro::cli::ParseOptionalCount(
        "model_bench", "usage: model_bench [ROUNDS]\n  ROUNDS  rounds of each case, 1 to 1000 (9); the median counts\n",
        argc, argv, "ROUNDS", 1, 1000, 9, nRounds);
    const int rounds = static_cast<int>(nRounds);
    if (nExit >= 0)
        return nExit;

    // Two identical servers, one per client: each serves one connection at a
    // time, and the target keeps its connection for the whole run.
    tavro_test::EslResponder forTarget, forRaw;
    for (auto* s : {&forTarget, &forRaw}) {
        s->SetRecording(false);
        s->SetLatencies({3, 4, 5});
    }

    Initiator ini("ini");
    TAVRO_target target("fpga", sc_core::sc_time(10, sc_core::SC_NS), "127.0.0.1", forTarget.Port());
    ini.socket.bind(target.t_socket);
    sc_core::sc_start(sc_core::SC_ZERO_TIME); // elaborated: from here the target is called directly

    std::vector<unsigned char> data(TAVRO_target::kMaxBytes);
    tlm::tlm_generic_payload t;
    t.set_command(tlm::TLM_READ_COMMAND);
    t.set_address(0);
    t.set_data_ptr(data.data());
    t.set_byte_enable_ptr(nullptr);

    std::printf("blocking read, median of %d rounds\n", rounds);
    std::printf("%-10s %15s %15s %8s\n", "words", "raw TCP ns/op", "target ns/op", "ratio");
    for (unsigned words : {2u, 4096u}) {
        const int iterations = words == 2 ? 20000 : 5000;
        RawPingPong raw(forRaw.Port(), words);
        auto viaTarget = [&] {
            t.set_data_length(2 * words);
            t.set_streaming_width(2 * words);
            t.set_response_status(tlm::TLM_INCOMPLETE_RESPONSE);
            sc_core::sc_time delay = sc_core::SC_ZERO_TIME;
            ini.socket->b_transport(t, delay);
            if (!t.is_response_ok()) {
                std::fprintf(stderr, "target read failed: %s\n", t.get_response_string().c_str());
                std::exit(1);
            }
        };
        auto viaRaw = [&] { raw.Once(); };
        NsPerOp(viaRaw, iterations / 10); // warm-up: caches, buffers, connection
        NsPerOp(viaTarget, iterations / 10);
        std::vector<double> rawNs, targetNs;
        for (int r = 0; r < rounds; ++r) {
            rawNs.push_back(NsPerOp(viaRaw, iterations));
            targetNs.push_back(NsPerOp(viaTarget, iterations));
        }
        const double a = Median(rawNs), b = Median(targetNs);
        std::printf("%-10u %15.0f %15.0f %8.3f\n", words, a, b, b / a);
    }
    return 0;
}
