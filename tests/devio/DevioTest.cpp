// The device I/O layer against the scripted fake board: bulk semantics,
// time-outs, dead boards, cancel and close while a transfer is in flight,
// enumeration and device control.
#include <DeviceTestUtil.h>
#include <EmulatorProcess.h>
#include <ScriptedBoardDevice.h>

#include "BoardBytes.h"

#include <QDN8Protocol.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace tavro::test;
using Bytes = std::vector<std::uint8_t>;

namespace {

class DevioTest : public ::testing::Test {
protected:
    TempDeviceFolder dir;
    ScriptedBoardDevice board{dir.Path()};
};

// Runs three reads on one pipe, each with its answer queued beforehand. An answer shorter than the
// request ends the read successfully, so 12 bytes against 512 asked gives a count of 12, and an
// empty answer gives a successful read of 0 bytes.
TEST_F(DevioTest, ReadCompletesWithWhatTheBoardSentShortOrWhole) {
    TestPipe p(board.DevicePath(), 2);
    ASSERT_TRUE(p.Valid());
    struct Case {
        const char* what;
        Bytes answer;
        std::uint32_t asked;
        std::size_t got;
    } cases[] = {
        {"whole", Bytes(512, 0x11), 512, 512},
        {"short", Bytes(12, 0x22), 512, 12},
        {"zero-length packet", {}, 512, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        board.QueueRead(2, c.answer);
        Bytes got;
        ASSERT_TRUE(p.Read(c.asked, &got));
        EXPECT_EQ(got, c.answer);
        EXPECT_EQ(p.Count(), c.got);
    }
    // The board saw the size the caller asked for each time, not the size of the answer it then
    // gave.
    EXPECT_EQ(board.ReadSizes(2), (std::vector<std::uint32_t>{512, 512, 512}));
}

// Bytes beyond the first read are kept, not dropped: of the 1024 queued, the first read takes 0 to
// 511 and the second 512 to 1023, with only one answer ever queued.
TEST_F(DevioTest, LongerAnswerFillsTheReadAndFeedsTheNext) {
    TestPipe p(board.DevicePath(), 2);
    Bytes answer(1024);
    for (std::size_t i = 0; i < answer.size(); ++i)
        answer[i] = static_cast<std::uint8_t>(i);
    board.QueueRead(2, answer);
    Bytes a, b;
    ASSERT_TRUE(p.Read(512, &a));
    ASSERT_TRUE(p.Read(512, &b));
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(a, answer);
}

// A time-out ends only the wait. The read stays pending through two of them and still takes the
// answer that is queued afterwards.
TEST_F(DevioTest, TransferStaysInFlightAfterATimeOut) {
    TestPipe p(board.DevicePath(), 2);
    ASSERT_TRUE(p.StartRead(512));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(p.Wait(50), WAIT_TIMEOUT);
    DWORD n = 0;
    // With the last argument FALSE the call only polls, so an unfinished transfer shows as
    // ERROR_IO_INCOMPLETE instead of blocking the test.
    EXPECT_FALSE(GetOverlappedResult(p.Handle(), &p.Overlapped(), &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    // A second time-out shows that the first one neither completed nor cancelled the read.
    EXPECT_EQ(p.Wait(50), WAIT_TIMEOUT);
    board.QueueRead(2, Bytes(512, 0x5A));
    ASSERT_EQ(p.Wait(5000), WAIT_OBJECT_0);
    EXPECT_TRUE(p.Ok());
    EXPECT_EQ(p.Data(), Bytes(512, 0x5A));
}

// A waiting caller moves its transfer on itself; these are the transfers the
// I/O thread must finish alone. Waiting on the pipe handle (signalled when
// nothing is in flight) moves nothing on, so only the I/O thread can end them.
TEST_F(DevioTest, TransfersNobodyWaitsForCompleteOnTheirOwn) {
    TestPipe w(board.DevicePath(), 0);
    Bytes big(1536 * 1024, 0x3C); // more than the socket takes at the start
    ASSERT_TRUE(w.StartWrite(big));
    ASSERT_EQ(WaitForSingleObject(w.Handle(), 10000), WAIT_OBJECT_0);
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(w.Handle(), &w.Overlapped(), &n, FALSE));
    EXPECT_EQ(n, big.size());
    ASSERT_TRUE(board.WaitForWrites(0, 1, 5000));
    auto writes = board.Writes(0);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_TRUE(writes[0] == big);

    // A caller that gave up on its read leaves it to the I/O thread.
    TestPipe r(board.DevicePath(), 2);
    ASSERT_TRUE(r.StartRead(512));
    EXPECT_EQ(r.Wait(20), WAIT_TIMEOUT);
    board.QueueRead(2, Bytes(512, 0x77));
    ASSERT_EQ(WaitForSingleObject(r.Handle(), 10000), WAIT_OBJECT_0);
    ASSERT_EQ(r.Wait(0), WAIT_OBJECT_0); // already signalled: collects the outcome
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(r.Data(), Bytes(512, 0x77));
}

// Writes are posted: one completes once the board's side of the transport
// has taken its bytes. A board that takes nothing more (its firmware holds a
// write) lets its socket fill up, and from there on writes stay pending.
constexpr std::size_t kMoreThanTheSocketHolds = 8u << 20;

Bytes Pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12) + seed);
    return b;
}

