// The exports against the scripted fake board, where every byte on the pipes
// can be checked: the command packets, the traffic of zero-word calls, the
// chunks of a configuration, and what happens to replies that come too late.
#include "TempDir.h"

#include <Board.h>
#include <ScriptedBoardDevice.h>
#include <QDN8Protocol.h>
#include <QDNBOARD8.h>
#include <bitgen/BitFile.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

using tavro::test::ScriptedBoardDevice;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Little-endian packet bytes, as the tables of the board's command stream give them.
struct Le {
    Bytes b;
    Le& U16(unsigned v) {
        b.push_back(std::uint8_t(v));
        b.push_back(std::uint8_t(v >> 8));
        return *this;
    }
    Le& U32(std::uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
};

class FakeExports : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(m_board.Present()); }
    void TearDown() override { TAVRO_QDN8_AppClose(0); }

    // Scramble start indexes come from the scramble-start messages on the
    // command pipe; the board answers the configuration query of the open.
    bool OpenBoard() {
        bool bOpened = false;
        std::thread open([&] { bOpened = TAVRO_QDN8_AppOpen(0); });
        if (m_board.WaitForWrites(qdn8::kPipeCmd, 2, 10000))
            QueueReply({0x0001});
        open.join();
        return bOpened;
    }
    unsigned WriteStart() const { return LastStart(0); }
    unsigned ReadStart() const { return LastStart(1); }
    // The start index of the newest scramble start for a direction: the
    // streams restart after a failed transfer.
    unsigned LastStart(unsigned dir) const {
        auto cmd = m_board.Writes(qdn8::kPipeCmd);
        for (auto it = cmd.rbegin(); it != cmd.rend(); ++it)
            if (it->size() == 3 && (*it)[0] == qdn8::kScrambleStart && (*it)[1] == dir)
                return (*it)[2];
        return 0;
    }

    // A reply of these words as the firmware sends it: scrambled from the
    // read pipe's start index, padded to 512 bytes.
    void QueueReply(const std::vector<WORD>& words) {
        std::size_t nPad = (words.size() * 2 + 511) / 512 * 512;
        Bytes b(nPad, 0);
        for (std::size_t i = 0; i < words.size(); ++i) {
            WORD s = WORD(words[i] ^ qdn8::kReadScrambleTable[(ReadStart() + i) % 16]);
            std::memcpy(&b[2 * i], &s, 2);
        }
        m_board.QueueRead(qdn8::kPipeRead, b);
    }
    static std::vector<WORD> EslReply(std::vector<WORD> data, DWORD req, DWORD resp, DWORD op) {
        for (DWORD v : {req, resp, op}) {
            data.push_back(WORD(v));
            data.push_back(WORD(v >> 16));
        }
        return data;
    }
    // Everything written on the data pipe so far, descrambled.
    Bytes Stream() const {
        Bytes s;
        for (const Bytes& w : m_board.Writes(qdn8::kPipeWrite))
            s.insert(s.end(), w.begin(), w.end());
        for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
            WORD v;
            std::memcpy(&v, &s[i], 2);
            v = WORD(v ^ qdn8::kWriteScrambleTable[(WriteStart() + i / 2) % 16]);
            std::memcpy(&s[i], &v, 2);
        }
        return s;
    }
    std::string Last() const { return TAVRO_QDN8_GetLastErrorMsg(0); }

    qdn8test::DeviceFolder m_dev;
    ScriptedBoardDevice m_board{m_dev.Path()};
};

const Bytes kConfigQuery = Le().U16(0).U32(2).U16(1).U32(0).b;

