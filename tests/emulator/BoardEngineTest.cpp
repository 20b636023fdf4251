// The board's firmware and design in-process: command-stream framing however
// the host splits its writes, the ESL engine's memory and latencies, and the
// engine's refusal to be led astray by nonsense.
#include "EngineHost.h"

#include <emulator/RtlDesign.h>

#include <gtest/gtest.h>

#include <chrono>

using namespace tavro::test;
using tavro::emu::BoardEngine;
using tavro::emu::EngineConfig;

namespace {

TEST(BoardEngineTest, FramingSurvivesAnySplitOfTheStream) {
    // Engine option, a one-word ESL write at 0x10 in the bytes the library
    // sends, its data, then an ESL read of it: several items per write.
    const Bytes eslWrite = {0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x05, 0x00, 0x00, 0x00, 0x03, 0x00,
                            0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(eslWrite, EslRequest(true, 0x10, 1));
    const Bytes stream = Concat({EngineOption(7), eslWrite, WordBytes({0xCAFE}), EslRequest(false, 0x10, 1)});
    Bytes expected;
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                              std::size_t{28}}) {
        SCOPED_TRACE("writes of " + std::to_string(chunk) + " bytes");
        Host h;
        h.Send(stream, chunk);
        EXPECT_EQ(h.engine.Channel(), 7);
        Bytes w = h.Reply(12), r = h.Reply(14);
        ASSERT_EQ(w.size(), 12u);
        ASSERT_EQ(r.size(), 14u);
        EXPECT_EQ(Get32(w, 0), 6u); // request 5 + 1 word
        EXPECT_EQ(Get16(r, 0), 0xCAFE);
        EXPECT_EQ(Get32(r, 2 + 4), 7u); // response 6 + 1 word
        EXPECT_EQ(h.engine.ProtocolErrors(), 0u);
    }
}

TEST(BoardEngineTest, RepliesArePaddedAndOddReadSizesLoseNothing) {
    Host h;
    h.Send(ConfigStatusQuery());
    h.Send(ConfigStatusQuery());
    Bytes all = h.Pull(3); // word boundaries fall inside reads
    ASSERT_EQ(all.size(), 1024u);
    EXPECT_EQ(Get16(Descramble(kReadIdx, Bytes(all.begin(), all.begin() + 2)), 0), 1);
    EXPECT_EQ(Get16(Descramble(kReadIdx, Bytes(all.begin() + 512, all.begin() + 514)), 0), 1);
}

TEST(BoardEngineTest, FifoRepliesReadInOddPiecesMatchOneWholeRead) {
    Bytes whole, pieces;
    for (std::size_t m : {std::size_t{512}, std::size_t{3}}) {
        Host h;
        h.Send(Concat({EslRequest(true, 0, 5), WordBytes({1, 2, 3, 4, 5})}));
        h.Send(EslRequest(false, 0, 5));
        (m == 512 ? whole : pieces) = h.Pull(m);
    }
    ASSERT_EQ(whole.size(), 1024u);
    EXPECT_EQ(pieces, whole);
    Bytes r = Descramble(kReadIdx, Bytes(whole.begin() + 512, whole.begin() + 522));
    EXPECT_EQ(r, WordBytes({1, 2, 3, 4, 5}));
}

TEST(BoardEngineTest, ShortReplyEndsTheRead) {
    EngineConfig c = Host::Configured();
    c.shortReplies = tavro::emu::kFaultFifoReplies;
    Host h(c);
    h.Send(EslRequest(false, 0, 256)); // 262 words: not a whole packet
    bool endedShort = false;
    Bytes r = h.Pull(1024, &endedShort);
    EXPECT_EQ(r.size(), 524u);
    EXPECT_TRUE(endedShort);
}

TEST(BoardEngineTest, MemorySizeAndAddressWrap) {
    struct Case {
        std::size_t words;
        std::uint32_t alias; // address that reaches word 0 again, or 0 for none in range
    } cases[] = {{4096, 0x1000}, {8192, 0x2000}};
    for (const Case& c : cases) {
        EngineConfig cfg = Host::Configured();
        cfg.memoryWords = c.words;
        Host h(cfg);
        h.Send(Concat({EslRequest(true, 0, 1), WordBytes({0x1234})}));
        h.Send(Concat({EslRequest(true, 0xFFF, 1), WordBytes({0x0FFF})}));
        h.Reply(12);
        h.Reply(12);
        h.Send(EslRequest(false, c.alias, 1));
        EXPECT_EQ(Get16(h.Reply(14), 0), 0x1234) << c.words;
        h.Send(EslRequest(false, 0x1FFF, 1));
        EXPECT_EQ(Get16(h.Reply(14), 0), c.words == 4096 ? 0x0FFF : 0x0000) << c.words;
    }
}

