// The server over real sockets on 127.0.0.1 (ports picked by the system),
// with the loader running the fake board library, driven by byte-level
// clients and by the model's network client.
#include "TestSupport.h"

#include <ESLServer.h>
#include <TAVRO_Client.h>
#include <TAVRO_SDK.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace corvane_test;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Messages = std::vector<Message>;

// Expected messages, compared by code and text together. "Peer Disconnect!" carries the error code
// even when a client just closed its connection in the ordinary way.
const Message kStart{MSG_SERVER_INFO, "Server Start..."};
const Message kConnect{MSG_SERVER_INFO, "Client Connect"};
const Message kDisconnect{MSG_SERVER_ERROR, "Peer Disconnect!"};
const Message kStop{MSG_SERVER_INFO, "Server Stop!"};
const Message kEnded{MSG_SERVER_ENDED, ""};

// Asks the socket for its own address, which gives the real port when the server was started with
// port 0. Returns 0 on failure, which callers can tell from a bound port. sin_port is in network
// byte order, hence ntohs.
unsigned short BoundPort(SOCKET s) {
    sockaddr_in addr{};
    socklen_t n = sizeof(addr);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &n) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The observer is attached to both the loader and the server. This drops the board's messages and
// keeps the rest in order, so that a test can compare the server's sequence alone.
Messages ServerOnly(const Messages& all) {
    Messages out;
    for (const Message& m : all)
        if (m.nCode != MSG_BOARD)
            out.push_back(m);
    return out;
}

// The messages without the run's summary, which must come once, just before
// MSG_SERVER_ENDED (its figures are checked where they are known).
Messages WithoutSummary(Messages all, std::string* pSummary = nullptr) {
    const std::string kPrefix = "Run Summary: ";
    int nSummaries = 0;
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].text.compare(0, kPrefix.size(), kPrefix) == 0) {
            ++nSummaries;
            EXPECT_EQ(all[i].nCode, MSG_SERVER_INFO);
            // The bound is checked first, so a summary that is the last message fails the
            // expectation instead of reading past the end. The neighbour has to be looked at
            // before the erase below shifts it.
            EXPECT_TRUE(i + 1 < all.size() && all[i + 1] == kEnded)
                << "the summary comes last before the end";
            if (pSummary)
                *pSummary = all[i].text;
            // Erasing moves the next message into slot i, so i steps back to have the loop visit
            // that slot. At i = 0 the unsigned index wraps to its maximum and ++i brings it back
            // to 0, which is well defined.
            all.erase(all.begin() + static_cast<long>(i--));
        }
    EXPECT_EQ(nSummaries, 1);
    return all;
}

class ServerRun : public ::testing::Test {
  protected:
    void SetUp() override {
        sdk.SelectBoard("QDN8 Board 1");
        ASSERT_TRUE(sdk.Open());
        server.SetSDK(&sdk);
        server.SetPort(0);
        sdk.Attach(&obs);
        obs.Clear();
    }
    void TearDown() override {
        server.SetStopRequest();
        if (server.IsRunning()) {
            EXPECT_TRUE(obs.WaitForEnded());
        }
    }
    void StartServer() {
        server.Attach(&obs);
        ASSERT_TRUE(server.Start());
        port = server.GetBoundPort();
        ASSERT_NE(port, 0);
    }
    // Ends the run from the client's side and waits for the worker's last message.
    void EndRun() {
        ASSERT_TRUE(obs.WaitForEnded());
        EXPECT_FALSE(server.IsRunning());
        server.DetachAll();
    }

    CurrentDir cwd{CORVANE_FAKE_SDK_DIR};
    FakeBoardLibrary fake;
    RecordingObserver obs;
    CTAVRO_SDK sdk;
    CESLServer server;
    unsigned short port = 0;
};

