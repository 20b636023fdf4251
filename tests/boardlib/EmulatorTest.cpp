// The exports end to end against the board emulator: open and its checks,
// ESL transfers with the emulator's cycle model, FIFO and interrupt
// transfers, and FPGA configuration from generated design files.
#include "CancelledTraffic.h"
#include "EmulatorArgs.h"
#include "ExportCases.h"
#include "TempDir.h"

#include <Board.h>
#include <EmulatorProcess.h>
#include <QDNBOARD8.h>
#include <platform/devio.h>
#include <bitgen/BitFile.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <string>
#include <vector>

using tavro::test::EmulatorProcess;

namespace {

class Emulated : public ::testing::Test {
  protected:
    void TearDown() override {
        TAVRO_QDN8_AppClose(0);
        TAVRO_QDN8_AppClose(1);
    }
    // Starts a board in the given slot with the given emulator options.
    EmulatorProcess& Board(std::vector<std::string> args, int slot = 0) {
        m_boards.push_back(std::make_unique<EmulatorProcess>(m_dev.Path(), qdn8test::BoardArgs(std::move(args)), slot));
        EXPECT_TRUE(m_boards.back()->Started()) << m_boards.back()->Error();
        return *m_boards.back();
    }
    std::string Last(int b = 0) const { return TAVRO_QDN8_GetLastErrorMsg(b); }

    qdn8test::DeviceFolder m_dev;
    std::vector<std::unique_ptr<EmulatorProcess>> m_boards;
};

TEST_F(Emulated, OpenTransferAndClose) {
    Board({"--configured"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> src(4096), dest(4096, 0);
    std::iota(src.begin(), src.end(), WORD(0x100));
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
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, &one, 1, 0x10, lat));
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, back, 2, 0x0F, lat));
    EXPECT_EQ(back[0], src[0x0F]);
    EXPECT_EQ(back[1], 0xBEEF);

    // A second open leaves the board open and usable.
    EXPECT_FALSE(TAVRO_QDN8_AppOpen(0));
    EXPECT_EQ(Last(), "Already Open this Board!");
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, back, 1, 0x10, lat));
    EXPECT_EQ(back[0], 0xBEEF);
    EXPECT_EQ(Last(), "Already Open this Board!"); // kept across a later success

    EXPECT_TRUE(TAVRO_QDN8_AppReset(0));
    EXPECT_TRUE(TAVRO_QDN8_AppChannelSelector(0, 0x1234));
    EXPECT_EQ(qdn8::g_Boards[0].Channel, 0x34u);
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, back, 1, 0x10, lat)); // the stream stays in step

    EXPECT_TRUE(TAVRO_QDN8_AppClose(0));
    EXPECT_TRUE(TAVRO_QDN8_AppClose(0));
    EXPECT_FALSE(TAVRO_QDN8_ESLReadData(0, back, 1, 0x10, lat));
}

TEST_F(Emulated, OpenChecksFirmwareProductAndConfiguration) {
    for (const qdn8test::OpenCheck& c : qdn8test::OpenChecks()) {
        qdn8::SetLastErrorMsg(0, "");
        qdn8test::DeviceFolder dev;
        EmulatorProcess board(dev.Path(), qdn8test::BoardArgs(c.args));
        ASSERT_TRUE(board.Started()) << board.Error();
        EXPECT_EQ(TAVRO_QDN8_AppOpen(0), c.bOpens) << c.text;
        EXPECT_EQ(Last(), c.text);
        TAVRO_QDN8_AppClose(0);
    }
    // Only one board attached: board 1 has no interface.
    qdn8test::DeviceFolder dev;
    EmulatorProcess board(dev.Path(), qdn8test::BoardArgs({"--configured"}));
    EXPECT_FALSE(TAVRO_QDN8_AppOpen(1));
    EXPECT_EQ(Last(1), "Can not open this board for write!");
}

