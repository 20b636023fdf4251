// Round trips per second of one strict request/reply client through
// CESLServer (loader on the fake board library), beside a bare TCP ping-pong
// that moves the same request and reply sizes without any processing. The
// ratio is the loop's own cost; allocations are counted while the server is
// measured (all threads), to show that none happens per packet.
//
//   bench_server [round trips per measurement, default 10000]
#include <ESLServer.h>
#include <TAVRO_SDK.h>
#include <tavro/CommandLine.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {

std::atomic<long> g_nAllocations{0};

} // namespace

void* operator new(std::size_t n) {
    ++g_nAllocations;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

struct Shape {
    const char* szName;
    std::vector<unsigned char> request;
    std::size_t nReplyBytes;
};

std::vector<unsigned char> Request(unsigned char nType, std::uint32_t nWords) {
    std::vector<unsigned char> v(36, 0);
    std::memcpy(v.data(), "TAVRO", 5);
    v[7] = 2;
    v[11] = nType;
    std::memcpy(&v[32], &nWords, 4);
    if (nType == 1)
        v.resize(36 + 2u * nWords, 0x5A);
    return v;
}

bool SendAll(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool RecvAll(int fd, unsigned char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

int Connect(unsigned short nPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(nPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

unsigned short PortOf(int fd) {
    sockaddr_in addr{};
    socklen_t n = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &n);
    return ntohs(addr.sin_port);
}

// Seconds for nTrips round trips of the shape on a connected socket.
double RoundTrips(int fd, const Shape& shape, int nTrips) {
    static unsigned char s_reply[20000]; // no allocation inside the measurement
    unsigned char* reply = s_reply;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < nTrips; ++i) {
        if (!SendAll(fd, shape.request.data(), shape.request.size()) ||
            !RecvAll(fd, reply, shape.nReplyBytes)) {
            std::fprintf(stderr, "round trip %d failed\n", i);
            std::exit(1);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The bare ping-pong: reads each request whole and sends a reply of the size
// the server would, nothing else.
struct PingPong {
    explicit PingPong(const Shape& shape) : m_shape(shape) {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(m_listen, 1);
        m_thread = std::thread([this] {
            // Socket options as the server's own accepted socket: none.
            const int fd = ::accept(m_listen, nullptr, nullptr);
            std::vector<unsigned char> req(m_shape.request.size()), reply(m_shape.nReplyBytes, 0);
            while (RecvAll(fd, req.data(), req.size()) && SendAll(fd, reply.data(), reply.size())) {
            }
            ::close(fd);
        });
    }
    ~PingPong() {
        m_thread.join();
        ::close(m_listen);
    }
    unsigned short Port() const { return PortOf(m_listen); }

    const Shape& m_shape;
    int m_listen;
    std::thread m_thread;
};

} // namespace

int main(int argc, char** argv) {
    long long nTripsArg = 10000;
    const int nExit = tavro::cli::ParseOptionalCount(
        "bench_server", "usage: bench_server [TRIPS]\n  TRIPS  round trips per measurement, 100 to 100000000 (10000)\n",
        argc, argv, "TRIPS", 100, 100000000, 10000, nTripsArg);
    const int nTrips = static_cast<int>(nTripsArg);
    if (nExit >= 0)
        return nExit;
    // The server traces every pass to standard output; the results go to the
    // original one.
    const int nOut = dup(1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    FILE* pOut = fdopen(nOut, "w");
    if (chdir(CORVANE_FAKE_SDK_DIR) != 0) {
        std::fprintf(stderr, "no fake board library in %s\n", CORVANE_FAKE_SDK_DIR);
        return 1;
    }
    CTAVRO_SDK sdk;
    sdk.SelectBoard("QDN8 Board 0");
    if (!sdk.Open()) {
        std::fprintf(stderr, "the fake board library does not open\n");
        return 1;
    }

    const Shape shapes[] = {
        {"read 2 words", Request(0, 2), 40},
        {"write 4096 words", Request(1, 4096), 36},
    };
    std::fprintf(pOut, "%-18s %14s %14s %8s %14s\n", "packet", "server pkt/s", "ping-pong pkt/s", "ratio",
                 "allocs/packet");
    for (const Shape& shape : shapes) {
        const int nTripsHere = shape.request.size() > 1000 ? nTrips / 2 : nTrips;
        double tServer = 1e9, tRaw = 1e9;
        std::vector<double> ratios;
        long nAllocs = 0;
        // Interleaved rounds: a busy machine slows both sides of one round alike;
        // the median of the rounds' ratios is the figure, the best rates beside it.
        for (int nRound = 0; nRound < 7; ++nRound) {
            double tS, tR;
            {
                CESLServer server;
                server.m_pSDK = &sdk;
                server.m_nPort = 0;
                if (!server.Start())
                    return 1;
                const int fd = Connect(PortOf(server.m_hListenSocket));
                RoundTrips(fd, shape, 2000); // warm-up (also fills the fake board's capped call log)
                const long nBefore = g_nAllocations.load();
                tS = RoundTrips(fd, shape, nTripsHere);
                nAllocs = std::max(nAllocs, g_nAllocations.load() - nBefore);
                ::close(fd);
                while (server.m_bRunning)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            {
                PingPong raw(shape);
                const int fd = Connect(raw.Port());
                RoundTrips(fd, shape, 2000);
                tR = RoundTrips(fd, shape, nTripsHere);
                ::close(fd);
            }
            tServer = std::min(tServer, tS);
            tRaw = std::min(tRaw, tR);
            ratios.push_back(tS / tR);
        }
        std::sort(ratios.begin(), ratios.end());
        std::fprintf(pOut, "%-18s %14.0f %15.0f %8.3f %14.4f\n", shape.szName, nTripsHere / tServer,
                     nTripsHere / tRaw, ratios[ratios.size() / 2], static_cast<double>(nAllocs) / nTripsHere);
    }
    std::fprintf(
        pOut, "ratio = median over rounds of server time / ping-pong time per packet (goal: at most 1.2)\n");
    std::fclose(pOut);
    return 0;
}