TEST_F(ServerRun, NetworkClientReachesTheBoardAndEachRunCountsFromOne) {
    StartServer();
    char szHost[] = "127.0.0.1";
    {
        CTAVRO_Client client;
        ASSERT_TRUE(client.Init(szHost, port)) << client.GetLastError();
        std::vector<WORD> out = Pattern(4096, 1), in(4096, 0);
        ASSERT_TRUE(client.ESLWriteData(out.data(), 4096, 0));
        EXPECT_EQ(client.GetReqLatency(), 21u);
        // The 4096 words come back in two reads. Addresses count words, not bytes, so the second
        // half starts at address 2048 and goes to in.data() + 2048.
        ASSERT_TRUE(client.ESLReadData(in.data(), 2048, 0));
        ASSERT_TRUE(client.ESLReadData(in.data() + 2048, 2048, 2048));
        EXPECT_EQ(in, out);
        EXPECT_EQ(client.GetReqLatency(), 11u);
        EXPECT_EQ(client.GetRespLatency(), 12u);
        EXPECT_EQ(client.GetOperateLatency(), 13u);

        // A failed write is still answered, flagged, with zero latencies: the
        // client reports the failure and keeps the latencies it got.
        fake.Fail(FAKE_FAIL_WRITE, "stuck");
        ASSERT_FALSE(client.ESLWriteData(out.data(), 2, 0));
        EXPECT_STREQ(client.GetLastError(), "board transfer failed");
        EXPECT_EQ(client.GetReqLatency(), 0u);
        EXPECT_EQ(client.GetRespLatency(), 0u);
        EXPECT_EQ(client.GetOperateLatency(), 0u);
        client.Finalize();
    }
    EndRun();
    // The summary is taken out before the sequence is compared, because its times and rates differ
    // from run to run; its fixed part and its form are checked separately below.
    std::string strSummary;
    EXPECT_EQ(WithoutSummary(obs.Messages(), &strSummary),
              (Messages{kStart,
                        kConnect,
                        {MSG_SERVER_INFO, "[1] Write Data: 4096 Words"},
                        {MSG_SERVER_INFO, "[2] Read Data: 2048 Words"},
                        {MSG_SERVER_INFO, "[3] Read Data: 2048 Words"},
                        {MSG_BOARD, "FPGA Write Error stuck"},
                        {MSG_SERVER_INFO, "[4] Write Data: 2 Words"},
                        kDisconnect,
                        kStop,
                        kEnded}));
    // The failed write counts as a failure, not as words written.
    EXPECT_THAT(strSummary, ::testing::StartsWith(
                                "Run Summary: 4 packets, 4096 words read, 4096 words written, 1 failed, "));
    // MatchesRegex has to match the whole string, hence the leading ".*" for the counts checked
    // above. The unit may be s, ms, us or ns, so a fast or slow machine passes alike.
    EXPECT_THAT(strSummary, ::testing::MatchesRegex(".* s, [0-9.]+ MB/s, per packet p50 [0-9.]+ [num]?s, "
                                                    "p99 [0-9.]+ [num]?s"));
    // The failed write counts among the four packets as well as among the failures.
    EXPECT_EQ(server.GetRunStats().Packets(), 4);
    EXPECT_EQ(server.GetRunStats().Failed(), 1);
    EXPECT_TRUE(sdk.m_bOpened) << "a run that ends by itself leaves the board open";
    EXPECT_FALSE(RawClient(port).Connected()) << "nothing listens after the run";

    // Needed before a second run: the old MSG_SERVER_ENDED would make the next EndRun return from
    // its wait at once.
    obs.Clear();
    StartServer();
    {
        CTAVRO_Client client;
        ASSERT_TRUE(client.Init(szHost, port)) << client.GetLastError();
        WORD w[2];
        // The fake still fails writes, but the mask doesn't cover reads, so this one succeeds. Its
        // message is numbered [1] again.
        ASSERT_TRUE(client.ESLReadData(w, 2, 0));
    }
    EndRun();
    EXPECT_EQ(
        ServerOnly(WithoutSummary(obs.Messages())),
        (Messages{
            kStart, kConnect, {MSG_SERVER_INFO, "[1] Read Data: 2 Words"}, kDisconnect, kStop, kEnded}));
}