TEST_F(Emulated, EslReadBufferIsReusedGrownAndReleasedByClose) {
    Board({"--configured"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0));
    std::vector<WORD> dest(101);
    DWORD lat[3];
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 100, 0, lat));
    EXPECT_EQ(qdn8::g_nEslReadBufferWords, 106u);
    WORD* pBuffer = qdn8::g_pEslReadBuffer;
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 10, 0, lat));
    EXPECT_EQ(qdn8::g_pEslReadBuffer, pBuffer);
    EXPECT_EQ(qdn8::g_nEslReadBufferWords, 106u);
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 101, 0, lat));
    EXPECT_EQ(qdn8::g_nEslReadBufferWords, 107u);
    // The buffer is the library's, not the board's: closing board 0 releases
    // it, and board 1's next read allocates a fresh one.
    Board({"--configured"}, 1);
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(1)) << Last(1);
    EXPECT_TRUE(TAVRO_QDN8_AppClose(0));
    EXPECT_EQ(qdn8::g_pEslReadBuffer, nullptr);
    EXPECT_EQ(qdn8::g_nEslReadBufferWords, 0u);
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(1, dest.data(), 10, 0, lat)) << Last(1);
    EXPECT_EQ(qdn8::g_nEslReadBufferWords, 16u);
}

TEST_F(Emulated, ZeroWordCountsAreServedOrRefusedUpFront) {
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
    EXPECT_FALSE(TAVRO_QDN8_ESLReadData(0, &w, 0x80000000u, 0, lat)); // its byte counts would not fit
    EXPECT_EQ(Last(), "ESLReadData: word count 2147483648 out of range (0 to 33554426 words)!");
    EXPECT_TRUE(TAVRO_QDN8_ESLReadData(0, &w, 1, 0, lat)); // and the stream is still in step
}

// The largest run the exports take goes through every layer below: one
// ESL write and one ESL read of it, the memory wrapping on the way.
TEST_F(Emulated, LargestRunIsCarriedByEveryLayer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an instrumented emulator needs about the reply time-out for 32 Mi words; "
                    "the optimised build runs this";
#endif
    Board({"--configured"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    constexpr unsigned kMost = 33554426;
    std::vector<WORD> src(kMost), dest(kMost, 0);
    for (unsigned i = 0; i < kMost; ++i)
        src[i] = WORD(i % 4096); // every pass over the 4096-word memory writes the same
    DWORD lat[3];
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), kMost, 0, lat)) << Last();
    EXPECT_EQ(lat[0], 5u + kMost);
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), kMost, 0, lat)) << Last();
    EXPECT_TRUE(dest == src);
    EXPECT_EQ(lat[1], 6u + kMost);
}

TEST_F(Emulated, BoardThatDiesMakesCallsFailInsteadOfHanging) {
    EmulatorProcess& board = Board({"--configured"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    WORD w[8] = {};
    DWORD lat[3];
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, w, 8, 0, lat));
    board.Kill();
    EXPECT_FALSE(TAVRO_QDN8_ESLReadData(0, w, 8, 0, lat));
    EXPECT_FALSE(TAVRO_QDN8_ESLWriteData(0, w, 8, 0, lat));
    EXPECT_FALSE(TAVRO_QDN8_WaitInterrupt(0, 100));
    EXPECT_TRUE(TAVRO_QDN8_AppClose(0));
    EXPECT_FALSE(TAVRO_QDN8_AppOpen(0));
    EXPECT_EQ(Last(), "Can not open this board for write!");
}

