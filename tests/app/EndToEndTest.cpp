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
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>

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
    // Every request still gets its reply, promptly, with zero latencies: the
    // failure is the server's to report.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pLink->ESLWriteData(out.data(), 16, 0)) << pLink->GetLastError();
        EXPECT_EQ(pLink->GetReqLatency() + pLink->GetRespLatency() + pLink->GetOperateLatency(), 0u);
        ASSERT_TRUE(pLink->ESLReadData(in.data(), 16, 0)) << pLink->GetLastError();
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

TEST_F(EndToEndTest, RepeatServesTheNextSimulationAfterOneLeft) {
    AttachBoard();
    StartServer({"--board", "0", "--design", m_strWork + "/design.bit", "--port", "0", "--repeat", "--trace"});
    char szHost[] = "127.0.0.1";
    WORD words[4] = {1, 2, 3, 4};
    {
        std::unique_ptr<CTAVRO_if> pFirst(CTAVRO_IF_Factory::CreateIF());
        ASSERT_TRUE(pFirst->Init(szHost, m_nPort)) << pFirst->GetLastError();
        ASSERT_TRUE(pFirst->ESLWriteData(words, 4, 0x10));
        pFirst->Finalize();
    }
    // The next run: the board programmed and opened again, a new port.
    auto bothStarted = [this] { return Count(m_pServer->Out(), "Server Start...") == 2; };
    for (int i = 0; i < 1000 && !bothStarted(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(bothStarted()) << m_pServer->Out();
    int nPort = 0;
    std::ifstream(m_strWork + "/port") >> nPort;
    std::unique_ptr<CTAVRO_if> pSecond(CTAVRO_IF_Factory::CreateIF());
    ASSERT_TRUE(pSecond->Init(szHost, nPort)) << pSecond->GetLastError();
    WORD back[4] = {};
    ASSERT_TRUE(pSecond->ESLReadData(back, 4, 0x10));
    EXPECT_GT(pSecond->GetReqLatency(), 0u); // the board answered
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

TEST_F(EndToEndTest, BadTraceValueIsRefused) {
    StartServer({"--trace=everything"}, CORVANE_BIN_DIR, false);
    EXPECT_EQ(m_pServer->WaitExit(kRunEndMs), 2);
    EXPECT_THAT(m_pServer->Err(), ::testing::HasSubstr("--trace takes packets, raw or all"));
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
    // below this working directory, so the start fails after the listing.
    AttachBoard({"--type=0x2100", "--off-interface"}, 0);
    AttachBoard({"--name=Lab HWK board", "--model=QDN8-X-1"}, 1);
    StartServer({"--board", "0", "--design", "ignored.bit"}, m_strWork, false);
    EXPECT_EQ(m_pServer->WaitExit(kServerStartMs), 1);
    EXPECT_EQ(m_pServer->Err().find("Miss DLL File!"), std::string::npos) << m_pServer->Err();
    // An HWK board: no programming, the path is dropped.
    EXPECT_EQ(Lines(m_pServer->Out()), (std::vector<std::string>{"Warning: User Program FPGA MANUALLY!",
                                                                 "DLL Not Found!", "FPGA is closed!"}));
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
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012", "QDN8-USB-2", 0x2200}}; // 29 characters: the longest name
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

} // namespace