TEST_F(ServerRun, RepliesEchoTheFieldsTheServerDoesNotRead) {
    StartServer();
    RawClient client(port);
    ASSERT_TRUE(client.Connected());
    // Set directly in the fake's memory, so no write request shows up in the log compared at the
    // end.
    fake.Memory()[0x30] = 0xCAFE;
    const struct {
        const char* szMagic;
        std::uint8_t nByte6, nDummy, nBoardIdx, nFpgaCh;
        std::uint32_t nAddr1;
    } cases[] = {
        {"TAVRO", 0, 0, 0, 0, 0},
        {"tavro", 0xA5, 0x11, 0x01, 0x07, 0xDEADBEEF},
        {"TaVrO", 0xFF, 0xFF, 0xFE, 0x80, 1},
    };
    // The three requests share one connection. Whatever the case of the request's magic, the
    // reply's is upper case. Byte 6 varies in the requests, but Reply has no field for it, so its
    // value in the reply is not compared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szMagic);
        Request r;
        r.magic = c.szMagic;
        r.nByte6 = c.nByte6;
        r.nDummy = c.nDummy;
        r.nBoardIdx = c.nBoardIdx;
        r.nFpgaCh = c.nFpgaCh;
        r.nAddr1 = c.nAddr1;
        r.nAddr = 0x30;
        r.nDataCnt = 1;
        ASSERT_TRUE(client.Send(Encode(r)));
        // 36 fixed bytes plus 2 for the one word.
        const Reply reply = Decode(client.Recv(38));
        EXPECT_EQ(reply.magic, "TAVRO");
        EXPECT_EQ(reply.nPktType, TAVRO_PKT_DATA);
        EXPECT_EQ(reply.nDummy, c.nDummy);
        EXPECT_EQ(reply.nBoardIdx, c.nBoardIdx);
        EXPECT_EQ(reply.nFpgaCh, c.nFpgaCh);
        EXPECT_EQ(reply.nAddr1, c.nAddr1);
        EXPECT_EQ(reply.nAddr, 0x30u);
        EXPECT_EQ(reply.data, (std::vector<std::uint16_t>{0xCAFE}));
    }
    // The packets name boards 0, 1 and 0xFE, yet each read went to board 1, which SetUp selected.
    EXPECT_EQ(fake.Log(), "open(1) read(1,0x30,1) read(1,0x30,1) read(1,0x30,1)")
        << "the loader's board, never the packet's BoardIdx";
}

TEST_F(ServerRun, SegmentBoundariesDoNotMatter) {
    StartServer();
    RawClient client(port);
    ASSERT_TRUE(client.Connected());
    Bytes both = WriteRequest(0x10, {5, 6});
    const Bytes read = ReadRequest(0x10, 2);
    both.insert(both.end(), read.begin(), read.end());
    ASSERT_TRUE(client.Send(both));
    EXPECT_EQ(Decode(client.Recv(36)).nType, TAVRO_ESL_TYPE_WRITE);
    EXPECT_EQ(Decode(client.Recv(40)).data, (std::vector<std::uint16_t>{5, 6}));

    const Bytes write = WriteRequest(0x20, Pattern(50, 9));
    size_t nAt = 0;
    // The packet has 36 + 2 * 50 = 136 bytes. The cuts fall at 8 and 9, around the point where
    // framing starts to look at a packet, at 35 and 36, around the end of the fixed part, and at
    // 100, in the middle of the data.
    for (size_t nEnd : {size_t{8}, size_t{9}, size_t{35}, size_t{36}, size_t{100}, write.size()}) {
        ASSERT_TRUE(client.Send(Bytes(write.begin() + nAt, write.begin() + nEnd)));
        nAt = nEnd;
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // let each piece travel on its own
    }
    // The reply shows that the write has been executed; reading the fake's memory before it
    // arrived would race with the worker.
    ASSERT_FALSE(client.Recv(36).empty());
    EXPECT_EQ(std::vector<std::uint16_t>(fake.Memory() + 0x20, fake.Memory() + 0x20 + 50), Pattern(50, 9));
}