// A board that stops answering for longer than the reply time-out (its
// process stopped by PID), then answers again: the transfers during the
// freeze fail with their own texts, and the first one after it on the same
// open board succeeds with the right data.
TEST_F(Emulated, FrozenBoardThatAnswersAgainServesTheNextTransfer) {
    EmulatorProcess& board = Board({"--configured"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> src(4096), dest(4096, 0);
    std::iota(src.begin(), src.end(), WORD(0x2000));
    DWORD lat[3];
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), 4096, 0, lat)) << Last();

    ASSERT_TRUE(board.Freeze());
    auto frozenAt = std::chrono::steady_clock::now();
    EXPECT_FALSE(TAVRO_QDN8_ESLReadData(0, dest.data(), 4096, 0, lat));
    // The reply's time-out, or the write before it not taken (the board may
    // have answered the write before it acknowledged its data).
    EXPECT_EQ(Last().rfind("ESLReadData", 0), 0u) << Last();
    // A caller that goes on sending while the board is silent (as the server
    // does for each request of its client), reads and writes in turn.
    std::vector<WORD> other(4096, 0x5A5A);
    for (int i = 0; std::chrono::steady_clock::now() < frozenAt + std::chrono::seconds(11); ++i) {
        qdn8::SetLastErrorMsg(0, "");
        bool write = i % 2 == 0;
        EXPECT_FALSE(write ? TAVRO_QDN8_ESLWriteData(0, other.data(), 4096, 0, lat)
                           : TAVRO_QDN8_ESLReadData(0, dest.data(), 4096, 0, lat));
        EXPECT_EQ(Last().rfind(write ? "ESLWriteData" : "ESLReadData", 0), 0u) << Last();
    }
    board.Thaw();

    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 4096, 0, lat)) << Last();
    EXPECT_EQ(dest, src);
    std::iota(src.begin(), src.end(), WORD(0x7000));
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), 4096, 0, lat)) << Last();
    EXPECT_EQ(lat[0], 5u + 4096u);
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 4096, 0, lat)) << Last();
    EXPECT_EQ(dest, src);
    EXPECT_EQ(lat[1], 6u + 4096u);
}

// A board that is gone: the first transfer fails, and every later one fails
// at once instead of waiting out the time-out again.
TEST_F(Emulated, GoneBoardFailsEveryLaterTransferAtOnce) {
    EmulatorProcess& board = Board({"--configured"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> w(4096, 0x1234);
    DWORD lat[3];
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, w.data(), 4096, 0, lat));
    board.Kill();
    auto tFirst = std::chrono::steady_clock::now();
    EXPECT_FALSE(TAVRO_QDN8_ESLReadData(0, w.data(), 4096, 0, lat));
    EXPECT_FALSE(Last().empty());
    auto first = std::chrono::steady_clock::now() - tFirst;
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 20; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        qdn8::SetLastErrorMsg(0, "");
        bool ok = i % 2 ? TAVRO_QDN8_ESLReadData(0, w.data(), 4096, 0, lat)
                        : TAVRO_QDN8_ESLWriteData(0, w.data(), 4096, 0, lat);
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_FALSE(ok);
        EXPECT_NE(Last(), "") << "every failure has its own text";
        // Far below the reply time-out: nothing waits for a board that is gone.
        EXPECT_LT(took, std::chrono::seconds(1)) << i;
        slowest = std::max(slowest, took);
    }
    std::printf("gone board: first failure %.2f ms, slowest later one %.2f ms (%s)\n",
                std::chrono::duration<double, std::milli>(first).count(),
                std::chrono::duration<double, std::milli>(slowest).count(), Last().c_str());
}

