// The board library's exports through the Windows build's QDNBOARD8.dll
// under Wine, against board-emulator processes on Linux: the library's
// SetupAPI enumeration, pipe opens, overlapped reads and writes,
// device-control requests and CancelIoEx reach the boards through the
// bridge driver (tests/windows/bridge). The cases are those the board
// library's Linux tests prove through the device layer's stand-in, with the
// same sizes and expectations: open and its checks, ESL transfers with the
// emulator's cycle model up to the largest run, FIFO and non-blocking
// transfers, interrupts, reset and channel select, programming, a board that
// dies, freezes or stays silent, and cancels from another thread.
//
// Run by windows_board_harness (the Linux build), which starts and signals
// the boards on request (bridge/BoardControl.h). The tables both paths run
// are shared (tests/boardlib/ExportCases.h, CancelledTraffic.h). What the
// Linux tests read from the library's insides (its buffers, its board
// table) is not visible through the DLL and is left to them; so is the
// board list's order (the installer registers both boards whether an
// emulator serves them or not).
#include "bridge/BoardControl.h"

#include <CancelledTraffic.h>
#include <ExportCases.h>
#include <QDNBOARD8.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using qdn8test::Args;
using qdn8test::Clock;
using qdn8test::kEndsSoon;
using qdn8test::Ms;
using tavro::test::BoardControl;

namespace {

constexpr unsigned kMostWords = 33554426; // the largest run an export takes

BoardControl& Control() {
    static BoardControl control;
    return control;
}

std::string Last(int nBoard = 0) {
    return TAVRO_QDN8_GetLastErrorMsg(nBoard);
}

std::vector<WORD> Counting(size_t n, WORD first) {
    std::vector<WORD> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

class Bridged : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(Control().Connected()) << Control().Error(); }
    void TearDown() override {
        TAVRO_QDN8_AppClose(0);
        TAVRO_QDN8_AppClose(1);
        for (int nSlot : {0, 1})
            Control().Signal("stop", nSlot);
    }
    // A board on the slot (replacing the one there) with these emulator options.
    static void Board(const Args& args, int nSlot = 0) {
        const std::string strWhy = Control().Start(nSlot, args);
        ASSERT_EQ(strWhy, "") << "board " << nSlot << " not started";
    }
    static void Tell(const char* szWhat, int nSlot = 0) { ASSERT_EQ(Control().Signal(szWhat, nSlot), ""); }
    // A design file written by make-bitfile; its Windows path.
    static std::string Bit(const std::string& strName, const Args& options = {}) {
        std::string strRequest = "bit " + strName;
        for (const std::string& o : options)
            strRequest += " " + o;
        EXPECT_EQ(Control().Ask(strRequest), "");
        return Control().WindowsPath(strName);
    }
};

TEST_F(Bridged, OpenTransferResetChannelSelectAndClose) {
    Board({"--configured"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> src = Counting(4096, 0x100), dest(4096, 0);
    DWORD lat[3] = {};
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), 4096, 0, lat)) << Last();
    EXPECT_EQ(lat[0], 5u + 4096u); // the emulator's cycle model
    EXPECT_EQ(lat[1], 6u);
    EXPECT_EQ(lat[2], 2u + 4096u);
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 4096, 0, lat)) << Last();
    EXPECT_EQ(dest, src);
    EXPECT_EQ(lat[0], 5u);
    EXPECT_EQ(lat[1], 6u + 4096u);
    EXPECT_EQ(lat[2], 2u + 4096u);

    WORD one = 0xBEEF, back[2] = {};
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, &one, 1, 0x10, lat)) << Last();
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, back, 2, 0x0F, lat)) << Last();
    EXPECT_EQ(back[0], src[0x0F]);
    EXPECT_EQ(back[1], 0xBEEF);

    // A second open leaves the board open and usable.
    EXPECT_FALSE(TAVRO_QDN8_AppOpen(0));
    EXPECT_EQ(Last(), "Already Open this Board!");
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, back, 1, 0x10, lat)) << Last();
    EXPECT_EQ(back[0], 0xBEEF);

    // Reset and channel select go as device-control requests; the data
    // streams stay in step after them.
    EXPECT_TRUE(TAVRO_QDN8_AppReset(0)) << Last();
    EXPECT_TRUE(TAVRO_QDN8_AppChannelSelector(0, 0x1234)) << Last();
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, back, 2, 0x0F, lat)) << Last();
    EXPECT_EQ(back[0], src[0x0F]);
    EXPECT_EQ(back[1], 0xBEEF);

    EXPECT_TRUE(TAVRO_QDN8_AppClose(0));
    EXPECT_TRUE(TAVRO_QDN8_AppClose(0));
    EXPECT_FALSE(TAVRO_QDN8_ESLReadData(0, back, 1, 0x10, lat));
}