TEST_F(DevioTest, PostedWritesKeepOrderAndBoundariesAndBackPressureKeepsThemPending) {
    TestPipe p(board.DevicePath(), 0);
    board.HoldWrites(0, true);
    ASSERT_TRUE(p.Write({1, 2, 3, 4})) << "taken by the transport while the board holds it";
    EXPECT_TRUE(board.Writes(0).empty());
    const Bytes big = Pattern(kMoreThanTheSocketHolds, 7);
    ASSERT_TRUE(p.StartWrite(big));
    EXPECT_EQ(p.Wait(100), WAIT_TIMEOUT) << "the board takes nothing: back-pressure";
    board.HoldWrites(0, false);
    ASSERT_EQ(p.Wait(10000), WAIT_OBJECT_0);
    EXPECT_TRUE(p.Ok());
    EXPECT_EQ(p.Count(), big.size());
    ASSERT_TRUE(p.Write({9}));
    ASSERT_TRUE(board.WaitForWrites(0, 3, 5000));
    auto w = board.Writes(0);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], (Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(w[1] == big);
    EXPECT_EQ(w[2], Bytes{9});
}

TEST_F(DevioTest, PostedWritesOnDifferentPipesAreTakenInTheOrderTheyWerePosted) {
    TestPipe cmd(board.DevicePath(), 1);
    TestPipe data(board.DevicePath(), 0);
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(cmd.Write({0x03, 0x00, static_cast<std::uint8_t>(i)}));
        ASSERT_TRUE(data.Write({static_cast<std::uint8_t>(i)}));
    }
    ASSERT_TRUE(board.WaitForWrites(0, 50, 5000));
    std::vector<unsigned> alternating;
    for (int i = 0; i < 50; ++i)
        alternating.insert(alternating.end(), {1u, 0u});
    EXPECT_EQ(board.WriteOrder(), alternating);
}

// The order rule holds under every order a board may be asked to keep:
// writes that completed before the next one started are taken in that
// order, whatever their pipes, and a held write holds back a later one on
// another pipe. Transfers in flight together on different pipes (a command
// posted while a large write is still going out) are taken in whichever
// order the board keeps.
TEST_F(DevioTest, PipesInFlightTogetherFollowTheBoardsOrderAndNothingElseDoes) {
    struct Case {
        const char* order;
        std::vector<unsigned> together; // pipes of the large write and the command, in the order taken
    } cases[] = {{"arrival", {0, 1}}, {"reverse", {1, 0}}, {"1032", {1, 0}}, {"0123", {0, 1}}};
    int slot = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        tavro::devio::PipeOrder order;
        ASSERT_TRUE(tavro::devio::PipeOrder::Parse(c.order, &order));
        ScriptedBoardDevice b(dir.Path(), slot++, order);
        TestPipe data(b.DevicePath(), 0);
        TestPipe cmd(b.DevicePath(), 1);
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(cmd.Write({0x03, 0x00, static_cast<std::uint8_t>(i)}));
            ASSERT_TRUE(data.Write({static_cast<std::uint8_t>(i)}));
        }
        ASSERT_TRUE(b.WaitForWrites(0, 10, 5000));
        std::vector<unsigned> alternating;
        for (int i = 0; i < 10; ++i)
            alternating.insert(alternating.end(), {1u, 0u});
        EXPECT_EQ(b.WriteOrder(), alternating) << "writes that completed before the next started";

        b.ClearLog();
        b.HoldWrites(0, true);
        ASSERT_TRUE(data.Write({1, 2}));
        ASSERT_TRUE(cmd.Write({0x03, 0x00, 7}));
        EXPECT_FALSE(b.WaitForWrites(1, 1, 100)) << "overtook the held write of the other pipe";
        b.ReleaseWrites();
        ASSERT_TRUE(b.WaitForWrites(1, 1, 5000));
        EXPECT_EQ(b.WriteOrder(), (std::vector<unsigned>{0, 1}));

        b.ClearLog();
        b.HoldWrites(0, true);
        b.HoldWrites(1, true);
        ASSERT_TRUE(data.StartWrite(Pattern(kMoreThanTheSocketHolds, 5)));
        ASSERT_TRUE(cmd.Write({0x03, 0x00, 8})) << "posted while the large write is in flight";
        ASSERT_EQ(data.Wait(10000), WAIT_OBJECT_0);
        ASSERT_TRUE(b.WaitForHeldWrite(0, 10000)) << "the board has all of it, and holds it";
        b.ReleaseWrites();
        ASSERT_TRUE(b.WaitForWrites(0, 1, 5000));
        ASSERT_TRUE(b.WaitForWrites(1, 1, 5000));
        EXPECT_EQ(b.WriteOrder(), c.together);
    }
}

