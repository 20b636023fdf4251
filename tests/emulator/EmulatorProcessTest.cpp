// The board-emulator program driven through the device layer with hand-built
// bytes, as the board library will drive it.
#include "BoardBytes.h"

#include <DeviceTestUtil.h>
#include <EmulatorProcess.h>
#include <bitgen/BitFile.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace tavro::test;

namespace {

// Rounds up to whole 512-byte packets by integer division: 12 gives 512, 512 stays 512, and 8204
// gives 8704.
std::uint32_t Padded(std::uint32_t n) { return (n + 511) / 512 * 512; }

// One emulator and its four pipes, scrambling set up as the library does it.
class Board {
public:
    // Starts the emulator, opens pipes 0 to 3 and announces both scramble indexes. If the process
    // does not start, the pipes stay null and ok stays false, so a test must check ok before it
    // uses a pipe.
    Board(const std::string& folder, std::vector<std::string> args, unsigned writeIdx = 14, unsigned readIdx = 9,
          int slot = 0)
        : proc(folder, std::move(args), slot), scrambler(writeIdx), readIdx(readIdx) {
        if (!proc.Started())
            return;
        path = proc.DevicePath();
        for (unsigned p = 0; p < 4; ++p)
            pipes[p] = std::make_unique<TestPipe>(path, p);
        // The checks stop at the first failure, so nothing is written through a pipe that did not
        // open. The two scramble starts are real transfers on pipe 1 and count towards
        // --die-after.
        ok = pipes[0]->Valid() && pipes[1]->Valid() && pipes[2]->Valid() && pipes[3]->Valid() &&
             pipes[1]->Write(ScrambleStart(false, writeIdx)) && pipes[1]->Write(ScrambleStart(true, readIdx));
    }
    // Moves the scrambler on by one table entry per 16-bit word, even if the write then fails.
    // Data for pipe 0 has to pass through here in sending order and in whole words, or the board
    // decodes what follows with the wrong entries.
    bool Send(const Bytes& plain) { return pipes[0]->Write(scrambler(plain)); }
    // Reads one reply of n bytes (asked for as the library does, padded to
    // 512) and gives the descrambled n bytes.
    bool Reply(std::uint32_t n, Bytes* out, DWORD ms = 5000) {
        // Filled with the reply as it came off the pipe, still scrambled and with its padding.
        Bytes raw;
        // A read that ends short counts as a failure here, so tests of short replies read the pipe
        // directly.
        if (!pipes[2]->Read(Padded(n), &raw, ms) || raw.size() != Padded(n))
            return false;
        // Cuts off the padding before descrambling, which begins at readIdx again for each reply.
        raw.resize(n);
        *out = Descramble(readIdx, raw);
        return true;
    }
    // Asks for the status word over the normal command stream and looks at bit 0. It uses up one
    // reply on pipe 2, so no earlier reply may still be waiting there. False also stands for a
    // query that could not be sent or was not answered.
    bool Configured() {
        Bytes r;
        return Send(ConfigStatusQuery()) && Reply(2, &r) && (Get16(r, 0) & 1);
    }