TEST_F(Bridged, OpenChecksFirmwareProductAndConfiguration) {
    for (const qdn8test::OpenCheck& c : qdn8test::OpenChecks()) {
        SCOPED_TRACE(c.args.empty() ? "not configured" : c.args.back());
        Board(c.args);
        EXPECT_EQ(TAVRO_QDN8_AppOpen(0), c.bOpens) << Last();
        if (!c.bOpens) { // a success keeps the text of before, which the DLL gives no way to clear
            EXPECT_EQ(Last(), c.text);
        }
        TAVRO_QDN8_AppClose(0);
    }
    // Board 1 is registered, but no emulator serves it: its pipes do not open.
    EXPECT_FALSE(TAVRO_QDN8_AppOpen(1));
    EXPECT_EQ(Last(1), "Can not open this board for write!");
}

TEST_F(Bridged, ZeroWordCountsAreServedOrRefusedUpFront) {
    Board({"--configured"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    DWORD lat[3] = {9, 9, 9};
    EXPECT_TRUE(TAVRO_QDN8_ESLWriteData(0, nullptr, 0, 0x20, lat));
    EXPECT_EQ(lat[0] + lat[1] + lat[2], 0u);
    lat[1] = 9;
    EXPECT_TRUE(TAVRO_QDN8_ESLReadData(0, nullptr, 0, 0x20, lat));
    EXPECT_EQ(lat[1], 0u);
    WORD w = 0;
    EXPECT_FALSE(TAVRO_QDN8_AppFIFOReadData(0, &w, 0));
    EXPECT_EQ(Last(), "FIFOReadData: word count 0 out of range (1 to 33554426 words)!");
    EXPECT_FALSE(TAVRO_QDN8_AppFIFOWriteData(0, &w, -1));
    EXPECT_FALSE(TAVRO_QDN8_InterruptWriteData(0, &w, 0));
    EXPECT_EQ(Last(), "InterruptWriteData: word count 0 out of range (1 to 33554426 words)!");
    EXPECT_FALSE(TAVRO_QDN8_ESLReadData(0, &w, 0x80000000u, 0, lat));
    EXPECT_EQ(Last(), "ESLReadData: word count 2147483648 out of range (0 to 33554426 words)!");
    EXPECT_TRUE(TAVRO_QDN8_ESLReadData(0, &w, 1, 0, lat)) << Last(); // the stream is still in step
}

// The largest run the exports take, through the driver and TCP: one ESL
// write and one ESL read of it, the memory wrapping on the way.
TEST_F(Bridged, LargestEslRunIsCarriedByEveryLayer) {
    Board({"--configured"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> src(kMostWords), dest(kMostWords, 0);
    for (unsigned i = 0; i < kMostWords; ++i)
        src[i] = WORD(i % 4096); // every pass over the 4096-word memory writes the same
    DWORD lat[3];
    const auto t0 = Clock::now();
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), kMostWords, 0, lat)) << Last();
    EXPECT_EQ(lat[0], 5u + kMostWords);
    const auto t1 = Clock::now();
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), kMostWords, 0, lat)) << Last();
    EXPECT_TRUE(dest == src);
    EXPECT_EQ(lat[1], 6u + kMostWords);
    std::printf("largest ESL run through the bridge: write %.0f ms, read %.0f ms\n", Ms(t1 - t0),
                Ms(Clock::now() - t1));
}