// The emulator keeps the order it is given (the same BoardHost serves it),
// and refuses one that names a pipe twice.
TEST_F(DevioTest, EmulatorTakesAPipeOrderOrRefusesIt) {
    EmulatorProcess reverse(dir.Path(), {"--pipe-order=reverse"}, 6);
    EXPECT_TRUE(reverse.Started()) << reverse.Error();
    EmulatorProcess bad(dir.Path(), {"--pipe-order=0012"}, 7);
    EXPECT_FALSE(bad.Started());
    EXPECT_FALSE(DevioBoardPresent(tavro::devio::BoardHost::PathOf(dir.Path(), 7).c_str()));
}

// The items of an emulator's trace, without the time in front of each line.
std::vector<std::string> TraceItems(const std::string& file) {
    std::vector<std::string> items;
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (!f)
        return items;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        std::string s(line);
        const std::size_t at = s.find(" us  ");
        if (at == std::string::npos)
            continue;
        s = s.substr(at + 5);
        while (!s.empty() && s.back() == '\n')
            s.pop_back();
        items.push_back(s);
    }
    std::fclose(f);
    return items;
}

// A board that was stopped finds everything sent meanwhile waiting at once,
// queued behind each other on each connection, and still serves a transfer
// after exactly the writes on other pipes that had completed before it was
// started: command-pipe writes queued before a data write, and data writes
// queued before a command that restarts the command stream (the firmware
// decodes the data with the scramble index each command sets, so an item
// taken out of order is garbage in the trace). Under every order a board can
// be told to keep.
TEST_F(DevioTest, StoppedBoardServesATransferAfterTheWritesCompletedBeforeIt) {
    constexpr unsigned kQueued = 8;
    int slot = 20;
    for (const char* order : {"arrival", "reverse", "1032"}) {
        SCOPED_TRACE(order);
        const std::string trace = dir.Path() + "/trace-" + order;
        EmulatorProcess emu(dir.Path(), {"--trace=" + trace, std::string("--pipe-order=") + order}, slot++);
        ASSERT_TRUE(emu.Started()) << emu.Error();
        ASSERT_TRUE(emu.Freeze());
        std::vector<std::string> expected;
        {
            // On a handle of its own, closed before the data pipe is opened
            // (as an open sends a scramble start): what it wrote still counts.
            TestPipe cmd(emu.DevicePath(), 1);
            for (unsigned i = 1; i <= kQueued; ++i) {
                ASSERT_TRUE(cmd.Write(ScrambleStart(false, i)));
                expected.push_back("CMD scramble start: write pipe, index " + std::to_string(i));
            }
        }
        TestPipe data(emu.DevicePath(), 0);
        TestPipe cmd(emu.DevicePath(), 1);
        WriteScrambler fromLast(kQueued);
        for (unsigned ch = 0; ch < kQueued; ++ch) {
            ASSERT_TRUE(data.Write(fromLast(EngineOption(static_cast<std::uint8_t>(ch)))));
            expected.push_back("W request control: engine option 0x0" + std::to_string(ch) +
                               "01 (channel " + std::to_string(ch) + ")");
        }
        ASSERT_TRUE(cmd.Write(ScrambleStart(false, 3)));
        expected.push_back("CMD scramble start: write pipe, index 3");
        WriteScrambler fromRestart(3);
        ASSERT_TRUE(data.Write(fromRestart(EngineOption(9))));
        expected.push_back("W request control: engine option 0x0901 (channel 9)");
        emu.Thaw();

        std::vector<std::string> items;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            items = TraceItems(trace);
        } while (items.size() < expected.size() && std::chrono::steady_clock::now() < giveUp);
        EXPECT_EQ(items, expected);
    }
}

// A write the board holds until a time is taken when that time comes,
// without anything else happening on the board: the board's wait comes from
// the nearest time its backend names whenever anything is pending.
TEST_F(DevioTest, WriteHeldUntilATimeIsTakenWhenItComes) {
    using Clock = std::chrono::steady_clock;
    TestPipe p(board.DevicePath(), 0);
    const auto until = Clock::now() + std::chrono::milliseconds(300);
    board.HoldWritesUntil(0, until);
    ASSERT_TRUE(p.Write({4, 2}));
    ASSERT_TRUE(board.WaitForWrites(0, 1, 5000)) << "never offered again";
    EXPECT_GE(Clock::now(), until);
    EXPECT_EQ(board.Writes(0), (std::vector<Bytes>{{4, 2}}));
}

