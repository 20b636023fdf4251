// The cases of the board library's export tests that run over more than one
// device path: through the Linux device layer against board-emulator
// (EmulatorTest.cpp, CancelTest.cpp) and through the Windows build's
// QDNBOARD8.dll under Wine, whose device calls reach the same emulator
// through the bridge driver (tests/windows/BoardExportsTest.cpp). The
// boards' options, the calls and the texts the exports must answer with are
// here once; the cases that run them are in ExportSuite.h.
#ifndef TAVRO_TESTS_BOARDLIB_EXPORTCASES_H
#define TAVRO_TESTS_BOARDLIB_EXPORTCASES_H

#include <QDNBOARD8.h>
#include <platform/devio.h> // INFINITE

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qdn8test {

using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// The open's checks of the board's firmware, product and configuration.
struct OpenCheck {
    Args args; // emulator options
    bool bOpens;
    const char* text; // the last-error text after the open
};
inline const std::vector<OpenCheck>& OpenChecks() {
    static const std::vector<OpenCheck> cases = {
        {{"--configured", "--firmware-version=0x0301"},
         false,
         "Can not run this TAVRO Engine(0x0301), Version error![0x0300]"},
        {{"--configured", "--product-id=0x0005"}, false, "Can not use this FPGA board."},
        {{"--configured", "--product-id=0x0004"}, true, ""},
        {{}, false, "FPGA does not program!"},
        {{"--configured", "--drop-replies=status"}, false, "FPGA does not program!"},
    };
    return cases;
}

// The parts a design file may name; each is written with one full chunk of
// the configuration stream and a last odd byte.
inline const std::vector<const char*>& SupportedParts() {
    static const std::vector<const char*> parts = {"3s500epq208", "3s250epq208"};
    return parts;
}
constexpr unsigned kPartTestBitstreamBytes = 8193;

// Programming that passes the design file's checks and fails at the board.
struct ProgrammingFailure {
    Args args;
    bool bNoSync; // the design file lacks its sync word (the board never reports configured)
    const char* text;
};
inline const std::vector<ProgrammingFailure>& ProgrammingFailures() {
    static const std::vector<ProgrammingFailure> cases = {
        {{"--never-configured"}, false, "Program First FPGA Design Failed"},
        {{}, true, "Program First FPGA Design Failed"},
        {{"--firmware-version=0x0301"}, false, "Version Error"},
        {{"--product-id=0x0007"}, false, "Version Error"},
        {{"--drop-replies=status"}, false, "USB Data IO Error"},
    };
    return cases;
}

// The calls on board 0 that the tables below make, with the buffers they use.
enum class Call {
    EslRead,
    EslWrite,
    FifoRead,
    NbReadAndWait,    // TAVRO_QDN8_NBReadData, then TAVRO_QDN8_WaitReadComplete(0)
    FifoWriteBig,     // the big buffer, blocking
    WaitWriteForever, // TAVRO_QDN8_WaitWriteComplete(INFINITE)
    InterruptWrite,   // four words
    WaitInterrupt,    // up to a minute
    Open,
    Program, // the design file
};
struct CallBuffers {
    std::vector<WORD> big = std::vector<WORD>(4u << 20, 0x3C3C); // 8 MiB: more than a frozen board's transport takes
    WORD w[64] = {};
    DWORD lat[3] = {};
    std::string bitFile;
};
inline bool RunCall(Call c, CallBuffers& b, unsigned nWords) {
    switch (c) {
    case Call::EslRead: return TAVRO_QDN8_ESLReadData(0, b.w, nWords, 0, b.lat);
    case Call::EslWrite: return TAVRO_QDN8_ESLWriteData(0, b.w, nWords, 0, b.lat);
    case Call::FifoRead: return TAVRO_QDN8_AppFIFOReadData(0, b.w, int(nWords));
    case Call::NbReadAndWait: return TAVRO_QDN8_NBReadData(0, b.w, int(nWords)) && TAVRO_QDN8_WaitReadComplete(0, 0);
    case Call::FifoWriteBig: return TAVRO_QDN8_AppFIFOWriteData(0, b.big.data(), int(b.big.size()));
    case Call::WaitWriteForever: return TAVRO_QDN8_WaitWriteComplete(0, INFINITE);
    case Call::InterruptWrite: return TAVRO_QDN8_InterruptWriteData(0, b.w, 4);
    case Call::WaitInterrupt: return TAVRO_QDN8_WaitInterrupt(0, 60000);
    case Call::Open: return TAVRO_QDN8_AppOpen(0);
    case Call::Program: return TAVRO_QDN8_ProgramFPGA(0, b.bitFile.c_str());
    }
    return false;
}

// A reply that ends short is a USB error with its own text; only a cancel
// says "cancelled".
struct ShortReply {
    const char* design; // loopback: the FIFO words written first come back
    Call call;
    const char* text;
};
inline const std::vector<ShortReply>& ShortReplies() {
    static const std::vector<ShortReply> cases = {
        {"esl", Call::EslRead, "ESLReadData USB error!"},
        {"esl", Call::EslWrite, "ESLWriteData USB error!"},
        {"loopback", Call::FifoRead, "FIFOReadData USB error!"},
        {"loopback", Call::NbReadAndWait, "NBReadData USB error!"},
    };
    return cases;
}

// Far above what a cancelled call takes, far below the 5 s waits a lost
// cancel would leave it in: a bound on "no wait is left running".
constexpr auto kEndsSoon = std::chrono::milliseconds(1000);

inline double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// One case per kind of wait a call can be cancelled in: for a reply that
// never comes, for a board that stopped taking data, for a status byte,
// during an open or a configuration.
enum class Setup {
    None,
    Open,
    OpenAndFreeze,
    OpenFreezeAndStartBigWrite, // a non-blocking write of the big buffer the frozen board does not take
};
struct CancelledWait {
    const char* what;
    Args args;
    Setup setup;
    Call call;
    const char* text;
    bool bServesAfter; // once thawed, the board answers ESL transfers on the same open
};
inline const std::vector<CancelledWait>& CancelledWaits() {
    const Args silentFifo = {"--configured", "--drop-replies=fifo"};
    static const std::vector<CancelledWait> cases = {
        {"ESL read's reply", silentFifo, Setup::Open, Call::EslRead, "ESLReadData cancelled!", false},
        {"ESL write's reply", silentFifo, Setup::Open, Call::EslWrite, "ESLWriteData cancelled!", false},
        {"FIFO read", silentFifo, Setup::Open, Call::FifoRead, "FIFOReadData cancelled!", false},
        {"non-blocking read's wait", silentFifo, Setup::Open, Call::NbReadAndWait, "NBReadData cancelled!", false},
        {"FIFO write to a frozen board", {"--configured"}, Setup::OpenAndFreeze, Call::FifoWriteBig,
         "FIFOWriteData cancelled!", true},
        {"write wait without limit", {"--configured"}, Setup::OpenFreezeAndStartBigWrite, Call::WaitWriteForever,
         "NBWriteData cancelled!", true},
        {"interrupt write behind a write the board does not take", {"--configured"},
         Setup::OpenFreezeAndStartBigWrite, Call::InterruptWrite, "InterruptWriteData cancelled!", true},
        {"interrupt wait", {"--configured", "--interrupt-status=-1"}, Setup::Open, Call::WaitInterrupt,
         "InterruptWriteData cancelled!", true},
        {"open's configuration query", {"--configured", "--drop-replies=status"}, Setup::None, Call::Open,
         "AppOpen cancelled!", false},
        {"configuration's status answer", {"--drop-replies=status"}, Setup::None, Call::Program,
         "ProgramFPGA cancelled!", false},
    };
    return cases;
}
// freeze stops the board (its process), true once it is stopped.
inline bool RunSetup(Setup s, CallBuffers& b, const std::function<bool()>& freeze) {
    switch (s) {
    case Setup::None: return true;
    case Setup::Open: return TAVRO_QDN8_AppOpen(0);
    case Setup::OpenAndFreeze: return TAVRO_QDN8_AppOpen(0) && freeze();
    case Setup::OpenFreezeAndStartBigWrite:
        return TAVRO_QDN8_AppOpen(0) && freeze() && TAVRO_QDN8_NBWriteData(0, b.big.data(), int(b.big.size()));
    }
    return false;
}

struct CancelOutcome {
    bool bResult = true;     // what the cancelled call returned
    bool bCancelled = false; // what TAVRO_QDN8_CancelTransfer returned
    Clock::duration afterCancel{};
};
// Runs the call on another thread, lets it get into its wait, cancels board 0
// and measures how long the call still takes.
inline CancelOutcome CancelWhileWaiting(const std::function<bool()>& call, int nSettleMs = 300) {
    CancelOutcome o;
    std::atomic<bool> bDone{false};
    Clock::time_point tEnd;
    std::thread t([&] {
        o.bResult = call();
        tEnd = Clock::now();
        bDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(nSettleMs));
    const bool bStillRunning = !bDone;
    const auto tCancel = Clock::now();
    o.bCancelled = TAVRO_QDN8_CancelTransfer(0);
    t.join();
    EXPECT_TRUE(bStillRunning) << "the call ended before the cancel: nothing was waited for";
    o.afterCancel = tEnd - tCancel;
    return o;
}

} // namespace qdn8test

#endif