// FIFO and non-blocking transfers through the loopback design, from one
// word to runs far beyond any one buffer of the pipes.
TEST_F(Bridged, FifoAndNonBlockingTransfersThroughTheLoopbackDesign) {
    Board({"--configured", "--design=loopback"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    for (int nWords : {1, 50, 300, 4099, 1 << 20}) {
        SCOPED_TRACE(nWords);
        std::vector<WORD> src = Counting(size_t(nWords), WORD(nWords)), dest(size_t(nWords), 0);
        ASSERT_TRUE(TAVRO_QDN8_AppFIFOWriteData(0, src.data(), nWords)) << Last();
        ASSERT_TRUE(TAVRO_QDN8_AppFIFOReadData(0, dest.data(), nWords)) << Last();
        EXPECT_TRUE(dest == src);

        std::fill(dest.begin(), dest.end(), 0);
        ASSERT_TRUE(TAVRO_QDN8_NBWriteData(0, src.data(), nWords)) << Last();
        ASSERT_TRUE(TAVRO_QDN8_WaitWriteComplete(0, 5000)) << Last();
        ASSERT_TRUE(TAVRO_QDN8_NBReadData(0, dest.data(), nWords)) << Last();
        ASSERT_TRUE(TAVRO_QDN8_WaitReadComplete(0, 0)) << Last();
        EXPECT_TRUE(dest == src);
        EXPECT_TRUE(TAVRO_QDN8_WaitReadComplete(0, 0)); // nothing outstanding
    }
}

TEST_F(Bridged, InterruptWriteAndWait) {
    Board({"--configured", "--design=loopback", "--interrupt-status=5"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    EXPECT_FALSE(TAVRO_QDN8_WaitInterrupt(0, 0)); // one poll, nothing there
    EXPECT_EQ(Last(), "InterruptWriteData time out!");
    std::vector<WORD> src(100, 0x55); // longer than a fixed command buffer would hold
    ASSERT_TRUE(TAVRO_QDN8_InterruptWriteData(0, src.data(), 100)) << Last();
    EXPECT_TRUE(TAVRO_QDN8_WaitInterrupt(0, 5000)) << Last(); // the status read left outstanding gets the byte
    std::vector<WORD> dest(100);
    ASSERT_TRUE(TAVRO_QDN8_AppFIFOReadData(0, dest.data(), 100)) << Last();
    EXPECT_EQ(dest, src);
}

// Writes are posted, and a pipe keeps the order of its own writes only: the
// board's trace shows the FIFO words written before an interrupt write taken
// before its announcement on the command pipe, and its packet after it.
TEST_F(Bridged, InterruptWriteComesAfterTheFifoWordsWrittenBeforeIt) {
    Board({"--configured", "--design=loopback", "--trace=" + Control().LinuxPath("board.trace")});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> words(1u << 20, 0x0F0F); // 2 MiB, still on its way when the interrupt write starts
    ASSERT_TRUE(TAVRO_QDN8_NBWriteData(0, words.data(), int(words.size()))) << Last();
    WORD irq[3] = {7, 8, 9};
    ASSERT_TRUE(TAVRO_QDN8_InterruptWriteData(0, irq, 3)) << Last();
    ASSERT_TRUE(TAVRO_QDN8_WaitWriteComplete(0, 5000)) << Last();
    std::vector<WORD> back(3);
    ASSERT_TRUE(TAVRO_QDN8_AppFIFOReadData(0, back.data(), 3)) << Last(); // the board has taken it all
    TAVRO_QDN8_AppClose(0);
    Tell("stop");

    std::vector<std::string> lines;
    std::ifstream in(Control().WindowsPath("board.trace"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    auto at = [&](const std::string& what) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(what) != std::string::npos)
                return long(i);
        return -1L;
    };
    const long nFifo = at("W fifo data, 1048576 words");
    const long nAnnounce = at("CMD interrupt write");
    const long nPacket = at("W fifo data, 3 words");
    ASSERT_GE(nFifo, 0);
    ASSERT_GE(nAnnounce, 0);
    ASSERT_GE(nPacket, 0);
    EXPECT_LT(nFifo, nAnnounce);
    EXPECT_LT(nAnnounce, nPacket);
}

TEST_F(Bridged, ProgramsEachSupportedPartFromAMadeDesignFile) {
    for (const char* szPart : qdn8test::SupportedParts()) {
        SCOPED_TRACE(szPart);
        Board({});
        const std::string strBit = Bit("d.bit", {std::string("--part=") + szPart,
                                                 "--bytes=" + std::to_string(qdn8test::kPartTestBitstreamBytes)});
        EXPECT_TRUE(TAVRO_QDN8_ProgramFPGA(0, strBit.c_str())) << Last();
        EXPECT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
        TAVRO_QDN8_AppClose(0);
    }
}

TEST_F(Bridged, ProgrammingFailuresAfterTheFileChecks) {
    for (const qdn8test::ProgrammingFailure& c : qdn8test::ProgrammingFailures()) {
        SCOPED_TRACE(c.text);
        Board(c.args);
        const std::string strBit = Bit("d.bit", c.bNoSync ? Args{"--no-sync"} : Args{});
        EXPECT_FALSE(TAVRO_QDN8_ProgramFPGA(0, strBit.c_str()));
        EXPECT_EQ(Last(), c.text);
    }
}

TEST_F(Bridged, ProgrammingBoardOneLeavesBoardZeroAlone) {
    Board({}, 0);
    Board({}, 1);
    const std::string strBit = Bit("d.bit");
    ASSERT_TRUE(TAVRO_QDN8_ProgramFPGA(1, strBit.c_str())) << Last(1);
    EXPECT_TRUE(TAVRO_QDN8_AppOpen(1)) << Last(1);
    EXPECT_FALSE(TAVRO_QDN8_AppOpen(0));
    EXPECT_EQ(Last(0), "FPGA does not program!");
}

TEST_F(Bridged, BoardThatDiesMakesCallsFailInsteadOfHanging) {
    Board({"--configured"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    WORD w[8] = {};
    DWORD lat[3];
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, w, 8, 0, lat)) << Last();
    Tell("kill");
    EXPECT_FALSE(TAVRO_QDN8_ESLReadData(0, w, 8, 0, lat));
    EXPECT_FALSE(TAVRO_QDN8_ESLWriteData(0, w, 8, 0, lat));
    EXPECT_FALSE(TAVRO_QDN8_WaitInterrupt(0, 100));
    EXPECT_TRUE(TAVRO_QDN8_AppClose(0));
    EXPECT_FALSE(TAVRO_QDN8_AppOpen(0));
    EXPECT_EQ(Last(), "Can not open this board for write!");

    // Another board on the same slot is reached again, with no new install.
    Board({"--configured"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> src = Counting(64, 0x3300), dest(64, 0);
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), 64, 0, lat)) << Last();
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 64, 0, lat)) << Last();
    EXPECT_EQ(dest, src);
}

// A board that is gone: the first transfer fails, and every later one fails
// at once instead of waiting out the time-out again.
TEST_F(Bridged, GoneBoardFailsEveryLaterTransferAtOnce) {
    Board({"--configured"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> w(4096, 0x1234);
    DWORD lat[3];
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, w.data(), 4096, 0, lat)) << Last();
    Tell("kill");
    auto tFirst = Clock::now();
    EXPECT_FALSE(TAVRO_QDN8_ESLReadData(0, w.data(), 4096, 0, lat));
    EXPECT_FALSE(Last().empty());
    auto first = Clock::now() - tFirst;
    Clock::duration slowest{};
    for (int i = 0; i < 20; ++i) {
        auto t0 = Clock::now();
        const bool bWrite = i % 2 == 0;
        bool ok = bWrite ? TAVRO_QDN8_ESLWriteData(0, w.data(), 4096, 0, lat)
                         : TAVRO_QDN8_ESLReadData(0, w.data(), 4096, 0, lat);
        auto took = Clock::now() - t0;
        EXPECT_FALSE(ok);
        EXPECT_EQ(Last().rfind(bWrite ? "ESLWriteData" : "ESLReadData", 0), 0u) << Last();
        // Far below the reply time-out: nothing waits for a board that is gone.
        EXPECT_LT(took, std::chrono::seconds(1)) << i;
        slowest = std::max(slowest, took);
    }
    std::printf("gone board: first failure %.2f ms, slowest later one %.2f ms (%s)\n", Ms(first), Ms(slowest),
                Last().c_str());
}

// Stopped for longer than the reply time-out, then answering again: the
// transfers during the freeze fail with their own texts, and the first one
// after it on the same open board succeeds with the right data.
TEST_F(Bridged, FrozenBoardThatAnswersAgainServesTheNextTransfer) {
    Board({"--configured"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> src = Counting(4096, 0x2000), dest(4096, 0);
    DWORD lat[3];
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), 4096, 0, lat)) << Last();

    Tell("freeze");
    auto frozenAt = Clock::now();
    EXPECT_FALSE(TAVRO_QDN8_ESLReadData(0, dest.data(), 4096, 0, lat));
    EXPECT_EQ(Last().rfind("ESLReadData", 0), 0u) << Last();
    std::vector<WORD> other(4096, 0x5A5A);
    for (int i = 0; Clock::now() < frozenAt + std::chrono::seconds(11); ++i) {
        const bool bWrite = i % 2 == 0;
        EXPECT_FALSE(bWrite ? TAVRO_QDN8_ESLWriteData(0, other.data(), 4096, 0, lat)
                            : TAVRO_QDN8_ESLReadData(0, dest.data(), 4096, 0, lat));
        EXPECT_EQ(Last().rfind(bWrite ? "ESLWriteData" : "ESLReadData", 0), 0u) << Last();
    }
    Tell("thaw");

    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 4096, 0, lat)) << Last();
    EXPECT_EQ(dest, src);
    src = Counting(4096, 0x7000);
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), 4096, 0, lat)) << Last();
    EXPECT_EQ(lat[0], 5u + 4096u);
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 4096, 0, lat)) << Last();
    EXPECT_EQ(dest, src);
    EXPECT_EQ(lat[1], 6u + 4096u);
}

