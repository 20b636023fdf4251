// The export cases that run over more than one device path, written once:
// through the Linux device layer against board-emulator processes
// (EmulatorTest.cpp, CancelTest.cpp) and through the Windows build's
// QDNBOARD8.dll under Wine, whose device calls reach the same emulator
// through the bridge driver (tests/windows/BoardExportsTest.cpp). Each case
// drives its boards through a BoardRig, which each path implements its own
// way; each suite binds the cases to its test names. What only one path can
// see (the library's insides on Linux, a cleared last-error text) the rig
// says, and the case checks it where it can.
#ifndef TAVRO_TESTS_BOARDLIB_EXPORTSUITE_H
#define TAVRO_TESTS_BOARDLIB_EXPORTSUITE_H

#include "CancelledTraffic.h"
#include "ExportCases.h"

#include <QDNBOARD8.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qdn8test {

// What a design file made for a case holds.
struct DesignOptions {
    std::string part;   // "" = the generator's default part
    unsigned bytes = 0; // configuration stream bytes; 0 = the generator's default
    bool bNoSync = false;
};

// The boards behind board numbers 0 and 1, as a case needs them. Every call
// that fails has already recorded a test failure saying why.
class BoardRig {
  public:
    virtual ~BoardRig() = default;
    // A board on the slot (replacing the one there) with these emulator options.
    virtual bool Start(const Args& args, int nSlot = 0) = 0;
    virtual bool Kill(int nSlot = 0) = 0;   // dies without cleaning up
    virtual bool Freeze(int nSlot = 0) = 0; // stops answering, still there
    virtual bool Thaw(int nSlot = 0) = 0;
    virtual bool Stop(int nSlot = 0) = 0; // ends as asked to
    // A design file; its path as this process passes it to ProgramFPGA ("" on failure).
    virtual std::string DesignFile(const std::string& strName, const DesignOptions& options = {}) = 0;
    // A file in the rig's folder: its path as the emulator is given it, and
    // as this process opens it.
    virtual std::string BoardPath(const std::string& strName) const = 0;
    virtual std::string OwnPath(const std::string& strName) const = 0;
    // Empties the board's last-error text; false where the exports give no way to.
    virtual bool ClearLastError(int nBoard) = 0;
    // The channel the library keeps for the board, where its insides can be read.
    virtual std::optional<unsigned> Channel(int /*nBoard*/) const { return std::nullopt; }
};

inline std::string Last(int nBoard = 0) {
    return TAVRO_QDN8_GetLastErrorMsg(nBoard);
}

inline std::vector<WORD> Counting(size_t n, WORD first) {
    std::vector<WORD> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

inline void ExpectEndedByCancel(const CancelOutcome& o, const char* szText) {
    EXPECT_FALSE(o.bResult);
    EXPECT_TRUE(o.bCancelled);
    EXPECT_EQ(Last(), szText);
    EXPECT_LT(o.afterCancel, kEndsSoon) << Ms(o.afterCancel);
}

namespace cases {

inline void OpenTransferResetChannelSelectAndClose(BoardRig& rig) {
    ASSERT_TRUE(rig.Start({"--configured"}));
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
    EXPECT_EQ(Last(), "Already Open this Board!"); // kept across a later success

    // Reset and channel select go as device-control requests; the data
    // streams stay in step after them.
    EXPECT_TRUE(TAVRO_QDN8_AppReset(0)) << Last();
    EXPECT_TRUE(TAVRO_QDN8_AppChannelSelector(0, 0x1234)) << Last();
    if (const std::optional<unsigned> channel = rig.Channel(0)) {
        EXPECT_EQ(*channel, 0x34u);
    }
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, back, 2, 0x0F, lat)) << Last();
    EXPECT_EQ(back[0], src[0x0F]);
    EXPECT_EQ(back[1], 0xBEEF);

    EXPECT_TRUE(TAVRO_QDN8_AppClose(0));
    EXPECT_TRUE(TAVRO_QDN8_AppClose(0));
    EXPECT_FALSE(TAVRO_QDN8_ESLReadData(0, back, 1, 0x10, lat));
}

