// The transport against the scripted fake board: request sizes, short and
// failed transfers, scrambling positions, buffer growth, waits that give up.
#include "TempDir.h"

#include <Common.h>
#include <ScriptedBoardDevice.h>
#include <QDN8Protocol.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using qdn8::UsbPipePtr;
using tavro::test::ScriptedBoardDevice;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Copies the words as they lie in memory, so on a little-endian host the low byte of each word
// comes first.
Bytes WordsToBytes(const std::vector<WORD>& w) {
    Bytes b(w.size() * 2);
    std::memcpy(b.data(), w.data(), b.size());
    return b;
}

// What the board's firmware sends for these words from read-table entry `start`.
Bytes ScrambledReply(const std::vector<WORD>& w, unsigned start, std::size_t padTo) {
    // padTo is in bytes and must be at least twice the word count, since the copies below are not
    // checked against it. What lies behind the words stays zero and is not scrambled.
    Bytes b(padTo, 0);
    for (std::size_t i = 0; i < w.size(); ++i) {
        // The table index wraps at 16: with start 5, word 11 uses entry 0. XOR undoes itself, so
        // descrambling with the same entries gives the words back.
        WORD s = WORD(w[i] ^ qdn8::kReadScrambleTable[(start + i) % 16]);
        std::memcpy(&b[2 * i], &s, 2);
    }
    return b;
}

class Transport : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(m_board.Present()); }
    UsbPipePtr Open(unsigned pipe) { return UsbPipePtr(qdn8::OpenPipe(qdn8::BoardInterfaceGuid, 0, pipe)); }
    UsbPipePtr OpenScrambled(unsigned pipe, BYTE start) {
        return UsbPipePtr(qdn8::OpenScrambledPipe(qdn8::BoardInterfaceGuid, 0, pipe, start));
    }
    qdn8test::DeviceFolder m_dev;
    ScriptedBoardDevice m_board{m_dev.Path()};
};