TEST_F(Bridged, EslReplyThatNeverComesTimesOut) {
    Board({"--configured", "--drop-replies=fifo"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    WORD dest[4];
    DWORD lat[3] = {7, 7, 7};
    EXPECT_FALSE(TAVRO_QDN8_ESLReadData(0, dest, 4, 0, lat));
    EXPECT_EQ(Last(), "ESLReadData time out(5 sec.)!");
    EXPECT_EQ(lat[0], 7u); // left as the caller set them
    // The next transfer waits (bounded) for the reply still outstanding, then gives up.
    EXPECT_FALSE(TAVRO_QDN8_ESLWriteData(0, dest, 4, 0, lat));
    EXPECT_TRUE(TAVRO_QDN8_AppClose(0));
}

TEST_F(Bridged, LateReplyIsDroppedAndTheNextTransferGetsItsOwn) {
    Board({"--configured", "--reply-delay-ms=6500", "--reply-delay-count=1"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> src = Counting(64, 0x4000), dest(64, 0);
    DWORD lat[3];
    EXPECT_FALSE(TAVRO_QDN8_ESLWriteData(0, src.data(), 64, 0, lat));
    EXPECT_EQ(Last(), "ESLWriteData time out(5 sec.)!");
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 64, 0, lat)) << Last();
    EXPECT_EQ(dest, src);
    EXPECT_EQ(lat[1], 6u + 64u);
}

// A reply that ends short is a USB error with its own text, never padded
// data; only a cancel says "cancelled".
TEST_F(Bridged, ShortRepliesAreUsbErrors) {
    qdn8test::CallBuffers b;
    for (const qdn8test::ShortReply& c : qdn8test::ShortReplies()) {
        SCOPED_TRACE(c.text);
        Board({"--configured", "--short-replies=fifo", std::string("--design=") + c.design});
        ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
        if (std::string(c.design) == "loopback") {
            ASSERT_TRUE(TAVRO_QDN8_AppFIFOWriteData(0, b.w, 8)) << Last();
        }
        EXPECT_FALSE(qdn8test::RunCall(c.call, b, 8));
        EXPECT_EQ(Last(), c.text);
        TAVRO_QDN8_AppClose(0);
    }
}

// TAVRO_QDN8_CancelTransfer from another thread, carried to the driver's
// cancel routine by CancelIoEx.
class Cancelling : public Bridged {};
using qdn8test::CancelOutcome;
using qdn8test::CancelWhileWaiting;

// After a freeze and a failed transfer, the next transfer first restarts the
// streams and waits for the board to answer a device-control request; a
// cancel during that wait ends it, and the board, once it runs again,
// serves the next transfer with the right data.
TEST_F(Cancelling, CancelDuringTheStreamRestartEndsTheTransfer) {
    Board({"--configured"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> src = Counting(256, 0x4100), dest(256, 0);
    DWORD lat[3];
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), 256, 0, lat)) << Last();
    Tell("freeze");

    CancelOutcome first = CancelWhileWaiting([&] { return TAVRO_QDN8_ESLReadData(0, dest.data(), 256, 0, lat); });
    EXPECT_FALSE(first.bResult);
    EXPECT_TRUE(first.bCancelled);
    EXPECT_EQ(Last(), "ESLReadData cancelled!");
    EXPECT_LT(first.afterCancel, kEndsSoon) << Ms(first.afterCancel);

    CancelOutcome restart = CancelWhileWaiting([&] { return TAVRO_QDN8_ESLWriteData(0, src.data(), 256, 0, lat); });
    EXPECT_FALSE(restart.bResult);
    EXPECT_TRUE(restart.bCancelled);
    EXPECT_EQ(Last(), "ESLWriteData cancelled!");
    EXPECT_LT(restart.afterCancel, kEndsSoon) << Ms(restart.afterCancel);
    std::printf("frozen board: first transfer ended %.1f ms after the cancel, the restart %.1f ms after it\n",
                Ms(first.afterCancel), Ms(restart.afterCancel));

    Tell("thaw");
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 256, 0, lat)) << Last();
    EXPECT_EQ(dest, src);
}

