// TAVRO_QDN8_CancelTransfer from another thread, against the board emulator:
// every call that can wait (a transfer and the stream restart before it, the
// waits, the open's status query, programming) ends soon after a cancel,
// whichever of its steps the cancel lands in, and says that it was
// cancelled; the board serves the next call as after any failed transfer.
#include "TempDir.h"

#include <Board.h>
#include <EmulatorProcess.h>
#include <QDNBOARD8.h>
#include <bitgen/BitFile.h>
#include <platform/devio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using tavro::test::EmulatorProcess;
using Clock = std::chrono::steady_clock;

namespace {

// Far above what a cancelled call takes, far below the 5 s waits a lost
// cancel would leave it in: a bound on "no wait is left running".
constexpr auto kEndsSoon = std::chrono::milliseconds(1000);

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

class Cancelling : public ::testing::Test {
  protected:
    void TearDown() override {
        for (auto& b : m_boards)
            b->Thaw();
        TAVRO_QDN8_AppClose(0);
    }
    EmulatorProcess& Board(std::vector<std::string> args) {
        m_boards.push_back(std::make_unique<EmulatorProcess>(m_dev.Path(), std::move(args), 0));
        EXPECT_TRUE(m_boards.back()->Started()) << m_boards.back()->Error();
        return *m_boards.back();
    }
    static std::string Last() { return TAVRO_QDN8_GetLastErrorMsg(0); }

    struct Outcome {
        bool bResult = true;     // what the cancelled call returned
        bool bCancelled = false; // what TAVRO_QDN8_CancelTransfer returned
        Clock::duration afterCancel{};
    };
    // Runs the call on another thread, lets it get into its wait, cancels it
    // and measures how long it still takes.
    static Outcome CancelWhileWaiting(const std::function<bool()>& call, int settleMs = 300) {
        Outcome o;
        std::atomic<bool> bDone{false};
        Clock::time_point tEnd;
        std::thread t([&] {
            o.bResult = call();
            tEnd = Clock::now();
            bDone = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
        const bool bStillRunning = !bDone;
        auto tCancel = Clock::now();
        o.bCancelled = TAVRO_QDN8_CancelTransfer(0);
        t.join();
        EXPECT_TRUE(bStillRunning) << "the call ended before the cancel: nothing was waited for";
        o.afterCancel = tEnd - tCancel;
        return o;
    }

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

    Outcome first = CancelWhileWaiting([&] { return TAVRO_QDN8_ESLReadData(0, dest.data(), 256, 0, lat); });
    EXPECT_FALSE(first.bResult);
    EXPECT_TRUE(first.bCancelled);
    EXPECT_EQ(Last(), "ESLReadData cancelled!");
    EXPECT_LT(first.afterCancel, kEndsSoon) << Ms(first.afterCancel);

    Outcome restart = CancelWhileWaiting([&] { return TAVRO_QDN8_ESLWriteData(0, src.data(), 256, 0, lat); });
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

} // namespace