TEST_F(FakeExports, ControlAndEslPacketsAreExactlyAsTheBoardExpects) {
    ASSERT_TRUE(OpenBoard()) << Last();
    Bytes want = kConfigQuery;
    Le option1 = Le().U16(0).U32(1).U16(0x0200).U16(0x0001);
    want.insert(want.end(), option1.b.begin(), option1.b.end());

    const WORD word = 0xCAFE;
    DWORD lat[3] = {};
    QueueReply(EslReply({}, 11, 22, 33));
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, &word, 1, 0x10, lat)) << Last();
    EXPECT_EQ(lat[0], 11u);
    EXPECT_EQ(lat[1], 22u);
    EXPECT_EQ(lat[2], 33u);
    // 00 00, 02 00 00 00, 03 00, 05 00 00 00, 03 00, 05 00 00 00, 01 00, 10 00 00 00, 00 00 00 00, then the
    // word
    Le esl = Le().U16(0).U32(2).U16(3).U32(5).U16(3).U32(5).U16(1).U32(0x10).U32(0).U16(0xCAFE);
    want.insert(want.end(), esl.b.begin(), esl.b.end());

    ASSERT_TRUE(TAVRO_QDN8_AppChannelSelector(0, 0x1234));
    Le option = Le().U16(0).U32(1).U16(0x0200).U16(0x3401);
    want.insert(want.end(), option.b.begin(), option.b.end());
    ASSERT_TRUE(TAVRO_QDN8_AppReset(0));
    Le reset = Le().U16(0).U32(1).U16(0x0001);
    want.insert(want.end(), reset.b.begin(), reset.b.end());

    std::vector<WORD> data(4096), dest(4096);
    std::iota(data.begin(), data.end(), WORD(1));
    QueueReply(EslReply(data, 1, 2, 3));
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 4096, 0x0FFF, lat)) << Last();
    EXPECT_EQ(dest, data);
    EXPECT_EQ(lat[2], 3u);
    Le read = Le().U16(0).U32(2).U16(3).U32(4096 + 5).U16(3).U32(4).U16(0).U32(0x0FFF).U32(4095);
    want.insert(want.end(), read.b.begin(), read.b.end());

    // Seven writes: query, option, ESL write request and its word, channel
    // option, reset, ESL read request. The read returns once its reply is in,
    // while the board may not have taken its request yet: wait for all seven.
    ASSERT_TRUE(m_board.WaitForWrites(qdn8::kPipeWrite, 7, 5000));
    EXPECT_EQ(Stream(), want);
    // The configuration query, the write's latencies, the 4096-word read.
    EXPECT_EQ(m_board.ReadSizes(qdn8::kPipeRead), (std::vector<std::uint32_t>{512, 512, 8704}));
}

TEST_F(FakeExports, ZeroWordEslCallsMoveNothing) {
    ASSERT_TRUE(OpenBoard()) << Last();
    ASSERT_TRUE(m_board.WaitForWrites(qdn8::kPipeWrite, 2, 5000));
    DWORD lat[3] = {5, 5, 5};
    EXPECT_TRUE(TAVRO_QDN8_ESLWriteData(0, nullptr, 0, 0, lat));
    EXPECT_EQ(lat[0] + lat[1] + lat[2], 0u);
    EXPECT_TRUE(TAVRO_QDN8_ESLReadData(0, nullptr, 0, 0, lat));
    EXPECT_EQ(m_board.Writes(qdn8::kPipeWrite).size(), 2u); // the open's query and option only
    EXPECT_EQ(m_board.ReadSizes(qdn8::kPipeRead).size(), 1u);
}

// One more word than one transfer of the driver carries: every export refuses
// it with its name and the limit, and nothing at all goes to the board.
TEST_F(FakeExports, RunsBeyondWhatTheDriverCarriesAreRefusedBeforeAnythingIsSent) {
    ASSERT_TRUE(OpenBoard()) << Last();
    ASSERT_TRUE(m_board.WaitForWrites(qdn8::kPipeWrite, 2, 5000));
    constexpr unsigned kTooMany = 33554427; // (64 MiB - 12 bytes) / 2 + 1
    std::vector<WORD> words(kTooMany, 0x1234);
    struct Case {
        const char* op;
        bool (*call)(WORD*, DWORD*);
    };
    const Case cases[] = {
        {"ESLWriteData", [](WORD* p, DWORD* l) { return TAVRO_QDN8_ESLWriteData(0, p, kTooMany, 0, l); }},
        {"ESLReadData", [](WORD* p, DWORD* l) { return TAVRO_QDN8_ESLReadData(0, p, kTooMany, 0, l); }},
        {"FIFOWriteData", [](WORD* p, DWORD*) { return TAVRO_QDN8_AppFIFOWriteData(0, p, int(kTooMany)); }},
        {"FIFOReadData", [](WORD* p, DWORD*) { return TAVRO_QDN8_AppFIFOReadData(0, p, int(kTooMany)); }},
        {"NBWriteData", [](WORD* p, DWORD*) { return TAVRO_QDN8_NBWriteData(0, p, int(kTooMany)); }},
        {"NBReadData", [](WORD* p, DWORD*) { return TAVRO_QDN8_NBReadData(0, p, int(kTooMany)); }},
        {"InterruptWriteData",
         [](WORD* p, DWORD*) { return TAVRO_QDN8_InterruptWriteData(0, p, int(kTooMany)); }},
    };
    for (const Case& c : cases) {
        DWORD lat[3] = {7, 7, 7};
        EXPECT_FALSE(c.call(words.data(), lat)) << c.op;
        EXPECT_EQ(Last(), std::string(c.op) + ": word count 33554427 out of range (" +
                              (c.op[0] == 'E' ? "0" : "1") + " to 33554426 words)!");
        EXPECT_EQ(lat[0], 7u);
    }
    EXPECT_EQ(m_board.Writes(qdn8::kPipeWrite).size(), 2u); // the open's query and option only
    EXPECT_EQ(m_board.Writes(qdn8::kPipeCmd).size(), 2u);   // the open's scramble starts only
    EXPECT_EQ(m_board.ReadSizes(qdn8::kPipeRead).size(), 1u);
}