// One case per kind of wait, each cancelled while it waits; a board that was
// frozen serves the next transfers once it runs again.
TEST_F(Cancelling, EveryWaitEndsSoonAfterACancelAndSaysSo) {
    qdn8test::CallBuffers b;
    DWORD lat[3];
    b.bitFile = Bit("d.bit");
    for (const qdn8test::CancelledWait& c : qdn8test::CancelledWaits()) {
        SCOPED_TRACE(c.what);
        Board(c.args);
        ASSERT_TRUE(qdn8test::RunSetup(c.setup, b, [] { return Control().Signal("freeze", 0).empty(); })) << Last();
        CancelOutcome o = CancelWhileWaiting([&] { return qdn8test::RunCall(c.call, b, 64); });
        EXPECT_FALSE(o.bResult);
        EXPECT_TRUE(o.bCancelled);
        EXPECT_EQ(Last(), c.text);
        EXPECT_LT(o.afterCancel, kEndsSoon) << Ms(o.afterCancel);
        std::printf("%-55s ended %6.1f ms after the cancel\n", c.what, Ms(o.afterCancel));
        Tell("thaw");
        if (c.bServesAfter) {
            std::vector<WORD> src = Counting(32, 0x600), dest(32, 0);
            EXPECT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), 32, 0, lat)) << Last();
            EXPECT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 32, 0, lat)) << Last();
            EXPECT_EQ(dest, src);
        }
        TAVRO_QDN8_AppClose(0);
    }
}