TEST_F(ServerRun, NewerClientReplacesTheOlderWhichIsClosed) {
    StartServer();
    RawClient first(port);
    ASSERT_TRUE(first.Send(WriteRequest(0x8, {0x1234})));
    // Waiting for the reply makes sure that the first client is being served before the second one
    // connects.
    ASSERT_FALSE(first.Recv(36).empty());
    // Half a request from the first client must not reach the second's stream.
    const Bytes half = ReadRequest(0x8, 1);
    ASSERT_TRUE(first.Send(Bytes(half.begin(), half.begin() + 20)));
    // Gives the server time to take in the 20 bytes, so that it really holds half a request when
    // the second client arrives. Left in the buffer, they would stand in front of the second
    // client's request and shift its framing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    RawClient second(port);
    ASSERT_TRUE(second.Connected());
    EXPECT_TRUE(first.WaitClosed());
    ASSERT_TRUE(second.Send(ReadRequest(0x8, 1)));
    const Reply r = Decode(second.Recv(38));
    EXPECT_EQ(r.nAddr, 0x8u);
    EXPECT_EQ(r.data, (std::vector<std::uint16_t>{0x1234}));
    second.Close();
    EndRun();
    // The replaced client gets no "Peer Disconnect!" of its own, and packet numbers go on across
    // clients within a run: the second client's first request is [2].
    EXPECT_EQ(ServerOnly(WithoutSummary(obs.Messages())),
              (Messages{kStart,
                        kConnect,
                        {MSG_SERVER_INFO, "[1] Write Data: 1 Words"},
                        kConnect,
                        {MSG_SERVER_INFO, "[2] Read Data: 1 Words"},
                        kDisconnect,
                        kStop,
                        kEnded}));
}

TEST_F(ServerRun, StopWhileIdleEndsWithinATimeOut) {
    StartServer();
    server.SetStopRequest();
    EndRun();
    EXPECT_EQ(WithoutSummary(obs.Messages()), (Messages{kStart, kStop, kStop, kEnded}));
}

TEST_F(ServerRun, PacketThatCanNeverFitEndsTheConnection) {
    StartServer();
    RawClient client(port);
    ASSERT_TRUE(client.Send({'T', 'A', 'V', 'R', 'O', 0, 0, 1, 0x30, 0x75, 0, 0})); // 12 + 30000 bytes
    EXPECT_TRUE(client.WaitClosed());
    EndRun();
    EXPECT_EQ(
        WithoutSummary(obs.Messages()),
        (Messages{kStart, kConnect, {MSG_SERVER_ERROR, "Packet Too Large! 30012 Bytes"}, kStop, kEnded}));

    // The server closed first, so its side of the connection lingers; the same
    // port must still be served again at once, as Winsock would.
    const unsigned short nFirstPort = port;
    server.SetPort(port);
    obs.Clear();
    StartServer();
    EXPECT_EQ(port, nFirstPort);
}

TEST_F(ServerRun, PortInUseFailsWithoutAMessage) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    server.SetPort(BoundPort(fd));
    server.Attach(&obs);
    EXPECT_FALSE(server.Start());
    EXPECT_FALSE(server.IsRunning());
    EXPECT_TRUE(obs.Messages().empty());
    close(fd);
}

// Between runs, while the next cannot start: a client's requests are answered
// at once, flagged with the reason, and its connection closed; a client that
// has sent nothing yet is kept and is the next run's, served as usual.
TEST_F(ServerRun, TurnAwayAnswersWaitingClientsAndTheNextRunKeepsAQuietOne) {
    server.SetKeepListening(true);
    StartServer();
    {
        RawClient first(port);
        ASSERT_TRUE(first.Send(WriteRequest(0x30, {7})));
        ASSERT_FALSE(first.Recv(36).empty());
    }
    EndRun();
    RawClient asking(port), quiet(port);
    ASSERT_TRUE(asking.Send(Cat(WriteRequest(0x31, {8}), ReadRequest(0x30, 40))));
    server.TurnAway("Board Not Ready: FPGA Open Error - gone", 300);
    const Reply w = Decode(asking.Recv(36));
    EXPECT_EQ(w.nType, TAVRO_ESL_TYPE_WRITE | TAVRO_ESL_TYPE_FAILED);
    const std::vector<std::uint8_t> bytes = asking.Recv(36 + 80);
    ASSERT_EQ(bytes.size(), 36u + 80u);
    const Reply r = Decode(bytes);
    EXPECT_EQ(r.nType, TAVRO_ESL_TYPE_READ | TAVRO_ESL_TYPE_FAILED);
    EXPECT_EQ(r.aLatency[0], 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes.data() + 36), "Board Not Ready: FPGA Open Error - gone");
    EXPECT_TRUE(asking.WaitClosed());
    EXPECT_EQ(fake.Memory()[0x31], 0) << "executed on the board while it was not ready";

    obs.Clear();
    StartServer();
    ASSERT_TRUE(quiet.Send(ReadRequest(0x30, 1)));
    const Reply served = Decode(quiet.Recv(38));
    EXPECT_EQ(served.nType, TAVRO_ESL_TYPE_READ);
    EXPECT_EQ(served.data, (std::vector<std::uint16_t>{7}));
    quiet.Close();
    EndRun();
    EXPECT_EQ(ServerOnly(WithoutSummary(obs.Messages())),
              (Messages{kStart, kConnect, {MSG_SERVER_INFO, "[1] Read Data: 1 Words"}, kDisconnect, kStop, kEnded}));
    server.CloseListening();
}