TEST_F(Transport, FindsOnlyPresentMembersAndNamesPipesZeroToNine) {
    EXPECT_TRUE(qdn8::FindDevicePath(qdn8::BoardInterfaceGuid, 0));
    EXPECT_FALSE(qdn8::FindDevicePath(qdn8::BoardInterfaceGuid, 1));
    GUID other = qdn8::BoardInterfaceGuid;
    // One flipped bit makes a different interface, so member 0 must no longer be found: the lookup
    // has to compare the GUID and not just the member number.
    other.Data1 ^= 1;
    EXPECT_FALSE(qdn8::FindDevicePath(other, 0));
    // The path is that of the present board, so only the pipe number, the first one past 9, can be
    // the reason for the refusal.
    EXPECT_EQ(qdn8::OpenPipeHandle(qdn8::FindDevicePath(qdn8::BoardInterfaceGuid, 0), 10),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(qdn8::OpenPipeHandle(nullptr, 0), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(qdn8::OpenPipe(qdn8::BoardInterfaceGuid, 1, 0));
}

TEST_F(Transport, ReadsAskForWholeMultiplesOf512Bytes) {
    UsbPipePtr r = Open(qdn8::kPipeRead);
    ASSERT_TRUE(r);
    struct Case {
        DWORD n, asked;
    };
    // The sizes sit on both sides of a boundary: 512 stays 512 while 513 becomes 1024. 8204 bytes,
    // 4096 words and 12 bytes more, round up to 17 * 512 = 8704.
    const Case cases[] = {{12, 512}, {512, 512}, {513, 1024}, {8204, 8704}};
    std::vector<BYTE> dest(16384);
    for (const Case& c : cases) {
        // The reply fills the whole request, because one that ends early counts as a failed read
        // even if it covers the bytes the caller wants.
        m_board.QueueRead(qdn8::kPipeRead, Bytes(c.asked, 0x5A));
        ASSERT_TRUE(qdn8::PipeRead(r.get(), dest.data(), c.n));
        EXPECT_EQ(qdn8::WaitPipe(r.get(), 5000), qdn8::PIPE_OK) << c.n;
    }
    std::vector<std::uint32_t> want;
    for (const Case& c : cases)
        want.push_back(c.asked);
    EXPECT_EQ(m_board.ReadSizes(qdn8::kPipeRead), want);
}

TEST_F(Transport, UnpaddedReplyIsAnErrorThatStaysUntilTheReopenOrAbandon) {
    UsbPipePtr r = Open(qdn8::kPipeRead);
    ASSERT_TRUE(r);
    BYTE dest[12];
    std::memset(dest, 0xEE, sizeof(dest));
    // The 12 bytes are all the caller wants, but the transport asked for 512, so the transfer is
    // short and fails.
    m_board.QueueRead(qdn8::kPipeRead, Bytes(12, 1));
    ASSERT_TRUE(qdn8::PipeRead(r.get(), dest, 12));
    EXPECT_EQ(qdn8::WaitPipe(r.get(), 5000), qdn8::PIPE_ERROR);
    EXPECT_EQ(dest[0], 0xEE); // nothing delivered from a failed read
    // The refused read below never takes this reply. It stays queued and answers the read after
    // the abandon, which therefore finds 2 in dest.
    m_board.QueueRead(qdn8::kPipeRead, Bytes(512, 2));
    EXPECT_FALSE(qdn8::PipeRead(r.get(), dest, 12));
    EXPECT_EQ(qdn8::WaitPipe(r.get(), 0), qdn8::PIPE_ERROR);
    EXPECT_EQ(r->nFailure, qdn8::PIPE_FAIL_USB);

    // Abandoned, the failed read is forgotten and the same pipe reads again.
    qdn8::AbandonTransfers(r.get());
    EXPECT_EQ(qdn8::WaitPipe(r.get(), 0), qdn8::PIPE_OK);
    ASSERT_TRUE(qdn8::PipeRead(r.get(), dest, 12));
    EXPECT_EQ(qdn8::WaitPipe(r.get(), 5000), qdn8::PIPE_OK);
    EXPECT_EQ(dest[0], 2);

    // A read in flight that is abandoned delivers nothing, even when its
    // reply comes afterwards.
    m_board.HoldReads(qdn8::kPipeRead, true);
    std::memset(dest, 0xEE, sizeof(dest));
    ASSERT_TRUE(qdn8::PipeRead(r.get(), dest, 12));
    // The third request is the one just made: the short read and the read after the abandon were
    // the first two, and the refused one never reached the board. Waiting for it makes sure that
    // the abandon meets a read the board already has.
    ASSERT_TRUE(m_board.WaitForReadRequests(qdn8::kPipeRead, 3, 5000));
    qdn8::AbandonTransfers(r.get());
    m_board.QueueRead(qdn8::kPipeRead, Bytes(512, 3));
    m_board.HoldReads(qdn8::kPipeRead, false);
    // With the read abandoned nothing is outstanding, so the wait reports success. Only the
    // untouched dest shows that the late reply was dropped.
    EXPECT_EQ(qdn8::WaitPipe(r.get(), 100), qdn8::PIPE_OK);
    EXPECT_EQ(dest[0], 0xEE);
}

TEST_F(Transport, WaitOnFreshPipeAndAfterDeliveryReturnsAtOnceWithoutRedelivery) {
    UsbPipePtr r = Open(qdn8::kPipeRead);
    ASSERT_TRUE(r);
    EXPECT_EQ(qdn8::WaitPipe(r.get(), 0), qdn8::PIPE_OK);
    BYTE dest[4] = {};
    m_board.QueueRead(qdn8::kPipeRead, Bytes(512, 0x11));
    ASSERT_TRUE(qdn8::PipeRead(r.get(), dest, 4));
    ASSERT_EQ(qdn8::WaitPipe(r.get(), 5000), qdn8::PIPE_OK);
    EXPECT_EQ(dest[3], 0x11);
    // Clears the delivered byte, so that a second copy from the pipe's buffer would show.
    dest[3] = 0;
    EXPECT_EQ(qdn8::WaitPipe(r.get(), 0), qdn8::PIPE_OK);
    EXPECT_EQ(dest[3], 0);
}

TEST_F(Transport, NextReadDeliversTheOutstandingOne) {
    UsbPipePtr r = Open(qdn8::kPipeRead);
    ASSERT_TRUE(r);
    BYTE first[2] = {}, second[2] = {};
    m_board.QueueRead(qdn8::kPipeRead, Bytes(512, 0x21));
    m_board.QueueRead(qdn8::kPipeRead, Bytes(512, 0x22));
    ASSERT_TRUE(qdn8::PipeRead(r.get(), first, 2));
    // A pipe has one read outstanding at a time, so this call first waits for the earlier read and
    // copies its data to first, then starts its own.
    ASSERT_TRUE(qdn8::PipeRead(r.get(), second, 2));
    EXPECT_EQ(first[0], 0x21);
    // Its reply has been queued since before the read, yet the data reaches the caller only in a
    // wait or in the next read.
    EXPECT_EQ(second[0], 0); // still outstanding
    ASSERT_EQ(qdn8::WaitPipe(r.get(), 5000), qdn8::PIPE_OK);
    EXPECT_EQ(second[0], 0x22);
}

TEST_F(Transport, ScrambleStartMessagesAndWritePositionsRunOnAcrossWrites) {
    UsbPipePtr w = OpenScrambled(qdn8::kPipeWrite, 14);
    UsbPipePtr r = OpenScrambled(qdn8::kPipeRead, 9);
    ASSERT_TRUE(w && r);
    ASSERT_TRUE(m_board.WaitForWrites(qdn8::kPipeCmd, 2, 5000));
    EXPECT_EQ(m_board.Writes(qdn8::kPipeCmd), (std::vector<Bytes>{{0x03, 0x00, 14}, {0x03, 0x01, 9}}));
    const WORD zeros[3] = {0, 0, 0};
    ASSERT_TRUE(qdn8::PipeWrite(w.get(), zeros, 6));
    ASSERT_TRUE(qdn8::PipeWrite(w.get(), zeros, 6));
    ASSERT_EQ(qdn8::WaitPipe(w.get(), 5000), qdn8::PIPE_OK);
    ASSERT_TRUE(m_board.WaitForWrites(qdn8::kPipeWrite, 2, 5000));
    const auto& t = qdn8::kWriteScrambleTable;
    EXPECT_EQ(m_board.Writes(qdn8::kPipeWrite),
              (std::vector<Bytes>{WordsToBytes({t[14], t[15], t[0]}), WordsToBytes({t[1], t[2], t[3]})}));
}

TEST_F(Transport, RefusedWriteDoesNotMoveTheScramblePosition) {
    UsbPipePtr w = OpenScrambled(qdn8::kPipeWrite, 0);
    ASSERT_TRUE(w);
    const WORD zero = 0;
    m_board.Unplug(); // every later transfer fails to start or completes with an error
    // The results are left unchecked because the first write may still be accepted. Each write is
    // one word, so two counted writes would bring the index to 2.
    qdn8::PipeWrite(w.get(), &zero, 2);
    qdn8::PipeWrite(w.get(), &zero, 2);
    EXPECT_LE(w->nScrambleIndex, 1); // at most the one write the layer took before it noticed
}

TEST_F(Transport, EveryReadIsDescrambledFromTheStartIndex) {
    UsbPipePtr r = OpenScrambled(qdn8::kPipeRead, 5);
    ASSERT_TRUE(r);
    // Answers queued before the board took the scramble start (it is
    // posted) would belong to the reply session it ends.
    ASSERT_TRUE(m_board.WaitForWrites(qdn8::kPipeCmd, 1, 5000));
    const std::vector<WORD> a = {0x1111, 0x2222, 0x3333}, b = {0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD, 0xEEEE};
    m_board.QueueRead(qdn8::kPipeRead, ScrambledReply(a, 5, 512));
    m_board.QueueRead(qdn8::kPipeRead, ScrambledReply(b, 5, 512));
    std::vector<WORD> gotA(3), gotB(5);
    ASSERT_TRUE(qdn8::PipeRead(r.get(), gotA.data(), 6));
    ASSERT_EQ(qdn8::WaitPipe(r.get(), 5000), qdn8::PIPE_OK);
    ASSERT_TRUE(qdn8::PipeRead(r.get(), gotB.data(), 10));
    ASSERT_EQ(qdn8::WaitPipe(r.get(), 5000), qdn8::PIPE_OK);
    EXPECT_EQ(gotA, a);
    EXPECT_EQ(gotB, b);
    EXPECT_EQ(r->nScrambleIndex, 5);
}

TEST_F(Transport, BuffersGrowAndAreCutBackToOneMebibyte) {
    UsbPipePtr w = Open(qdn8::kPipeWrite);
    ASSERT_TRUE(w);
    std::vector<BYTE> big(0x180000, 0x42), small(100, 0x43);
    ASSERT_TRUE(qdn8::PipeWrite(w.get(), big.data(), DWORD(big.size())));
    EXPECT_EQ(w->nPrevBufSize, big.size());
    ASSERT_TRUE(qdn8::PipeWrite(w.get(), small.data(), 100));
    EXPECT_EQ(w->nPrevBufSize, 100u);
    BYTE* pSmall = w->pPrevBuf;
    // The 1.5 MiB buffer comes round again for a 100-byte write: cut back.
    ASSERT_TRUE(qdn8::PipeWrite(w.get(), small.data(), 100));
    EXPECT_EQ(w->nPrevBufSize, 0x100000u);
    // Equal sizes from here on reuse both buffers.
    ASSERT_TRUE(qdn8::PipeWrite(w.get(), small.data(), 100));
    EXPECT_EQ(w->pPrevBuf, pSmall);
    ASSERT_EQ(qdn8::WaitPipe(w.get(), 5000), qdn8::PIPE_OK);
    ASSERT_TRUE(m_board.WaitForWrites(qdn8::kPipeWrite, 4, 5000));
    auto writes = m_board.Writes(qdn8::kPipeWrite);
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0], Bytes(big.begin(), big.end()));
    EXPECT_EQ(writes[3], Bytes(small.begin(), small.end()));
}