TEST_F(FakeExports, InterruptWriteAnnouncesAndWaitGivesUpWithTheCommandByte) {
    ASSERT_TRUE(OpenBoard()) << Last();
    std::vector<WORD> words(40);
    std::iota(words.begin(), words.end(), WORD(0x700));
    ASSERT_TRUE(TAVRO_QDN8_InterruptWriteData(0, words.data(), 40));
    ASSERT_TRUE(m_board.WaitForWrites(qdn8::kPipeWrite, 3, 5000));
    Le item = Le().U16(3).U32(39);
    for (WORD w : words)
        item.U16(w);
    Bytes s = Stream();
    EXPECT_EQ(Bytes(s.end() - long(item.b.size()), s.end()), item.b);
    EXPECT_EQ(m_board.Writes(qdn8::kPipeWrite).back().size(), 86u); // one write of 6 + 2n bytes

    EXPECT_FALSE(TAVRO_QDN8_WaitInterrupt(0, 250));
    EXPECT_EQ(Last(), "InterruptWriteData time out!");
    ASSERT_TRUE(m_board.WaitForWrites(qdn8::kPipeCmd, 4, 5000));
    auto cmd = m_board.Writes(qdn8::kPipeCmd);
    EXPECT_EQ(cmd[2], Bytes{0x01});
    EXPECT_EQ(cmd[3], Bytes{0x02});
    EXPECT_EQ(m_board.ReadSizes(qdn8::kPipeStatus), (std::vector<std::uint32_t>{1}));
}

TEST_F(FakeExports, LateRepliesNeverLandInReleasedBuffersAndTheStreamsRestart) {
    ASSERT_TRUE(OpenBoard()) << Last();
    // The reply of the next transfer, once the streams were restarted (two
    // more scramble starts on the command pipe) and scrambled from the new start.
    auto answerAfterRestart = [&](std::size_t nCmdWrites, std::vector<WORD> words) {
        return std::thread([this, nCmdWrites, words] {
            if (m_board.WaitForWrites(qdn8::kPipeCmd, nCmdWrites, 10000))
                QueueReply(words);
        });
    };
    // A caller's destination, released after the time-out.
    m_board.HoldReads(qdn8::kPipeRead, true);
    auto dest = std::make_unique<WORD[]>(4);
    EXPECT_FALSE(TAVRO_QDN8_AppFIFOReadData(0, dest.get(), 4));
    EXPECT_EQ(Last(), "FIFOReadData time out(5 sec.)!");
    dest.reset();
    QueueReply({0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD}); // the late reply
    m_board.HoldReads(qdn8::kPipeRead, false);
    std::thread answer = answerAfterRestart(4, {1, 2, 3, 4});
    std::vector<WORD> next(4);
    ASSERT_TRUE(TAVRO_QDN8_AppFIFOReadData(0, next.data(), 4)) << Last();
    answer.join();
    EXPECT_EQ(next, (std::vector<WORD>{1, 2, 3, 4}));
    auto cmd = m_board.Writes(qdn8::kPipeCmd);
    ASSERT_EQ(cmd.size(), 4u);
    EXPECT_EQ(cmd[2].at(1), 0) << "the write pipe restarts first";
    EXPECT_EQ(cmd[3].at(1), 1);

    // An ESL receive buffer that a larger read replaced.
    m_board.HoldReads(qdn8::kPipeRead, true);
    WORD small[10];
    DWORD lat[3];
    EXPECT_FALSE(TAVRO_QDN8_ESLReadData(0, small, 10, 0, lat));
    EXPECT_EQ(Last(), "ESLReadData time out(5 sec.)!");
    QueueReply(EslReply(std::vector<WORD>(10, 0xDEAD), 0, 0, 0));
    m_board.HoldReads(qdn8::kPipeRead, false);
    std::vector<WORD> data(200), big(200);
    std::iota(data.begin(), data.end(), WORD(9));
    answer = answerAfterRestart(6, EslReply(data, 4, 5, 6));
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, big.data(), 200, 0, lat)) << Last();
    answer.join();
    EXPECT_EQ(big, data);
    EXPECT_EQ(lat[1], 5u);
}

