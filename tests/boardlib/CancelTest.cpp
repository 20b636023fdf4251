// TAVRO_QDN8_CancelTransfer from another thread, against the board emulator:
// every call that can wait (a transfer and the stream restart before it, the
// waits, the open's status query, programming) ends soon after a cancel,
// whichever of its steps the cancel lands in, and says that it was
// cancelled; the board serves the next call as after any failed transfer.
#include "EmulatorArgs.h"
#include "ExportCases.h"
#include "TempDir.h"

#include <Board.h>
#include <EmulatorProcess.h>
#include <QDNBOARD8.h>
#include <bitgen/BitFile.h>
#include <platform/devio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using qdn8test::CancelWhileWaiting;
using qdn8test::Clock;
using qdn8test::kEndsSoon;
using qdn8test::Ms;
using tavro::test::EmulatorProcess;

namespace {

class Cancelling : public ::testing::Test {
  protected:
    void TearDown() override {
        for (auto& b : m_boards)
            b->Thaw();
        TAVRO_QDN8_AppClose(0);
    }
    EmulatorProcess& Board(std::vector<std::string> args) {
        m_boards.push_back(std::make_unique<EmulatorProcess>(m_dev.Path(), qdn8test::BoardArgs(std::move(args)), 0));
        EXPECT_TRUE(m_boards.back()->Started()) << m_boards.back()->Error();
        return *m_boards.back();
    }
    static std::string Last() { return TAVRO_QDN8_GetLastErrorMsg(0); }

    qdn8test::DeviceFolder m_dev;
    std::vector<std::unique_ptr<EmulatorProcess>> m_boards;
};

// After a board froze (its process stopped by PID) and a transfer failed,
// the next transfer first restarts the streams and waits for the board to
// answer a device-control request. A cancel during that wait ends the
// transfer at once, and the board, once it runs again, serves the next one
// with the right data.
TEST_F(Cancelling, CancelDuringTheStreamRestartEndsTheTransfer) {
    EmulatorProcess& board = Board({"--configured"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> src(256), dest(256, 0);
    std::iota(src.begin(), src.end(), WORD(0x4100));
    DWORD lat[3];
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), 256, 0, lat)) << Last();
    ASSERT_TRUE(board.Freeze());

    qdn8test::CancelOutcome first = CancelWhileWaiting([&] { return TAVRO_QDN8_ESLReadData(0, dest.data(), 256, 0, lat); });
    EXPECT_FALSE(first.bResult);
    EXPECT_TRUE(first.bCancelled);
    EXPECT_EQ(Last(), "ESLReadData cancelled!");
    EXPECT_LT(first.afterCancel, kEndsSoon) << Ms(first.afterCancel);

    qdn8test::CancelOutcome restart = CancelWhileWaiting([&] { return TAVRO_QDN8_ESLWriteData(0, src.data(), 256, 0, lat); });
    EXPECT_FALSE(restart.bResult);
    EXPECT_TRUE(restart.bCancelled);
    EXPECT_EQ(Last(), "ESLWriteData cancelled!");
    EXPECT_LT(restart.afterCancel, kEndsSoon) << Ms(restart.afterCancel);
    std::printf("frozen board: first transfer ended %.1f ms after the cancel, the restart %.1f ms after it\n",
                Ms(first.afterCancel), Ms(restart.afterCancel));

    board.Thaw();
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 256, 0, lat)) << Last();
    EXPECT_EQ(dest, src);
}