struct NoThreadServer : CESLServer {
    std::uintptr_t BeginWorker(void (*)(void*), void*) override {
        nListeningPort = GetBoundPort();
        return static_cast<std::uintptr_t>(-1);
    }
    unsigned short nListeningPort = 0;
};

TEST_F(ServerRun, FailedThreadStartUndoesTheStart) {
    NoThreadServer failing;
    failing.SetPort(0);
    failing.Attach(&obs);
    EXPECT_FALSE(failing.Start());
    EXPECT_FALSE(failing.IsRunning());
    EXPECT_EQ(obs.Messages(), (Messages{kStart, {MSG_SERVER_INFO, "Create Thread Failed!"}}));
    ASSERT_NE(failing.nListeningPort, 0);
    EXPECT_FALSE(RawClient(failing.nListeningPort).Connected()) << "the listening socket is closed";
}

TEST_F(ServerRun, DestroyingARunningServerWaitsForItsWorker) {
    auto running = std::make_unique<CESLServer>();
    running->SetSDK(&sdk);
    running->SetPort(0);
    running->Attach(&obs);
    ASSERT_TRUE(running->Start());
    RawClient client(running->GetBoundPort());
    ASSERT_TRUE(obs.WaitForText("Client Connect"));
    running.reset();
    EXPECT_EQ(obs.Messages().back(), kEnded);
    EXPECT_TRUE(client.WaitClosed());
}

} // namespace

// The protocol trace: the column heads, then one line per packet in the order
// served, with its direction, address, count, latencies and outcome; packets
// that execute nothing are traced too.
TEST_F(ServerRun, PacketTraceHasOneLinePerPacket) {
    FILE* pTrace = std::tmpfile();
    ASSERT_NE(pTrace, nullptr);
    server.SetPacketTrace(pTrace);
    StartServer();
    {
        RawClient client(port);
        ASSERT_TRUE(client.Send(WriteRequest(0x12, {1, 2, 3})));
        ASSERT_EQ(client.Recv(TAVRO_ESL_FIXED_BYTES).size(), TAVRO_ESL_FIXED_BYTES);
        // Set after the write's reply has arrived, so the write is traced as ok and the read as
        // failed. The failed read is answered at full size, which is why 4 data bytes are still
        // expected.
        fake.Fail(FAKE_FAIL_READ, "gone");
        ASSERT_TRUE(client.Send(ReadRequest(0x345, 2)));
        ASSERT_EQ(client.Recv(TAVRO_ESL_FIXED_BYTES + 4).size(), TAVRO_ESL_FIXED_BYTES + 4);
        std::vector<std::uint8_t> bad = ReadRequest(0, 1);
        bad[0] = 'X';
        std::vector<std::uint8_t> type0 = {'T', 'A', 'V', 'R', 'O', 0, 0, 0, 0, 0, 0, 0};
        bad.insert(bad.end(), type0.begin(), type0.end());
        ASSERT_TRUE(client.Send(bad));
        // Neither of the two packets is answered, so there is no reply to wait for. Packets are
        // handled in order, so the message about the second one shows that the first has been
        // dealt with too.
        ASSERT_TRUE(obs.WaitForText("Packet Type 0 Ignored!"));
    }
    EndRun();
    // Called after the run has ended, so the worker no longer writes, and before fclose, so the
    // server isn't left with a closed file.
    server.SetPacketTrace(nullptr);

    std::rewind(pTrace);
    std::vector<std::string> lines;
    char szLine[512];
    while (std::fgets(szLine, sizeof szLine, pTrace))
        lines.emplace_back(szLine);
    std::fclose(pTrace);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_THAT(lines[0],
                ::testing::MatchesRegex("# +time\\(us\\) +packet +dir +kind +addr +words +req +resp +op "
                                        "+board\\(us\\) +outcome\n"));
    // The fake board answers a write with latencies 21, 22, 23; a failed read with none.
    EXPECT_THAT(lines[1], ::testing::MatchesRegex(
                              " +[0-9]+\\.[0-9] +1 write data +0x0012 +3 +21 +22 +23 +[0-9.]+ ok\n"));
    EXPECT_THAT(lines[2], ::testing::MatchesRegex(
                              " +[0-9]+\\.[0-9] +2 read +data +0x0345 +2 +0 +0 +0 +[0-9.]+ FAILED\n"));
    // In the packet column the bad-magic line has a dash and the type 0 line a 0; neither has an
    // address, count or latencies to show.
    EXPECT_THAT(lines[3], ::testing::MatchesRegex(" +[0-9.]+ +- +- +bad magic +- +- +- +- +- +- dropped\n"));
    EXPECT_THAT(lines[4], ::testing::MatchesRegex(" +[0-9.]+ +0 +- +type 0 +- +- +- +- +- +- ignored\n"));
}

