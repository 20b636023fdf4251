// The whole path over USB: the example simulation talks to the headless
// server, whose board library reaches the emulated board through libusb and
// umockdev (the server a child process under the same umockdev test bed, the
// board served from this one). The server names the board by its USB port.
#include "UsbTestBed.h"

#include "ChildProcess.h"

#include <bitgen/BitFile.h>
#include <emulator/EngineBackend.h>

#include <gtest/gtest.h>

#include <fstream>

using namespace tavro::test;

namespace {

TEST(UsbWholePath, ExampleSimulationPassesThroughTheServerOverUsb) {
    if (std::string(CORVANE_EXAMPLE_PATH).empty())
        GTEST_SKIP() << "built without SystemC: no example simulation";
    char work[] = "/tmp/tavro-usbpath-XXXXXX";
    ASSERT_NE(::mkdtemp(work), nullptr);
    const std::string dir = work;
    ASSERT_TRUE(tavro::bitgen::WriteBitFile(dir + "/design.bit", tavro::bitgen::BitFileOptions{}));
    tavro::emu::EngineBackend engine{tavro::emu::EngineConfig{}};
    PluggedBoard usb{engine};
    ASSERT_TRUE(usb.Plugged());
    {
        // The children inherit the test bed (UMOCKDEV_DIR, the preload) and
        // TAVRO_DEVICE_BACKEND=usb.
        CChildProcess server({CORVANE_SERVER_PATH, "--headless", "--port-file", dir + "/port", "--board", "0",
                              "--design", dir + "/design.bit", "--port", "0"},
                             CORVANE_BIN_DIR, dir + "/server.out", dir + "/server.err");
        ASSERT_TRUE(server.WaitForOutput("Server Start...", 60000)) << server.Out() << server.Err();
        int port = 0;
        std::ifstream(dir + "/port") >> port;
        ASSERT_GT(port, 0);
        CChildProcess sim({CORVANE_EXAMPLE_PATH, "127.0.0.1", std::to_string(port)}, "", dir + "/sim.out",
                          dir + "/sim.err");
        ASSERT_EQ(sim.WaitExit(180000), 0) << sim.Out() << sim.Err();
        EXPECT_NE(sim.Out().find("PASS"), std::string::npos) << sim.Out();
        ASSERT_EQ(server.WaitExit(60000), 0) << server.Err();
        EXPECT_EQ(server.Out().find("Error"), std::string::npos) << server.Out();
        std::printf("%s", server.Out().c_str());
    }
    for (const char* f : {"/design.bit", "/port", "/server.out", "/server.err", "/sim.out", "/sim.err"})
        ::unlink((dir + f).c_str());
    ::rmdir(work);
}

} // namespace