// Writes complete once the board's side of the transport took them; a board
// that holds one takes nothing more, so a write beyond what its socket holds
// stays in flight.
const std::vector<BYTE> kMoreThanTheSocketHolds(8u << 20, 0x5A);

TEST_F(Transport, WriteAfterATimedOutWriteWaitsForItFirst) {
    UsbPipePtr w = Open(qdn8::kPipeWrite);
    ASSERT_TRUE(w);
    const BYTE a[2] = {1, 1}, b[2] = {2, 2};
    const auto& big = kMoreThanTheSocketHolds;
    m_board.HoldWrites(qdn8::kPipeWrite, true);
    ASSERT_TRUE(qdn8::PipeWrite(w.get(), a, 2));
    ASSERT_TRUE(qdn8::PipeWrite(w.get(), big.data(), DWORD(big.size())));
    EXPECT_EQ(qdn8::WaitPipe(w.get(), 20), qdn8::PIPE_TIMEOUT);
    EXPECT_TRUE(w->bWritePending); // a time-out changes nothing
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        m_board.HoldWrites(qdn8::kPipeWrite, false);
    });
    EXPECT_TRUE(qdn8::PipeWrite(w.get(), b, 2));
    release.join();
    EXPECT_EQ(qdn8::WaitPipe(w.get(), 5000), qdn8::PIPE_OK);
    ASSERT_TRUE(m_board.WaitForWrites(qdn8::kPipeWrite, 3, 5000));
    EXPECT_EQ(m_board.Writes(qdn8::kPipeWrite), (std::vector<Bytes>{{1, 1}, Bytes(big.begin(), big.end()), {2, 2}}));
}