// One case per kind of wait: each call is cancelled while it waits (for a
// reply that never comes, for a board that stopped taking data, for a
// status byte, during an open or a configuration), ends soon after, and its
// text says that it was cancelled. A board that was frozen serves the next
// transfers once it runs again.
TEST_F(Cancelling, EveryWaitEndsSoonAfterACancelAndSaysSo) {
    qdn8test::CallBuffers b;
    DWORD lat[3];
    b.bitFile = m_dev.File("d.bit");
    ASSERT_TRUE(tavro::bitgen::WriteBitFile(b.bitFile, tavro::bitgen::BitFileOptions{}));
    for (const qdn8test::CancelledWait& c : qdn8test::CancelledWaits()) {
        SCOPED_TRACE(c.what);
        qdn8test::DeviceFolder dev;
        EmulatorProcess board(dev.Path(), qdn8test::BoardArgs(c.args));
        ASSERT_TRUE(board.Started()) << board.Error();
        ASSERT_TRUE(qdn8test::RunSetup(c.setup, b, [&] { return board.Freeze(); })) << Last();
        qdn8test::CancelOutcome o = CancelWhileWaiting([&] { return qdn8test::RunCall(c.call, b, 64); });
        EXPECT_FALSE(o.bResult);
        EXPECT_TRUE(o.bCancelled);
        EXPECT_EQ(Last(), c.text);
        EXPECT_LT(o.afterCancel, kEndsSoon) << Ms(o.afterCancel);
        std::printf("%-55s ended %6.1f ms after the cancel\n", c.what, Ms(o.afterCancel));
        board.Thaw();
        if (c.bServesAfter) {
            std::vector<WORD> src(32), dest(32, 0);
            std::iota(src.begin(), src.end(), WORD(0x600));
            EXPECT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), 32, 0, lat)) << Last();
            EXPECT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 32, 0, lat)) << Last();
            EXPECT_EQ(dest, src);
        }
        TAVRO_QDN8_AppClose(0);
    }
}

// A cancel that lands at the very start of a call (the canceller tries until
// a call is in progress), so at whichever early step the call is in: the
// restart of the streams that every transfer after a cancelled one begins
// with, its waits, a write just started, the gap between two steps. Every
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

    std::vector<WORD> src(256), dest(256, 0);
    std::iota(src.begin(), src.end(), WORD(0x0900));
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), 256, 0, lat)) << Last();
    EXPECT_EQ(lat[0], 5u + 256u);
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 256, 0, lat)) << Last();
    EXPECT_EQ(dest, src);
}

// With no call in progress a cancel ends nothing, says so, and is not kept:
// the next call runs as if there had been none.
TEST_F(Cancelling, CancelWithNothingInProgressEndsNothing) {
    EXPECT_FALSE(TAVRO_QDN8_CancelTransfer(0)); // closed
    EXPECT_FALSE(TAVRO_QDN8_CancelTransfer(2));
    EXPECT_FALSE(TAVRO_QDN8_CancelTransfer(-1));
    Board({"--configured"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    EXPECT_FALSE(TAVRO_QDN8_CancelTransfer(0)); // open and idle
    std::vector<WORD> src(64), dest(64, 0);
    std::iota(src.begin(), src.end(), WORD(1));
    DWORD lat[3];
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), 64, 0, lat)) << Last();
    EXPECT_FALSE(TAVRO_QDN8_CancelTransfer(0));
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 64, 0, lat)) << Last();
    EXPECT_EQ(dest, src);
}

// A real USB error (a reply that ends short) keeps its own text: only a
// cancel says "cancelled".
TEST_F(Cancelling, UsbErrorsKeepTheirTexts) {
    qdn8test::CallBuffers b;
    for (const qdn8test::ShortReply& c : qdn8test::ShortReplies()) {
        qdn8test::DeviceFolder dev;
        EmulatorProcess board(dev.Path(), qdn8test::BoardArgs({"--configured", "--short-replies=fifo", std::string("--design=") + c.design}));
        ASSERT_TRUE(board.Started()) << board.Error();
        ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
        if (std::string(c.design) == "loopback") {
            ASSERT_TRUE(TAVRO_QDN8_AppFIFOWriteData(0, b.w, 8)) << Last();
        }
        EXPECT_FALSE(qdn8test::RunCall(c.call, b, 8));
        EXPECT_EQ(Last(), c.text);
        TAVRO_QDN8_AppClose(0);
    }
}

} // namespace
