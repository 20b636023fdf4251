// Framing and request processing on a client context, without sockets: what
// is cut off the receive buffer, what lands in the send buffer, and what the
// observers hear, with the loader running the fake board library.
#include "TestSupport.h"

#include <ESLServer.h>
#include <TAVRO_SDK.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace corvane_test;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Texts = std::vector<std::string>;

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Header(std::uint8_t nPktType, const char* szMagic = "TAVRO") {
    Bytes b(8, 0);
    std::memcpy(b.data(), szMagic, std::strlen(szMagic) < 6 ? std::strlen(szMagic) : 6);
    b[7] = nPktType;
    return b;
}

Bytes Reserved1(std::uint32_t nCount) {
    Bytes b = Header(TAVRO_PKT_RESERVED1);
    b.resize(12 + nCount, 0x5A);
    std::memcpy(&b[8], &nCount, 4);
    return b;
}

class Framing : public ::testing::Test {
  protected:
    void SetUp() override {
        sdk.SelectBoard("QDN8 Board 0");
        ASSERT_TRUE(sdk.Open());
        server.SetSDK(&sdk);
        server.Attach(&obs);
        sdk.Attach(&obs);
        obs.Clear();
    }

    // Appends bytes as a receive would, then runs the framing once.
    bool Feed(const Bytes& bytes) {
        EXPECT_LE(ctx->nRecvLen + bytes.size(), sizeof(ctx->pRecvBuf));
        std::memcpy(ctx->pRecvBuf + ctx->nRecvLen, bytes.data(), bytes.size());
        ctx->nRecvLen += static_cast<int>(bytes.size());
        return server.FramePackets(ctx.get());
    }
    Bytes Sent() const { return Bytes(ctx->pSendBuf, ctx->pSendBuf + ctx->nSendLen); }

    CurrentDir cwd{CORVANE_FAKE_SDK_DIR};
    FakeBoardLibrary fake;
    RecordingObserver obs;
    CTAVRO_SDK sdk;
    CESLServer server;
    std::unique_ptr<CLIENT_CONTEXT> ctx = std::make_unique<CLIENT_CONTEXT>();
};

TEST_F(Framing, EightBytesWaitForANinth) {
    ASSERT_TRUE(Feed(Header(7)));
    EXPECT_EQ(ctx->nRecvLen, 8);
    EXPECT_TRUE(obs.Texts().empty());
    ASSERT_TRUE(Feed({'T'}));
    EXPECT_EQ(ctx->nRecvLen, 1);
    EXPECT_EQ(obs.Texts(), (Texts{"Packet Type 7 Ignored!"}));
}

TEST_F(Framing, TwoRequestsGetTwoRepliesInOrder) {
    ASSERT_TRUE(Feed(Cat(WriteRequest(0x40, {1, 2, 3}), ReadRequest(0x40, 3))));
    EXPECT_EQ(ctx->nRecvLen, 0);
    const Bytes sent = Sent();
    ASSERT_EQ(sent.size(), 36u + 42u);
    const Reply w = Decode(sent.data(), 36), r = Decode(sent.data() + 36, 42);
    EXPECT_EQ(w.magic, "TAVRO");
    EXPECT_EQ(w.nType, TAVRO_ESL_TYPE_WRITE);
    EXPECT_EQ(w.nDataCnt, 0u);
    EXPECT_EQ(std::vector<std::uint32_t>(w.aLatency, w.aLatency + 3),
              (std::vector<std::uint32_t>{21, 22, 23}));
    EXPECT_EQ(r.nType, TAVRO_ESL_TYPE_READ);
    EXPECT_EQ(r.nAddr, 0x40u);
    EXPECT_EQ(r.nDataCnt, 3u);
    EXPECT_EQ(r.data, (std::vector<std::uint16_t>{1, 2, 3}));
    EXPECT_EQ(std::vector<std::uint32_t>(r.aLatency, r.aLatency + 3),
              (std::vector<std::uint32_t>{11, 12, 13}));
    EXPECT_EQ(obs.Texts(), (Texts{"[1] Write Data: 3 Words", "[2] Read Data: 3 Words"}));
}

