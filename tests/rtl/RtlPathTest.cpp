// The Verilog designs through the whole path, with processes: the
// simulation's link (or a SystemC simulation) -> Corvane_Server (headless) ->
// QDNBOARD8 -> board-emulator running the programmed design.
#include "../app/ChildProcess.h"

#include <DeviceTestUtil.h>
#include <EmulatorProcess.h>
#include <TAVRO_if.h>
#include <bitgen/BitFile.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace {

const std::string kDesigns = TAVRO_DESIGN_DIR;
const int kServerStartMs = 20000;

struct Lat {
    DWORD req, resp, op;
    bool operator==(const Lat& o) const { return req == o.req && resp == o.resp && op == o.op; }
};
std::ostream& operator<<(std::ostream& os, const Lat& l) {
    return os << "{" << l.req << ", " << l.resp << ", " << l.op << "}";
}

// One emulated board with the design folder and one headless server that
// programs it with a design file and serves it.
class Served {
public:
    Served(const tavro::test::TempDeviceFolder& devices, int slot, const std::string& bitFile,
           std::vector<std::string> serverExtra = {})
        : m_strWork(devices.Path() + "/slot" + std::to_string(slot)) {
        ::mkdir(m_strWork.c_str(), 0755);
        m_pBoard = std::make_unique<tavro::test::EmulatorProcess>(
            devices.Path(), std::vector<std::string>{"--design-dir=" + kDesigns, "--trace=" + m_strWork + "/trace"},
            slot);
        std::vector<std::string> args{CORVANE_SERVER_PATH, "--headless", "--board", std::to_string(slot), "--design",
                                      bitFile, "--port", "0", "--port-file", m_strWork + "/port"};
        args.insert(args.end(), serverExtra.begin(), serverExtra.end());
        if (m_pBoard->Started())
            m_pServer = std::make_unique<CChildProcess>(args, CORVANE_BIN_DIR, m_strWork + "/server.out",
                                                        m_strWork + "/server.err");
    }
    // Waits until the n-th run serves.
    bool WaitServing(size_t run = 1) {
        if (!m_pServer)
            return false;
        for (int i = 0; i < kServerStartMs / 20 && Count("Server Start...") < run; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Count("Server Start...") >= run && Port() > 0;
    }
    // Waits for the n-th run to serve and connects a link to it.
    bool Connect(size_t run = 1) {
        char host[] = "127.0.0.1";
        link.reset(CTAVRO_IF_Factory::CreateIF());
        return WaitServing(run) && link->Init(host, Port());
    }
    int Port() {
        int port = 0;
        std::ifstream(m_strWork + "/port") >> port;
        return port;
    }
    size_t Count(const std::string& line) {
        std::stringstream ss(m_pServer->Out());
        std::string s;
        size_t n = 0;
        while (std::getline(ss, s))
            n += s == line;
        return n;
    }
    Lat Write(const std::vector<WORD>& w, unsigned addr) {
        std::vector<WORD> copy(w);
        EXPECT_TRUE(link->ESLWriteData(copy.data(), static_cast<unsigned>(copy.size()), addr)) << link->GetLastError();
        return Latencies();
    }
    Lat Read(std::vector<WORD>* w, unsigned n, unsigned addr) {
        w->assign(n, 0xDEAD);
        EXPECT_TRUE(link->ESLReadData(w->data(), n, addr)) << link->GetLastError();
        return Latencies();
    }
    Lat Latencies() { return {link->GetReqLatency(), link->GetRespLatency(), link->GetOperateLatency()}; }
    std::string Log() { return m_pServer ? m_pServer->Out() + m_pServer->Err() : ""; }
    std::string Trace() {
        std::ifstream in(m_strWork + "/trace");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    CChildProcess& Server() { return *m_pServer; }

    std::unique_ptr<CTAVRO_if> link;

private:
    std::string m_strWork;
    std::unique_ptr<tavro::test::EmulatorProcess> m_pBoard;
    std::unique_ptr<CChildProcess> m_pServer;
};

std::vector<WORD> Pattern(size_t n, unsigned seed) {
    std::vector<WORD> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<WORD>(seed * 2654435761u + i * 40503u);
    return v;
}

TEST(RtlPathTest, RandomTransfersGiveTheSameDataOnTheBuiltInAndTheRtlEngine) {
    tavro::test::TempDeviceFolder devices;
    const std::string builtInBit = devices.Path() + "/builtin.bit";
    ASSERT_TRUE(tavro::bitgen::WriteBitFile(builtInBit, {})); // names no compiled design
    Served builtIn(devices, 0, builtInBit);
    Served rtl(devices, 1, kDesigns + "/tavro_esl_memory.bit");
    ASSERT_TRUE(builtIn.Connect()) << builtIn.Log();
    ASSERT_TRUE(rtl.Connect()) << rtl.Log();
    EXPECT_NE(rtl.Trace().find("FPGA runs compiled design tavro_esl_memory"), std::string::npos);
    EXPECT_NE(builtIn.Trace().find("FPGA runs the built-in design"), std::string::npos);

    std::mt19937 rng(4242);
    std::vector<WORD> shadow(4096, 0), a, b;
    for (int i = 0; i < 40; ++i) {
        const unsigned n = i % 10 == 0 ? 4096 : (i % 10 == 1 ? 1 : 1 + rng() % 4096);
        const unsigned addr = rng() % 4096; // a run past the end wraps on both
        SCOPED_TRACE("transfer " + std::to_string(i) + ": " + std::to_string(n) + " words at " + std::to_string(addr));
        if (rng() % 2) {
            std::vector<WORD> w = Pattern(n, static_cast<unsigned>(i));
            builtIn.Write(w, addr);
            EXPECT_EQ(rtl.Write(w, addr), (Lat{5 + n, 0, n})); // the Verilog engine's own counts
            for (unsigned k = 0; k < n; ++k)
                shadow[(addr + k) % 4096] = w[k];
        } else {
            builtIn.Read(&a, n, addr);
            EXPECT_EQ(rtl.Read(&b, n, addr), (Lat{5, n, n}));
            ASSERT_EQ(a, b);
            for (unsigned k = 0; k < n; ++k)
                ASSERT_EQ(a[k], shadow[(addr + k) % 4096]) << "word " << k;
        }
    }
}

TEST(RtlPathTest, ExampleDesignCountsItsCyclesAndComputesThroughTheWholePath) {
    tavro::test::TempDeviceFolder devices;
    Served s(devices, 0, kDesigns + "/rtl_memory.bit");
    ASSERT_TRUE(s.Connect()) << s.Log();
    std::vector<WORD> r;
    // Memory with 2 wait states after reset, then 3.
    EXPECT_EQ(s.Write(Pattern(100, 1), 0x10), (Lat{105, 0, 300}));
    EXPECT_EQ(s.Write({3}, 0x1001), (Lat{6, 0, 1}));
    EXPECT_EQ(s.Write(Pattern(100, 2), 0x10), (Lat{105, 0, 400}));
    EXPECT_EQ(s.Read(&r, 100, 0x10), (Lat{5, 100, 400}));
    EXPECT_EQ(r, Pattern(100, 2));
    // Multiply-accumulate: the 16-cycle multiplies show in the operation count.
    const WORD a = 0x1234;
    s.Write({1}, 0x1000);
    s.Write({a}, 0x1002);
    std::vector<WORD> xs = Pattern(50, 3);
    DWORD expect = 0;
    for (WORD x : xs)
        expect += DWORD{a} * x;
    EXPECT_EQ(s.Write(xs, 0x1800), (Lat{55, 0, 1 + 16 * 49}));
    EXPECT_EQ(s.Read(&r, 3, 0x1004), (Lat{5, 3, 3}));
    EXPECT_EQ(r[0] | DWORD{r[1]} << 16, expect);
    EXPECT_EQ(r[2], 50);
    // The board library's engine option reached the design's register.
    s.Read(&r, 1, 0x1008);
    EXPECT_EQ(r[0], 0x0001);
    EXPECT_EQ(s.Log().find("Error"), std::string::npos) << s.Log();
}

TEST(RtlPathTest, StuckDesignEndsInTheLibrarysTimeOutAndTheNextProgrammingRecoversIt) {
    tavro::test::TempDeviceFolder devices;
    Served s(devices, 0, kDesigns + "/rtl_memory.bit", {"--repeat"});
    ASSERT_TRUE(s.Connect()) << s.Log();
    std::vector<WORD> r;
    s.Write({0x5A5A}, 0x20);
    s.Write({1}, 0x1007); // HOLD: from now on no access of the design completes
    auto t0 = std::chrono::steady_clock::now();
    std::vector<WORD> buf(64, 0xDEAD); // room for the server's reason
    // The transfer fails at the simulation, with the library's time-out as the reason.
    EXPECT_FALSE(s.link->ESLReadData(buf.data(), 64, 0x20));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_NE(std::string(s.link->GetLastError()).find("ESLReadData time out(5 sec.)!"), std::string::npos)
        << s.link->GetLastError();
    EXPECT_EQ(s.Latencies(), (Lat{0, 0, 0}));
    EXPECT_EQ(buf, std::vector<WORD>(64, 0xDEAD));
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::milliseconds(15000));
    // The server reports it beside the reply; its line may come a moment later.
    EXPECT_TRUE(s.Server().WaitForOutput("FPGA Read Error ESLReadData time out(5 sec.)!", 10000)) << s.Log();
    s.link->Finalize();

    // The next run programs the FPGA again: a fresh design that answers.
    ASSERT_TRUE(s.Connect(2)) << s.Log();
    EXPECT_EQ(s.Write({0x1111, 0x2222}, 0x20), (Lat{7, 0, 6}));
    EXPECT_EQ(s.Read(&r, 2, 0x20), (Lat{5, 2, 6}));
    EXPECT_EQ(r, (std::vector<WORD>{0x1111, 0x2222}));
    s.Server().Signal(SIGTERM);
    EXPECT_EQ(s.Server().WaitExit(20000), 0);
}

TEST(RtlPathTest, AConfiguredBoardIsGivenItsDesignDirectly) {
    tavro::test::TempDeviceFolder devices;
    const std::string dir = "--design-dir=" + kDesigns;
    struct Bad {
        std::vector<std::string> args;
    } bad[] = {{{"--configured", "--design=no_such_design", dir}},
               {{"--design=rtl_memory", dir}}, // without --configured the bitstream decides
               {{"--configured", "--design=../designs/rtl_memory", dir}},
               {{"--configured", "--design=rtl_memory", "--design-dir=/nonexistent"}},
               {{"--configured", "--design=rtl_memory", dir, "--waveform=/nonexistent/fpga.vcd"}}};
    for (const Bad& b : bad) {
        tavro::test::EmulatorProcess p(devices.Path(), b.args, 3);
        EXPECT_FALSE(p.Started()) << b.args[1];
        const int status = p.WaitExit(10000);
        EXPECT_TRUE(status != -1 && WEXITSTATUS(status) == 2) << b.args[1] << ": " << status;
    }
    tavro::test::EmulatorProcess board(devices.Path(), {"--configured", "--design=rtl_memory", dir}, 0);
    ASSERT_TRUE(board.Started()) << board.Error();
    // No design file: the server warns and opens the board as it is.
    CChildProcess server({CORVANE_SERVER_PATH, "--headless", "--board", "0", "--port", "0", "--port-file",
                          devices.Path() + "/port"},
                         CORVANE_BIN_DIR, devices.Path() + "/server.out", devices.Path() + "/server.err");
    ASSERT_TRUE(server.WaitForOutput("Server Start...", kServerStartMs)) << server.Out() << server.Err();
    int port = 0;
    std::ifstream(devices.Path() + "/port") >> port;
    std::unique_ptr<CTAVRO_if> link(CTAVRO_IF_Factory::CreateIF());
    char host[] = "127.0.0.1";
    ASSERT_TRUE(link->Init(host, port));
    WORD w = 0;
    ASSERT_TRUE(link->ESLReadData(&w, 1, 0x1001));
    EXPECT_EQ(w, 2); // rtl_memory's wait states after reset
    EXPECT_EQ(link->GetOperateLatency(), 1u);
    link->Finalize();
}

TEST(RtlPathTest, SimulationsRunUnchangedAgainstTheExampleDesign) {
    if (std::string(RTL_EXAMPLE_PATH).empty())
        GTEST_SKIP() << "built without SystemC: no simulation";
    // The example platform as it runs against the built-in engine, and the
    // scripted transfers whose simulated time must follow the cycle counts.
    for (const char* program : {RTL_EXAMPLE_PATH, RTL_TIMING_PATH}) {
        SCOPED_TRACE(program);
        tavro::test::TempDeviceFolder devices;
        Served s(devices, 0, kDesigns + "/rtl_memory.bit");
        ASSERT_TRUE(s.WaitServing()) << s.Log();
        CChildProcess sim({program, "127.0.0.1", std::to_string(s.Port())}, "", ::testing::TempDir() + "/sim.out",
                          ::testing::TempDir() + "/sim.err");
        ASSERT_EQ(sim.WaitExit(180000), 0) << sim.Out() << sim.Err();
        EXPECT_NE(sim.Out().find("PASS"), std::string::npos) << sim.Out();
        EXPECT_EQ(s.Log().find("Error"), std::string::npos) << s.Log();
    }
}

} // namespace