// A stopped board process in the device folder: it never accepts a
// connection, so every probe of it would wait, and once its backlog is full a
// plain connect would block for ever. Enumerations (far more than its
// backlog holds), the programming and the open of another board all finish,
// and the stopped board is listed again once it answers.
TEST_F(Emulated, FrozenBoardInTheFolderHoldsUpNeitherEnumerationNorStart) {
    EmulatorProcess& frozen = Board({"--configured"}, 0);
    Board({}, 1);
    ASSERT_TRUE(tavro::bitgen::WriteBitFile(m_dev.File("d.bit"), tavro::bitgen::BitFileOptions{}));
    ASSERT_TRUE(frozen.Freeze());
    DEVIO_BOARD_IDENTITY ids[4];
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(DevioEnumBoards(ids, 4), 1) << i;
    EXPECT_EQ(std::string(ids[0].szPath), m_dev.Path() + "/board1");
    auto tEnum = std::chrono::steady_clock::now();
    ASSERT_TRUE(TAVRO_QDN8_ProgramFPGA(0, m_dev.File("d.bit").c_str())) << Last();
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    auto tStart = std::chrono::steady_clock::now();
    WORD w[4] = {1, 2, 3, 4};
    DWORD lat[3];
    EXPECT_TRUE(TAVRO_QDN8_ESLWriteData(0, w, 4, 0, lat)) << Last();
    std::printf("frozen board in the folder: 100 enumerations %lld ms, programming and open %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(tEnum - t0).count()),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(tStart - tEnum).count()));
    // Bounds far above what is expected, far below a wait per probe.
    EXPECT_LT(tEnum - t0, std::chrono::seconds(5));
    EXPECT_LT(tStart - tEnum, std::chrono::seconds(5));
    TAVRO_QDN8_AppClose(0);

    frozen.Thaw();
    int n = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         n != 2 && std::chrono::steady_clock::now() < until;)
        n = DevioEnumBoards(ids, 4);
    EXPECT_EQ(n, 2);
}