// A completed write has been taken by the transport: closing or cancelling
// its handle afterwards takes nothing back, and it keeps its place in the
// start order, so a message posted on another pipe afterwards (a stream
// restart on the command pipe) is taken after it even while the firmware
// holds it.
TEST_F(DevioTest, CompletedWritesSurviveCloseAndCancelAndAHeldOneHoldsBackOtherPipes) {
    TestPipe data(board.DevicePath(), 0);
    TestPipe cmd(board.DevicePath(), 1);
    board.HoldWrites(0, true);
    ASSERT_TRUE(data.Write({1, 2}));
    ASSERT_TRUE(cmd.Write({0x03, 0x00, 7}));
    ASSERT_TRUE(CloseHandle(data.Handle()));
    ASSERT_TRUE(CancelIo(cmd.Handle()));
    EXPECT_FALSE(board.WaitForWrites(1, 1, 200)) << "overtook the held write of the other pipe";
    board.HoldWrites(0, false);
    ASSERT_TRUE(board.WaitForWrites(1, 1, 5000));
    EXPECT_EQ(board.Writes(0), (std::vector<Bytes>{{1, 2}}));
    EXPECT_EQ(board.Writes(1), (std::vector<Bytes>{{0x03, 0x00, 7}}));
    EXPECT_EQ(board.WriteOrder(), (std::vector<unsigned>{0, 1}));
}

TEST_F(DevioTest, WritePendingUnderBackPressureEndsWithCancelCloseOrADeadBoard) {
    enum How { kCancel, kClose, kBoardDies };
    struct Case {
        const char* what;
        How how;
        DWORD error;
    } cases[] = {{"cancel", kCancel, ERROR_OPERATION_ABORTED},
                 {"close", kClose, ERROR_OPERATION_ABORTED},
                 {"board dies", kBoardDies, ERROR_DEVICE_NOT_CONNECTED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedBoardDevice b(dir.Path(), 5);
        TestPipe p(b.DevicePath(), 0);
        b.HoldWrites(0, true);
        ASSERT_TRUE(p.Write({1}));
        ASSERT_TRUE(p.StartWrite(Pattern(kMoreThanTheSocketHolds, 3)));
        ASSERT_EQ(p.Wait(50), WAIT_TIMEOUT);
        OVERLAPPED& ov = p.Overlapped();
        if (c.how == kBoardDies) {
            b.Unplug();
            ASSERT_EQ(p.Wait(5000), WAIT_OBJECT_0);
        } else {
            ASSERT_TRUE(c.how == kCancel ? CancelIo(p.Handle()) : CloseHandle(p.Handle()));
            EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0) << "completed when the call returns";
        }
        EXPECT_EQ(ov.Internal, c.error);
        if (c.how == kCancel) {
            b.HoldWrites(0, false);
            ASSERT_TRUE(p.Write({2})) << "the handle goes on";
            ASSERT_TRUE(b.WaitForWrites(0, 2, 5000));
            EXPECT_EQ(b.Writes(0), (std::vector<Bytes>{{1}, {2}})) << "nothing of the cut-off write";
        }
    }
}

TEST_F(DevioTest, LargeWritesKeepTheirBoundariesAndBytes) {
    TestPipe p(board.DevicePath(), 0);
    const Bytes big = Pattern(1536 * 1024, 0);
    ASSERT_TRUE(p.Write(big));
    ASSERT_TRUE(p.Write({9}));
    ASSERT_TRUE(board.WaitForWrites(0, 2, 5000));
    auto w = board.Writes(0);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_TRUE(w[0] == big);
    EXPECT_EQ(w[1], Bytes{9});
}

TEST_F(DevioTest, FailedTransferReportsAnErrorAndThePipeGoesOn) {
    // A read fails with the board's status.
    TestPipe r(board.DevicePath(), 2);
    board.FailNextTransfer(2);
    ASSERT_TRUE(r.StartRead(512));
    ASSERT_EQ(r.Wait(5000), WAIT_OBJECT_0);
    EXPECT_FALSE(r.Ok());
    EXPECT_EQ(r.Error(), ERROR_GEN_FAILURE);
    board.QueueRead(2, Bytes(512, 1));
    EXPECT_TRUE(r.Read(512, nullptr));

    // A write the board refuses has completed already: a later transfer on
    // the handle (here the next one, a read the board sees after the refusal)
    // fails with the board's status, and the stream stays in step.
    TestPipe w(board.DevicePath(), 0);
    board.FailNextTransfer(0);
    ASSERT_TRUE(w.Write({1, 2}));
    ASSERT_TRUE(board.WaitForRefusals(0, 1, 5000));
    board.QueueRead(0, Bytes(4, 0x44));
    board.QueueRead(0, Bytes(4, 0x55));
    ASSERT_TRUE(w.StartRead(4));
    ASSERT_EQ(w.Wait(5000), WAIT_OBJECT_0);
    EXPECT_FALSE(w.Ok());
    EXPECT_EQ(w.Error(), ERROR_GEN_FAILURE);
    Bytes got;
    ASSERT_TRUE(w.Read(4, &got));
    EXPECT_TRUE(got == Bytes(4, 0x44) || got == Bytes(4, 0x55)) << "a whole answer: the notice went before the read or with it";
    EXPECT_TRUE(w.Write({5, 6}));
    ASSERT_TRUE(board.WaitForWrites(0, 1, 5000));
    EXPECT_EQ(board.Writes(0), (std::vector<Bytes>{{5, 6}}));
}

