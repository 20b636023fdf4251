// The whole path with real processes: board emulator, Corvane_Server in
// headless mode (from the build's bin folder, so it finds Dravik.dll beside
// itself and SDK_DLLs/QDNBOARD8.dll below), and a simulation side: the example
// platform, or the model library's network client.
#include "ChildProcess.h"
#include "RunSummary.h"

#include <DeviceTestUtil.h>
#include <EmulatorProcess.h>
#include <TAVRO_if.h>
#include <bitgen/BitFile.h>
#include <platform/dravik.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace {

const int kServerStartMs = 20000;
const int kRunEndMs = 20000; // the run ends within one 3-second select time-out, and more under sanitizers

std::vector<std::string> Lines(const std::string& strText) {
    std::vector<std::string> lines;
    std::stringstream ss(strText);
    std::string s;
    while (std::getline(ss, s))
        lines.push_back(s);
    return lines;
}

size_t Count(const std::string& strText, const std::string& strLine) {
    size_t n = 0;
    for (const auto& s : Lines(strText))
        n += s == strLine;
    return n;
}

class EndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_strWork = m_Devices.Path();
        tavro::bitgen::BitFileOptions opts;
        ASSERT_TRUE(tavro::bitgen::WriteBitFile(m_strWork + "/design.bit", opts));
    }

    void AttachBoard(std::vector<std::string> args = {}, int nSlot = 0) {
        m_Emulators.push_back(std::make_unique<tavro::test::EmulatorProcess>(m_Devices.Path(), args, nSlot));
        ASSERT_TRUE(m_Emulators.back()->Started()) << m_Emulators.back()->Error();
    }

    // Starts the headless server; with bWaitServing, waits for its port.
    void StartServer(std::vector<std::string> extra, const std::string& strCwd = CORVANE_BIN_DIR,
                     bool bWaitServing = true) {
        std::vector<std::string> args{CORVANE_SERVER_PATH, "--headless", "--port-file", m_strWork + "/port"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_pServer = std::make_unique<CChildProcess>(args, strCwd, m_strWork + "/server.out",
                                                    m_strWork + "/server.err");
        if (!bWaitServing)
            return;
        ASSERT_TRUE(m_pServer->WaitForOutput("Server Start...", kServerStartMs))
            << m_pServer->Out() << m_pServer->Err();
        std::ifstream in(m_strWork + "/port");
        in >> m_nPort;
        ASSERT_GT(m_nPort, 0);
    }

    void StartServingDesign() {
        StartServer({"--board", "0", "--design", m_strWork + "/design.bit", "--port", "0"});
    }

    tavro::test::TempDeviceFolder m_Devices;
    std::string m_strWork;
    std::vector<std::unique_ptr<tavro::test::EmulatorProcess>> m_Emulators;
    std::unique_ptr<CChildProcess> m_pServer;
    int m_nPort = 0;
};

TEST_F(EndToEndTest, ExampleSimulationTalksToTheEmulatedFpgaThroughTheServer) {
    if (std::string(CORVANE_EXAMPLE_PATH).empty())
        GTEST_SKIP() << "built without SystemC: no example simulation";
    AttachBoard();
    StartServingDesign();
    CChildProcess sim({CORVANE_EXAMPLE_PATH, "127.0.0.1", std::to_string(m_nPort)}, "",
                      m_strWork + "/sim.out", m_strWork + "/sim.err");
    ASSERT_EQ(sim.WaitExit(120000), 0) << sim.Out() << sim.Err();
    EXPECT_NE(sim.Out().find("PASS"), std::string::npos);

    // The simulation's end ends the run, and with it the headless server.
    ASSERT_EQ(m_pServer->WaitExit(kRunEndMs), 0) << m_pServer->Err();
    std::vector<std::string> lines = Lines(m_pServer->Out());
    ASSERT_GE(lines.size(), 7u);
    // The example's 405 transactions: 203 reads of 36864 bytes, 202 writes of 28672.
    EXPECT_THAT(
        TakeRunSummary(lines),
        ::testing::HasSubstr("Run Summary: 405 packets, 18432 words read, 14336 words written, 0 failed"));
    EXPECT_EQ(lines[0], "FPGA initialization is done...");
    EXPECT_EQ(lines[1], "Server Start...");
    EXPECT_EQ(lines[2], "Client Connect");
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"Peer Disconnect!", "Server Stop!", ""}));
    EXPECT_EQ(m_pServer->Out().find("Error"), std::string::npos);
}