// A good request and, in the same segment, a packet that can never fit: the
// good one is executed and its reply arrives before the connection ends.
TEST_F(ServerRun, ExecutedRequestIsAnsweredBeforeAnOversizePacketEndsTheConnection) {
    StartServer();
    RawClient client(port);
    Bytes both = WriteRequest(0x40, {0xABCD});
    const Bytes oversize{'T', 'A', 'V', 'R', 'O', 0, 0, 1, 0x30, 0x75, 0, 0};
    both.insert(both.end(), oversize.begin(), oversize.end());
    ASSERT_TRUE(client.Send(both));
    // Read before the wait for the end of the connection: the reply to the good request has to
    // come through in full although the server closes right after it.
    const Reply r = Decode(client.Recv(36));
    EXPECT_EQ(r.nType, TAVRO_ESL_TYPE_WRITE);
    EXPECT_EQ(r.aLatency[0], FAKE_WRITE_LATENCY[0]);
    EXPECT_TRUE(client.WaitClosed());
    EndRun();
    EXPECT_EQ(fake.Memory()[0x40], 0xABCD);
}

// Stop while a transfer is in flight and more requests wait in the buffer:
// "FPGA is closed!" comes at once, before the stop waits for the transfer;
// the transfer in flight is answered, nothing more is executed, and the
// client's connection is closed rather than its next request answered.
TEST_F(ServerRun, StopExecutesNothingMoreAndClosesTheConnection) {
    StartServer();
    RawClient client(port);
    ASSERT_TRUE(client.Send(WriteRequest(0x10, {1})));
    ASSERT_FALSE(client.Recv(36).empty());
    fake.Hold(true);
    ASSERT_TRUE(client.Send(Cat(Cat(WriteRequest(0x11, {2}), WriteRequest(0x12, {3})), ReadRequest(0x10, 1))));
    fake.WaitHeld();
    std::thread stopper([this] { // what the dialog's Stop does
        server.SetStopRequest();
        sdk.Close();
        server.RequestStop();
    });
    EXPECT_TRUE(obs.WaitForText("FPGA is closed!")) << "queued before the stop waits for the transfer";
    fake.Hold(false);
    stopper.join();
    EXPECT_FALSE(client.Recv(36).empty()) << "the transfer in flight is answered";
    EXPECT_TRUE(client.WaitClosed());
    EndRun();
    EXPECT_EQ(fake.Memory()[0x11], 2);
    EXPECT_EQ(fake.Memory()[0x12], 0) << "executed after the stop";
    const Messages all = ServerOnly(WithoutSummary(obs.Messages()));
    EXPECT_EQ(std::count(all.begin(), all.end(), kStop), 2);
    for (const Message& m : all)
        EXPECT_EQ(m.text.find("[3]"), std::string::npos) << m.text;
}

