// The board link over TCP against the stand-in server: the exact bytes it
// sends, how it takes replies apart, and how it fails.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "EslResponder.h"
#include "TAVRO_Client.h"
#include "TAVRO_if.h"

using tavro_test::EslLatencies;
using tavro_test::EslResponder;
using ::testing::HasSubstr;

namespace {

std::unique_ptr<CTAVRO_if> Connect(const std::string& host, int port) {
    std::unique_ptr<CTAVRO_if> link(CTAVRO_IF_Factory::CreateIF());
    std::string h = host;
    EXPECT_TRUE(link->Init(&h[0], port)) << link->GetLastError();
    return link;
}

int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n;
}

// A port on which nothing listens: bound, then released.
int UnusedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

DWORD At32(const std::vector<std::uint8_t>& p, std::size_t off) {
    DWORD v;
    std::memcpy(&v, p.data() + off, 4);
    return v;
}

std::vector<WORD> Pattern(std::size_t n, WORD seed) {
    std::vector<WORD> w(n);
    for (std::size_t i = 0; i < n; ++i)
        w[i] = static_cast<WORD>(seed + 0x0101 * i);
    return w;
}

} // namespace

// Request bytes for reads and writes of 0, 1 and 4096 words; the reply
// length follows from the request (a second exchange on the same connection
// proves nothing was left unread or read too far).
TEST(ClientTest, RequestBytesAndReplyLengths) {
    EslResponder server;
    auto link = Connect("127.0.0.1", server.Port());
    struct Case {
        bool write;
        unsigned words;
        unsigned addr;
    };
    const Case cases[] = {{true, 0, 0}, {false, 0, 7}, {true, 1, 0xFFF}, {false, 1, 0xFFF},
                          {true, 4096, 0}, {false, 4096, 0}};
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.write ? "write " : "read ") << c.words << " words");
        std::vector<WORD> data = Pattern(c.words, static_cast<WORD>(0x1234 + c.addr));
        std::vector<WORD> back(c.words + 1, 0xBEEF); // one guard word past the end
        bool ok = c.write ? link->ESLWriteData(data.data(), c.words, c.addr)
                          : link->ESLReadData(back.data(), c.words, c.addr);
        ASSERT_TRUE(ok) << link->GetLastError();
        auto reqs = server.Requests();
        ASSERT_EQ(reqs.size(), ++seen);
        const auto& r = reqs.back();
        ASSERT_EQ(r.size(), 36 + (c.write ? 2 * c.words : 0));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data()), 6), std::string("TAVRO\0", 6));
        EXPECT_EQ(r[7], 2);
        EXPECT_EQ(r[11], c.write ? 1 : 0);
        EXPECT_EQ(At32(r, 12), c.addr);
        EXPECT_EQ(At32(r, 32), c.words);
        if (c.write) {
            EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const WORD*>(r.data() + 36)));
        } else {
            std::vector<WORD> mem = server.Memory();
            for (unsigned i = 0; i < c.words; ++i)
                ASSERT_EQ(back[i], mem[c.addr + i]) << "word " << i;
            EXPECT_EQ(back[c.words], 0xBEEF) << "read past the requested words";
        }
    }
    // The 1-word write at 0xFFF and the 4096-word write are in the memory.
    auto mem = server.Memory();
    EXPECT_EQ(mem[0], Pattern(4096, 0x1234)[0]);
    EXPECT_EQ(mem[4095], Pattern(4096, 0x1234)[4095]);
}

TEST(ClientTest, LatenciesAreThoseOfTheLatestTransfer) {
    EslResponder server;
    auto link = Connect("127.0.0.1", server.Port());
    server.QueueLatencies({1, 2, 3});
    server.QueueLatencies({0xFFFFFFFF, 70000, 9});
    WORD w[2] = {1, 2};
    ASSERT_TRUE(link->ESLWriteData(w, 2, 10));
    EXPECT_EQ(link->GetReqLatency(), 1u);
    ASSERT_TRUE(link->ESLReadData(w, 2, 10));
    EXPECT_EQ(link->GetReqLatency(), 0xFFFFFFFFu);
    EXPECT_EQ(link->GetRespLatency(), 70000u);
    EXPECT_EQ(link->GetOperateLatency(), 9u);
}