TEST_F(EndToEndTest, BoardKilledMidRunIsReportedAndNothingHangs) {
    AttachBoard();
    StartServingDesign();
    std::unique_ptr<CTAVRO_if> pLink(CTAVRO_IF_Factory::CreateIF());
    char szHost[] = "127.0.0.1";
    ASSERT_TRUE(pLink->Init(szHost, m_nPort)) << pLink->GetLastError();
    std::vector<WORD> out(256), in(256);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<WORD>(i * 7 + 3);
    ASSERT_TRUE(pLink->ESLWriteData(out.data(), 256, 0x100));
    ASSERT_TRUE(pLink->ESLReadData(in.data(), 256, 0x100));
    EXPECT_EQ(in, out);
    EXPECT_GT(pLink->GetReqLatency() + pLink->GetRespLatency() + pLink->GetOperateLatency(), 0u);

    m_Emulators[0]->Kill();
    // Every request still gets its reply, promptly, flagged as failed with
    // zero latencies; a read names the server's reason.
    for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(pLink->ESLWriteData(out.data(), 16, 0));
        EXPECT_STREQ(pLink->GetLastError(), "board transfer failed");
        EXPECT_EQ(pLink->GetReqLatency() + pLink->GetRespLatency() + pLink->GetOperateLatency(), 0u);
        ASSERT_FALSE(pLink->ESLReadData(in.data(), 16, 0));
        EXPECT_EQ(std::string(pLink->GetLastError()).rfind("board transfer failed: FPGA Read Error ", 0), 0u)
            << pLink->GetLastError();
        EXPECT_EQ(pLink->GetReqLatency() + pLink->GetRespLatency() + pLink->GetOperateLatency(), 0u);
    }
    pLink->Finalize();
    ASSERT_EQ(m_pServer->WaitExit(kRunEndMs), 0) << m_pServer->Err();
    std::string strOut = m_pServer->Out();
    EXPECT_NE(strOut.find("FPGA Write Error"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("FPGA Read Error"), std::string::npos) << strOut;
    EXPECT_EQ(Count(strOut, "[8] Read Data: 16 Words"), 1u) << strOut;
    EXPECT_EQ(Count(strOut, "Peer Disconnect!"), 1u);
}

TEST_F(EndToEndTest, ClientKilledMidRequestEndsTheRun) {
    AttachBoard();
    StartServingDesign();
    pid_t nClient = fork();
    if (nClient == 0) {
        // Half of a write request of 64 words, then wait to be killed.
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<unsigned short>(m_nPort));
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            _exit(1);
        unsigned char req[36 + 64] = {'T', 'A', 'V', 'R', 'O', 0, 0, 2, 0, 0, 0, 1};
        req[32] = 64;
        if (::send(s, req, 50, 0) != 50)
            _exit(1);
        for (;;)
            pause();
    }
    ASSERT_GT(nClient, 0);
    bool bConnected = m_pServer->WaitForOutput("Client Connect", kServerStartMs);
    kill(nClient, SIGKILL);
    waitpid(nClient, nullptr, 0);
    ASSERT_TRUE(bConnected);
    ASSERT_EQ(m_pServer->WaitExit(kRunEndMs), 0);
    std::vector<std::string> lines = Lines(m_pServer->Out());
    TakeRunSummary(lines);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"Client Connect", "Peer Disconnect!", "Server Stop!", ""}));
}