// A server that lets the test's stop land at the worst moment: the loop has
// seen no stop request and is about to execute the packet.
struct StopBeforePacketServer : CESLServer {
    std::function<void()> onPacket; // run once, on the worker, before the next packet
    void BeforePacket() override {
        if (onPacket) {
            auto fn = std::move(onPacket);
            onPacket = nullptr;
            fn();
        }
    }
};

// The dialog's Stop between the loop's look at the stop request and the
// transfer: the transfer is not run, and the client's connection is closed
// as Stop promises, rather than the request answered "Board is closed".
TEST_F(ServerRun, StopJustBeforeATransferClosesTheConnectionUnanswered) {
    StopBeforePacketServer racing;
    racing.SetSDK(&sdk);
    racing.SetPort(0);
    racing.Attach(&obs);
    ASSERT_TRUE(racing.Start());
    RawClient client(racing.GetBoundPort());
    ASSERT_TRUE(client.Send(WriteRequest(0x10, {1})));
    ASSERT_FALSE(client.Recv(36).empty());
    racing.onPacket = [&] {
        std::thread stopper([&] { // what the dialog's Stop does, on its own thread
            racing.SetStopRequest();
            sdk.Close();
            racing.RequestStop();
        });
        stopper.join();
    };
    ASSERT_TRUE(client.Send(ReadRequest(0x10, 1)));
    EXPECT_TRUE(client.Recv(38).empty()) << "a request was answered after the stop";
    EXPECT_TRUE(client.WaitClosed());
    ASSERT_TRUE(obs.WaitForEnded());
    racing.DetachAll();
    for (const Message& m : obs.Messages()) {
        EXPECT_EQ(m.text.find("Board is closed"), std::string::npos) << m.text;
        EXPECT_EQ(m.text.find("[2]"), std::string::npos) << m.text;
    }
    EXPECT_EQ(fake.Log(), "open(1) write(1,0x10,1) close(1)") << "a transfer reached the board after the stop";
}

// A request that comes once the loader is closed (no stop asked for) is not
// executed: the connection ends, so the client's transfer fails.
TEST_F(ServerRun, ClosedBoardFlagsTheReplyAndEndsTheConnection) {
    StartServer();
    RawClient client(port);
    ASSERT_TRUE(client.Send(WriteRequest(0x10, {1})));
    ASSERT_FALSE(client.Recv(36).empty());
    // Closes the board without setting m_bStop, so the run has to end because of the refused
    // request. "Server Stop!" therefore comes once, and the read gets no numbered message.
    sdk.CloseSilently();
    ASSERT_TRUE(client.Send(ReadRequest(0x10, 1)));
    EXPECT_TRUE(client.WaitClosed());
    EndRun();
    EXPECT_EQ(ServerOnly(WithoutSummary(obs.Messages())),
              (Messages{kStart, kConnect, {MSG_SERVER_INFO, "[1] Write Data: 1 Words"},
                        {MSG_SERVER_ERROR, "Board Closed: Connection Ended!"}, kStop, kEnded}));
}

// With m_bKeepListening the listening socket outlives the run: the port stays
// (also when the system picked it), and a client that connects between runs
// waits in the backlog and is served by the next run.
TEST_F(ServerRun, KeptListeningSocketServesTheNextRunOnTheSamePort) {
    server.SetKeepListening(true);
    StartServer();
    const unsigned short nFirst = server.GetBoundPort();
    EXPECT_EQ(nFirst, port);
    {
        RawClient first(port);
        ASSERT_TRUE(first.Send(WriteRequest(0x30, {7})));
        ASSERT_FALSE(first.Recv(36).empty());
    }
    EndRun();
    RawClient early(port);
    ASSERT_TRUE(early.Connected()) << "refused between runs";
    ASSERT_TRUE(early.Send(ReadRequest(0x30, 1)));
    obs.Clear();
    server.SetPort(0);
    StartServer();
    EXPECT_EQ(port, nFirst);
    const Reply r = Decode(early.Recv(38));
    EXPECT_EQ(r.data, (std::vector<std::uint16_t>{7}));
    early.Close();
    EndRun();
    server.CloseListening();
    EXPECT_EQ(server.GetBoundPort(), 0);
    EXPECT_FALSE(RawClient(nFirst).Connected());
}