TEST_F(Transport, SilentBoardMakesTheNextTransferAndCloseGiveUp) {
    UsbPipePtr w = Open(qdn8::kPipeWrite);
    UsbPipePtr r = Open(qdn8::kPipeRead);
    ASSERT_TRUE(w && r);
    const BYTE a[2] = {1, 1};
    const auto& big = kMoreThanTheSocketHolds;
    BYTE dest[2];
    m_board.HoldWrites(qdn8::kPipeWrite, true);
    ASSERT_TRUE(qdn8::PipeWrite(w.get(), a, 2));
    ASSERT_TRUE(qdn8::PipeWrite(w.get(), big.data(), DWORD(big.size())));
    EXPECT_FALSE(qdn8::PipeWrite(w.get(), a, 2));  // bounded wait, then the stuck write is cancelled
    ASSERT_TRUE(qdn8::PipeRead(r.get(), dest, 2)); // never answered
    EXPECT_FALSE(qdn8::PipeRead(r.get(), dest, 2));
    ASSERT_TRUE(qdn8::PipeWrite(w.get(), big.data(), DWORD(big.size()))); // held again: left in flight for the close
    w.reset();
    r.reset();
    SUCCEED(); // both closes returned
}

TEST_F(Transport, TransferFailingOnCueIsAnError) {
    // A write the board refuses has completed: the pipe's next transfer
    // reports it, and the one after goes on.
    UsbPipePtr w = Open(qdn8::kPipeWrite);
    ASSERT_TRUE(w);
    const BYTE a[2] = {1, 1};
    BYTE dest[2];
    m_board.FailNextTransfer(qdn8::kPipeWrite);
    ASSERT_TRUE(qdn8::PipeWrite(w.get(), a, 2));
    EXPECT_EQ(qdn8::WaitPipe(w.get(), 5000), qdn8::PIPE_OK);
    ASSERT_TRUE(m_board.WaitForRefusals(qdn8::kPipeWrite, 1, 5000));
    m_board.QueueRead(qdn8::kPipeWrite, Bytes(512, 0));
    ASSERT_TRUE(qdn8::PipeRead(w.get(), dest, 2));
    EXPECT_EQ(qdn8::WaitPipe(w.get(), 5000), qdn8::PIPE_ERROR);
    ASSERT_TRUE(qdn8::PipeWrite(w.get(), a, 2));
    EXPECT_EQ(qdn8::WaitPipe(w.get(), 5000), qdn8::PIPE_OK);
}