TEST_F(DevioTest, UnpluggedBoardFailsOutstandingAndLaterTransfers) {
    TestPipe rd(board.DevicePath(), 2);
    TestPipe wr(board.DevicePath(), 0);
    ASSERT_TRUE(wr.Write({1, 2})); // the write pipe has talked to the board before
    ASSERT_TRUE(rd.StartRead(512));
    // The read must have reached the board before the unplug; otherwise the test might only cover
    // a read that never left the caller.
    ASSERT_TRUE(board.WaitForReadRequests(2, 1, 5000));
    board.Unplug();
    ASSERT_EQ(rd.Wait(5000), WAIT_OBJECT_0);
    EXPECT_FALSE(rd.Ok());
    EXPECT_EQ(rd.Error(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(rd.StartRead(512)) << "a dead pipe refuses new transfers at once";
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    // Either outcome is accepted here: the idle write pipe may refuse the start, or accept it and
    // fail on completion. It must not report success.
    if (wr.StartWrite({3, 4})) {
        ASSERT_EQ(wr.Wait(5000), WAIT_OBJECT_0);
        EXPECT_FALSE(wr.Ok());
    }
    // Opening a pipe by name after the unplug fails like a missing file, which differs from the
    // ERROR_DEVICE_NOT_CONNECTED given on handles already open.
    EXPECT_EQ(CreateFileA((board.DevicePath() + "\\PIPE2").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Uses raw handles instead of TestPipe because the buffer and the OVERLAPPED must outlive the
// closed handle to be inspected afterwards.
TEST_F(DevioTest, CloseWhileInFlightLeavesTheBufferAloneAndTheDataToTheNextHandle) {
    // The fill value 0xEE differs from the 0x77 of the answer, so a late copy into this buffer
    // would be visible.
    Bytes buf(512, 0xEE);
    HANDLE ev = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    std::string name = board.DevicePath() + "\\PIPE2";
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    EXPECT_FALSE(ReadFile(h, buf.data(), 512, nullptr, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // Makes sure the board already holds the request, so that the close happens with an answer
    // still owed for it.
    ASSERT_TRUE(board.WaitForReadRequests(2, 1, 5000));
    EXPECT_TRUE(CloseHandle(h));
    board.QueueRead(2, Bytes(512, 0x77));

    // The answer goes to the next read, not into the closed handle's buffer.
    TestPipe next(board.DevicePath(), 2);
    Bytes got;
    ASSERT_TRUE(next.Read(512, &got));
    EXPECT_EQ(got, Bytes(512, 0x77));
    EXPECT_EQ(buf, Bytes(512, 0xEE));
    // Read straight from the OVERLAPPED, because the handle is closed by now and cannot be asked
    // for the result.
    EXPECT_EQ(ov.Internal, ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(CloseHandle(h)) << "a handle closes once";
    CloseHandle(ev);
}

// Cancelling must leave nothing half done: the aborted read is complete at once, and a following
// read on the same handle gets its whole answer.
TEST_F(DevioTest, CancelIoAbortsTheTransferAndThePipeStaysUsable) {
    TestPipe p(board.DevicePath(), 2);
    ASSERT_TRUE(p.StartRead(512));
    ASSERT_TRUE(board.WaitForReadRequests(2, 1, 5000));
    ASSERT_TRUE(CancelIo(p.Handle()));
    // A wait of 0 ms cannot give a late completion time to arrive, so it passes only if the
    // transfer has already ended.
    ASSERT_EQ(p.Wait(0), WAIT_OBJECT_0) << "completed by the time CancelIo returns";
    EXPECT_FALSE(p.Ok());
    EXPECT_EQ(p.Error(), ERROR_OPERATION_ABORTED);
    board.QueueRead(2, Bytes(512, 0x42));
    Bytes got;
    ASSERT_TRUE(p.Read(512, &got));
    EXPECT_EQ(got, Bytes(512, 0x42));
}

std::size_t ThreadsOfThisProcess() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// A handle starts its I/O thread only for work nobody waits for; a cancel
// of a handle with nothing in flight (fresh, or its writes all posted) is
// not such work.
TEST_F(DevioTest, CancelOfAnIdleHandleStartsNoThread) {
    TestPipe pipes[4] = {{board.DevicePath(), 0}, {board.DevicePath(), 1}, {board.DevicePath(), 2},
                         {board.DevicePath(), 3}};
    ASSERT_TRUE(pipes[0].Write({1, 2}));
    ASSERT_TRUE(board.WaitForWrites(0, 1, 5000));
    const std::size_t before = ThreadsOfThisProcess();
    for (TestPipe& p : pipes) {
        EXPECT_TRUE(CancelIo(p.Handle()));
        EXPECT_FALSE(CancelIoEx(p.Handle(), nullptr));
    }
    EXPECT_EQ(ThreadsOfThisProcess(), before);
}

// Three reads are outstanding on one handle at the same time. Round 0 answers them and expects the
// answers in starting order; round 1 cancels and expects all three aborted. The second round also
// shows that the handle is still good after the first.
TEST_F(DevioTest, SeveralTransfersOnOneHandleCompleteInOrderOrCancelTogether) {
    std::string name = board.DevicePath() + "\\PIPE2";
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    constexpr int kN = 3;
    OVERLAPPED ov[kN] = {};
    Bytes buf[kN];
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kN; ++i) {
            // Zeroed afresh each round, so bytes left from an earlier round cannot pass for an
            // answer.
            buf[i].assign(4, 0);
            ov[i].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            EXPECT_FALSE(ReadFile(h, buf[i].data(), 4, nullptr, &ov[i]));
            EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        }
        if (round == 0) {
            for (int i = 0; i < kN; ++i)
                board.QueueRead(2, Bytes(4, static_cast<std::uint8_t>(i + 1)));
        } else {
            // The count includes the three reads of round 0, so kN + 1 = 4 means the first read of
            // this round has arrived. The other two may still be waiting on the caller's side when
            // the cancel comes.
            ASSERT_TRUE(board.WaitForReadRequests(2, kN + 1, 5000));
            ASSERT_TRUE(CancelIo(h));
        }
        for (int i = 0; i < kN; ++i) {
            DWORD n = 0;
            // The last argument TRUE blocks until this transfer has ended, so no separate wait on
            // its event is needed.
            BOOL ok = GetOverlappedResult(h, &ov[i], &n, TRUE);
            if (round == 0) {
                EXPECT_TRUE(ok);
                EXPECT_EQ(buf[i], Bytes(4, static_cast<std::uint8_t>(i + 1))) << i;
            } else {
                EXPECT_FALSE(ok);
                EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED) << i;
                // A cancelled transfer must signal its event too, or a caller waiting on that
                // event would never wake.
                EXPECT_EQ(WaitForSingleObject(ov[i].hEvent, 0), WAIT_OBJECT_0) << i;
            }
            CloseHandle(ov[i].hEvent);
        }
    }
    CloseHandle(h);
}

// Cancels without waiting for the board to see the request, so the cancel may fall before or after
// it is sent. Twenty rounds give both orders a chance.
TEST_F(DevioTest, CancelRightAfterTheStartLeavesNoReplyBehindOnTheStream) {
    TestPipe p(board.DevicePath(), 2);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(p.StartRead(512));
        ASSERT_TRUE(CancelIo(p.Handle()));
        ASSERT_EQ(p.Wait(5000), WAIT_OBJECT_0);
        // Each round has its own tag. The 8 bytes are read as two halves of 4, so a reply left
        // over from an earlier round, or a stream shifted by stray bytes, shows up as a wrong tag
        // or a failed read.
        std::uint8_t tag = static_cast<std::uint8_t>(i);
        board.QueueRead(2, Bytes(8, tag));
        Bytes got;
        ASSERT_TRUE(p.Read(4, &got)) << "round " << i << ": error " << p.Error();
        EXPECT_EQ(got, Bytes(4, tag));
        ASSERT_TRUE(p.Read(4, &got));
        EXPECT_EQ(got, Bytes(4, tag));
    }
}

TEST_F(DevioTest, EnumerationFollowsSlotOrderAndSkipsStaleFolders) {
    ScriptedBoardDevice second(dir.Path(), 3);
    ::mkdir((dir.Path() + "/board1").c_str(), 0700); // left behind by a killed board
    EXPECT_EQ(FindBoardPath(0), board.DevicePath());
    EXPECT_EQ(FindBoardPath(1), second.DevicePath());
    EXPECT_EQ(FindBoardPath(2), "");
    DEVIO_BOARD_IDENTITY one[1];
    EXPECT_EQ(DevioEnumBoards(nullptr, 0), 2);
    EXPECT_EQ(DevioEnumBoards(one, 1), 2) << "the count of all, however few records fit";
    EXPECT_EQ(std::string(one[0].szPath), board.DevicePath());

    GUID g{qdn8::kGuidData1, qdn8::kGuidData2, qdn8::kGuidData3, {}};
    std::memcpy(g.Data4, qdn8::kGuidData4, 8);
    HDEVINFO set = SetupDiGetClassDevsA(&g, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA d{};
    d.cbSize = sizeof d;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &g, 0, &d));
    DWORD need = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &d, nullptr, 0, &need, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<char> buf(need);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf.data());
    detail->cbSize = 5; // what 32-bit code writes
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &d, detail, need, nullptr, nullptr));
    EXPECT_EQ(std::string(detail->DevicePath), board.DevicePath());
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &g, 2, &d));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));

    GUID other = g;
    other.Data1 ^= 1;
    set = SetupDiGetClassDevsA(&other, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &other, 0, &d));
    SetupDiDestroyDeviceInfoList(set);
}