// A cancel that lands at the very start of a call (the canceller tries until
// a call is in progress), so at whichever early step the call is in. Every
// call ends soon after the cancel that reached it and says so; the replies,
// late by design, of the cancelled calls never reach a later one.
TEST_F(Cancelling, ACancelAtAnyStepOfACallIsNotLost) {
    Board({"--configured", "--reply-delay-ms=1500"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> buf(256, 0x1111);
    DWORD lat[3];
    struct Kind {
        const char* text;
        std::function<bool()> call;
    };
    const Kind kinds[] = {
        {"ESLReadData cancelled!", [&] { return TAVRO_QDN8_ESLReadData(0, buf.data(), 256, 0, lat); }},
        {"ESLWriteData cancelled!", [&] { return TAVRO_QDN8_ESLWriteData(0, buf.data(), 256, 0, lat); }},
        {"FIFOReadData cancelled!", [&] { return TAVRO_QDN8_AppFIFOReadData(0, buf.data(), 16); }},
    };
    Clock::duration slowest{};
    for (int i = 0; i < 60; ++i) {
        const Kind& k = kinds[i % 3];
        bool bResult = true;
        std::atomic<bool> bDone{false};
        Clock::time_point tEnd;
        std::thread t([&] {
            bResult = k.call();
            tEnd = Clock::now();
            bDone = true;
        });
        Clock::time_point tCancel;
        do {
            tCancel = Clock::now();
        } while (!TAVRO_QDN8_CancelTransfer(0) && !bDone);
        t.join();
        EXPECT_FALSE(bResult) << i;
        EXPECT_EQ(Last(), k.text) << i;
        EXPECT_LT(tEnd - tCancel, kEndsSoon) << i << ": " << Ms(tEnd - tCancel);
        slowest = std::max(slowest, tEnd - tCancel);
    }
    std::printf("cancelled at the start: slowest call ended %.1f ms after its cancel\n", Ms(slowest));

    std::vector<WORD> src = Counting(256, 0x0900), dest(256, 0);
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), 256, 0, lat)) << Last();
    EXPECT_EQ(lat[0], 5u + 256u);
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 256, 0, lat)) << Last();
    EXPECT_EQ(dest, src);
}