inline void OpenChecksFirmwareProductAndConfiguration(BoardRig& rig) {
    for (const OpenCheck& c : OpenChecks()) {
        SCOPED_TRACE(c.args.empty() ? "not configured" : c.args.back());
        // A success keeps the text of before: checked where it can be emptied first.
        const bool bCleared = rig.ClearLastError(0);
        ASSERT_TRUE(rig.Start(c.args));
        EXPECT_EQ(TAVRO_QDN8_AppOpen(0), c.bOpens) << Last();
        if (!c.bOpens || bCleared) {
            EXPECT_EQ(Last(), c.text);
        }
        TAVRO_QDN8_AppClose(0);
    }
    // A board on slot 0 only: board 1 has nothing behind it (under Wine it
    // is registered, but no emulator serves it), so its pipes do not open.
    ASSERT_TRUE(rig.Start({"--configured"}));
    EXPECT_FALSE(TAVRO_QDN8_AppOpen(1));
    EXPECT_EQ(Last(1), "Can not open this board for write!");
}

inline void ZeroWordCountsAreServedOrRefusedUpFront(BoardRig& rig) {
    ASSERT_TRUE(rig.Start({"--configured"}));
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
    EXPECT_TRUE(TAVRO_QDN8_ESLReadData(0, &w, 1, 0, lat)) << Last(); // and the stream is still in step
}

// The largest run the exports take goes through every layer below: one
// ESL write and one ESL read of it, the memory wrapping on the way.
inline void LargestEslRunIsCarriedByEveryLayer(BoardRig& rig) {
    constexpr unsigned kMost = 33554426;
    ASSERT_TRUE(rig.Start({"--configured"}));
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> src(kMost), dest(kMost, 0);
    for (unsigned i = 0; i < kMost; ++i)
        src[i] = WORD(i % 4096); // every pass over the 4096-word memory writes the same
    DWORD lat[3];
    const auto t0 = Clock::now();
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), kMost, 0, lat)) << Last();
    EXPECT_EQ(lat[0], 5u + kMost);
    const auto t1 = Clock::now();
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), kMost, 0, lat)) << Last();
    EXPECT_TRUE(dest == src);
    EXPECT_EQ(lat[1], 6u + kMost);
    std::printf("largest ESL run: write %.0f ms, read %.0f ms\n", Ms(t1 - t0), Ms(Clock::now() - t1));
}

inline void BoardThatDiesMakesCallsFailInsteadOfHanging(BoardRig& rig) {
    ASSERT_TRUE(rig.Start({"--configured"}));
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    WORD w[8] = {};
    DWORD lat[3];
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, w, 8, 0, lat)) << Last();
    ASSERT_TRUE(rig.Kill());
    EXPECT_FALSE(TAVRO_QDN8_ESLReadData(0, w, 8, 0, lat));
    EXPECT_FALSE(TAVRO_QDN8_ESLWriteData(0, w, 8, 0, lat));
    EXPECT_FALSE(TAVRO_QDN8_WaitInterrupt(0, 100));
    EXPECT_TRUE(TAVRO_QDN8_AppClose(0));
    EXPECT_FALSE(TAVRO_QDN8_AppOpen(0));
    EXPECT_EQ(Last(), "Can not open this board for write!");

    // Another board on the same slot is reached again, with nothing set up anew.
    ASSERT_TRUE(rig.Start({"--configured"}));
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> src = Counting(64, 0x3300), dest(64, 0);
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), 64, 0, lat)) << Last();
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 64, 0, lat)) << Last();
    EXPECT_EQ(dest, src);
}

// A board that stops answering for longer than the reply time-out, then
// answers again: the transfers during the freeze fail with their own texts,
// and the first one after it on the same open board succeeds with the
// right data.
inline void FrozenBoardThatAnswersAgainServesTheNextTransfer(BoardRig& rig) {
    ASSERT_TRUE(rig.Start({"--configured"}));
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> src = Counting(4096, 0x2000), dest(4096, 0);
    DWORD lat[3];
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), 4096, 0, lat)) << Last();

    ASSERT_TRUE(rig.Freeze());
    const auto frozenAt = Clock::now();
    EXPECT_FALSE(TAVRO_QDN8_ESLReadData(0, dest.data(), 4096, 0, lat));
    // The reply's time-out, or the write before it not taken (the board may
    // have answered the write before it acknowledged its data).
    EXPECT_EQ(Last().rfind("ESLReadData", 0), 0u) << Last();
    // A caller that goes on sending while the board is silent (as the server
    // does for each request of its client), reads and writes in turn.
    std::vector<WORD> other(4096, 0x5A5A);
    for (int i = 0; Clock::now() < frozenAt + std::chrono::seconds(11); ++i) {
        rig.ClearLastError(0);
        const bool bWrite = i % 2 == 0;
        EXPECT_FALSE(bWrite ? TAVRO_QDN8_ESLWriteData(0, other.data(), 4096, 0, lat)
                            : TAVRO_QDN8_ESLReadData(0, dest.data(), 4096, 0, lat));
        EXPECT_EQ(Last().rfind(bWrite ? "ESLWriteData" : "ESLReadData", 0), 0u) << Last();
    }
    ASSERT_TRUE(rig.Thaw());

    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 4096, 0, lat)) << Last();
    EXPECT_EQ(dest, src);
    src = Counting(4096, 0x7000);
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), 4096, 0, lat)) << Last();
    EXPECT_EQ(lat[0], 5u + 4096u);
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 4096, 0, lat)) << Last();
    EXPECT_EQ(dest, src);
    EXPECT_EQ(lat[1], 6u + 4096u);
}