TEST(BoardEngineTest, LongWritesLandLikeAReferenceMemory) {
    // 150 words from address 60 into 64 words: the run wraps twice.
    std::vector<std::uint16_t> words(150);
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::uint16_t>(0x9000 + i * 3);
    std::vector<std::uint16_t> ref(64, 0);
    for (std::size_t i = 0; i < words.size(); ++i)
        ref[(60 + i) % 64] = words[i];
    for (std::size_t chunk : {std::size_t{0}, std::size_t{3}, std::size_t{7}, std::size_t{64}}) {
        SCOPED_TRACE("writes of " + std::to_string(chunk) + " bytes");
        EngineConfig cfg = Host::Configured();
        cfg.memoryWords = 64;
        Host h(cfg);
        h.Send(EslRequest(true, 60, 150));
        h.Send(Concat({WordBytes(words), ConfigStatusQuery()}), chunk);
        EXPECT_EQ(h.engine.Memory(), ref);
        Bytes lat = h.Reply(12);
        EXPECT_EQ(Get32(lat, 0), 5u + 150u);
        EXPECT_EQ(Get16(h.Reply(2), 0), 1) << "the stream goes on right after the run";
    }
}

TEST(BoardEngineTest, ReadSeesMemoryAsItWasWhenTheHeaderArrived) {
    Host h;
    h.Send(Concat({EslRequest(true, 5, 1), WordBytes({0x1111})}));
    h.Reply(12);
    h.Send(EslRequest(false, 5, 1));                              // reply not collected yet
    h.Send(Concat({EslRequest(true, 5, 1), WordBytes({0x2222})})); // then overwritten
    EXPECT_EQ(Get16(h.Reply(14), 0), 0x1111);
    EXPECT_EQ(h.Reply(12).size(), 12u);
    EXPECT_EQ(h.engine.Memory()[5], 0x2222);
}

// Reads whose replies nobody collects, each followed by a write to the words
// it read: every read still sees the memory as it was, without a copy of the
// whole memory per read, and once collected nothing is held any more.
TEST(BoardEngineTest, UncollectedReadsKeepTheirDataWithoutCopiesOfTheMemory) {
    EngineConfig c = Host::Configured();
    c.memoryWords = 1u << 20;
    Host h(c);
    constexpr int kRounds = 200;
    for (int i = 0; i < kRounds; ++i) {
        h.Send(Concat({EslRequest(true, 0, 1), WordBytes({std::uint16_t(i)})}));
        h.Send(EslRequest(false, 0, 64));
    }
    EXPECT_EQ(h.engine.MemoryCopiesHeld(), 0u);
    EXPECT_LE(h.engine.HeldOutputWords(), kRounds * (64u + 12u));
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(h.Reply(12).size(), 12u);
        Bytes r = h.Reply(64 * 2 + 12);
        ASSERT_EQ(r.size(), 64u * 2 + 12);
        EXPECT_EQ(Get16(r, 0), i);
    }
    EXPECT_EQ(h.engine.HeldOutputWords(), 0u);
    EXPECT_EQ(h.engine.HeldOutputRuns(), 0u);
}

// A host that sends ESL reads and never asks for their replies: the design
// holds a bounded output, counts what it drops, and a new reply session
// frees it all.
TEST(BoardEngineTest, OutputNobodyCollectsIsBounded) {
    Host h;
    constexpr std::uint32_t kReads = 70000;
    std::vector<std::uint16_t> headers;
    for (std::uint32_t i = 0; i < kReads; ++i)
        headers.insert(headers.end(), {qdn8::kEslOpRead, 0, 0, 0xFFF0, 0xFFFF}); // 4 Gi words each
    h.Send(Concat({FifoHeader(std::uint32_t(headers.size())), WordBytes(headers)}));
    EXPECT_LE(h.engine.HeldOutputRuns(), std::size_t(1) << 16);
    EXPECT_LE(h.engine.HeldOutputWords(), std::uint64_t(1) << 25);
    EXPECT_GT(h.engine.ProtocolErrors(), 0u);
    Bytes restart = ScrambleStart(true, 3);
    h.engine.CmdWrite(restart.data(), restart.size());
    EXPECT_EQ(h.engine.HeldOutputWords(), 0u);
    EXPECT_EQ(h.engine.HeldOutputRuns(), 0u);
    h.Send(EslRequest(false, 0, 4)); // and the design answers again
}

TEST(BoardEngineTest, HugeCountsAreServedLazily) {
    Host h;
    h.Send(EslRequest(false, 0, 0xFFFFFFF0u)); // 4 Gi words asked for
    Bytes buf(8192);
    bool s = false;
    EXPECT_EQ(h.engine.ReadReply(buf.data(), buf.size(), &s), buf.size());
    EXPECT_FALSE(s);
}

TEST(BoardEngineTest, NonsenseIsSkippedAndTheStreamRecovers) {
    Host h;
    Bytes junk = WordBytes({0x7777, 0x0000, 0x0009, 0x0000}); // unknown item, request with unknown selector
    h.Send(Concat({junk, ConfigStatusQuery()}));
    EXPECT_EQ(Get16(h.Reply(2), 0), 1);
    EXPECT_EQ(h.engine.ProtocolErrors(), 2u);
    // A bad ESL operation word is dropped; the header after it works.
    h.Send(Concat({ReadRequest(qdn8::kSourceFifo, 7), FifoHeader(6), WordBytes({0x0005, 0, 0, 0, 0, 0})}));
    EXPECT_EQ(h.Reply(14).size(), 14u);
    // A scramble start with a bad index changes nothing.
    Bytes bad = {qdn8::kScrambleStart, 0, 16};
    h.engine.CmdWrite(bad.data(), bad.size());
    h.Send(ConfigStatusQuery());
    EXPECT_EQ(Get16(h.Reply(2), 0), 1);
}