// --repeat on a lab machine: the port the system picked stays for every run,
// and a simulation that connects at once after the last one left (while the
// board is programmed again) waits in the backlog and is served.
TEST_F(EndToEndTest, RepeatKeepsItsPortAndServesAClientThatConnectsBetweenRuns) {
    AttachBoard();
    StartServer({"--board", "0", "--design", m_strWork + "/design.bit", "--port", "0", "--repeat", "--trace"});
    EXPECT_NE(m_pServer->Err().find("Corvane_Server: listening on port " + std::to_string(m_nPort)),
              std::string::npos)
        << m_pServer->Err();
    char szHost[] = "127.0.0.1";
    WORD words[4] = {1, 2, 3, 4};
    {
        std::unique_ptr<CTAVRO_if> pFirst(CTAVRO_IF_Factory::CreateIF());
        ASSERT_TRUE(pFirst->Init(szHost, m_nPort)) << pFirst->GetLastError();
        ASSERT_TRUE(pFirst->ESLWriteData(words, 4, 0x10));
        pFirst->Finalize();
    }
    // Connects as soon as the first run has ended, while the next one is being
    // prepared (the board programmed again).
    ASSERT_TRUE(m_pServer->WaitForOutput("Peer Disconnect!", kRunEndMs));
    std::unique_ptr<CTAVRO_if> pSecond(CTAVRO_IF_Factory::CreateIF());
    ASSERT_TRUE(pSecond->Init(szHost, m_nPort)) << pSecond->GetLastError();
    WORD back[4] = {};
    ASSERT_TRUE(pSecond->ESLReadData(back, 4, 0x10)) << pSecond->GetLastError();
    EXPECT_GT(pSecond->GetReqLatency(), 0u); // the board answered
    auto bothStarted = [this] { return Count(m_pServer->Out(), "Server Start...") == 2; };
    for (int i = 0; i < 500 && !bothStarted(); ++i) // the pane is written out after the reply left
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(bothStarted()) << m_pServer->Out();
    int nPort = 0;
    std::ifstream(m_strWork + "/port") >> nPort;
    EXPECT_EQ(nPort, m_nPort);
    m_pServer->Signal(SIGTERM);
    EXPECT_EQ(m_pServer->WaitExit(kRunEndMs), 0);
    EXPECT_EQ(Count(m_pServer->Out(), "[1] Read Data: 4 Words"), 1u); // numbering restarts per run
    // --trace: per run the column heads, then a line per packet, on standard error.
    const std::string strTrace = m_pServer->Err();
    size_t nHeads = 0;
    for (const std::string& line : Lines(strTrace))
        nHeads += line.compare(0, 2, "# ") == 0;
    EXPECT_EQ(nHeads, 2u) << strTrace;
    EXPECT_THAT(strTrace, ::testing::ContainsRegex(" 1 write data +0x0010 +4 .* ok\n"));
    EXPECT_THAT(strTrace, ::testing::ContainsRegex(" 1 read +data +0x0010 +4 .* ok\n"));
    EXPECT_THAT(strTrace, ::testing::Not(::testing::HasSubstr("ProcessData")));
}

// --trace=all: the server's own trace lines as well, which --trace alone
// leaves out (the run above showed none of them).
TEST_F(EndToEndTest, TraceAllAddsTheServersOwnTraceLines) {
    AttachBoard();
    StartServer({"--board", "0", "--design", m_strWork + "/design.bit", "--port", "0", "--trace=all"});
    char szHost[] = "127.0.0.1";
    {
        std::unique_ptr<CTAVRO_if> pLink(CTAVRO_IF_Factory::CreateIF());
        ASSERT_TRUE(pLink->Init(szHost, m_nPort)) << pLink->GetLastError();
        WORD words[2] = {7, 8};
        ASSERT_TRUE(pLink->ESLWriteData(words, 2, 0x20));
        pLink->Finalize();
    }
    ASSERT_EQ(m_pServer->WaitExit(kRunEndMs), 0);
    const std::string strTrace = m_pServer->Err();
    EXPECT_THAT(strTrace, ::testing::ContainsRegex(" 1 write data +0x0020 +2 .* ok\n"));
    EXPECT_THAT(strTrace, ::testing::HasSubstr("ProcessData\n"));
    EXPECT_THAT(strTrace, ::testing::HasSubstr("Recv Write Packet\n"));
}

