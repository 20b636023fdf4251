// The board library's round trip through the Windows build under Wine (the
// test bridge's driver forwarding to the emulator over TCP) beside the Linux
// build's (the device folder), in one run against one emulated board, each
// with its own system's TCP ping-pong of the same bytes to a Linux peer as
// the floor. Wine has no goal here: the figure is printed so that a
// regression in the Windows path shows.
//
//   TAVRO_WINDOWS_BUILD=<windows build> WINEPREFIX=<prepared prefix> wine_bench [rounds] [calls]
//
// The prefix must have had its services started afresh after `wineboot -i`
// (tools/wine-prefix.sh makes one so). The bridge is installed into it for
// the run and removed again, the emulator ended by its PID and the prefix's
// wineserver ended (tests/windows/bridge/WineBridge.h).
#include "ChildProcess.h"

#include <WineBridge.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The peer of both ping-pongs: takes {out, back} and `out` bytes, answers
// `back` bytes; one thread per connection, until it closes.
class EchoPeer {
  public:
    EchoPeer() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listen, 4) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_accept = std::thread([this] { Accept(); });
    }
    ~EchoPeer() {
        m_stop = true;
        if (m_accept.joinable())
            m_accept.join();
        for (auto& t : m_serve)
            t.join();
        if (m_listen >= 0)
            ::close(m_listen);
    }
    unsigned Port() const { return m_port; }

  private:
    void Accept() {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int s = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0)
                continue;
            int one = 1;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            m_serve.emplace_back([s] { Serve(s); });
        }
    }
    static bool Recv(int s, void* p, std::size_t n) {
        auto* b = static_cast<char*>(p);
        while (n > 0) {
            ssize_t k = ::recv(s, b, n, 0);
            if (k <= 0)
                return false;
            b += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }
    static void Serve(int s) {
        std::vector<char> buf(1 << 16);
        std::uint32_t hdr[2];
        while (Recv(s, hdr, sizeof hdr) && hdr[0] <= buf.size() && hdr[1] <= buf.size() && Recv(s, buf.data(), hdr[0]))
            if (::send(s, buf.data(), hdr[1], MSG_NOSIGNAL) != static_cast<ssize_t>(hdr[1]))
                break;
        ::close(s);
    }
    int m_listen = -1;
    unsigned m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_accept;
    std::vector<std::thread> m_serve; // the accept thread's alone until it is joined
};

// "<case>|<layer>" -> {median, p99}, from qdn8_round_trip's output.
std::map<std::string, std::pair<double, double>> Parse(const std::string& out, bool* ok) {
    std::map<std::string, std::pair<double, double>> rows;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '|');)
            f.push_back(x);
        if (f.size() != 5)
            continue;
        rows[f[0] + "|" + f[1]] = {std::atof(f[2].c_str()), std::atof(f[3].c_str())};
        *ok = *ok && f[4] == "ok";
    }
    return rows;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 200;
    const char* prefix = std::getenv("WINEPREFIX");
    if (tavro::test::WineBridge::WindowsBuild().empty() || !prefix || !*prefix || rounds < 1 || calls < 1) {
        std::fprintf(stderr, "usage: TAVRO_WINDOWS_BUILD=<windows build> WINEPREFIX=<prefix> wine_bench [rounds] [calls]\n"
                             "(make the prefix with tools/wine-prefix.sh)\n");
        return 2;
    }
    EchoPeer echo;
    tavro::test::WineBridge bridge;
    if (echo.Port() == 0)
        return std::fprintf(stderr, "wine_bench: no echo peer\n"), 1;
    std::string why = bridge.Install();
    if (why.empty())
        why = bridge.StartBoard(0, {"--configured"});
    if (!why.empty())
        return std::fprintf(stderr, "wine_bench: %s\n", why.c_str()), 1;

    const std::vector<std::string> common{"--echo-port", std::to_string(echo.Port()), "--rounds",
                                          std::to_string(rounds), "--calls", std::to_string(calls)};
    std::vector<std::string> winArgs{"qdn8_round_trip.exe", "--library", "SDK_DLLs\\QDNBOARD8.dll"};
    winArgs.insert(winArgs.end(), common.begin(), common.end());
    std::unique_ptr<CChildProcess> win = bridge.RunWindows(winArgs, "wine");
    const int winRc = win->WaitExit(600000);

    // The Linux library reaches the same board through its device folder.
    const std::string boardPath = bridge.Board(0)->DevicePath();
    setenv("TAVRO_DEVICE_DIR", boardPath.substr(0, boardPath.rfind('/')).c_str(), 1);
    std::vector<std::string> linArgs{QDN8_ROUND_TRIP_PATH, "--library", QDN8_LIBRARY_PATH};
    linArgs.insert(linArgs.end(), common.begin(), common.end());
    CChildProcess lin(linArgs, "", bridge.Work() + "/linux.out", bridge.Work() + "/linux.err");
    const int linRc = lin.WaitExit(600000);

    bool ok = winRc == 0 && linRc == 0;
    auto wineRows = Parse(win->Out(), &ok);
    auto linuxRows = Parse(lin.Out(), &ok);
    std::printf("%d rounds of %d calls, medians / p99 in us; floor: the same system's TCP ping-pong of the "
                "same bytes to a Linux peer\n\n",
                rounds, calls);
    std::printf("| case             | system | TCP ping-pong | library         | library / floor | Wine / Linux |\n");
    std::printf("|---|---|--:|--:|--:|--:|\n");
    for (const char* c : {"read 2 words", "read 4096 words", "write 4096 words"}) {
        const std::string k = c;
        auto lf = linuxRows[k + "|TCP ping-pong"], ll = linuxRows[k + "|library"];
        auto wf = wineRows[k + "|TCP ping-pong"], wl = wineRows[k + "|library"];
        std::printf("| %-16s | Linux  | %6.1f / %7.1f | %6.1f / %7.1f | %5.2f | |\n", c, lf.first, lf.second,
                    ll.first, ll.second, lf.first > 0 ? ll.first / lf.first : 0.0);
        std::printf("| %-16s | Wine   | %6.1f / %7.1f | %6.1f / %7.1f | %5.2f | %5.2f |\n", "", wf.first, wf.second,
                    wl.first, wl.second, wf.first > 0 ? wl.first / wf.first : 0.0,
                    ll.first > 0 ? wl.first / ll.first : 0.0);
    }
    if (!ok)
        std::fprintf(stderr, "wine_bench: a run failed:\n%s%s", win->Err().c_str(), lin.Err().c_str());
    return ok ? 0 : 1;
}