TEST(BoardEngineTest, EngineResetDropsTheDesignsPendingOutput) {
    Host h;
    h.Send(Concat({FifoHeader(5), WordBytes({qdn8::kEslOpRead, 0, 0, 0, 0})})); // ESL read, no request yet
    h.Send(Concat({EngineReset(), ReadRequest(qdn8::kSourceFifo, 7)}));
    EXPECT_TRUE(h.Pull().empty());
    EXPECT_EQ(h.engine.PendingReadRequests(), 1u);
}

TEST(BoardEngineTest, NewReadSessionDropsUncollectedReplies) {
    Host h;
    h.Send(ConfigStatusQuery());
    Bytes restart = ScrambleStart(true, 3);
    h.engine.CmdWrite(restart.data(), restart.size());
    EXPECT_TRUE(h.Pull().empty());
}

TEST(BoardEngineTest, UnconfiguredFpgaTakesNoFifoData) {
    Host h(EngineConfig{});
    h.Send(EslRequest(false, 0, 1));
    EXPECT_TRUE(h.Pull().empty());
    h.Send(ConfigStatusQuery());
    EXPECT_EQ(h.Pull().size(), 0u) << "the ESL reply request still waits in front";
}

TEST(BoardEngineTest, InterruptStatusComesAfterItsDelay) {
    EngineConfig c = Host::Configured();
    c.interruptStatus = 9;
    c.interruptDelayMs = 1000;
    Host h(c);
    Bytes irq = {qdn8::kCmdInterruptWrite};
    auto before = BoardEngine::Clock::now();
    h.engine.CmdWrite(irq.data(), 1);
    std::uint8_t b = 0;
    BoardEngine::Clock::time_point next{};
    EXPECT_FALSE(h.engine.ReadStatus(&b, before, &next));
    EXPECT_GE(next, before + std::chrono::milliseconds(1000));
    ASSERT_TRUE(h.engine.ReadStatus(&b, next, &next));
    EXPECT_EQ(b, 9);
}

TEST(BoardEngineTest, ADesignThatBreaksTheInterfaceIsRefusedWithWhatIsWrong) {
    struct Case {
        const char* design;
        const char* why; // nullptr: it loads
    } cases[] = {
        {"hand_loop", nullptr},
        {"hand_old", "interface version 99, this emulator speaks"},
        {"hand_no_run", "lacks run"},
        {"hand_no_name", "lacks name"},
    };
    tavro::emu::DesignFolder folder(HAND_DESIGN_DIR, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.design);
        std::string why;
        std::unique_ptr<tavro::emu::RtlDesign> d = folder.Open(c.design, &why);
        if (!c.why) {
            EXPECT_NE(d, nullptr) << why;
            continue;
        }
        EXPECT_EQ(d, nullptr);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        if (std::string(c.why).rfind("lacks", 0) == 0) {
            EXPECT_EQ(why.find("this emulator speaks"), std::string::npos) << "not a version mismatch: " << why;
        }
    }
    // The complete one runs in the FPGA like any compiled design.
    EngineConfig cfg = Host::Configured();
    cfg.designs = std::make_shared<tavro::emu::DesignFolder>(HAND_DESIGN_DIR, "");
    cfg.startDesign = "hand_loop";
    Host h(cfg);
    ASSERT_NE(h.engine.Rtl(), nullptr);
    h.Send(Concat({FifoHeader(3), WordBytes({7, 8, 9}), ReadRequest(qdn8::kSourceFifo, 3)}));
    EXPECT_EQ(h.Reply(6), WordBytes({7, 8, 9}));
}

TEST(BoardEngineTest, ASlowBusyDesignKeepsEachLookShort) {
    // About 50 us a cycle and never idle: the edges of a look must follow
    // its speed, or one look holds the board for a whole batch of cycles
    // (16384 of them: most of a second).
    EngineConfig cfg = Host::Configured();
    cfg.designs = std::make_shared<tavro::emu::DesignFolder>(HAND_DESIGN_DIR, "");
    cfg.startDesign = "hand_slow";
    Host h(cfg);
    ASSERT_NE(h.engine.Rtl(), nullptr);
    h.Send(ReadRequest(qdn8::kSourceFifo, 1)); // a read that waits for ever
    const auto t0 = std::chrono::steady_clock::now();
    for (int look = 0; look < 20; ++look)
        EXPECT_TRUE(h.Pull().empty());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(s, 2.0) << "20 looks of at most 2 ms each (and the write's 20 ms) took " << s << " s";
    EXPECT_GT(h.engine.Rtl()->Cycles(), 20u) << "each look clocks it on";
}

} // namespace