// --repeat while the next run cannot start (the board gone, the design file
// spoilt): reported once, retried every second, and a simulation that
// connects meanwhile is answered at once, its transfer failing with the
// reason, instead of waiting in the backlog for ever; once the fault is
// gone the next run serves again.
TEST_F(EndToEndTest, RepeatAnswersWaitingClientsWhileTheNextRunCannotStart) {
    struct Case {
        const char* szName;
        bool bKillBoard;
        const char* szReason;
    } cases[] = {
        {"board gone", true, "board transfer failed: Board Not Ready: Program FPGA Error - "},
        {"design spoilt", false, "board transfer failed: Board Not Ready: Program FPGA Error - "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        m_Emulators.clear();
        // The last case's server wrote these; the next must not be read from them.
        std::remove((m_strWork + "/port").c_str());
        std::remove((m_strWork + "/server.out").c_str());
        m_nPort = 0;
        AttachBoard();
        tavro::bitgen::BitFileOptions good;
        ASSERT_TRUE(tavro::bitgen::WriteBitFile(m_strWork + "/design.bit", good));
        StartServer({"--board", "0", "--design", m_strWork + "/design.bit", "--port", "0", "--repeat"});
        char szHost[] = "127.0.0.1";
        if (c.bKillBoard)
            m_Emulators[0]->Kill();
        else
            std::ofstream(m_strWork + "/design.bit", std::ios::trunc) << "not a design";
        {
            std::unique_ptr<CTAVRO_if> pFirst(CTAVRO_IF_Factory::CreateIF());
            ASSERT_TRUE(pFirst->Init(szHost, m_nPort)) << pFirst->GetLastError();
            pFirst->Finalize(); // the run ends; the next cannot start
        }
        ASSERT_TRUE(m_pServer->WaitForOutput("Board Not Ready: Retrying Every Second", kServerStartMs))
            << m_pServer->Out();
        {
            std::unique_ptr<CTAVRO_if> pWaiting(CTAVRO_IF_Factory::CreateIF());
            ASSERT_TRUE(pWaiting->Init(szHost, m_nPort)) << pWaiting->GetLastError();
            WORD back[64] = {};
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_FALSE(pWaiting->ESLReadData(back, 64, 0));
            const auto nMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
            EXPECT_LT(nMs, 5000) << "the client waited for the fault to go away";
            EXPECT_EQ(std::string(pWaiting->GetLastError()).rfind(c.szReason, 0), 0u) << pWaiting->GetLastError();
            EXPECT_FALSE(pWaiting->ESLReadData(back, 1, 0)) << "served although the board is not ready";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_TRUE(m_pServer->Running()) << m_pServer->Out();
        if (c.bKillBoard) {
            m_Emulators.clear();
            AttachBoard();
        } else {
            ASSERT_TRUE(tavro::bitgen::WriteBitFile(m_strWork + "/design.bit", good));
        }
        auto twoStarts = [this] { return Count(m_pServer->Out(), "Server Start...") == 2; };
        for (int i = 0; i < 500 && !twoStarts(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(twoStarts()) << m_pServer->Out();
        std::unique_ptr<CTAVRO_if> pNext(CTAVRO_IF_Factory::CreateIF());
        ASSERT_TRUE(pNext->Init(szHost, m_nPort)) << pNext->GetLastError();
        WORD w[2] = {5, 6}, back[2] = {};
        ASSERT_TRUE(pNext->ESLWriteData(w, 2, 0x20)) << pNext->GetLastError();
        ASSERT_TRUE(pNext->ESLReadData(back, 2, 0x20)) << pNext->GetLastError();
        EXPECT_EQ(back[1], 6);
        pNext->Finalize();
        EXPECT_EQ(Count(m_pServer->Out(), "Board Not Ready: Retrying Every Second"), 1u);
        m_pServer->Signal(SIGTERM);
        EXPECT_EQ(m_pServer->WaitExit(kRunEndMs), 0);
    }
}

// A board that died under a run and is attached again in its place (a new
// emulator process on the same slot, its FPGA unconfigured): the run opens
// and programs it again before the next transfer, and the transfers after it
// are good, on the same connection.
TEST_F(EndToEndTest, ABoardAttachedAgainMidRunIsServedAgainInTheSameRun) {
    AttachBoard();
    StartServingDesign();
    std::unique_ptr<CTAVRO_if> pLink(CTAVRO_IF_Factory::CreateIF());
    char szHost[] = "127.0.0.1";
    ASSERT_TRUE(pLink->Init(szHost, m_nPort)) << pLink->GetLastError();
    std::vector<WORD> out(128), in(128);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<WORD>(0x8000 + i * 3);
    ASSERT_TRUE(pLink->ESLWriteData(out.data(), 128, 0x40));
    m_Emulators[0]->Kill();
    EXPECT_FALSE(pLink->ESLReadData(in.data(), 128, 0x40));
    EXPECT_FALSE(pLink->ESLWriteData(out.data(), 128, 0x40)) << "served by a board that is not there";
    m_Emulators.clear();
    AttachBoard();
    ASSERT_TRUE(pLink->ESLWriteData(out.data(), 128, 0x40)) << pLink->GetLastError();
    ASSERT_TRUE(pLink->ESLReadData(in.data(), 128, 0x40)) << pLink->GetLastError();
    EXPECT_EQ(in, out);
    EXPECT_GT(pLink->GetReqLatency(), 0u);
    pLink->Finalize();
    ASSERT_EQ(m_pServer->WaitExit(kRunEndMs), 0) << m_pServer->Err();
    const std::string strOut = m_pServer->Out();
    EXPECT_EQ(Count(strOut, "FPGA Reopened: Board Answers Again"), 1u) << strOut;
    EXPECT_EQ(Count(strOut, "Server Start..."), 1u) << "not the same run";
}

// A SIGTERM right after the only simulation left (no --repeat) ends the
// server; it never programs the board again for a new run.
TEST_F(EndToEndTest, SigtermRightAfterTheClientLeftEndsTheServer) {
    AttachBoard();
    StartServingDesign();
    char szHost[] = "127.0.0.1";
    {
        std::unique_ptr<CTAVRO_if> pLink(CTAVRO_IF_Factory::CreateIF());
        ASSERT_TRUE(pLink->Init(szHost, m_nPort));
        WORD w = 1;
        ASSERT_TRUE(pLink->ESLWriteData(&w, 1, 0));
        pLink->Finalize();
    }
    ASSERT_TRUE(m_pServer->WaitForOutput("Peer Disconnect!", kRunEndMs));
    m_pServer->Signal(SIGTERM);
    EXPECT_EQ(m_pServer->WaitExit(kRunEndMs), 0) << m_pServer->Out();
    EXPECT_EQ(Count(m_pServer->Out(), "FPGA initialization is done..."), 1u) << m_pServer->Out();
    EXPECT_EQ(Count(m_pServer->Out(), "Server Start..."), 1u);
}

// The headless command line: a port outside 0..65535 is refused (exit 2), a
// port file that can't be written ends the program (exit 1) with a reason.
TEST_F(EndToEndTest, HeadlessRefusesABadPortAndAnUnwritablePortFile) {
    AttachBoard();
    StartServer({"--port", "70000"}, CORVANE_BIN_DIR, false);
    EXPECT_EQ(m_pServer->WaitExit(kServerStartMs), 2);
    EXPECT_NE(m_pServer->Err().find("--port takes a TCP port 0 to 65535"), std::string::npos) << m_pServer->Err();

    m_pServer = std::make_unique<CChildProcess>(
        std::vector<std::string>{CORVANE_SERVER_PATH, "--headless", "--design", m_strWork + "/design.bit", "--port",
                                 "0", "--port-file", m_strWork + "/no/such/folder/port"},
        CORVANE_BIN_DIR, m_strWork + "/server.out", m_strWork + "/server.err");
    EXPECT_EQ(m_pServer->WaitExit(kServerStartMs), 1);
    EXPECT_NE(m_pServer->Err().find("cannot write the port file " + m_strWork + "/no/such/folder/port"),
              std::string::npos)
        << m_pServer->Err();
    EXPECT_EQ(Count(m_pServer->Out(), "FPGA is closed!"), 1u) << m_pServer->Out();
}

TEST_F(EndToEndTest, SigtermStopsAServingServer) {
    AttachBoard();
    StartServingDesign();
    m_pServer->Signal(SIGTERM);
    ASSERT_EQ(m_pServer->WaitExit(kRunEndMs), 0);
    std::vector<std::string> lines = Lines(m_pServer->Out());
    ASSERT_EQ(lines.size(), 7u) << m_pServer->Out();
    TakeRunSummary(lines);
    std::vector<std::string> tail(lines.begin() + 2, lines.end() - 1);
    std::sort(tail.begin(), tail.end()); // a worker between two passes may report first
    EXPECT_EQ(tail, (std::vector<std::string>{"FPGA is closed!", "Server Stop!", "Server Stop!"}));
    EXPECT_EQ(lines.back(), "");
}

// SIGTERM while a transfer waits on a board that never answers: the loader
// cancels the transfer in flight, the program ends at once (not after the
// library's 5 s time-out), and the waiting client's transfer fails.
TEST_F(EndToEndTest, SigtermWithATransferWaitingOnASilentBoardEndsAtOnce) {
    AttachBoard({"--drop-replies=fifo"});
    StartServingDesign();
    std::unique_ptr<CTAVRO_if> pLink(CTAVRO_IF_Factory::CreateIF());
    char szHost[] = "127.0.0.1";
    ASSERT_TRUE(pLink->Init(szHost, m_nPort));
    bool bOk = true;
    std::thread client([&] {
        WORD back[8] = {};
        bOk = pLink->ESLReadData(back, 8, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the read now waits on the board
    const auto tSignal = std::chrono::steady_clock::now();
    m_pServer->Signal(SIGTERM);
    EXPECT_EQ(m_pServer->WaitExit(kRunEndMs), 0) << m_pServer->Err();
    const auto nMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tSignal).count();
    client.join();
    EXPECT_FALSE(bOk);
    EXPECT_LT(nMs, 4000) << "waited out the board's time-out";
    const std::vector<std::string> lines = Lines(m_pServer->Out());
    auto itClosed = std::find(lines.begin(), lines.end(), "FPGA is closed!");
    auto itStop = std::find(lines.begin(), lines.end(), "Server Stop!");
    EXPECT_LT(itClosed - lines.begin(), itStop - lines.begin()) << m_pServer->Out();
}

TEST_F(EndToEndTest, PortInUseMakesTheHeadlessStartFail) {
    AttachBoard();
    int hBusy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t nLen = sizeof addr;
    ASSERT_EQ(::bind(hBusy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(hBusy, 1), 0);
    ASSERT_EQ(::getsockname(hBusy, reinterpret_cast<sockaddr*>(&addr), &nLen), 0);
    std::string strPort = std::to_string(ntohs(addr.sin_port));
    StartServer({"--design", m_strWork + "/design.bit", "--port", strPort}, CORVANE_BIN_DIR, false);
    int nExit = m_pServer->WaitExit(kServerStartMs);
    ::close(hBusy);
    EXPECT_EQ(nExit, 1);
    EXPECT_EQ(Lines(m_pServer->Out()),
              (std::vector<std::string>{"FPGA initialization is done...",
                                        "Port " + strPort + " Could Not Be Opened - Address already in use",
                                        "FPGA is closed!"}));
}

TEST_F(EndToEndTest, FindsItsEnumerationLibraryFromAnyWorkingDirectory) {
    // Another board's name and model come through Dravik.dll; no SDK_DLLs/
    // below this working directory, so the board library comes from beside
    // the program; board index 1 is not on the board library's interface.
    AttachBoard({"--type=0x2100", "--off-interface"}, 0);
    AttachBoard({"--name=Lab HWK board", "--model=QDN8-X-1"}, 1);
    StartServer({"--board", "0", "--design", "ignored.bit"}, m_strWork, false);
    EXPECT_EQ(m_pServer->WaitExit(kServerStartMs), 1);
    EXPECT_EQ(m_pServer->Err().find("Miss DLL File!"), std::string::npos) << m_pServer->Err();
    // An HWK board: no programming, the path is dropped.
    EXPECT_EQ(Lines(m_pServer->Out()),
              (std::vector<std::string>{"Warning: User Program FPGA MANUALLY!",
                                        "FPGA Open Error - Can not open this board for write!", "FPGA is closed!"}));
}

// From a working directory without SDK_DLLs/, a relative design path means
// the file in that directory, and the board library comes from beside the
// program.
TEST_F(EndToEndTest, ServesFromAnyWorkingDirectoryWithRelativePaths) {
    AttachBoard();
    StartServer({"--board", "0", "--design", "design.bit", "--port", "0"}, m_strWork);
    EXPECT_EQ(Lines(m_pServer->Out()).front(), "FPGA initialization is done...");
    m_pServer->Signal(SIGTERM);
    EXPECT_EQ(m_pServer->WaitExit(kRunEndMs), 0);
}

// Where the server looked: the board library in both places, and the boards
// in the device folder.
TEST_F(EndToEndTest, SaysWhereItLookedWhenSomethingIsMissing) {
    // A copy of the program with its enumeration library, and no SDK_DLLs/.
    const std::string strProgram = m_strWork + "/prog";
    ASSERT_EQ(std::system(("mkdir -p '" + strProgram + "' && cp '" CORVANE_SERVER_PATH "' '" CORVANE_BIN_DIR
                           "/Dravik.dll' '" + strProgram + "/'").c_str()),
              0);
    AttachBoard();
    m_pServer = std::make_unique<CChildProcess>(
        std::vector<std::string>{strProgram + "/Corvane_Server", "--headless", "--design", "design.bit"}, m_strWork,
        m_strWork + "/server.out", m_strWork + "/server.err");
    EXPECT_EQ(m_pServer->WaitExit(kServerStartMs), 1);
    const auto lines = Lines(m_pServer->Out());
    ASSERT_EQ(lines.size(), 4u) << m_pServer->Out();
    EXPECT_EQ(lines[0], "DLL Not Found!");
    EXPECT_EQ(lines[1], "Looked for .\\SDK_DLLs\\QDNBOARD8.dll in " + m_strWork +
                            ": ./SDK_DLLs/QDNBOARD8.dll: cannot open shared object file: No such file or directory");
    EXPECT_EQ(lines[2], "Looked for " + strProgram + "/SDK_DLLs/QDNBOARD8.dll: " + strProgram +
                            "/SDK_DLLs/QDNBOARD8.dll: cannot open shared object file: No such file or directory");
    EXPECT_EQ(lines[3], "FPGA is closed!");

    // No board attached in this device folder: the box says which folder.
    m_Emulators.clear();
    StartServer({"--port", "0"}, CORVANE_BIN_DIR, false);
    EXPECT_EQ(m_pServer->WaitExit(kServerStartMs), 1);
    EXPECT_NE(m_pServer->Err().find("No FPGA Board to Start: attach a board, then restart the program!\n"
                                    "Boards are looked for in the device folder " + m_Devices.Path()),
              std::string::npos)
        << m_pServer->Err();
}

TEST(DravikLibrary, ListsTheDeviceFoldersBoardsWithTheirIdentities) {
    tavro::test::TempDeviceFolder devices;
    tavro::test::EmulatorProcess first(devices.Path(), {}, 0);
    tavro::test::EmulatorProcess second(
        devices.Path(), {"--name=Lab HWK 2", "--model=QDN8-USB-7", "--type=0x2100", "--off-interface"}, 1);
    tavro::test::EmulatorProcess third(devices.Path(), {"--name=ABCDEFGHIJKLMNOPQRSTUVWXYZ012"}, 2);
    ASSERT_TRUE(first.Started() && second.Started() && third.Started())
        << first.Error() << second.Error() << third.Error();

    void* hLib = dlopen(CORVANE_DRAVIK_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(hLib, nullptr) << dlerror();
    auto pfnEnum = reinterpret_cast<PFN_EnumUSBBoard>(dlsym(hLib, "EnumUSBBoard"));
    auto pfnInfo = reinterpret_cast<PFN_GetBoardInfo>(dlsym(hLib, "GetBoardInfo"));
    auto pfnErr = reinterpret_cast<PFN_GetLastErrCode>(dlsym(hLib, "GetLastErrCode"));
    auto pfnCnt = reinterpret_cast<PFN_GetBoardCnt>(dlsym(hLib, "GetBoardCnt"));
    ASSERT_TRUE(pfnEnum && pfnInfo && pfnErr && pfnCnt);
    EXPECT_EQ(dlsym(hLib, "DevioEnumBoards"), nullptr); // its device layer stays private

    ASSERT_EQ(pfnEnum(0, 0), 3);
    EXPECT_EQ(pfnCnt(), 3);
    struct Expected {
        const char* szName;
        const char* szModel;
        WORD wType;
    } expected[] = {
        {"QDN8 USB Board", "QDN8-USB-0", 0x2200},
        {"Lab HWK 2", "QDN8-USB-7", 0x2100},
        // 29 characters: the longest name; the second board on the interface, so index 1
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012", "QDN8-USB-1", 0x2200}};
    for (int i = 0; i < 3; ++i) {
        BOARD_INFO info;
        std::memset(&info, 0xAA, sizeof info);
        ASSERT_EQ(pfnInfo(i, &info), 1);
        EXPECT_STREQ(info.BoardName, expected[i].szName);
        EXPECT_STREQ(info.BoardModel, expected[i].szModel);
        EXPECT_EQ(info.BoardType, expected[i].wType);
    }
    BOARD_INFO untouched{};
    EXPECT_EQ(pfnInfo(3, &untouched), 0);
    EXPECT_EQ(pfnErr(), DRAVIK_ERR_BAD_INDEX);
    EXPECT_EQ(untouched.BoardName[0], '\0');
    EXPECT_EQ(pfnEnum(1, 0), 0);
    EXPECT_EQ(pfnErr(), DRAVIK_ERR_BAD_ARGUMENT);
    dlclose(hLib);
}

// Where the board list looked follows the transports TAVRO_DEVICE_BACKEND
// picks, so a server told to use USB never sends its user to the device folder.
TEST(DravikLibrary, SaysWhereItLookedForEachBackend) {
    tavro::test::TempDeviceFolder devices;
    void* hLib = dlopen(CORVANE_DRAVIK_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(hLib, nullptr) << dlerror();
    auto pfnPlace = reinterpret_cast<PFN_DravikBoardPlace>(dlsym(hLib, DRAVIK_BOARD_PLACE_EXPORT));
    ASSERT_NE(pfnPlace, nullptr);
    const std::string strFolder = "the device folder " + devices.Path() + " (set by TAVRO_DEVICE_DIR)";
    const std::string strUsb = "the USB devices libusb lists (TAVRO_DEVICE_BACKEND=";
    struct Case {
        const char* szBackend; // nullptr: unset
        bool bFolder, bUsb;
    } cases[] = {{nullptr, true, false}, {"folder", true, false}, {"usb", false, true}, {"auto", true, true}};
    const char* szOld = std::getenv("TAVRO_DEVICE_BACKEND");
    const std::string strOld = szOld != nullptr ? szOld : "";
    for (const Case& c : cases) {
        if (c.szBackend != nullptr)
            setenv("TAVRO_DEVICE_BACKEND", c.szBackend, 1);
        else
            unsetenv("TAVRO_DEVICE_BACKEND");
        const std::string strPlace = pfnPlace();
        const char* szName = c.szBackend != nullptr ? c.szBackend : "(unset)";
        EXPECT_EQ(strPlace.find(strFolder) != std::string::npos, c.bFolder) << szName << ": " << strPlace;
        EXPECT_EQ(strPlace.find(strUsb) != std::string::npos, c.bUsb) << szName << ": " << strPlace;
    }
    if (szOld != nullptr)
        setenv("TAVRO_DEVICE_BACKEND", strOld.c_str(), 1);
    else
        unsetenv("TAVRO_DEVICE_BACKEND");
    dlclose(hLib);
}

} // namespace