// With no call in progress a cancel ends nothing, says so, and is not kept.
TEST_F(Cancelling, CancelWithNothingInProgressEndsNothing) {
    EXPECT_FALSE(TAVRO_QDN8_CancelTransfer(0)); // closed
    EXPECT_FALSE(TAVRO_QDN8_CancelTransfer(2));
    EXPECT_FALSE(TAVRO_QDN8_CancelTransfer(-1));
    Board({"--configured"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    EXPECT_FALSE(TAVRO_QDN8_CancelTransfer(0)); // open and idle
    std::vector<WORD> src = Counting(64, 1), dest(64, 0);
    DWORD lat[3];
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), 64, 0, lat)) << Last();
    EXPECT_FALSE(TAVRO_QDN8_CancelTransfer(0));
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 64, 0, lat)) << Last();
    EXPECT_EQ(dest, src);
}

// Another thread cancels whatever is in flight at a steady beat: no read
// that succeeds returns a word other than the last one written there, and
// once the cancelling stops every transfer succeeds again. A transfer takes
// longer through Wine than on Linux, so besides the Linux tests' beat (1 ms,
// which ends nearly every transfer in its first steps) slower ones let many
// transfers succeed and land the cancels anywhere in the others.
TEST_F(Cancelling, TransfersCancelledAtAnyStepNeverReturnWrongData) {
    for (int nBeatMs : {1, 4, 10}) {
        SCOPED_TRACE(nBeatMs);
        Board({"--configured", "--memory-words=512"});
        ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
        const std::string strLabel = "cancelled every " + std::to_string(nBeatMs) + " ms";
        tavro::test::RunCancelledTraffic(512, 1000, 200, std::chrono::milliseconds(nBeatMs), strLabel.c_str());
        TAVRO_QDN8_AppClose(0);
    }
}

} // namespace