    // Declared first and so destroyed last: the pipes close before the process object goes away.
    EmulatorProcess proc;
    // Holds the write position, which must stay in step with the board's own from the scramble
    // start onwards.
    WriteScrambler scrambler;
    unsigned readIdx;
    std::string path;
    // Indexed by pipe number: 0 takes the command stream, 1 takes short commands such as the
    // scramble start, 2 gives replies and 3 gives the interrupt status.
    std::unique_ptr<TestPipe> pipes[4];
    bool ok = false;
};

// The three 32-bit counts, 12 bytes in all, that close an ESL reply.
struct Latencies {
    std::uint32_t req, resp, op;
};
// The offset is in bytes. A write's reply has the counts at 0; a read of n words has them after
// the data, at 2 * n, so 6 for three words.
Latencies LatenciesAt(const Bytes& b, std::size_t at) { return {Get32(b, at), Get32(b, at + 4), Get32(b, at + 8)}; }

class EmulatorTest : public ::testing::Test {
protected:
    // A member of the fixture, so it outlives the boards that a test body creates in it.
    TempDeviceFolder dir;
};

TEST_F(EmulatorTest, EslWriteThenReadReturnsDataAndModelLatencies) {
    Board b(dir.Path(), {"--configured"});
    ASSERT_TRUE(b.proc.Started()) << b.proc.Error();
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(FindBoardPath(0), b.path);

    // Write 3 words at 0x10: the request, then the data in a second write.
    ASSERT_TRUE(b.Send(EslRequest(true, 0x10, 3)));
    ASSERT_TRUE(b.Send(WordBytes({0x1111, 0xBEEF, 0x0042})));
    Bytes r;
    ASSERT_TRUE(b.Reply(12, &r));
    Latencies w = LatenciesAt(r, 0);
    // Data words count on the side where they travel. A write of 3 words costs 5 + 3 in the
    // request and a fixed 6 in the response; the read further down has 5 and 6 + 3. The operation
    // takes 2 + 3 both ways.
    EXPECT_EQ(w.req, 5u + 3u);
    EXPECT_EQ(w.resp, 6u);
    EXPECT_EQ(w.op, 2u + 3u);

    ASSERT_TRUE(b.Send(EslRequest(false, 0x10, 3)));
    ASSERT_TRUE(b.Reply(6 + 12, &r));
    EXPECT_EQ(Get16(r, 0), 0x1111);
    EXPECT_EQ(Get16(r, 2), 0xBEEF);
    EXPECT_EQ(Get16(r, 4), 0x0042);
    Latencies rd = LatenciesAt(r, 6);
    EXPECT_EQ(rd.req, 5u);
    EXPECT_EQ(rd.resp, 6u + 3u);
    EXPECT_EQ(rd.op, 2u + 3u);
}

TEST_F(EmulatorTest, FullMemoryReadIsOneReplyOf8704Bytes) {
    // The two options replace the default response cost of 6 plus 1 per word, so the count
    // expected below is 100 + 2 * 4096 = 8292.
    Board b(dir.Path(), {"--configured", "--resp-cycles=100", "--resp-cycles-per-word=2"});
    ASSERT_TRUE(b.ok) << b.proc.Error();
    std::vector<std::uint16_t> words(4096);
    // The multiplier is odd, so the 4096 values stay distinct after the cut to 16 bits, and a word
    // that lands at the wrong address shows up.
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::uint16_t>(i * 40503u + 7);
    ASSERT_TRUE(b.Send(EslRequest(true, 0, 4096)));
    ASSERT_TRUE(b.Send(WordBytes(words)));
    Bytes r;
    ASSERT_TRUE(b.Reply(12, &r));

    ASSERT_TRUE(b.Send(EslRequest(false, 0, 4096)));
    Bytes raw;
    // 4096 words make 8192 bytes, and the latencies bring that to 8204, which pads to 17 packets
    // or 8704 bytes. The pipe is read directly so that the size of the single transfer is itself
    // checked.
    ASSERT_TRUE(b.pipes[2]->Read(8704, &raw));
    ASSERT_EQ(raw.size(), 8704u);
    raw.resize(8204);
    r = Descramble(b.readIdx, raw);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 8192), WordBytes(words));
    Latencies l = LatenciesAt(r, 8192);
    EXPECT_EQ(l.req, 5u);
    EXPECT_EQ(l.resp, 100u + 2u * 4096u);
    EXPECT_EQ(l.op, 2u + 4096u);
}

TEST_F(EmulatorTest, WritePositionRunsOnAcrossWritesAndEveryReplyStartsAgain) {
    // Start index 14: the status query's six words go out as two writes of
    // three, scrambled with entries 14, 15, 0 and then 1, 2, 3.
    Board b(dir.Path(), {"--configured"}, 14, 5);
    ASSERT_TRUE(b.ok) << b.proc.Error();
    Bytes q = ConfigStatusQuery();
    ASSERT_EQ(b.scrambler.Index(), 14u);
    ASSERT_TRUE(b.Send(Bytes(q.begin(), q.begin() + 6)));
    // Three words on from 14 is 17, which wraps to 1 in the table of 16 entries.
    EXPECT_EQ(b.scrambler.Index(), 1u);
    ASSERT_TRUE(b.Send(Bytes(q.begin() + 6, q.end())));
    Bytes r;
    ASSERT_TRUE(b.Reply(2, &r));
    EXPECT_EQ(Get16(r, 0), 1) << "the board decoded the query with the same table positions";
    // A second reply is scrambled from entry 5 again.
    ASSERT_TRUE(b.Send(ConfigStatusQuery()));
    ASSERT_TRUE(b.Reply(2, &r));
    EXPECT_EQ(Get16(r, 0), 1);
}