// Writes are posted: that the restart's scramble starts completed does not
// show that the board runs. A board that does not answer the restart (its
// device control request fails) fails the transfer before any of its words
// go out, so none of them can land when the board comes back; the next
// transfer restarts again and goes through.
TEST_F(FakeExports, RestartTheBoardDoesNotAnswerSendsNoWordOfTheTransfer) {
    ASSERT_TRUE(OpenBoard()) << Last();
    auto writeBytes = [this] {
        std::size_t n = 0;
        for (const Bytes& w : m_board.Writes(qdn8::kPipeWrite))
            n += w.size();
        return n;
    };
    WORD w[8] = {};
    DWORD lat[3];
    m_board.FailNextTransfer(qdn8::kPipeRead);
    EXPECT_FALSE(TAVRO_QDN8_ESLReadData(0, w, 8, 0, lat)); // marks the board
    m_board.FailIoctls(true);
    const std::size_t b0 = writeBytes();
    std::vector<WORD> lost(8, 0xDEAD), data(8);
    std::iota(data.begin(), data.end(), WORD(1));
    EXPECT_FALSE(TAVRO_QDN8_ESLWriteData(0, lost.data(), 8, 0, lat));
    EXPECT_EQ(Last(), "ESLWriteData: can not restart the board's streams (time out)!");
    m_board.FailIoctls(false);
    std::thread answer([this] {
        if (m_board.WaitForWrites(qdn8::kPipeCmd, 6, 10000)) // the open's two, the failed restart's, this one's
            QueueReply(EslReply({}, 1, 2, 3));
    });
    EXPECT_TRUE(TAVRO_QDN8_ESLWriteData(0, data.data(), 8, 0, lat)) << Last();
    answer.join();
    const std::size_t b1 = writeBytes();
    QueueReply(EslReply({}, 1, 2, 3));
    EXPECT_TRUE(TAVRO_QDN8_ESLWriteData(0, data.data(), 8, 0, lat)) << Last();
    EXPECT_EQ(b1 - b0, writeBytes() - b1) << "the transfer that failed at the restart sent words";
}

TEST_F(FakeExports, DesignStreamsInChunksWithTheByteBehindTheData) {
    tavro::bitgen::BitFileOptions o;
    o.bitstreamBytes = 8193;
    ASSERT_TRUE(tavro::bitgen::WriteBitFile(m_dev.File("d.bit"), o));
    Bytes bitstream = tavro::bitgen::MakeBitstream(o);
    bool bOk = false;
    std::thread program([&] { bOk = TAVRO_QDN8_ProgramFPGA(0, m_dev.File("d.bit").c_str()); });
    if (m_board.WaitForWrites(qdn8::kPipeCmd, 2, 10000))
        QueueReply({0x0001});
    program.join();
    ASSERT_TRUE(bOk) << Last();

    std::vector<std::size_t> sizes;
    for (const Bytes& w : m_board.Writes(qdn8::kPipeWrite))
        sizes.push_back(w.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{14, 8192, 2, 12}));
    Bytes s = Stream();
    Bytes item = Le().U16(1).U32(4097 + 3).U16(0x0001).U16(0x0101).U32(4097 - 1).b;
    EXPECT_EQ(Bytes(s.begin(), s.begin() + 14), item);
    EXPECT_TRUE(std::equal(bitstream.begin(), bitstream.end(), s.begin() + 14));
    EXPECT_EQ(s[14 + 8193], bitstream[1]); // left in the buffer by the chunk before
    EXPECT_EQ(Bytes(s.end() - 12, s.end()), kConfigQuery);
    // Both pipes closed: the board is free for the open.
    EXPECT_EQ(qdn8::g_Boards[0].ReadDev, nullptr);
}

} // namespace