// A board that is gone: the first transfer fails, and every later one fails
// at once instead of waiting out the time-out again.
inline void GoneBoardFailsEveryLaterTransferAtOnce(BoardRig& rig) {
    ASSERT_TRUE(rig.Start({"--configured"}));
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> w(4096, 0x1234);
    DWORD lat[3];
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, w.data(), 4096, 0, lat)) << Last();
    ASSERT_TRUE(rig.Kill());
    const auto tFirst = Clock::now();
    EXPECT_FALSE(TAVRO_QDN8_ESLReadData(0, w.data(), 4096, 0, lat));
    EXPECT_FALSE(Last().empty());
    const auto first = Clock::now() - tFirst;
    Clock::duration slowest{};
    for (int i = 0; i < 20; ++i) {
        rig.ClearLastError(0);
        const auto t0 = Clock::now();
        const bool bWrite = i % 2 == 0;
        const bool ok = bWrite ? TAVRO_QDN8_ESLWriteData(0, w.data(), 4096, 0, lat)
                               : TAVRO_QDN8_ESLReadData(0, w.data(), 4096, 0, lat);
        const auto took = Clock::now() - t0;
        EXPECT_FALSE(ok);
        EXPECT_NE(Last(), "") << "every failure has its own text";
        EXPECT_EQ(Last().rfind(bWrite ? "ESLWriteData" : "ESLReadData", 0), 0u) << Last();
        // Far below the reply time-out: nothing waits for a board that is gone.
        EXPECT_LT(took, std::chrono::seconds(1)) << i;
        slowest = std::max(slowest, took);
    }
    std::printf("gone board: first failure %.2f ms, slowest later one %.2f ms (%s)\n", Ms(first), Ms(slowest),
                Last().c_str());
}

// Another thread cancels whatever is in flight at a steady beat: transfers
// fail at any step, and each failure restarts the streams. No read that
// succeeds returns a word other than the last one written there, and once
// the cancelling stops every transfer succeeds again. The beats are the
// caller's: a transfer takes longer through Wine than on Linux, so there
// slower beats besides the 1 ms one (which ends nearly every transfer in its
// first steps) let many transfers succeed and land the cancels anywhere in
// the others.
inline void TransfersCancelledAtAnyStepNeverReturnWrongData(BoardRig& rig, const std::vector<int>& beatsMs,
                                                            int nCancelled) {
    for (int nBeatMs : beatsMs) {
        SCOPED_TRACE(nBeatMs);
        ASSERT_TRUE(rig.Start({"--configured", "--memory-words=512"}));
        ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
        const std::string strLabel = "cancelled every " + std::to_string(nBeatMs) + " ms";
        tavro::test::RunCancelledTraffic(512, nCancelled, 200, std::chrono::milliseconds(nBeatMs),
                                         strLabel.c_str());
        TAVRO_QDN8_AppClose(0);
    }
}

inline void EslReplyThatNeverComesTimesOut(BoardRig& rig) {
    ASSERT_TRUE(rig.Start({"--configured", "--drop-replies=fifo"}));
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

inline void LateReplyIsDroppedAndTheNextTransferGetsItsOwn(BoardRig& rig) {
    ASSERT_TRUE(rig.Start({"--configured", "--reply-delay-ms=6500", "--reply-delay-count=1"}));
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> src = Counting(64, 0x4000), dest(64, 0);
    DWORD lat[3];
    EXPECT_FALSE(TAVRO_QDN8_ESLWriteData(0, src.data(), 64, 0, lat));
    EXPECT_EQ(Last(), "ESLWriteData time out(5 sec.)!");
    // The write itself went through; its reply lands during this read's
    // bounded wait and is dropped, and the read gets its own reply.
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 64, 0, lat)) << Last();
    EXPECT_EQ(dest, src);
    EXPECT_EQ(lat[1], 6u + 64u);
}