// The layer knows no board: each board names the interface class it
// registers, and a class is listed, and its members counted, on its own.
TEST_F(DevioTest, EachBoardIsListedUnderTheInterfaceClassItRegisters) {
    GUID mine = ScriptedBoardDevice::BoardInterfaceClass();
    GUID other = mine;
    other.Data4[7] ^= 0x5A;
    ScriptedBoardDevice foreign(dir.Path(), 1);
    ScriptedBoardDevice unlisted(dir.Path(), 2);
    ScriptedBoardDevice second(dir.Path(), 3);
    tavro::devio::BoardIdentity id;
    id.model = "OTHER-1";
    id.interfaceClass = other;
    foreign.SetIdentity(id);
    id.model = "NONE-2";
    id.interfaceClass = GUID{};
    unlisted.SetIdentity(id);
    auto members = [](GUID g) {
        std::vector<std::string> paths;
        HDEVINFO set = SetupDiGetClassDevsA(&g, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        SP_DEVICE_INTERFACE_DATA d{};
        d.cbSize = sizeof d;
        for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &g, i, &d); ++i) {
            char buf[512];
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf);
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            if (SetupDiGetDeviceInterfaceDetailA(set, &d, detail, sizeof buf, nullptr, nullptr))
                paths.push_back(detail->DevicePath);
        }
        SetupDiDestroyDeviceInfoList(set);
        return paths;
    };
    EXPECT_EQ(members(mine), (std::vector<std::string>{board.DevicePath(), second.DevicePath()}));
    EXPECT_EQ(members(other), (std::vector<std::string>{foreign.DevicePath()}));
    EXPECT_TRUE(members(GUID{}).empty()) << "no class is no interface";
    DEVIO_BOARD_IDENTITY ids[4];
    ASSERT_EQ(DevioEnumBoards(ids, 4), 4);
    const char* models[] = {"QDN8-USB-0", "OTHER-0", "NONE-2", "QDN8-USB-1"}; // the digit: member index on its class
    const BOOL listed[] = {TRUE, TRUE, FALSE, TRUE};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(ids[i].szModel, models[i]) << i;
        EXPECT_EQ(ids[i].bOnInterface, listed[i]) << i;
    }
}

