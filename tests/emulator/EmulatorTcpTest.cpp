// The board-emulator's TCP listeners (--tcp-port-file): the device layer's
// frames over 127.0.0.1, as a client without Unix sockets (a driver under
// another OS's emulation) speaks them, against a board that serves its
// folder's Unix sockets at the same time.
#include "BoardBytes.h"
#include "DevioWire.h"

#include <DeviceTestUtil.h>
#include <EmulatorProcess.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

using namespace tavro::test;
namespace wire = tavro::devio::wire;

namespace {

using Clock = std::chrono::steady_clock;

// name -> port, once the emulator has written the file (within about ten seconds).
std::map<std::string, unsigned> ReadPorts(const std::string& file) {
    std::map<std::string, unsigned> ports;
    for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
        std::ifstream f(file);
        std::string name;
        unsigned port = 0;
        while (f >> name >> port)
            ports[name] = port;
        if (ports.size() == 5)
            return ports;
        ports.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ports;
}

int ConnectLoopback(unsigned port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The local address /proc/net/tcp gives the listening socket at port, in
// its hex form ("0100007F" is 127.0.0.1); empty when none listens there.
std::string ListeningAddress(unsigned port) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line); // header
    char want[8];
    std::snprintf(want, sizeof want, "%04X", port);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state;
        in >> slot >> local >> remote >> state;
        auto colon = local.find(':');
        if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == want)
            return local.substr(0, colon);
    }
    return {};
}

// One remote client of a board: its four pipe connections and the order
// marks a handle side keeps (seq of starts, the latest completed write per pipe).
class TcpBoard {
public:
    explicit TcpBoard(std::map<std::string, unsigned> ports) : m_ports(std::move(ports)) {
        for (unsigned p = 0; p < 4; ++p)
            Reconnect(p);
    }
    ~TcpBoard() {
        for (int fd : m_fd)
            if (fd >= 0)
                ::close(fd);
    }
    TcpBoard(const TcpBoard&) = delete;
    TcpBoard& operator=(const TcpBoard&) = delete;

    bool Valid() const { return m_fd[0] >= 0 && m_fd[1] >= 0 && m_fd[2] >= 0 && m_fd[3] >= 0; }
    bool Reconnect(unsigned pipe) {
        if (m_fd[pipe] >= 0)
            ::close(m_fd[pipe]);
        m_fd[pipe] = ConnectLoopback(m_ports["PIPE" + std::to_string(pipe)]);
        return m_fd[pipe] >= 0;
    }
    // A cancelled transfer's connection is cut, as the device layer cuts it.
    void Cut(unsigned pipe) { ::shutdown(m_fd[pipe], SHUT_RDWR); }

    // Posted: complete once the socket took the whole frame.
    bool Write(unsigned pipe, const Bytes& data) {
        wire::PipeRequest rq = Request(wire::kOpWrite, data.size());
        if (!wire::SendTwo(m_fd[pipe], &rq, sizeof rq, data.data(), data.size()))
            return false;
        m_after[pipe] = rq.seq;
        return true;
    }
    bool StartRead(unsigned pipe, std::uint32_t m) {
        wire::PipeRequest rq = Request(wire::kOpRead, m);
        return wire::SendAll(m_fd[pipe], &rq, sizeof rq);
    }
    // The read's answer within ms: false at the time-out or a broken stream.
    bool FinishRead(unsigned pipe, Bytes* out, int ms, std::uint32_t* status) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        wire::PipeReply rp{};
        if (!wire::RecvAllUntil(m_fd[pipe], &rp, sizeof rp, until))
            return false;
        *status = rp.status;
        if (rp.len == wire::kRefusedWrite)
            return true;
        out->resize(rp.len);
        return rp.len == 0 || wire::RecvAllUntil(m_fd[pipe], out->data(), rp.len, until);
    }
    bool Read(unsigned pipe, std::uint32_t m, Bytes* out, int ms = 5000) {
        std::uint32_t status = 1;
        return StartRead(pipe, m) && FinishRead(pipe, out, ms, &status) && status == 0;
    }

private:
    wire::PipeRequest Request(std::uint32_t op, std::size_t n) {
        wire::PipeRequest rq{};
        rq.op = op;
        rq.len = static_cast<std::uint32_t>(n);
        rq.seq = ++m_seq;
        for (unsigned p = 0; p < wire::kPipes; ++p)
            rq.after[p] = m_after[p];
        return rq;
    }

    std::map<std::string, unsigned> m_ports;
    int m_fd[4] = {-1, -1, -1, -1};
    std::uint64_t m_seq = 0;
    std::uint64_t m_after[wire::kPipes] = {};
};

constexpr unsigned kWriteIdx = 14, kReadIdx = 9;

class EmulatorTcpTest : public ::testing::Test {
protected:
    // Starts the board with its TCP listeners and the library's scrambling set up over them.
    void Attach(std::vector<std::string> args) {
        args.push_back("--tcp-port-file=" + portFile);
        proc = std::make_unique<EmulatorProcess>(dir.Path(), std::move(args));
        ASSERT_TRUE(proc->Started()) << proc->Error();
        ports = ReadPorts(portFile);
        ASSERT_EQ(ports.size(), 5u);
        board = std::make_unique<TcpBoard>(ports);
        ASSERT_TRUE(board->Valid());
        ASSERT_TRUE(board->Write(1, ScrambleStart(false, kWriteIdx)));
        ASSERT_TRUE(board->Write(1, ScrambleStart(true, kReadIdx)));
    }
    bool Send(const Bytes& plain) { return board->Write(0, scrambler(plain)); }
    bool Reply(std::uint32_t n, Bytes* out) {
        Bytes raw;
        const std::uint32_t padded = (n + 511) / 512 * 512;
        if (!board->Read(2, padded, &raw) || raw.size() != padded)
            return false;
        raw.resize(n);
        *out = Descramble(kReadIdx, raw);
        return true;
    }

