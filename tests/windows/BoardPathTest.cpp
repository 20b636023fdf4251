// The whole path on Windows with the real board stack: the Linux simulation
// talks over TCP to Corvane_Server.exe under Wine, which lists the board
// with the Windows build's Dravik.dll, programs and serves it with its
// QDNBOARD8.dll, whose device calls reach board-emulator on Linux through
// the bridge driver (bridge/WineBridge.h). Once against the built-in ESL
// engine (a design file from make-bitfile), once against the example
// Verilog design (its .bit names the compiled design the board loads).
//
// Skipped without TAVRO_WINDOWS_BUILD. Each case installs the driver,
// and removes it, ends its board and server and the prefix's wineserver.
#include "RunSummary.h"
#include "TextLines.h"
#include "WineBridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using tavro::test::Lines;
using tavro::test::WineBridge;

namespace {

const int kServerStartMs = 60000; // a cold Wine start, then the programming through the driver

TEST(WindowsBoardPath, LinuxSimulationPassesThroughTheWindowsServerAndDriver) {
    if (WineBridge::WindowsBuild().empty())
        GTEST_SKIP() << "TAVRO_WINDOWS_BUILD not given: no Windows build to run";
    struct Case {
        const char* what;
        std::vector<std::string> board; // emulator options (the board loads the design the .bit names)
        std::string design;             // the design file the server programs; "" = make one
        const char* trace;              // what the board's trace says it runs
    };
    const Case cases[] = {
        {"built-in engine", {"--design-dir=" TAVRO_DESIGN_DIR}, "", "FPGA runs the built-in design"},
        {"example Verilog design", {"--design-dir=" TAVRO_DESIGN_DIR}, TAVRO_DESIGN_DIR "/rtl_memory.bit",
         "FPGA runs compiled design rtl_memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WineBridge bridge;
        ASSERT_EQ(bridge.Install(), "");
        std::string strDesign = c.design;
        if (strDesign.empty()) {
            strDesign = bridge.Work() + "/design.bit";
            CChildProcess maker({TAVRO_MAKE_BITFILE, "-o", strDesign}, "", "/dev/null", bridge.Work() + "/mk.err");
            ASSERT_EQ(maker.WaitExit(20000), 0) << maker.Err();
        }
        std::vector<std::string> board = c.board;
        board.push_back("--trace=" + bridge.Work() + "/board.trace");
        ASSERT_EQ(bridge.StartBoard(0, board), "");

        const std::string strPortFile = bridge.Work() + "/server.port";
        auto pServer = bridge.RunWindows({bridge.Bin() + "/Corvane_Server.exe", "--headless", "--board", "0",
                                          "--design", WineBridge::WindowsPath(strDesign), "--port", "0",
                                          "--port-file", WineBridge::WindowsPath(strPortFile)},
                                         "server");
        ASSERT_TRUE(pServer->WaitForOutput("Server Start...", kServerStartMs)) << pServer->Out() << pServer->Err();
        int nPort = 0;
        std::ifstream(strPortFile) >> nPort;
        ASSERT_GT(nPort, 0);

        CChildProcess sim({TAVRO_EXAMPLE_PATH, "127.0.0.1", std::to_string(nPort)}, "", bridge.Work() + "/sim.out",
                          bridge.Work() + "/sim.err");
        ASSERT_EQ(sim.WaitExit(180000), 0) << sim.Out() << sim.Err() << pServer->Out();
        EXPECT_NE(sim.Out().find("PASS"), std::string::npos) << sim.Out();

        // The simulation's end ends the run, and with it the headless server.
        ASSERT_EQ(pServer->WaitExit(20000), 0) << pServer->Out() << pServer->Err();
        std::vector<std::string> lines = Lines(pServer->Out());
        ASSERT_GE(lines.size(), 8u) << pServer->Out();
        EXPECT_THAT(TakeRunSummary(lines),
                    ::testing::HasSubstr("Run Summary: 405 packets, 18432 words read, 14336 words written, 0 failed"));
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
                  (std::vector<std::string>{"FPGA initialization is done...", "Server Start...", "Client Connect"}));
        EXPECT_EQ(pServer->Out().find("Error"), std::string::npos) << pServer->Out();

        std::ifstream in(bridge.Work() + "/board.trace");
        std::string strTrace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(strTrace.find(c.trace), std::string::npos) << "the board ran another design:\n" << strTrace.substr(0, 4000);
    }
}

} // namespace