// Another thread cancels whatever is in flight every millisecond: transfers
// fail at any step, and each failure restarts the streams. No read that
// succeeds returns a word other than the last one written there (words that
// a failed write may or may not have reached are skipped until rewritten),
// and once the cancelling stops every transfer succeeds again.
TEST_F(Emulated, TransfersCancelledAtAnyStepNeverReturnWrongData) {
    Board({"--configured", "--memory-words=512"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    constexpr unsigned kWords = 512;
    tavro::test::RunCancelledTraffic(kWords, 3000, 200, std::chrono::milliseconds(1), "cancelled at random");
}

TEST_F(Emulated, EslReplyThatNeverComesTimesOut) {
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

TEST_F(Emulated, LateReplyIsDroppedAndTheNextTransferGetsItsOwn) {
    Board({"--configured", "--reply-delay-ms=6500", "--reply-delay-count=1"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> src(64), dest(64, 0);
    std::iota(src.begin(), src.end(), WORD(0x4000));
    DWORD lat[3];
    EXPECT_FALSE(TAVRO_QDN8_ESLWriteData(0, src.data(), 64, 0, lat));
    EXPECT_EQ(Last(), "ESLWriteData time out(5 sec.)!");
    // The write itself went through; its reply lands during this read's
    // bounded wait and is dropped, and the read gets its own reply.
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 64, 0, lat)) << Last();
    EXPECT_EQ(dest, src);
    EXPECT_EQ(lat[1], 6u + 64u);
}

TEST_F(Emulated, ShortReplyIsAUsbError) {
    Board({"--configured", "--short-replies=fifo"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    WORD dest[4];
    DWORD lat[3];
    EXPECT_FALSE(TAVRO_QDN8_ESLWriteData(0, dest, 4, 0, lat));
    EXPECT_EQ(Last(), "ESLWriteData USB error!");
}

TEST_F(Emulated, FifoTransfersThroughTheLoopbackDesign) {
    Board({"--configured", "--design=loopback"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> src(300), dest(300, 0);
    std::iota(src.begin(), src.end(), WORD(7));
    ASSERT_TRUE(TAVRO_QDN8_AppFIFOWriteData(0, src.data(), 300)) << Last();
    ASSERT_TRUE(TAVRO_QDN8_AppFIFOReadData(0, dest.data(), 300)) << Last();
    EXPECT_EQ(dest, src);

    std::fill(dest.begin(), dest.end(), 0);
    ASSERT_TRUE(TAVRO_QDN8_NBWriteData(0, src.data(), 50));
    ASSERT_TRUE(TAVRO_QDN8_WaitWriteComplete(0, 5000)) << Last();
    ASSERT_TRUE(TAVRO_QDN8_NBReadData(0, dest.data(), 50));
    ASSERT_TRUE(TAVRO_QDN8_WaitReadComplete(0, 0)) << Last();
    EXPECT_TRUE(std::equal(src.begin(), src.begin() + 50, dest.begin()));
    EXPECT_TRUE(TAVRO_QDN8_WaitReadComplete(0, 0)); // nothing outstanding
}

TEST_F(Emulated, InterruptWriteAndWait) {
    Board({"--configured", "--design=loopback", "--interrupt-status=5"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    qdn8::SetLastErrorMsg(0, "");
    EXPECT_FALSE(TAVRO_QDN8_WaitInterrupt(0, 0)); // one poll, nothing there
    EXPECT_EQ(Last(), "InterruptWriteData time out!");
    std::vector<WORD> src(100, 0x55); // longer than a fixed command buffer would hold
    ASSERT_TRUE(TAVRO_QDN8_InterruptWriteData(0, src.data(), 100));
    EXPECT_TRUE(TAVRO_QDN8_WaitInterrupt(0, 5000)); // the status read left outstanding gets the byte
    EXPECT_EQ(Last(), "InterruptWriteData time out!");
    std::vector<WORD> dest(100);
    ASSERT_TRUE(TAVRO_QDN8_AppFIFOReadData(0, dest.data(), 100)) << Last();
    EXPECT_EQ(dest, src);
}

// The board keeps the order of writes within a pipe only: an interrupt
// write's announcement on the command pipe could reach the design before
// FIFO words still on their way on the write pipe. The board's trace shows
// the FIFO words written before the interrupt write taken before its
// announcement, and the interrupt packet after it.
TEST_F(Emulated, InterruptWriteComesAfterTheFifoWordsWrittenBeforeIt) {
    const std::string trace = m_dev.File("board.trace");
    EmulatorProcess& board = Board({"--configured", "--design=loopback", "--trace=" + trace});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> words(1u << 20, 0x0F0F); // 2 MiB, still on its way when the interrupt write starts
    ASSERT_TRUE(TAVRO_QDN8_NBWriteData(0, words.data(), int(words.size()))) << Last();
    WORD irq[3] = {7, 8, 9};
    ASSERT_TRUE(TAVRO_QDN8_InterruptWriteData(0, irq, 3)) << Last();
    ASSERT_TRUE(TAVRO_QDN8_WaitWriteComplete(0, 5000)) << Last();
    std::vector<WORD> back(3);
    ASSERT_TRUE(TAVRO_QDN8_AppFIFOReadData(0, back.data(), 3)) << Last(); // the board has taken it all
    TAVRO_QDN8_AppClose(0);
    board.Stop();

    std::vector<std::string> lines;
    {
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    auto at = [&](const std::string& what) {
        for (std::size_t i = 0; i < lines.size(); ++i)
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

// The board list's model text ends in the index the library opens the board
// by (its place among the present boards on the interface), not in its slot,
// unless the board was given its model text or index digit.
TEST_F(Emulated, BoardListShowsTheIndexTheLibraryOpensEachBoardBy) {
    struct Layout {
        const char* what;
        std::vector<std::pair<int, std::vector<std::string>>> boards; // slot, options
        std::vector<std::string> models;                              // as listed, in slot order
    };
    const Layout layouts[] = {
        {"lone board on slot 1", {{1, {}}}, {"QDN8-USB-0"}},
        {"gap in the slots", {{0, {}}, {2, {}}}, {"QDN8-USB-0", "QDN8-USB-1"}},
        {"a board off the interface first", {{0, {"--off-interface"}}, {3, {}}}, {"QDN8-USB-0", "QDN8-USB-0"}},
        {"given texts stay", {{1, {"--index=7"}}, {2, {"--model=Lab Board"}}, {4, {}}},
         {"QDN8-USB-7", "Lab Board", "QDN8-USB-2"}},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.what);
        qdn8test::DeviceFolder dev;
        std::vector<std::unique_ptr<EmulatorProcess>> boards;
        for (const auto& b : l.boards) {
            std::vector<std::string> args = b.second;
            args.push_back("--configured");
            boards.push_back(std::make_unique<EmulatorProcess>(dev.Path(), qdn8test::BoardArgs(args), b.first));
            ASSERT_TRUE(boards.back()->Started()) << boards.back()->Error();
        }
        DEVIO_BOARD_IDENTITY ids[8];
        ASSERT_EQ(DevioEnumBoards(ids, 8), int(l.models.size()));
        for (std::size_t i = 0; i < l.models.size(); ++i) {
            EXPECT_EQ(std::string(ids[i].szModel), l.models[i]);
            std::string model = ids[i].szModel;
            if (!ids[i].bOnInterface || model.rfind("QDN8-USB-", 0) != 0 || model == "QDN8-USB-7")
                continue;
            // What the server does with the text: the last digit is the board index.
            int nBoard = model.back() - '0';
            auto path = qdn8::FindDevicePath(qdn8::BoardInterfaceGuid, DWORD(nBoard));
            ASSERT_TRUE(path != nullptr);
            EXPECT_EQ(std::string(path.get()), std::string(ids[i].szPath));
            if (nBoard < qdn8::kBoardCount) {
                EXPECT_TRUE(TAVRO_QDN8_AppOpen(nBoard)) << Last(nBoard);
                EXPECT_TRUE(TAVRO_QDN8_AppClose(nBoard));
            }
        }
    }
}

TEST_F(Emulated, ProgramsEachSupportedPart) {
    for (const char* part : qdn8test::SupportedParts()) {
        qdn8test::DeviceFolder dev;
        EmulatorProcess board(dev.Path(), qdn8test::BoardArgs());
        ASSERT_TRUE(board.Started()) << board.Error();
        tavro::bitgen::BitFileOptions o;
        o.partName = part;
        o.bitstreamBytes = qdn8test::kPartTestBitstreamBytes;
        ASSERT_TRUE(tavro::bitgen::WriteBitFile(dev.File("d.bit"), o));
        EXPECT_TRUE(TAVRO_QDN8_ProgramFPGA(0, dev.File("d.bit").c_str())) << part << ": " << Last();
        EXPECT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
        TAVRO_QDN8_AppClose(0);
    }
}

TEST_F(Emulated, ProgrammingFailuresAfterTheFileChecks) {
    for (const qdn8test::ProgrammingFailure& c : qdn8test::ProgrammingFailures()) {
        qdn8test::DeviceFolder dev;
        EmulatorProcess board(dev.Path(), qdn8test::BoardArgs(c.args));
        ASSERT_TRUE(board.Started()) << board.Error();
        tavro::bitgen::BitFileOptions bit;
        bit.missingSync = c.bNoSync;
        ASSERT_TRUE(tavro::bitgen::WriteBitFile(dev.File("d.bit"), bit));
        EXPECT_FALSE(TAVRO_QDN8_ProgramFPGA(0, dev.File("d.bit").c_str())) << c.text;
        EXPECT_EQ(Last(), c.text);
    }
}

TEST_F(Emulated, ProgrammingBoardOneLeavesBoardZeroAlone) {
    Board({}, 0);
    Board({}, 1);
    tavro::bitgen::BitFileOptions o;
    ASSERT_TRUE(tavro::bitgen::WriteBitFile(m_dev.File("d.bit"), o));
    ASSERT_TRUE(TAVRO_QDN8_ProgramFPGA(1, m_dev.File("d.bit").c_str())) << Last(1);
    EXPECT_TRUE(TAVRO_QDN8_AppOpen(1)) << Last(1);
    EXPECT_FALSE(TAVRO_QDN8_AppOpen(0));
    EXPECT_EQ(Last(0), "FPGA does not program!");
}

} // namespace