    TempDeviceFolder dir;
    std::string portFile = dir.Path() + "/ports";
    std::unique_ptr<EmulatorProcess> proc;
    std::map<std::string, unsigned> ports;
    std::unique_ptr<TcpBoard> board;
    WriteScrambler scrambler{kWriteIdx};
};

TEST_F(EmulatorTcpTest, ListenersAreOnLoopbackOnlyAndTheControlSocketAnswersItsIdentity) {
    ASSERT_NO_FATAL_FAILURE(Attach({"--configured", "--name=Remote One"}));
    for (const auto& [name, port] : ports) {
        EXPECT_NE(port, 0u) << name;
        EXPECT_EQ(ListeningAddress(port), "0100007F") << name << " listens beyond 127.0.0.1";
    }
    // The same board is present for Unix-socket clients all the while.
    EXPECT_EQ(FindBoardPath(0), proc->DevicePath());

    int ctl = ConnectLoopback(ports["ctl"]);
    ASSERT_GE(ctl, 0);
    wire::CtlRequest rq{wire::kCtlIdentity, 0, 0, sizeof(wire::WireIdentity)};
    ASSERT_TRUE(wire::SendAll(ctl, &rq, sizeof rq));
    wire::PipeReply rp{};
    wire::WireIdentity id{};
    const auto until = Clock::now() + std::chrono::seconds(5);
    ASSERT_TRUE(wire::RecvAllUntil(ctl, &rp, sizeof rp, until));
    EXPECT_EQ(rp.status, 0u);
    ASSERT_EQ(rp.len, sizeof id);
    ASSERT_TRUE(wire::RecvAllUntil(ctl, &id, sizeof id, until));
    ::close(ctl);
    EXPECT_STREQ(id.name, "Remote One");
    EXPECT_EQ(id.type, 0x2200);
}

TEST_F(EmulatorTcpTest, EslWriteThenReadOverTcpReturnsTheWordsWritten) {
    ASSERT_NO_FATAL_FAILURE(Attach({"--configured"}));
    ASSERT_TRUE(Send(EslRequest(true, 0x10, 3)));
    ASSERT_TRUE(Send(WordBytes({0x1111, 0xBEEF, 0x0042})));
    Bytes r;
    ASSERT_TRUE(Reply(12, &r));
    EXPECT_EQ(Get32(r, 0), 5u + 3u); // the write's request cycles: the board's own model answered
    ASSERT_TRUE(Send(EslRequest(false, 0x10, 3)));
    ASSERT_TRUE(Reply(6 + 12, &r));
    EXPECT_EQ(Get16(r, 0), 0x1111);
    EXPECT_EQ(Get16(r, 2), 0xBEEF);
    EXPECT_EQ(Get16(r, 4), 0x0042);
}

// A read cancelled while the board had nothing for it is gone with its
// connection: the board's answer to a later request goes to the read of the
// reconnected pipe, not into the cut one.
TEST_F(EmulatorTcpTest, CancelledReadTakesNothingAndTheReconnectedPipeGetsTheNextAnswer) {
    ASSERT_NO_FATAL_FAILURE(Attach({"--configured"}));
    ASSERT_TRUE(Send(Concat({EslRequest(true, 3, 1), WordBytes({0x0ABC})})));
    Bytes r;
    ASSERT_TRUE(Reply(12, &r));

    ASSERT_TRUE(board->StartRead(2, 512));
    Bytes none;
    std::uint32_t status = 0;
    EXPECT_FALSE(board->FinishRead(2, &none, 200, &status)) << "a read with nothing to answer it came back";
    board->Cut(2);
    ASSERT_TRUE(board->Reconnect(2));

    ASSERT_TRUE(Send(EslRequest(false, 3, 1)));
    ASSERT_TRUE(Reply(2 + 12, &r));
    EXPECT_EQ(Get16(r, 0), 0x0ABC);
}

// Fault options act on remote clients alike: a board that dies ends the
// read they have in flight at once (a broken stream, not a time-out).
TEST_F(EmulatorTcpTest, DyingBoardEndsTheRemoteReadInFlight) {
    ASSERT_NO_FATAL_FAILURE(Attach({"--configured", "--die-after=3"})); // two scramble starts, then one more
    ASSERT_TRUE(board->StartRead(2, 512));
    ASSERT_TRUE(Send(ConfigStatusQuery()));
    Bytes r;
    std::uint32_t status = 0;
    const auto t0 = Clock::now();
    EXPECT_FALSE(board->FinishRead(2, &r, 10000, &status));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(8)) << "the read waited for its time-out";
    const int exit = proc->WaitExit(5000);
    ASSERT_NE(exit, -1);
    EXPECT_EQ(WEXITSTATUS(exit), 3);
}

} // namespace