TEST_F(Framing, SplitPacketWaitsForItsLastByteWhateverStaleBytesFollow) {
    // Stale bytes behind the data claim a write of 0xFFFFFFFF words: the length
    // may only be read once the fixed part has really arrived.
    std::memset(ctx->pRecvBuf, 0xFF, sizeof(ctx->pRecvBuf));
    const Bytes packet = WriteRequest(0x7, Pattern(100, 3));
    size_t nAt = 0;
    for (size_t nPiece : {9u, 20u, 7u, 100u}) {
        ASSERT_TRUE(Feed(Bytes(packet.begin() + nAt, packet.begin() + nAt + nPiece)));
        nAt += nPiece;
        EXPECT_EQ(ctx->nSendLen, 0) << "answered after " << nAt << " bytes";
        EXPECT_TRUE(obs.Texts().empty()) << testing::PrintToString(obs.Texts());
    }
    ASSERT_TRUE(Feed(Bytes(packet.begin() + nAt, packet.end())));
    EXPECT_EQ(ctx->nSendLen, 36);
    EXPECT_EQ(std::vector<std::uint16_t>(fake.Memory() + 7, fake.Memory() + 107), Pattern(100, 3));
}

// Each packet is followed by a 1-word write: its reply proves that exactly the
// packet's length was consumed.
TEST_F(Framing, EveryKindIsConsumedByItsLength) {
    Request lower;
    lower.magic = "tavro";
    lower.nDataCnt = 2;
    Request badType;
    badType.nType = 5;
    badType.nDataCnt = 100; // no data words belong to it
    Bytes unterminated = ReadRequest(0, 0);
    unterminated[5] = 'X';
    Request wrongMagic;
    wrongMagic.magic = "TAVRX";
    wrongMagic.nType = TAVRO_ESL_TYPE_WRITE;
    wrongMagic.nDataCnt = 2;
    wrongMagic.data = {9, 9};

    struct Case {
        const char* szName;
        Bytes packet;
        int nReplyBytes;
        Texts texts; // then the summary of the 1-word write
    } cases[] = {
        {"reserved 0", Cat(Header(0), Bytes(4, 0)), 0, {"Packet Type 0 Ignored!", "[1] Write Data: 1 Words"}},
        {"reserved 1", Reserved1(5), 0, {"Packet Type 1 Ignored!", "[1] Write Data: 1 Words"}},
        {"undefined kind", Header(200), 0, {"Packet Type 200 Ignored!", "[1] Write Data: 1 Words"}},
        {"wrong magic", Encode(wrongMagic), 0, {"[1] Write Data: 1 Words"}},
        {"magic without terminator", unterminated, 0, {"[1] Write Data: 1 Words"}},
        {"data type 5", Encode(badType), 0, {"[1] Data Type 5 Ignored!", "[2] Write Data: 1 Words"}},
        {"lower-case magic", Encode(lower), 40, {"[1] Read Data: 2 Words", "[2] Write Data: 1 Words"}},
        {"write of 0 words",
         WriteRequest(0x3, {}),
         36,
         {"[1] Write Data: 0 Words", "[2] Write Data: 1 Words"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        CESLServer fresh;
        fresh.SetSDK(&sdk);
        fresh.Attach(&obs);
        obs.Clear();
        auto pCtx = std::make_unique<CLIENT_CONTEXT>();
        const Bytes bytes = Cat(c.packet, WriteRequest(0x100, {0xBEEF}));
        std::memcpy(pCtx->pRecvBuf, bytes.data(), bytes.size());
        pCtx->nRecvLen = static_cast<int>(bytes.size());
        ASSERT_TRUE(fresh.FramePackets(pCtx.get()));
        EXPECT_EQ(pCtx->nRecvLen, 0);
        ASSERT_EQ(pCtx->nSendLen, c.nReplyBytes + 36);
        const Reply last = Decode(pCtx->pSendBuf + c.nReplyBytes, 36);
        EXPECT_EQ(last.nType, TAVRO_ESL_TYPE_WRITE);
        EXPECT_EQ(last.nAddr, 0x100u);
        EXPECT_EQ(obs.Texts(), c.texts);
    }
}

TEST_F(Framing, PacketOrReplyThatCanNeverFitEndsTheConnection) {
    Request bigWrite;
    bigWrite.nType = TAVRO_ESL_TYPE_WRITE;
    bigWrite.nDataCnt = 9983; // 36 + 19966 bytes
    const struct {
        Bytes packet;
        std::string text;
    } cases[] = {
        {Cat(Header(1), Bytes{0x30, 0x75, 0, 0}), "Packet Too Large! 30012 Bytes"}, // 12 + 30000
        {Cat(Header(1), Bytes{0xFF, 0xFF, 0xFF, 0xFF}), "Packet Too Large! 2147483647 Bytes"},
        {Encode(bigWrite), "Packet Too Large! 20002 Bytes"},
        {ReadRequest(0, 9983), "Reply Too Large! 20002 Bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        obs.Clear();
        ctx = std::make_unique<CLIENT_CONTEXT>();
        EXPECT_FALSE(Feed(c.packet));
        EXPECT_EQ(obs.Messages(), (std::vector<Message>{{MSG_SERVER_ERROR, c.text}}));
        EXPECT_EQ(ctx->nSendLen, 0);
    }
    // The largest read that fits is served (the fake holds fewer words: a failed read).
    obs.Clear();
    ctx = std::make_unique<CLIENT_CONTEXT>();
    EXPECT_TRUE(Feed(ReadRequest(0, 9982)));
    EXPECT_EQ(ctx->nSendLen, 20000);
}

TEST_F(Framing, ReplyWaitsUntilItFitsTheSendBuffer) {
    ctx->nSendLen = 20000 - 39; // a 40-byte reply does not fit yet
    ASSERT_TRUE(Feed(ReadRequest(0, 2)));
    EXPECT_EQ(ctx->nRecvLen, 36);
    EXPECT_TRUE(obs.Texts().empty());
    EXPECT_EQ(fake.Log(), "open(0)");
    ctx->nSendLen = 0; // as after a send
    ASSERT_TRUE(server.FramePackets(ctx.get()));
    EXPECT_EQ(ctx->nRecvLen, 0);
    EXPECT_EQ(ctx->nSendLen, 40);
}

// A partial send can leave an odd count; a reply appended there would hand the
// board library its words at an odd address.
TEST_F(Framing, ReplyWaitsWhileAPartialSendLeftAnOddCount) {
    ctx->nSendLen = 3;
    ASSERT_TRUE(Feed(ReadRequest(0, 2)));
    EXPECT_EQ(ctx->nRecvLen, 36);
    EXPECT_EQ(ctx->nSendLen, 3);
    ctx->nSendLen = 0;
    ASSERT_TRUE(server.FramePackets(ctx.get()));
    EXPECT_EQ(ctx->nSendLen, 40);
}

// A failed transfer is answered all the same (sizes as ever, so old clients
// stay in step), flagged in Type, and a read reply carries the reason where
// its words would be.
TEST_F(Framing, FailedTransfersAreAnsweredFlaggedAfterTheLoaderMessage) {
    std::memset(ctx->pSendBuf, 0xEE, sizeof(ctx->pSendBuf));
    fake.Memory()[5] = 0x1111;
    fake.Fail(FAKE_FAIL_READ | FAKE_FAIL_WRITE, "time-out");
    ASSERT_TRUE(Feed(Cat(Cat(ReadRequest(5, 16), WriteRequest(5, {1, 2})), ReadRequest(5, 1))));
    const Bytes sent = Sent();
    ASSERT_EQ(sent.size(), 68u + 36u + 38u);
    EXPECT_EQ(sent[6], 0) << "no stale byte leaves in the header";
    const Reply r = Decode(sent.data(), 68), w = Decode(sent.data() + 68, 36), r1 = Decode(sent.data() + 104, 38);
    EXPECT_EQ(r.nType, TAVRO_ESL_TYPE_READ | TAVRO_ESL_TYPE_FAILED);
    EXPECT_EQ(w.nType, TAVRO_ESL_TYPE_WRITE | TAVRO_ESL_TYPE_FAILED);
    EXPECT_EQ(r.nDataCnt, 16u);
    const std::string strReason(reinterpret_cast<const char*>(sent.data() + 36));
    EXPECT_EQ(strReason, "FPGA Read Error time-out");
    EXPECT_EQ(r1.data, (std::vector<std::uint16_t>{'F'})) << "a reason that does not fit is cut, terminated";
    for (const Reply* p : {&r, &w})
        EXPECT_EQ(std::vector<std::uint32_t>(p->aLatency, p->aLatency + 3),
                  (std::vector<std::uint32_t>{0, 0, 0}));
    EXPECT_EQ(w.nDataCnt, 0u);
    EXPECT_EQ(obs.Texts(), (Texts{"FPGA Read Error time-out", "[1] Read Data: 16 Words", "FPGA Write Error time-out",
                                  "[2] Write Data: 2 Words", "FPGA Read Error time-out", "[3] Read Data: 1 Words"}));
}

} // namespace