TEST_F(Transport, StatusByteReadSpansCallsAndReportsErrors) {
    UsbPipePtr s = Open(qdn8::kPipeStatus);
    ASSERT_TRUE(s);
    EXPECT_EQ(qdn8::ReadStatusByte(s.get(), 10), qdn8::PIPE_TIMEOUT);
    // The first call's time-out leaves its one-byte read in flight, and this call waits on that
    // same read. A new read per poll would leave the old one to swallow the status byte.
    EXPECT_EQ(qdn8::ReadStatusByte(s.get(), 10), qdn8::PIPE_TIMEOUT);
    m_board.QueueRead(qdn8::kPipeStatus, {0x05});
    EXPECT_EQ(qdn8::ReadStatusByte(s.get(), 5000), 0x05);
    EXPECT_EQ(m_board.ReadSizes(qdn8::kPipeStatus),
              (std::vector<std::uint32_t>{1})); // one read for both polls
    // An empty reply completes the read with zero bytes, which must not pass for a status byte of
    // 0.
    m_board.QueueRead(qdn8::kPipeStatus, {});
    EXPECT_EQ(qdn8::ReadStatusByte(s.get(), 5000), qdn8::PIPE_ERROR); // short: no byte
    m_board.FailNextTransfer(qdn8::kPipeStatus);
    EXPECT_EQ(qdn8::ReadStatusByte(s.get(), 5000), qdn8::PIPE_ERROR);
    EXPECT_EQ(qdn8::ReadStatusByte(s.get(), 0), qdn8::PIPE_ERROR); // a failed status read stays failed
}

TEST_F(Transport, DescriptorRequestsReturnTheDriversAnswer) {
    UsbPipePtr r = Open(qdn8::kPipeRead);
    ASSERT_TRUE(r);
    m_board.SetDeviceDescriptor(ScriptedBoardDevice::MakeDeviceDescriptor(0x0301));
    m_board.SetDescriptionString(ScriptedBoardDevice::MakeDescriptionString(0x0004));
    BYTE out[256];
    ASSERT_TRUE(qdn8::GetDeviceDescriptor(r.get(), out));
    EXPECT_EQ(out[12] | (out[13] << 8), 0x0301);
    ASSERT_TRUE(qdn8::GetDescriptionString(r.get(), out));
    EXPECT_EQ(out[2] | (out[3] << 8), 0x0004);
    EXPECT_EQ(m_board.IoctlCodes(), (std::vector<std::uint32_t>{0x222004u, 0x222044u}));
    m_board.FailIoctls(true);
    EXPECT_FALSE(qdn8::GetDeviceDescriptor(r.get(), out));
    EXPECT_FALSE(qdn8::GetDescriptionString(r.get(), out));
}

} // namespace