// FIFO and non-blocking transfers through the loopback design, from one
// word to runs far beyond any one buffer of the pipes.
inline void FifoAndNonBlockingTransfersThroughTheLoopbackDesign(BoardRig& rig) {
    ASSERT_TRUE(rig.Start({"--configured", "--design=loopback"}));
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

inline void InterruptWriteAndWait(BoardRig& rig) {
    ASSERT_TRUE(rig.Start({"--configured", "--design=loopback", "--interrupt-status=5"}));
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    rig.ClearLastError(0);
    EXPECT_FALSE(TAVRO_QDN8_WaitInterrupt(0, 0)); // one poll, nothing there
    EXPECT_EQ(Last(), "InterruptWriteData time out!");
    std::vector<WORD> src(100, 0x55); // longer than a fixed command buffer would hold
    ASSERT_TRUE(TAVRO_QDN8_InterruptWriteData(0, src.data(), 100)) << Last();
    EXPECT_TRUE(TAVRO_QDN8_WaitInterrupt(0, 5000))
        << Last(); // the status read left outstanding gets the byte
    EXPECT_EQ(Last(), "InterruptWriteData time out!");
    std::vector<WORD> dest(100);
    ASSERT_TRUE(TAVRO_QDN8_AppFIFOReadData(0, dest.data(), 100)) << Last();
    EXPECT_EQ(dest, src);
}

// The board keeps the order of writes within a pipe only, and writes are
// posted: an interrupt write's announcement on the command pipe could reach
// the design before FIFO words still on their way on the write pipe. The
// board's trace shows the FIFO words written before the interrupt write
// taken before its announcement, and the interrupt packet after it.
inline void InterruptWriteComesAfterTheFifoWordsWrittenBeforeIt(BoardRig& rig) {
    ASSERT_TRUE(rig.Start({"--configured", "--design=loopback", "--trace=" + rig.BoardPath("board.trace")}));
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> words(1u << 20, 0x0F0F); // 2 MiB, still on its way when the interrupt write starts
    ASSERT_TRUE(TAVRO_QDN8_NBWriteData(0, words.data(), int(words.size()))) << Last();
    WORD irq[3] = {7, 8, 9};
    ASSERT_TRUE(TAVRO_QDN8_InterruptWriteData(0, irq, 3)) << Last();
    ASSERT_TRUE(TAVRO_QDN8_WaitWriteComplete(0, 5000)) << Last();
    std::vector<WORD> back(3);
    ASSERT_TRUE(TAVRO_QDN8_AppFIFOReadData(0, back.data(), 3)) << Last(); // the board has taken it all
    TAVRO_QDN8_AppClose(0);
    ASSERT_TRUE(rig.Stop());

    std::vector<std::string> lines;
    std::ifstream in(rig.OwnPath("board.trace"));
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

inline void ProgramsEachSupportedPart(BoardRig& rig) {
    for (const char* szPart : SupportedParts()) {
        SCOPED_TRACE(szPart);
        ASSERT_TRUE(rig.Start({}));
        const std::string strBit = rig.DesignFile("d.bit", {szPart, kPartTestBitstreamBytes});
        ASSERT_NE(strBit, "");
        EXPECT_TRUE(TAVRO_QDN8_ProgramFPGA(0, strBit.c_str())) << Last();
        EXPECT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
        TAVRO_QDN8_AppClose(0);
    }
}

inline void ProgrammingFailuresAfterTheFileChecks(BoardRig& rig) {
    for (const ProgrammingFailure& c : ProgrammingFailures()) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(rig.Start(c.args));
        DesignOptions design;
        design.bNoSync = c.bNoSync;
        const std::string strBit = rig.DesignFile("d.bit", design);
        ASSERT_NE(strBit, "");
        EXPECT_FALSE(TAVRO_QDN8_ProgramFPGA(0, strBit.c_str()));
        EXPECT_EQ(Last(), c.text);
    }
}

inline void ProgrammingBoardOneLeavesBoardZeroAlone(BoardRig& rig) {
    ASSERT_TRUE(rig.Start({}, 0));
    ASSERT_TRUE(rig.Start({}, 1));
    const std::string strBit = rig.DesignFile("d.bit");
    ASSERT_NE(strBit, "");
    ASSERT_TRUE(TAVRO_QDN8_ProgramFPGA(1, strBit.c_str())) << Last(1);
    EXPECT_TRUE(TAVRO_QDN8_AppOpen(1)) << Last(1);
    EXPECT_FALSE(TAVRO_QDN8_AppOpen(0));
    EXPECT_EQ(Last(0), "FPGA does not program!");
}

// A reply that ends short is a USB error with its own text, never padded
// data: only a cancel says "cancelled".
inline void ShortRepliesAreUsbErrors(BoardRig& rig) {
    CallBuffers b;
    for (const ShortReply& c : ShortReplies()) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(rig.Start({"--configured", "--short-replies=fifo", std::string("--design=") + c.design}));
        ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
        if (std::string(c.design) == "loopback") {
            ASSERT_TRUE(TAVRO_QDN8_AppFIFOWriteData(0, b.w, 8)) << Last();
        }
        EXPECT_FALSE(RunCall(c.call, b, 8));
        EXPECT_EQ(Last(), c.text);
        TAVRO_QDN8_AppClose(0);
    }
}