// A reply flagged as a failed board transfer fails the call with the server's
// reason when it sent one, keeps the latencies and leaves the user's buffer
// alone; the link stays in step and the next transfer succeeds.
TEST(ClientTest, FlaggedRepliesAreFailedTransfers) {
    EslResponder server;
    server.SetLatencies({5, 6, 7});
    server.SetMemory(0, {0x1111, 0x2222, 0x3333});
    auto link = Connect("127.0.0.1", server.Port());
    struct Case {
        bool write;
        unsigned words;
        std::string reason;
        std::string text;
    };
    const Case cases[] = {
        {false, 16, "FPGA Read Error time-out", "board transfer failed: FPGA Read Error time-out"},
        {false, 16, std::string("bad\x01text", 8), "board transfer failed: bad"},
        {false, 0, "no room for a reason", "board transfer failed"},
        {true, 3, "writes carry no reason", "board transfer failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        server.FailNext(1, c.reason);
        std::vector<WORD> buf(16, 0xBEEF);
        const bool ok = c.write ? link->ESLWriteData(buf.data(), c.words, 0) : link->ESLReadData(buf.data(), c.words, 0);
        EXPECT_FALSE(ok);
        EXPECT_EQ(link->GetLastError(), c.text);
        EXPECT_EQ(link->GetReqLatency(), 5u);
        EXPECT_EQ(buf, std::vector<WORD>(16, 0xBEEF));
        EXPECT_TRUE(link->IsInit());
    }
    EXPECT_EQ(server.Memory()[0], 0x1111) << "a failed write wrote nothing";
    WORD back[3] = {};
    ASSERT_TRUE(link->ESLReadData(back, 3, 0)) << link->GetLastError();
    EXPECT_EQ(back[2], 0x3333);
}

// Replies in pieces, down to single bytes and with pauses, are put together
// before data and latencies are taken.
TEST(ClientTest, SplitRepliesAreReassembled) {
    EslResponder server;
    server.SetLatencies({11, 22, 33});
    std::vector<WORD> data = Pattern(300, 7);
    server.SetMemory(100, data);
    auto link = Connect("127.0.0.1", server.Port());
    const std::pair<std::size_t, int> splits[] = {{1, 0}, {5, 2}, {37, 1}};
    for (auto [piece, pauseMs] : splits) {
        SCOPED_TRACE(piece);
        server.SetSplit(piece, pauseMs);
        std::vector<WORD> back(300);
        ASSERT_TRUE(link->ESLReadData(back.data(), 300, 100)) << link->GetLastError();
        EXPECT_EQ(back, data);
        EXPECT_EQ(link->GetOperateLatency(), 33u);
        ASSERT_TRUE(link->ESLWriteData(back.data(), 3, 0)) << link->GetLastError();
        EXPECT_EQ(link->GetReqLatency(), 11u);
    }
}

// Numeric hosts (dotted quad and the short forms inet_aton takes), names, and
// a port above 65535 taken modulo 65536.
TEST(ClientTest, HostFormsAndPortModulo) {
    EslResponder server;
    const std::pair<std::string, int> hosts[] = {{"127.0.0.1", server.Port()},
                                                 {"127.1", server.Port()},
                                                 {"localhost", server.Port()},
                                                 {"127.0.0.1", server.Port() + 65536},
                                                 {"127.0.0.1", server.Port() + 3 * 65536}};
    for (const auto& [host, port] : hosts) {
        SCOPED_TRACE(host + ":" + std::to_string(port));
        auto link = Connect(host, port);
        WORD w = 0;
        EXPECT_TRUE(link->IsInit());
        EXPECT_TRUE(link->ESLReadData(&w, 1, 0)) << link->GetLastError();
    }
    EXPECT_EQ(server.Connections(), 5);
}

TEST(ClientTest, InitFailuresLeaveNothingOpen) {
    const int before = OpenDescriptors();
    struct Case {
        const char* host;
        int port;
        const char* error;
    };
    const Case cases[] = {{"no-such-host.invalid", 2009, "Host Not Found!"},
                          {"127.0.0.1", UnusedPort(), "Connection Failed!"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        std::unique_ptr<CTAVRO_if> link(CTAVRO_IF_Factory::CreateIF());
        EXPECT_FALSE(link->IsInit());
        std::string h = c.host;
        EXPECT_FALSE(link->Init(&h[0], c.port));
        EXPECT_STREQ(link->GetLastError(), c.error);
        EXPECT_FALSE(link->IsInit());
        EXPECT_EQ(OpenDescriptors(), before) << "socket of a failed Init left open";
        WORD w = 0;
        EXPECT_FALSE(link->ESLReadData(&w, 1, 0));
        EXPECT_STREQ(link->GetLastError(), "Interface is not initialized");
    }
    CTAVRO_Client direct;
    char lib[] = "QDNBOARD8.dll", design[] = "top.bit";
    EXPECT_FALSE(direct.Init(0, lib, design));
    EXPECT_STREQ(direct.GetLastError(), "Interface not Support!");
    EXPECT_FALSE(direct.IsInit());
}

TEST(ClientTest, FinalizeAndDeleteCloseTheConnection) {
    EslResponder server;
    std::string h = "127.0.0.1";
    auto link = Connect(h, server.Port());
    EXPECT_TRUE(link->Finalize());
    EXPECT_TRUE(server.WaitForDisconnects(1, 10000));
    WORD w = 0;
    EXPECT_FALSE(link->ESLWriteData(&w, 1, 0));
    EXPECT_STREQ(link->GetLastError(), "Interface is not initialized");
    EXPECT_TRUE(link->Finalize()); // a second one does nothing

    // Deleting through the interface runs the client's destructor.
    CTAVRO_if* raw = CTAVRO_IF_Factory::CreateIF();
    ASSERT_TRUE(raw->Init(&h[0], server.Port()));
    delete raw;
    EXPECT_TRUE(server.WaitForDisconnects(2, 10000));

    // A second Init replaces the connection rather than leaking it.
    ASSERT_TRUE(link->Init(&h[0], server.Port()));
    ASSERT_TRUE(link->Init(&h[0], server.Port()));
    EXPECT_TRUE(server.WaitForDisconnects(3, 10000));
    EXPECT_TRUE(link->ESLReadData(&w, 1, 0)) << link->GetLastError(); // served: the old one is gone
}

// A reply cut short fails the transfer, closes the link for good (the stream
// can no longer be trusted) and leaves the latencies alone.
TEST(ClientTest, CutReplyFailsAndUninitialises) {
    for (std::size_t cut : {std::size_t(0), std::size_t(20), std::size_t(37)}) {
        SCOPED_TRACE(cut);
        EslResponder server;
        server.SetLatencies({5, 6, 7});
        auto link = Connect("127.0.0.1", server.Port());
        WORD w[4] = {};
        ASSERT_TRUE(link->ESLReadData(w, 4, 0));
        const int before = OpenDescriptors();
        server.SetSplit(8, 1);
        server.SetLatencies({50, 60, 70});
        server.CloseMidReply(cut);
        EXPECT_FALSE(link->ESLReadData(w, 4, 0));
        EXPECT_THAT(link->GetLastError(), HasSubstr("closed the connection before the whole reply arrived"));
        EXPECT_FALSE(link->IsInit());
        // Both ends are closed: the responder's before its end of stream
        // reached the client, the client's by the failure.
        EXPECT_EQ(OpenDescriptors(), before - 2);
        EXPECT_EQ(link->GetReqLatency(), 5u);
        EXPECT_FALSE(link->ESLReadData(w, 4, 0));
        EXPECT_STREQ(link->GetLastError(), "Interface is not initialized");
    }
}

// A server that has gone away fails the transfer; it must not kill the
// process with SIGPIPE (the default action is in force here). The server
// ends its side with FIN, then RST: the next send on such a socket is the one
// that raises the signal.
TEST(ClientTest, ServerGoneFailsWithoutSignal) {
    signal(SIGPIPE, SIG_DFL);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    auto link = Connect("127.0.0.1", ntohs(a.sin_port));
    int cfd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(cfd, 0);
    shutdown(cfd, SHUT_WR);
    linger abortive{1, 0};
    setsockopt(cfd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close(cfd);
    close(lfd);
    usleep(20000); // let the reset arrive before the request goes out
    WORD w[4] = {1, 2, 3, 4};
    EXPECT_FALSE(link->ESLWriteData(w, 4, 0));
    EXPECT_THAT(link->GetLastError(), HasSubstr("Failed"));
    EXPECT_FALSE(link->IsInit());
}

// Sizes beyond one packet fail before anything is sent or allocated.
TEST(ClientTest, OversizedTransfersAreRefused) {
    EslResponder server;
    auto link = Connect("127.0.0.1", server.Port());
    std::vector<WORD> buf(TAVRO_ESL_MAX_WORDS);
    for (unsigned n : {unsigned(TAVRO_ESL_MAX_WORDS + 1), 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(link->ESLWriteData(buf.data(), n, 0));
        EXPECT_THAT(link->GetLastError(), HasSubstr("at most 9982 words"));
        EXPECT_FALSE(link->ESLReadData(buf.data(), n, 0));
    }
    EXPECT_FALSE(link->ESLReadData(nullptr, 1, 0));
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_TRUE(link->IsInit()) << "a refused size does not break the link";
    // The largest packet still goes through: 20000 bytes.
    ASSERT_TRUE(link->ESLWriteData(buf.data(), TAVRO_ESL_MAX_WORDS, 0)) << link->GetLastError();
    EXPECT_EQ(server.Requests().back().size(), 20000u);
}

// Signals arriving while the link waits for a reply do not fail the transfer.
TEST(ClientTest, InterruptedWaitsAreRetried) {
    EslResponder server;
    server.SetReplyDelay(150);
    server.SetSplit(3, 20);
    auto link = Connect("127.0.0.1", server.Port());
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sa.sa_flags = 0; // no SA_RESTART: every blocking call sees EINTR
    struct sigaction old {};
    sigaction(SIGALRM, &sa, &old);
    itimerval every1ms{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every1ms, nullptr);
    WORD w[16];
    bool ok = link->ESLReadData(w, 16, 0);
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_TRUE(ok) << link->GetLastError();
}