// A board folder whose sockets are listened on but never accepted on, with
// their backlogs full (all of them, or only the control socket's), as a
// stopped board's are after enough probes: a plain connect to them blocks
// for ever.
class NeverAcceptingBoard {
public:
    explicit NeverAcceptingBoard(const std::string& path, bool onlyControlFull = false) : m_path(path) {
        ::mkdir(path.c_str(), 0700);
        for (const char* name : {"PIPE0", "PIPE1", "PIPE2", "PIPE3", "ctl"}) {
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s/%s", path.c_str(), name);
            int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool full = !onlyControlFull || std::strcmp(name, "ctl") == 0;
            if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l, full ? 0 : 8) == 0)
                m_fds.push_back(l);
            while (full) { // fill the backlog
                int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                    ::close(c);
                    break;
                }
                m_fds.push_back(c);
            }
        }
    }
    ~NeverAcceptingBoard() {
        for (int fd : m_fds)
            ::close(fd);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    std::vector<int> m_fds;
};

// Tries the probe, the enumeration, a pipe open and a device open against the stuck board. Each
// must fail or skip it, while the working board is still found.
TEST_F(DevioTest, BoardThatNeverAcceptsCostsBoundedWaitsAndNoHang) {
    NeverAcceptingBoard stuck(dir.Path() + "/board1");
    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    EXPECT_FALSE(DevioBoardPresent(stuck.Path().c_str()));
    EXPECT_EQ(FindBoardPath(0), board.DevicePath()); // the answering board is still found
    EXPECT_EQ(FindBoardPath(1), "");
    EXPECT_EQ(DevioEnumBoards(nullptr, 0), 1);
    HANDLE h = CreateFileA((stuck.Path() + "\\PIPE0").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    h = CreateFileA(stuck.Path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    // Each step has its own bound (1 s probe, 2 s connects); together far
    // below a wait that never ends.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15));
}

TEST_F(DevioTest, DeviceControlAnswersAndFails) {
    // The probe of the device path itself, as enumeration users do.
    HANDLE dev = CreateFileA(board.DevicePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    ASSERT_NE(dev, INVALID_HANDLE_VALUE);
    CloseHandle(dev);

    TestPipe p(board.DevicePath(), 2);
    board.SetDeviceDescriptor(ScriptedBoardDevice::MakeDeviceDescriptor(0x0301));
    Bytes out(256);
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(p.Handle(), qdn8::kIoctlGetDeviceDescriptor, nullptr, 0, out.data(), 256, &n, nullptr));
    EXPECT_EQ(n, 18u);
    EXPECT_EQ(out[12] | (out[13] << 8), 0x0301);
    EXPECT_FALSE(DeviceIoControl(p.Handle(), qdn8::kIoctlGetDeviceDescriptor, nullptr, 0, out.data(), 8, &n, nullptr))
        << "an answer that does not fit";
    board.FailIoctls(true);
    EXPECT_FALSE(DeviceIoControl(p.Handle(), qdn8::kIoctlGetDeviceDescriptor, nullptr, 0, out.data(), 256, &n, nullptr));
    EXPECT_EQ(board.IoctlCodes().size(), 3u);
}

// A device-control request waits for a board that does not answer (a
// stopped process) or does not accept (its backlog full) up to its bound of
// 5 s; another thread's CancelIoEx ends it at once, as any transfer, and says
// whether it ended anything.
TEST_F(DevioTest, DeviceControlInProgressEndsWithCancel) {
    using Clock = std::chrono::steady_clock;
    EmulatorProcess emulator(dir.Path(), {}, 3);
    ASSERT_TRUE(emulator.Started()) << emulator.Error();
    NeverAcceptingBoard stuck(dir.Path() + "/board4", true);
    struct Case {
        const char* what;
        std::string path;
    } cases[] = {{"stopped board", emulator.DevicePath()}, {"board that does not accept", stuck.Path()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestPipe p(c.path, 2);
        ASSERT_TRUE(p.Valid()) << p.OpenError();
        EXPECT_FALSE(CancelIoEx(p.Handle(), nullptr)) << "nothing in flight";
        EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
        if (c.path == emulator.DevicePath()) {
            ASSERT_TRUE(emulator.Freeze());
        }
        BOOL ok = TRUE;
        DWORD error = 0;
        Clock::duration took{};
        std::thread request([&] {
            Bytes out(256);
            DWORD n = 0;
            const auto t0 = Clock::now();
            ok = DeviceIoControl(p.Handle(), qdn8::kIoctlGetDeviceDescriptor, nullptr, 0, out.data(), 256, &n,
                                 nullptr);
            error = GetLastError();
            took = Clock::now() - t0;
        });
        // Until the request is in flight: the cancel says when it ended one.
        bool ended = false;
        for (auto give = Clock::now() + std::chrono::seconds(3); !ended && Clock::now() < give;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ended = CancelIoEx(p.Handle(), nullptr) != FALSE;
        }
        request.join();
        EXPECT_TRUE(ended);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
        EXPECT_LT(took, std::chrono::seconds(3)) << "ended by the cancel, not by its own bound";
        EXPECT_FALSE(CancelIoEx(p.Handle(), nullptr)) << "nothing left in flight";
        if (c.path == emulator.DevicePath()) {
            emulator.Thaw();
            Bytes out(256);
            DWORD n = 0;
            EXPECT_TRUE(DeviceIoControl(p.Handle(), qdn8::kIoctlGetDeviceDescriptor, nullptr, 0, out.data(), 256, &n,
                                        nullptr))
                << "the handle goes on";
            EXPECT_EQ(n, 18u);
        }
    }
}

TEST_F(DevioTest, BadHandlesAndNamesAreRefused) {
    OVERLAPPED ov{};
    Bytes buf(4);
    struct Case {
        const char* what;
        BOOL result;
        DWORD error;
    } cases[] = {
        {"read on a made-up handle", ReadFile(reinterpret_cast<HANDLE>(0x4242), buf.data(), 4, nullptr, &ov),
         ERROR_INVALID_HANDLE},
        {"close of INVALID_HANDLE_VALUE", CloseHandle(INVALID_HANDLE_VALUE), ERROR_INVALID_HANDLE},
        {"wait on nothing", WaitForSingleObject(nullptr, 0) == WAIT_FAILED ? FALSE : TRUE, ERROR_INVALID_HANDLE},
    };
    for (auto& c : cases) {
        EXPECT_FALSE(c.result) << c.what;
    }
    // A pipe number the board does not have, a pipe name without a number and an unknown name all
    // count as missing files.
    for (const char* leaf : {"\\PIPE7", "\\PIPE", "\\nothing"}) {
        std::string name = board.DevicePath() + leaf;
        EXPECT_EQ(CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr),
                  INVALID_HANDLE_VALUE)
            << leaf;
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << leaf;
    }
}

// Covers both reset modes, a time-out on an unsignalled event, a wake-up from another thread and a
// wait on a closed handle.
TEST(DevioEventTest, ResetModesAndTimeOuts) {
    HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_TIMEOUT);
    // The wait below has no limit, so it returns only because this thread sets the event, whether
    // that happens before or during the wait.
    std::thread t([&] { SetEvent(manual); });
    EXPECT_EQ(WaitForSingleObject(manual, INFINITE), WAIT_OBJECT_0);
    t.join();
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0) << "manual reset stays signalled";
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT) << "auto reset is taken by one wait";
    CloseHandle(manual);
    CloseHandle(automatic);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
}

// The innermost living TempDeviceFolder decides the answer, and the outer one's path is back after
// the inner is destroyed. A folder path cached at the first call would fail the second check.
TEST(DevioFolderTest, SettingIsReadAtEachCall) {
    TempDeviceFolder a;
    EXPECT_EQ(std::string(DevioDeviceFolder()), a.Path());
    {
        TempDeviceFolder b;
        EXPECT_EQ(std::string(DevioDeviceFolder()), b.Path());
    }
    EXPECT_EQ(std::string(DevioDeviceFolder()), a.Path());
}

} // namespace