// After a board froze and a transfer failed, the next transfer first
// restarts the streams and waits for the board to answer a device-control
// request. A cancel during that wait ends the transfer at once, and the
// board, once it runs again, serves the next one with the right data.
inline void CancelDuringTheStreamRestartEndsTheTransfer(BoardRig& rig) {
    ASSERT_TRUE(rig.Start({"--configured"}));
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> src = Counting(256, 0x4100), dest(256, 0);
    DWORD lat[3];
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), 256, 0, lat)) << Last();
    ASSERT_TRUE(rig.Freeze());

    const CancelOutcome first =
        CancelWhileWaiting([&] { return TAVRO_QDN8_ESLReadData(0, dest.data(), 256, 0, lat); });
    ExpectEndedByCancel(first, "ESLReadData cancelled!");
    const CancelOutcome restart =
        CancelWhileWaiting([&] { return TAVRO_QDN8_ESLWriteData(0, src.data(), 256, 0, lat); });
    ExpectEndedByCancel(restart, "ESLWriteData cancelled!");
    std::printf("frozen board: first transfer ended %.1f ms after the cancel, the restart %.1f ms after it\n",
                Ms(first.afterCancel), Ms(restart.afterCancel));

    ASSERT_TRUE(rig.Thaw());
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 256, 0, lat)) << Last();
    EXPECT_EQ(dest, src);
}

// One case per kind of wait: each call is cancelled while it waits (for a
// reply that never comes, for a board that stopped taking data, for a
// status byte, during an open or a configuration), ends soon after, and its
// text says that it was cancelled. A board that was frozen serves the next
// transfers once it runs again.
inline void EveryWaitEndsSoonAfterACancelAndSaysSo(BoardRig& rig) {
    CallBuffers b;
    DWORD lat[3];
    b.bitFile = rig.DesignFile("d.bit");
    ASSERT_NE(b.bitFile, "");
    for (const CancelledWait& c : CancelledWaits()) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(rig.Start(c.args));
        ASSERT_TRUE(RunSetup(c.setup, b, [&] { return rig.Freeze(); })) << Last();
        const CancelOutcome o = CancelWhileWaiting([&] { return RunCall(c.call, b, 64); });
        ExpectEndedByCancel(o, c.text);
        std::printf("%-55s ended %6.1f ms after the cancel\n", c.what, Ms(o.afterCancel));
        ASSERT_TRUE(rig.Thaw());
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
// a call is in progress), so at whichever early step the call is in: the
// restart of the streams that every transfer after a cancelled one begins
// with, its waits, a write just started, the gap between two steps. Every
// call ends soon after the cancel that reached it and says so; the replies,
// late by design, of the cancelled calls never reach a later one.
inline void ACancelAtAnyStepOfACallIsNotLost(BoardRig& rig) {
    ASSERT_TRUE(rig.Start({"--configured", "--reply-delay-ms=1500"}));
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

// With no call in progress a cancel ends nothing, says so, and is not kept:
// the next call runs as if there had been none.
inline void CancelWithNothingInProgressEndsNothing(BoardRig& rig) {
    EXPECT_FALSE(TAVRO_QDN8_CancelTransfer(0)); // closed
    EXPECT_FALSE(TAVRO_QDN8_CancelTransfer(2));
    EXPECT_FALSE(TAVRO_QDN8_CancelTransfer(-1));
    ASSERT_TRUE(rig.Start({"--configured"}));
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    EXPECT_FALSE(TAVRO_QDN8_CancelTransfer(0)); // open and idle
    std::vector<WORD> src = Counting(64, 1), dest(64, 0);
    DWORD lat[3];
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), 64, 0, lat)) << Last();
    EXPECT_FALSE(TAVRO_QDN8_CancelTransfer(0));
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 64, 0, lat)) << Last();
    EXPECT_EQ(dest, src);
}

} // namespace cases
} // namespace qdn8test

#endif
