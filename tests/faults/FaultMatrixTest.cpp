// The whole path under faults, with real processes: board emulator, headless
// Corvane_Server, and a SystemC simulation (fault_sim) that drives 4096-word
// bursts and checks every good read against what it wrote. Each case harms
// one piece (kills or freezes the board, drops or delays its replies, stops
// the server, kills the simulation) and then asks of the simulation's summary:
// no transaction ended TLM_OK_RESPONSE with wrong data, the first error came
// within the board library's time-out, nothing hung, and where the fault goes
// away, the transfers after it are good again. The Stop cases signal the
// server in each phase of its life and bound how long it takes to end.
//
// Every case is its own CTest test (they run in parallel); each one bounds
// every wait.
#include "../app/ChildProcess.h"

#include <DeviceTestUtil.h>
#include <EmulatorProcess.h>
#include <bitgen/BitFile.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The board library gives up on a reply after 5 s; the slack covers process
// start-up and the sanitizer builds.
const long long kLibraryTimeoutMs = 5000;
const long long kSlackMs = 2500;
// A stop ends the server within this, in every phase (the server's promise).
const long long kStopBoundMs = 1000;
const int kServerStartMs = 20000;

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SleepMs(long long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The simulation's last line, "SUMMARY key=value ...".
std::map<std::string, long long> ParseSummary(const std::string& strOut) {
    std::map<std::string, long long> m;
    const size_t nAt = strOut.rfind("SUMMARY ");
    if (nAt == std::string::npos)
        return m;
    std::istringstream in(strOut.substr(nAt + 8));
    std::string strPair;
    while (in >> strPair) {
        const size_t nEq = strPair.find('=');
        if (nEq != std::string::npos)
            m[strPair.substr(0, nEq)] = std::stoll(strPair.substr(nEq + 1));
    }
    return m;
}

long long TrafficSince(const std::string& strOut) {
    const size_t nAt = strOut.find("TRAFFIC ");
    return nAt == std::string::npos ? 0 : std::stoll(strOut.substr(nAt + 8));
}

class FaultMatrix : public ::testing::Test {
  protected:
    void SetUp() override {
        m_strWork = m_Devices.Path();
        tavro::bitgen::BitFileOptions opts;
        ASSERT_TRUE(tavro::bitgen::WriteBitFile(m_strWork + "/design.bit", opts));
    }

    tavro::test::EmulatorProcess& AttachBoard(std::vector<std::string> args = {}, int nSlot = 0) {
        m_Emulators.push_back(std::make_unique<tavro::test::EmulatorProcess>(m_Devices.Path(), args, nSlot));
        EXPECT_TRUE(m_Emulators.back()->Started()) << m_Emulators.back()->Error();
        return *m_Emulators.back();
    }

    // The headless server on a port the system picks; false when it does not
    // come to serve.
    void SpawnServer(const std::string& strTag = "server") {
        m_pServer = std::make_unique<CChildProcess>(
            std::vector<std::string>{CORVANE_SERVER_PATH, "--headless", "--board", "0", "--design",
                                     m_strWork + "/design.bit", "--port", "0", "--port-file",
                                     m_strWork + "/" + strTag + ".port"},
            CORVANE_BIN_DIR, m_strWork + "/" + strTag + ".out", m_strWork + "/" + strTag + ".err");
    }

    bool StartServer(const std::string& strTag = "server") {
        m_pServer = std::make_unique<CChildProcess>(
            std::vector<std::string>{CORVANE_SERVER_PATH, "--headless", "--board", "0", "--design",
                                     m_strWork + "/design.bit", "--port", "0", "--port-file",
                                     m_strWork + "/" + strTag + ".port"},
            CORVANE_BIN_DIR, m_strWork + "/" + strTag + ".out", m_strWork + "/" + strTag + ".err");
        if (!m_pServer->WaitForOutput("Server Start...", kServerStartMs))
            return false;
        for (int i = 0; i < 100 && m_nPort <= 0; ++i) {
            std::ifstream(m_strWork + "/" + strTag + ".port") >> m_nPort;
            if (m_nPort <= 0)
                SleepMs(20);
        }
        return m_nPort > 0;
    }

    void StartSim(int nSeconds, const std::string& strMode, const std::string& strTag = "sim") {
        m_pSim = std::make_unique<CChildProcess>(
            std::vector<std::string>{FAULT_SIM_PATH, "127.0.0.1", std::to_string(m_nPort), "--seconds",
                                     std::to_string(nSeconds), "--words", "4096", "--mode", strMode},
            "", m_strWork + "/" + strTag + ".out", m_strWork + "/" + strTag + ".err");
    }

    // Waits until the simulation has had a good transaction; its time.
    long long WaitTraffic() {
        EXPECT_TRUE(m_pSim->WaitForOutput("TRAFFIC ", 20000)) << m_pSim->Out() << m_pSim->Err();
        return TrafficSince(m_pSim->Out());
    }

    // Waits for the simulation's end (bounded: nothing may hang) and checks
    // what holds under every fault. The summary, for the case's own checks.
    std::map<std::string, long long> EndSim(int nBoundMs) {
        EXPECT_EQ(m_pSim->WaitExit(nBoundMs), 0) << "the simulation hung or failed\n"
                                                 << m_pSim->Out() << m_pSim->Err();
        const std::string strOut = m_pSim->Out();
        auto m = ParseSummary(strOut);
        EXPECT_FALSE(m.empty()) << strOut << m_pSim->Err();
        if (!m.empty())
            std::printf("%s", strOut.substr(strOut.rfind("SUMMARY ")).c_str());
        EXPECT_EQ(m["mismatches"], 0) << "a transaction ended TLM_OK_RESPONSE with wrong data\n" << m_pSim->Out();
        return m;
    }

    void ExpectFirstErrorWithinTimeout(const std::map<std::string, long long>& m, long long tFault) {
        ASSERT_GT(m.at("failed"), 0) << m_pSim->Out();
        EXPECT_LE(m.at("first_error_ms") - tFault, kLibraryTimeoutMs + kSlackMs)
            << "the first error reached the simulation too late";
        EXPECT_LE(m.at("max_call_ms"), kLibraryTimeoutMs + kSlackMs) << "one transaction waited too long";
    }

    // A stop (SIGTERM) now: the server ends within a second, whatever phase it
    // is in, with the exit status of a stop. The time it took.
    long long StopAndExpectPromptEnd() {
        const long long tStop = NowMs();
        m_pServer->Signal(SIGTERM);
        EXPECT_EQ(m_pServer->WaitExit(15000), 0) << m_pServer->Out() << m_pServer->Err();
        const long long nMs = NowMs() - tStop;
        std::printf("server ended %lld ms after the signal\n", nMs);
        EXPECT_LE(nMs, kStopBoundMs + kSlackMs) << m_pServer->Out();
        return tStop;
    }

    // The pane after a stop that ended a transfer: the transfer says it was
    // cancelled, never that the board failed.
    void ExpectCancelledNotFailed() {
        const std::string strOut = m_pServer->Out();
        EXPECT_EQ(strOut.find("USB error"), std::string::npos) << strOut;
        EXPECT_NE(strOut.find("cancelled"), std::string::npos) << strOut;
    }

    // The server's run ends when the simulation has gone (no --repeat).
    void ExpectServerEnds() {
        EXPECT_EQ(m_pServer->WaitExit(10000), 0) << m_pServer->Out() << m_pServer->Err();
    }

    tavro::test::TempDeviceFolder m_Devices;
    std::string m_strWork;
    std::vector<std::unique_ptr<tavro::test::EmulatorProcess>> m_Emulators;
    std::unique_ptr<CChildProcess> m_pServer;
    std::unique_ptr<CChildProcess> m_pSim;
    int m_nPort = 0;
};

// Replies slowed to 300 ms make every moment of the traffic one in which a
// burst is in flight; the kill lands in the middle of one.
class BoardKill : public FaultMatrix {
  protected:
    void Run(const std::string& strMode, const std::string& strError) {
        auto& board = AttachBoard({"--reply-delay-ms=300"});
        ASSERT_TRUE(StartServer());
        StartSim(10, strMode);
        WaitTraffic();
        SleepMs(150);
        const long long tKill = NowMs();
        board.Kill();
        auto m = EndSim(30000);
        ExpectFirstErrorWithinTimeout(m, tKill);
        ExpectServerEnds();
        EXPECT_NE(m_pServer->Out().find(strError), std::string::npos) << m_pServer->Out();
    }
};

TEST_F(BoardKill, MidRead) {
    Run("read", "FPGA Read Error");
}

TEST_F(BoardKill, MidWrite) {
    Run("write", "FPGA Write Error");
}

// Frozen past the library's time-out, then answering again: the transfers in
// the freeze fail, those after it are good on the same connection.
// (The "good again" part needs the board library's re-synchronisation.)
TEST_F(FaultMatrix, BoardFrozenTwelveSecondsThenResumed) {
    auto& board = AttachBoard();
    ASSERT_TRUE(StartServer());
    StartSim(24, "mixed");
    WaitTraffic();
    const long long tFreeze = NowMs();
    ASSERT_EQ(::kill(board.Pid(), SIGSTOP), 0);
    SleepMs(12000);
    const long long tResume = NowMs();
    ASSERT_EQ(::kill(board.Pid(), SIGCONT), 0);
    auto m = EndSim(60000);
    ExpectFirstErrorWithinTimeout(m, tFreeze);
    EXPECT_GT(m["ok_after_last_error"], 0) << "no good transfer after the board came back\n" << m_pSim->Out();
    EXPECT_GT(m["last_ok_ms"], tResume);
    ExpectServerEnds();
}

TEST_F(FaultMatrix, RepliesDropped) {
    AttachBoard({"--drop-replies=fifo"});
    ASSERT_TRUE(StartServer());
    const long long tStart = NowMs();
    StartSim(12, "mixed");
    auto m = EndSim(60000);
    ExpectFirstErrorWithinTimeout(m, tStart);
    EXPECT_EQ(m["ok"], 0) << "a reply that never came was taken as good";
    ExpectServerEnds();
}

// The first two replies come after the library's time-out, the rest on
// time: the late ones fail, and the transfers after them are good (late
// words must not be taken as a later transfer's answer).
TEST_F(FaultMatrix, RepliesLatePastTheTimeoutThenOnTime) {
    AttachBoard({"--reply-delay-ms=6500", "--reply-delay-count=2"});
    ASSERT_TRUE(StartServer());
    const long long tStart = NowMs();
    StartSim(22, "mixed");
    auto m = EndSim(60000);
    ExpectFirstErrorWithinTimeout(m, tStart);
    EXPECT_GT(m["ok_after_last_error"], 0) << "no good transfer once the replies came on time\n" << m_pSim->Out();
    ExpectServerEnds();
}

// A stop while the simulation sends: the server ends within a second, nothing
// more is executed, and the simulation's pending transfer fails (the
// connection is closed) instead of ending well with zeros.
TEST_F(FaultMatrix, StopSignalsDuringTraffic) {
    for (int nSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(nSignal);
        m_Emulators.clear();
        m_nPort = 0;
        AttachBoard();
        ASSERT_TRUE(StartServer("server" + std::to_string(nSignal)));
        StartSim(20, "mixed", "sim" + std::to_string(nSignal));
        WaitTraffic();
        SleepMs(300);
        const long long tStop = NowMs();
        m_pServer->Signal(nSignal);
        EXPECT_EQ(m_pServer->WaitExit(5000), 0) << m_pServer->Out() << m_pServer->Err();
        const long long tEnded = NowMs();
        std::printf("server ended %lld ms after the signal\n", tEnded - tStop);
        EXPECT_LE(tEnded - tStop, 1000 + kSlackMs);
        auto m = EndSim(40000);
        EXPECT_GT(m["failed"], 0);
        EXPECT_LE(m["first_error_ms"] - tStop, 1000 + kSlackMs);
        const std::string strOut = m_pServer->Out();
        EXPECT_EQ(strOut.find("FPGA Read Error Board is closed"), std::string::npos) << strOut;
        EXPECT_EQ(strOut.find("FPGA Write Error Board is closed"), std::string::npos) << strOut;
    }
}

// A stop in each phase of the server's life ends it within a second: while
// it serves and nothing comes (idle), while the first transfer waits on a
// board that never answers, while a transfer after a freeze waits for the
// board to answer the restart of its streams, while it programs a board that
// does not answer, while it enumerates past a frozen board. A transfer that
// the stop ended says it was cancelled.

TEST_F(FaultMatrix, StopWhileIdle) {
    AttachBoard();
    ASSERT_TRUE(StartServer());
    SleepMs(300);
    StopAndExpectPromptEnd();
}

TEST_F(FaultMatrix, StopWhileATransferWaitsOnASilentBoard) {
    AttachBoard({"--drop-replies=fifo"});
    ASSERT_TRUE(StartServer());
    StartSim(20, "mixed");
    ASSERT_TRUE(m_pServer->WaitForOutput("Client Connect", 20000));
    SleepMs(500); // the first write now waits for its reply
    const long long tStop = StopAndExpectPromptEnd();
    auto m = EndSim(40000);
    EXPECT_EQ(m["ok"], 0);
    EXPECT_GT(m["failed"], 0);
    EXPECT_LE(m["first_error_ms"] - tStop, kStopBoundMs + kSlackMs);
    ExpectCancelledNotFailed();
}

// After a freeze every later transfer first restarts the board's streams and
// waits for the board to answer; the stop lands in that wait.
TEST_F(FaultMatrix, StopDuringTheStreamRestartAfterAFreeze) {
    auto& board = AttachBoard();
    ASSERT_TRUE(StartServer());
    StartSim(40, "mixed");
    WaitTraffic();
    ASSERT_TRUE(board.Freeze());
    // The transfer in the freeze fails at the library's time-out; the next
    // one is the restart, which waits (up to the time-out again) for the board.
    ASSERT_TRUE(m_pServer->WaitForOutput("time out", kLibraryTimeoutMs + 10000)) << m_pServer->Out();
    SleepMs(800);
    StopAndExpectPromptEnd();
    board.Thaw();
    EndSim(40000);
    ExpectCancelledNotFailed();
}

// The board takes the design but never answers the configuration status, so
// programming waits for it (up to the library's time-out).
TEST_F(FaultMatrix, StopWhileProgrammingABoardThatDoesNotAnswer) {
    AttachBoard({"--drop-replies=status"});
    SpawnServer();
    SleepMs(1000); // the server is now in the board library, programming
    ASSERT_EQ(m_pServer->Out().find("Server Start..."), std::string::npos) << m_pServer->Out();
    StopAndExpectPromptEnd();
    EXPECT_EQ(m_pServer->Out().find("Server Start..."), std::string::npos) << m_pServer->Out();
}

// A stopped board process in the device folder makes the board list wait
// for its identity (bounded); the stop lands in that wait.
TEST_F(FaultMatrix, StopWhileEnumeratingPastAFrozenBoard) {
    auto& frozen = AttachBoard({}, 0);
    AttachBoard({}, 1);
    ASSERT_TRUE(frozen.Freeze());
    SpawnServer();
    SleepMs(200);
    StopAndExpectPromptEnd();
    frozen.Thaw();
}

// A board process frozen in the device folder (not the one served) must not
// keep the server from starting nor from serving.
// (Bounded enumeration probes are the device layer's part.)
TEST_F(FaultMatrix, FrozenBoardInTheDeviceFolderAtStart) {
    AttachBoard();
    auto& frozen = AttachBoard({}, 1);
    ASSERT_EQ(::kill(frozen.Pid(), SIGSTOP), 0);
    const long long tStart = NowMs();
    ASSERT_TRUE(StartServer()) << m_pServer->Out() << m_pServer->Err();
    std::printf("serving %lld ms after the start\n", NowMs() - tStart);
    StartSim(3, "mixed");
    auto m = EndSim(30000);
    EXPECT_GT(m["ok"], 0);
    EXPECT_EQ(m["failed"], 0) << m_pSim->Out();
    ExpectServerEnds();
    ::kill(frozen.Pid(), SIGCONT);
}

// A simulation killed in the middle of a request: the run ends ("Peer
// Disconnect!"), and the board serves the next simulation correctly.
TEST_F(FaultMatrix, ClientKilledMidRequest) {
    AttachBoard();
    ASSERT_TRUE(StartServer());
    StartSim(20, "mixed");
    WaitTraffic();
    SleepMs(200);
    m_pSim->Signal(SIGKILL);
    ExpectServerEnds();
    EXPECT_NE(m_pServer->Out().find("Peer Disconnect!"), std::string::npos) << m_pServer->Out();

    m_nPort = 0;
    ASSERT_TRUE(StartServer("server2"));
    StartSim(2, "mixed", "sim2");
    auto m = EndSim(30000);
    EXPECT_GT(m["ok"], 0);
    EXPECT_EQ(m["failed"], 0) << m_pSim->Out();
    ExpectServerEnds();
}

} // namespace