TEST_F(EmulatorTest, ConfigurationNeedsACompleteBitstreamWithSyncWord) {
    struct Case {
        const char* what;
        bool noSync;
        // Changes the inner count only. The item's outer length stays right, so the board can
        // still find the end of the item and the status query behind it.
        std::uint8_t innerDelta; // added to the bitstream word count inside the item
        bool configured;
    } cases[] = {
        {"valid bitstream", false, 0, true},
        {"no sync word", true, 0, false},
        {"item shorter than the bitstream it announces", false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b(dir.Path(), {});
        ASSERT_TRUE(b.ok) << b.proc.Error();
        // Without --configured the board starts out with status bit 0 clear. Checking this first
        // ties the later result to the bitstream.
        EXPECT_FALSE(b.Configured());
        tavro::bitgen::BitFileOptions o;
        o.bitstreamBytes = 8193; // odd: the last word carries one padding byte
        o.missingSync = c.noSync;
        Bytes item = ConfigItem(tavro::bitgen::MakeBitstream(o));
        // Bytes 10 to 13 hold the bitstream's word count minus one, low byte first, after the item
        // word, the outer length and two configuration words. Adding 1 here announces one word
        // more than the item carries.
        item[10] = static_cast<std::uint8_t>(item[10] + c.innerDelta);
        // Chunks of 8192 bytes as the loader sends them, the item split over writes.
        ASSERT_TRUE(b.Send(Bytes(item.begin(), item.begin() + 14)));
        // The bitstream starts at byte 14. ConfigItem pads it to whole words, so each piece has an
        // even length and the scrambler keeps its place between writes.
        for (std::size_t at = 14; at < item.size(); at += 8192) {
            // The last piece may be shorter: 8194 bytes go out as 8192 and then 2.
            std::size_t end = std::min(item.size(), at + 8192);
            ASSERT_TRUE(b.Send(Bytes(item.begin() + static_cast<long>(at), item.begin() + static_cast<long>(end))));
        }
        EXPECT_EQ(b.Configured(), c.configured);
    }
}

TEST_F(EmulatorTest, NeverConfiguredBoardIgnoresAValidBitstream) {
    Board b(dir.Path(), {"--never-configured"});
    ASSERT_TRUE(b.ok) << b.proc.Error();
    // The write itself must succeed; the board takes the bytes and still reports bit 0 clear.
    ASSERT_TRUE(b.Send(ConfigItem(tavro::bitgen::MakeBitstream({}))));
    EXPECT_FALSE(b.Configured());
}

TEST_F(EmulatorTest, DescriptorsCarryFirmwareVersionAndProductId) {
    struct Case {
        std::vector<std::string> args;
        std::uint16_t version, product;
    } cases[] = {
        {{}, 0x0300, 0x0003},
        {{"--firmware-version=0x0301", "--product-id=0x0005"}, 0x0301, 0x0005},
    };
    for (const Case& c : cases) {
        // Both rounds use the same folder and the default slot. The process object ends with its
        // round, which leaves the slot free for the next.
        EmulatorProcess p(dir.Path(), c.args);
        ASSERT_TRUE(p.Started()) << p.Error();
        TestPipe rd(p.DevicePath(), 2);
        ASSERT_TRUE(rd.Valid());
        Bytes out(256);
        DWORD n = 0;
        ASSERT_TRUE(DeviceIoControl(rd.Handle(), qdn8::kIoctlGetDeviceDescriptor, nullptr, 0, out.data(), 256, &n,
                                    nullptr));
        // A USB device descriptor is 18 bytes long, although the buffer offers room for 256.
        EXPECT_EQ(n, 18u);
        EXPECT_EQ(Get16(out, qdn8::kDescriptorBcdDeviceOffset), c.version);
        std::uint8_t in[4] = {3, 0, 0, 0};
        ASSERT_TRUE(DeviceIoControl(rd.Handle(), qdn8::kIoctlGetDescriptionString, in, 4, out.data(), 256, &n,
                                    nullptr));
        EXPECT_EQ(Get16(out, qdn8::kDescriptionProductIdOffset), c.product);
        // Differs from the first call in the control code alone, so the failure comes from the
        // code and not from the handle or the buffer.
        EXPECT_FALSE(DeviceIoControl(rd.Handle(), 0x222008, nullptr, 0, out.data(), 256, &n, nullptr));
    }
}

TEST_F(EmulatorTest, DroppedRepliesNeverComeButStatusStillAnswers) {
    Board b(dir.Path(), {"--configured", "--drop-replies=fifo"});
    ASSERT_TRUE(b.ok) << b.proc.Error();
    ASSERT_TRUE(b.Send(EslRequest(false, 0, 4)));
    ASSERT_TRUE(b.pipes[2]->StartRead(512));
    // A time-out does not end the read. It stays outstanding and is the one that takes the status
    // reply below.
    EXPECT_EQ(b.pipes[2]->Wait(300), WAIT_TIMEOUT);
    // The swallowed ESL reply does not leak into the next one.
    ASSERT_TRUE(b.Send(ConfigStatusQuery()));
    // No second read is started here: the status reply completes the read that the dropped ESL
    // reply left waiting.
    ASSERT_EQ(b.pipes[2]->Wait(5000), WAIT_OBJECT_0);
    ASSERT_TRUE(b.pipes[2]->Ok());
    EXPECT_EQ(Get16(Descramble(b.readIdx, b.pipes[2]->Data()), 0), 1);
}

TEST_F(EmulatorTest, LateReplyComesAfterATimeOutAndLaterOnesAreNotLate) {
    // The delay applies to one reply, which is the write's latencies below.
    Board b(dir.Path(), {"--configured", "--reply-delay-ms=400", "--reply-delay-count=1"});
    ASSERT_TRUE(b.ok) << b.proc.Error();
    ASSERT_TRUE(b.Send(Concat({EslRequest(true, 3, 1), WordBytes({0x0ABC})})));
    ASSERT_TRUE(b.pipes[2]->StartRead(512));
    // 50 ms is well inside the delay of 400 ms. The same read then completes on the longer wait.
    EXPECT_EQ(b.pipes[2]->Wait(50), WAIT_TIMEOUT);
    ASSERT_EQ(b.pipes[2]->Wait(5000), WAIT_OBJECT_0);
    EXPECT_TRUE(b.pipes[2]->Ok());
    ASSERT_TRUE(b.Send(EslRequest(false, 3, 1)));
    Bytes r;
    ASSERT_TRUE(b.Reply(14, &r));
    // The word read back shows that the write was carried out although its reply came late.
    EXPECT_EQ(Get16(r, 0), 0x0ABC);
}

TEST_F(EmulatorTest, ShortRepliesEndTheReadShort) {
    Board b(dir.Path(), {"--configured", "--short-replies=fifo"});
    ASSERT_TRUE(b.ok) << b.proc.Error();
    ASSERT_TRUE(b.Send(EslRequest(true, 0, 1)));
    ASSERT_TRUE(b.Send(WordBytes({7})));
    Bytes raw;
    // Asks for a full packet and gets just the 12 bytes of latencies. Board::Reply would reject
    // this, as it insists on the padded size.
    ASSERT_TRUE(b.pipes[2]->Read(512, &raw));
    EXPECT_EQ(raw.size(), 12u);
}

TEST_F(EmulatorTest, KilledBoardFailsOutstandingAndLaterTransfers) {
    Board b(dir.Path(), {"--configured"});
    ASSERT_TRUE(b.ok) << b.proc.Error();
    // Puts a read in flight before the kill, so that the test covers a transfer that was already
    // waiting as well as one started afterwards.
    ASSERT_TRUE(b.pipes[2]->StartRead(512));
    EXPECT_EQ(b.pipes[2]->Wait(50), WAIT_TIMEOUT);
    b.proc.Kill();
    ASSERT_EQ(b.pipes[2]->Wait(5000), WAIT_OBJECT_0);
    EXPECT_FALSE(b.pipes[2]->Ok());
    EXPECT_EQ(b.pipes[2]->Error(), ERROR_DEVICE_NOT_CONNECTED);
    // A write may be taken by the socket before the death shows; it never succeeds.
    bool started = b.pipes[0]->StartWrite(WordBytes({1, 2, 3}));
    // Both outcomes are accepted: the write is refused at once, or it starts and then completes
    // with an error.
    if (started) {
        ASSERT_EQ(b.pipes[0]->Wait(5000), WAIT_OBJECT_0);
        EXPECT_FALSE(b.pipes[0]->Ok());
    }
    EXPECT_FALSE(DevioBoardPresent(b.path.c_str()));
    EXPECT_EQ(FindBoardPath(0), "");
    // The folder the killed board left behind does not keep a new one out.
    EmulatorProcess again(dir.Path());
    ASSERT_TRUE(again.Started()) << again.Error();
    // The new board takes the place of the dead one, so the search finds a live board again.
    EXPECT_EQ(FindBoardPath(0), again.DevicePath());
    // The pipe was opened on the killed process. A new board in the same folder does not revive
    // it.
    EXPECT_FALSE(b.pipes[2]->StartRead(512)) << "the old handle stays dead";
}

TEST_F(EmulatorTest, DieAfterEndsTheBoardAfterThatManyTransfers) {
    // The constructor uses up two of the three transfers, so the board is still alive when ok is
    // checked.
    Board b(dir.Path(), {"--configured", "--die-after=3"}); // two scramble starts, then one more
    ASSERT_TRUE(b.ok) << b.proc.Error();
    // The third transfer still succeeds; the board ends after it, not instead of it.
    EXPECT_TRUE(b.Send(ConfigStatusQuery()));
    int status = b.proc.WaitExit(5000);
    // Rules out a wait that ran out before the exit status is taken apart.
    ASSERT_NE(status, -1);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    Bytes r;
    EXPECT_FALSE(b.Reply(2, &r));
    struct stat st;
    EXPECT_NE(::stat(b.path.c_str(), &st), 0) << "a dead board leaves no folder";
}

TEST_F(EmulatorTest, LoopbackDesignReturnsFifoWordsAndInterruptsGiveStatus) {
    Board b(dir.Path(), {"--configured", "--design=loopback", "--interrupt-status=5"});
    ASSERT_TRUE(b.ok) << b.proc.Error();
    ASSERT_TRUE(b.Send(FifoHeader(3)));
    ASSERT_TRUE(b.Send(WordBytes({0xA1, 0xB2, 0xC3})));
    // The design hands back the FIFO words, so the request asks for exactly the three that were
    // sent.
    ASSERT_TRUE(b.Send(ReadRequest(qdn8::kSourceFifo, 3)));
    Bytes r;
    ASSERT_TRUE(b.Reply(6, &r));
    EXPECT_EQ(r, WordBytes({0xA1, 0xB2, 0xC3}));

    // The status read is posted before anything asks for an interrupt, so it must still be waiting
    // after 50 ms.
    ASSERT_TRUE(b.pipes[3]->StartRead(1));
    EXPECT_EQ(b.pipes[3]->Wait(50), WAIT_TIMEOUT);
    ASSERT_TRUE(b.pipes[1]->Write({qdn8::kCmdInterruptWrite}));
    ASSERT_TRUE(b.Send(Concat({FifoHeader(1), WordBytes({0x99})})));
    ASSERT_EQ(b.pipes[3]->Wait(5000), WAIT_OBJECT_0);
    ASSERT_TRUE(b.pipes[3]->Ok());
    // One byte with the value given by --interrupt-status. Pipe 3 is compared as it comes, without
    // descrambling.
    EXPECT_EQ(b.pipes[3]->Data(), Bytes{5});
}

TEST_F(EmulatorTest, EnumerationListsBoardsInSlotOrderWithTheirIdentity) {
    // The boards are started in the order 2, 0, 1, so a list sorted by start time would fail the
    // checks below.
    EmulatorProcess b2(dir.Path(), {"--name=HWK Probe", "--type=0x1100", "--off-interface"}, 2);
    EmulatorProcess b0(dir.Path(), {"--model=Custom Model 7"}, 0);
    EmulatorProcess b1(dir.Path(), {}, 1);
    ASSERT_TRUE(b0.Started() && b1.Started() && b2.Started());
    ::mkdir((dir.Path() + "/board5").c_str(), 0700); // stale: nobody answers there

    DEVIO_BOARD_IDENTITY ids[8];
    // The array has room for eight, and the answer must still be 3: the empty board5 folder does
    // not count.
    ASSERT_EQ(DevioEnumBoards(ids, 8), 3);
    EXPECT_STREQ(ids[0].szName, "QDN8 USB Board");
    EXPECT_STREQ(ids[0].szModel, "Custom Model 7");
    // The boards in slots 0 and 1 leave some options out, so these checks also pin the default
    // name, model, type and interface flag.
    EXPECT_STREQ(ids[1].szModel, "QDN8-USB-1");
    EXPECT_EQ(ids[1].wBoardType, 0x2200);
    EXPECT_TRUE(ids[1].bOnInterface);
    EXPECT_STREQ(ids[2].szName, "HWK Probe");
    EXPECT_EQ(ids[2].wBoardType, 0x1100);
    EXPECT_FALSE(ids[2].bOnInterface);
    EXPECT_EQ(std::string(ids[2].szPath), b2.DevicePath());

    // The board library's class holds the boards on the interface only.
    EXPECT_EQ(FindBoardPath(0), b0.DevicePath());
    EXPECT_EQ(FindBoardPath(1), b1.DevicePath());
    // Slot 2 was started with --off-interface, so the enumeration lists it but this search passes
    // over it.
    EXPECT_EQ(FindBoardPath(2), "");
}

TEST_F(EmulatorTest, SecondEmulatorOnATakenSlotIsRefused) {
    EmulatorProcess a(dir.Path());
    ASSERT_TRUE(a.Started()) << a.Error();
    EmulatorProcess b(dir.Path());
    EXPECT_FALSE(b.Started());
    int status = b.WaitExit(5000);
    ASSERT_NE(status, -1);
    // The refused emulator ends by itself with exit code 1, and the first board must come through
    // the attempt unharmed.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(DevioBoardPresent(a.DevicePath().c_str()));
}

TEST_F(EmulatorTest, TerminationRemovesTheBoardFolderAndTraceShowsItems) {
    std::string trace = dir.Path() + "/trace.log";
    auto p = std::make_unique<Board>(dir.Path(), std::vector<std::string>{"--configured", "--trace=" + trace});
    ASSERT_TRUE(p->ok) << p->proc.Error();
    // Three items share one write, so the trace has to show each of them separately.
    ASSERT_TRUE(p->Send(Concat({EngineReset(), EngineOption(0x34), EslRequest(true, 0x10, 1)})));
    ASSERT_TRUE(p->Send(WordBytes({0x5555})));
    Bytes r;
    ASSERT_TRUE(p->Reply(12, &r));
    // Copied before the board is stopped, to check afterwards that its folder is gone.
    std::string path = p->path;
    // Stop returns a wait status, which is why the next line takes it apart with the wait macros.
    int status = p->proc.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat st;
    EXPECT_NE(::stat(path.c_str(), &st), 0);
    // SIGINT ends it the same way.
    EmulatorProcess q(dir.Path());
    ASSERT_TRUE(q.Started()) << q.Error();
    ::kill(q.Pid(), SIGINT);
    status = q.WaitExit(5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(::stat(q.DevicePath().c_str(), &st), 0);

    // Read after the emulator has exited, when it can add nothing more to the log.
    std::ifstream f(trace);
    std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The values follow from the items sent: channel 0x34 is 52 and makes the option word 0x34 <<
    // 8 | 1 = 0x3401; the read asks for the 6 latency words; the one-word write costs 5 + 1 in the
    // request, 6 in the response and 2 + 1 in the operation.
    for (const char* line : {"scramble start: write pipe, index 14", "scramble start: read pipe, index 9", "engine reset", "engine option 0x3401 (channel 52)",
                             "read: fifo (0x0003), 6 words", "ESL write address 0x0010, 1 words",
                             "ESL latencies: request 6, response 6, operation 3"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The state letter of a process ('T': stopped), or 0 when it is gone.
char ProcessState(pid_t pid) {
    // For a process that is gone the file does not open and the text stays empty, which leads to
    // the 0 below.
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or a closing one, so
    // the search runs from the end. In "12 (a) b) T 1" the last one is followed by a space and
    // then the state.
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

TEST_F(EmulatorTest, AFrozenBoardStaysFrozenWhenTheJobThatStartedTheTestEnds) {
    // A shell job (a process group) runs a test that freezes its board, and
    // the job's leader ends: a stopped process in a group left orphaned gets
    // SIGHUP and SIGCONT, which ended (or thawed) a board in the test's group.
    int frozen[2], go[2], result[2];
    ASSERT_EQ(::pipe(frozen), 0);
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(result), 0);
    const pid_t job = ::fork();
    ASSERT_GE(job, 0);
    if (job == 0) {
        ::setpgid(0, 0);
        // Forked after setpgid, so the inner test starts in the job's new process group.
        if (::fork() == 0) { // the test run inside the job
            // Stays 1 unless the board starts and freezes; the other codes are set further down.
            char r = 1;
            {
                // The inner block destroys the board before the result is reported. _exit runs no
                // destructors, so the board would otherwise not be cleaned up.
                EmulatorProcess board(dir.Path(), {"--configured"});
                if (board.Started() && board.Freeze()) {
                    const char b = 0;
                    ssize_t ignored = ::write(frozen[1], &b, 1);
                    char wait = 0;
                    // Blocks until the outer test has seen the leader end and has waited for stray
                    // signals.
                    ignored = ::read(go[0], &wait, 1); // the job has ended
                    (void)ignored;
                    const char state = ProcessState(board.Pid());
                    // Running is asked first, because a dead board has no stopped state either and
                    // must be reported as 2, not 3. Both 't' and 'T' count as stopped.
                    r = !board.Running() ? 2 : state != 't' && state != 'T' ? 3 : 0;
                }
            }
            ssize_t ignored = ::write(result[1], &r, 1);
            (void)ignored;
            ::_exit(0);
        }
        char b = 0;
        // Keeps the leader alive until the board is frozen, so that its end finds a stopped
        // process.
        ssize_t ignored = ::read(frozen[0], &b, 1);
        (void)ignored;
        ::_exit(0); // the job's leader ends with the board still frozen
    }
    int st = 0;
    // This collects the leader alone. The inner test is not a child of this process, so its
    // outcome has to come through the result pipe.
    ASSERT_EQ(::waitpid(job, &st, 0), job);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // SIGHUP would have come by now
    const char b = 0;
    ASSERT_EQ(::write(go[1], &b, 1), 1);
    // The wait is limited to 20 seconds. This process holds the pipe's write end open too, so a
    // plain read would not see an end of file if the inner test died.
    pollfd pfd{result[0], POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 20000), 1) << "the test inside the job did not report";
    // Starts at 9, a value the inner test does not send.
    char r = 9;
    ASSERT_EQ(::read(result[0], &r, 1), 1);
    EXPECT_EQ(r, 0) << (r == 1 ? "the board did not start or freeze"
                                : r == 2 ? "the board died (SIGHUP)" : "the board runs again (SIGCONT)");
    for (int fd : {frozen[0], frozen[1], go[0], go[1], result[0], result[1]})
        ::close(fd);
}

TEST_F(EmulatorTest, SighupLeavesTheBoardAttached) {
    Board b(dir.Path(), {"--configured"});
    ASSERT_TRUE(b.proc.Started()) << b.proc.Error();
    ASSERT_TRUE(b.ok);
    ASSERT_EQ(::kill(b.proc.Pid(), SIGHUP), 0);
    // Gives the signal time to act before the process is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(b.proc.Running());
    EXPECT_TRUE(b.Configured()) << "the board still answers";
    // A wait status of 0 means a normal exit with code 0, so one comparison covers both.
    EXPECT_EQ(b.proc.Stop(), 0);
}

TEST_F(EmulatorTest, HelpListsEveryOption) {
    std::string out = dir.Path() + "/help.txt";
    std::string cmd = EmulatorProcess::ProgramPath() + " --help > " + out;
    // The shell's status is that of the emulator, so --help must also exit with code 0.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(out);
    std::string help((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A plain text search, so the wording and order of the help are free as long as each option's
    // name appears.
    for (const char* opt : {"--device-dir", "--slot", "--index", "--name", "--model", "--type", "--off-interface",
                            "--configured", "--design", "--memory-words", "--req-cycles", "--resp-cycles-per-word",
                            "--op-cycles", "--interrupt-status", "--firmware-version", "--product-id",
                            "--never-configured", "--drop-replies", "--short-replies", "--die-after", "--trace",
                            "--reply-delay-ms", "--reply-delay-count", "--tcp-port-file"})
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
}

} // namespace
