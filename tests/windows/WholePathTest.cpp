// The whole path across the two systems: the Linux simulation talks over TCP
// to Corvane_Server.exe, the Windows build of the server, running headless
// under Wine on the Windows build's scripted board stack (a Dravik.dll that
// lists one board, the fake board library's in-memory design in SDK_DLLs/).
//
// The Windows build is named by TAVRO_WINDOWS_BUILD (tools/run-tests.sh sets
// it after the cross build); without it every case is skipped. Wine runs in
// WINEPREFIX, else the Windows build's wine-prefix. Each server is ended by
// its PID; at the end the prefix's wineserver is ended too.
#include "ChildProcess.h"
#include "RunSummary.h"
#include "TextLines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

using tavro::test::Lines;

namespace {

const int kServerStartMs = 30000; // a cold Wine start takes some seconds
const int kRunEndMs = 20000;

std::string Env(const char* szName) {
    const char* sz = std::getenv(szName);
    return sz ? sz : "";
}

std::string WindowsBuild() {
    return Env("TAVRO_WINDOWS_BUILD");
}

std::string WinePrefix() {
    std::string strPrefix = Env("WINEPREFIX");
    return strPrefix.empty() ? WindowsBuild() + "/wine-prefix" : strPrefix;
}

// Ends the prefix's wineserver, and with it anything still running there.
class WineEnvironment : public ::testing::Environment {
  public:
    void TearDown() override {
        if (WindowsBuild().empty())
            return;
        for (const char* szHow : {"-k", "-w"}) {
            CChildProcess server({TAVRO_WINESERVER, szHow}, "", "/dev/null", "/dev/null");
            server.WaitExit(20000);
        }
    }
};

class WholePathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (WindowsBuild().empty())
            GTEST_SKIP() << "TAVRO_WINDOWS_BUILD not given: no Windows build to run";
        m_strStack = WindowsBuild() + "/tests/windows/server_stack";
        ASSERT_TRUE(std::filesystem::exists(m_strStack + "/Corvane_Server.exe")) << m_strStack;
        m_strWork = std::filesystem::temp_directory_path() / ("tavro-whole-path-" + std::to_string(getpid()));
        std::filesystem::create_directories(m_strWork);
        setenv("WINEPREFIX", WinePrefix().c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        setenv("TAVRO_FAKE_BOARDS", "QDN8 USB Board|QDN8-USB-0|2200", 1);
    }
    void TearDown() override {
        m_pServer.reset(); // by PID, if still running
        std::error_code ec;
        if (!m_strWork.empty())
            std::filesystem::remove_all(m_strWork, ec);
    }

    void StartServer() {
        m_pServer = std::make_unique<CChildProcess>(
            std::vector<std::string>{TAVRO_WINE, "Corvane_Server.exe", "--headless", "--port", "0", "--port-file",
                                     m_strWork + "/port"},
            m_strStack, m_strWork + "/server.out", m_strWork + "/server.err");
        ASSERT_TRUE(m_pServer->WaitForOutput("Server Start...", kServerStartMs))
            << m_pServer->Out() << m_pServer->Err();
        std::ifstream in(m_strWork + "/port");
        in >> m_nPort;
        ASSERT_GT(m_nPort, 0);
    }

    std::string m_strStack, m_strWork;
    std::unique_ptr<CChildProcess> m_pServer;
    int m_nPort = 0;
};

TEST_F(WholePathTest, LinuxSimulationPassesThroughTheWindowsServer) {
    StartServer();
    CChildProcess sim({TAVRO_EXAMPLE_PATH, "127.0.0.1", std::to_string(m_nPort)}, "", m_strWork + "/sim.out",
                      m_strWork + "/sim.err");
    ASSERT_EQ(sim.WaitExit(120000), 0) << sim.Out() << sim.Err();
    EXPECT_NE(sim.Out().find("PASS"), std::string::npos);

    // The simulation's end ends the run, and with it the headless server.
    ASSERT_EQ(m_pServer->WaitExit(kRunEndMs), 0) << m_pServer->Err();
    std::vector<std::string> lines = Lines(m_pServer->Out());
    ASSERT_GE(lines.size(), 8u) << m_pServer->Out();
    EXPECT_THAT(TakeRunSummary(lines),
                ::testing::HasSubstr("Run Summary: 405 packets, 18432 words read, 14336 words written, 0 failed"));
    // No design given: the board is taken as programmed by hand.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"Warning: User Program FPGA MANUALLY!", "FPGA initialization is done...",
                                        "Server Start...", "Client Connect"}));
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"Peer Disconnect!", "Server Stop!", ""}));
    EXPECT_EQ(m_pServer->Out().find("Error"), std::string::npos);
    EXPECT_NE(m_pServer->Err().find("Corvane_Server: listening on port " + std::to_string(m_nPort)),
              std::string::npos);
}

// Wine hands a SIGINT to the program's console control handler as Ctrl-C:
// the server stops as SIGTERM stops it on Linux, board closed, exit 0.
TEST_F(WholePathTest, CtrlCStopsAServingServer) {
    StartServer();
    m_pServer->Signal(SIGINT);
    ASSERT_EQ(m_pServer->WaitExit(kRunEndMs), 0) << m_pServer->Out() << m_pServer->Err();
    std::vector<std::string> lines = Lines(m_pServer->Out());
    ASSERT_EQ(lines.size(), 8u) << m_pServer->Out();
    TakeRunSummary(lines);
    std::vector<std::string> tail(lines.begin() + 3, lines.end() - 1);
    std::sort(tail.begin(), tail.end()); // a worker between two passes may report first
    EXPECT_EQ(tail, (std::vector<std::string>{"FPGA is closed!", "Server Stop!", "Server Stop!"}));
    EXPECT_EQ(lines.back(), "");
}

// No board listed: the Windows server says so on standard error and ends
// with the start's failure, as on Linux, without opening the port.
TEST_F(WholePathTest, WithoutABoardTheServerSaysSoAndEnds) {
    setenv("TAVRO_FAKE_BOARDS", "", 1);
    CChildProcess server({TAVRO_WINE, "Corvane_Server.exe", "--headless", "--port", "0", "--port-file",
                          m_strWork + "/port"},
                         m_strStack, m_strWork + "/server.out", m_strWork + "/server.err");
    ASSERT_EQ(server.WaitExit(kServerStartMs), 1) << server.Out() << server.Err();
    EXPECT_EQ(Lines(server.Err()),
              (std::vector<std::string>{"Corvane_Server: No FPGA Board to Start: attach a board, then restart the program!"}));
    EXPECT_EQ(server.Out(), "");
    EXPECT_FALSE(std::filesystem::exists(m_strWork + "/port"));
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new WineEnvironment);
    return RUN_ALL_TESTS();
}
