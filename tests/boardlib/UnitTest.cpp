// Library logic that needs no board: scrambling, the design-file header,
// argument and board checks of the exports, design-file refusals.
#include "BitFileBytes.h"
#include "TempDir.h"

#include <Board.h>
#include <Common.h>
#include <Programmer.h>
#include <QDN8Protocol.h>
#include <QDNBOARD8.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace qdn8test;

namespace {

// Checks board library logic through its own functions and its exports, with no board attached.
// Scrambling is compared word by word with the 16-entry tables, since each word is XORed with one
// entry and the position wraps after entry 15. Header tests build a design file in memory, write
// it to a temporary folder and let ReadBitHeader parse it from disk. Export tests start from a
// known error text for both boards, so a changed text shows which board a call reported on. Those
// texts live in the library, not in the fixture, which is why they are set again before each test.
TEST(Scramble, WritePositionRunsOnAcrossWrites) {
    BYTE index = 14;
    // Zero XOR an entry is the entry itself, so the output shows directly which table positions
    // were used: 14, 15, then 0, leaving index at 17 % 16 = 1.
    WORD zeros[3] = {0, 0, 0}, out[3];
    qdn8::ScrambleWords(index, out, zeros, 3);
    EXPECT_EQ(out[0], qdn8::kWriteScrambleTable[14]);
    EXPECT_EQ(out[1], qdn8::kWriteScrambleTable[15]);
    EXPECT_EQ(out[2], qdn8::kWriteScrambleTable[0]);
    EXPECT_EQ(index, 1);
    // The index is updated by the call, so this write carries on at entry 1 where the last one
    // ended; restarting at 14 would put the two ends of a pipe out of step.
    qdn8::ScrambleWords(index, out, zeros, 3);
    EXPECT_EQ(out[0], qdn8::kWriteScrambleTable[1]);
    EXPECT_EQ(out[2], qdn8::kWriteScrambleTable[3]);
    EXPECT_EQ(index, 4);
}

// DescrambleWords takes its start by value, unlike ScrambleWords, so two calls with 5 must give
// identical output. The caller keeps track of the read position.
TEST(Scramble, ReadsStartFromTheSameEntryAndNeedNoAlignment) {
    // Misaligned on purpose: callers hand in byte buffers and packet fields.
    alignas(2) BYTE raw[2 * 20 + 1];
    for (unsigned i = 0; i < sizeof(raw); ++i)
        raw[i] = BYTE(i * 7);
    // raw is aligned to 2, so raw + 1 is odd and each of the 20 words straddles an alignment
    // boundary. The extra byte in the array makes room for this shift.
    WORD* src = reinterpret_cast<WORD*>(raw + 1);
    alignas(2) BYTE first[41], second[41];
    qdn8::DescrambleWords(5, reinterpret_cast<WORD*>(first + 1), src, 20);
    qdn8::DescrambleWords(5, reinterpret_cast<WORD*>(second + 1), src, 20);
    EXPECT_EQ(0, std::memcmp(first + 1, second + 1, 40));
    for (unsigned k = 0; k < 20; ++k) {
        // The check copies through memcpy because reading a WORD directly from an odd address is
        // not portable. Word 11 uses entry (5 + 11) % 16 = 0, so the wrap is covered too.
        WORD in, got;
        std::memcpy(&in, raw + 1 + 2 * k, 2);
        std::memcpy(&got, first + 1 + 2 * k, 2);
        EXPECT_EQ(got, WORD(in ^ qdn8::kReadScrambleTable[(5 + k) % 16])) << "word " << k;
    }
}

TEST(Scramble, MatchesTheWordByWordRuleForEveryStartAndLength) {
    std::vector<WORD> src(70);
    for (std::size_t i = 0; i < src.size(); ++i)
        src[i] = WORD(i * 0x9E37u);
    for (unsigned start = 0; start < 16; ++start) {
        // The lengths sit around one table round (15, 16, 17), just past two rounds (33) and at
        // the full source (70). With 0 the vectors are empty and data() may be null, so the count
        // alone must stop the loop, and index must stay at start.
        for (DWORD n : {0u, 1u, 15u, 16u, 17u, 33u, 70u}) {
            std::vector<WORD> w(n), r(n);
            BYTE index = BYTE(start);
            qdn8::ScrambleWords(index, w.data(), src.data(), n);
            qdn8::DescrambleWords(BYTE(start), r.data(), src.data(), n);
            for (DWORD k = 0; k < n; ++k) {
                ASSERT_EQ(w[k], WORD(src[k] ^ qdn8::kWriteScrambleTable[(start + k) % 16]))
                    << start << "/" << n;
                ASSERT_EQ(r[k], WORD(src[k] ^ qdn8::kReadScrambleTable[(start + k) % 16]))
                    << start << "/" << n;
            }
            EXPECT_EQ(index, (start + n) % 16);
        }
    }
    // Source and destination may be the same buffer. The last word uses entry (3 + 69) % 16 = 8,
    // and src keeps the plain words to compare with.
    std::vector<WORD> inPlace(src);
    BYTE index = 3;
    qdn8::ScrambleWords(index, inPlace.data(), inPlace.data(), 70);
    EXPECT_EQ(inPlace[69], WORD(src[69] ^ qdn8::kWriteScrambleTable[(3 + 69) % 16]));
}

class BitHeader : public ::testing::Test {
  protected:
    // Opens the bytes as the programmer does and reads the header.
    bool Read(const Bytes& b) {
        WriteFileBytes(m_dir.File("d.bit"), b);
        m_prog.BitFile.open(m_dir.File("d.bit"), std::ios::binary);
        return m_prog.ReadBitHeader();
    }
    // Members are destroyed in reverse order, so m_prog and its open file go before the folder
    // does. m_prog serves one Read per test, as a successful read leaves the file open; tests that
    // loop make a programmer for each file.
    TempDir m_dir;
    qdn8::TTAVROXilinxHWRProgrammer m_prog;
};

// The clock bit lies inside the bitstream, so the reader has to look past nDataStart and then move
// back. The tellg check guards that return: without it a loader would send the design with its
// first bytes missing.
TEST_F(BitHeader, ValidHeaderLeavesFileAtTheBitstream) {
    BitBytes o;
    Bytes b = MakeBitBytes(o);
    ASSERT_TRUE(Read(b));
    const qdn8::BIT_HEADER& h = m_prog.Header;
    EXPECT_STREQ(h.szPartName, "3s500epq208");
    EXPECT_STREQ(h.szDate, "2026/12/18");
    EXPECT_STREQ(h.szTime, "10:00:00");
    EXPECT_EQ(h.bClockBit, 0);
    EXPECT_EQ(h.dwBitstreamBytes, 20u);
    EXPECT_EQ(std::size_t(h.nDataStart), b.size() - 20);
    EXPECT_EQ(m_prog.BitFile.tellg(), h.nDataStart);
    EXPECT_TRUE(m_prog.IsSupportedPart());
}

TEST_F(BitHeader, ClockOptionIsTheBitBehindTheRegisterWrite) {
    BitBytes o;
    o.bClock = true;
    ASSERT_TRUE(Read(MakeBitBytes(o)));
    EXPECT_EQ(m_prog.Header.bClockBit, 1);
}

TEST_F(BitHeader, FileEndingAnywhereInsideTheHeaderIsRefused) {
    Bytes full = MakeBitBytes(BitBytes{});
    // Up to and including the two bytes behind the clock option packet, every
    // prefix is a header that ends too early.
    const std::size_t nHeaderEnd = full.size() - 20 + 14;
    // Starts with the empty file and ends one byte short of nHeaderEnd, which is 14 bytes into the
    // 20-byte bitstream. A cut there still has a whole text header, but the clock option can not
    // be read.
    for (std::size_t n = 0; n < nHeaderEnd; ++n) {
        qdn8::TTAVROXilinxHWRProgrammer prog;
        WriteFileBytes(m_dir.File("t.bit"), Bytes(full.begin(), full.begin() + long(n)));
        prog.BitFile.open(m_dir.File("t.bit"), std::ios::binary);
        EXPECT_FALSE(prog.ReadBitHeader()) << "prefix of " << n << " bytes";
    }
}

TEST_F(BitHeader, MalformedHeadersAreRefused) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes oversized;
    // Two 16-bit numbers come before the first key. With the first one zero nothing lies between
    // them, so 'a' follows at offset 4.
    PutBE(oversized, 0, 2);
    PutBE(oversized, 0, 2);
    PutField(oversized, 'a', std::string(300, 'x')); // 301 bytes for a 256-byte field
    Bytes wrongKey = MakeBitBytes(BitBytes{});
    // Here 2 length bytes, 9 bytes of content and 2 more bytes come first, which puts the key at
    // offset 13.
    wrongKey[2 + 9 + 2] = 'z';
    // 0x30 0x30 0x01 0x20 0x01: the second 0x30 breaks the match and is not
    // tried as a first byte again, so the packet is never found.
    BitBytes noPacket;
    noPacket.bitstream = {0x30, 0x30, 0x01, 0x20, 0x01, 0x00, 0x00, 0x00};
    // Each entry breaks a different rule. The raw bitstream has no header at all: its first two
    // bytes, read as a length, give 65535 in a file of 64 bytes.
    const Case cases[] = {
        {"field longer than its 256 bytes", oversized},
        {"key other than 'a'", wrongKey},
        {"clock option packet only after a broken match", MakeBitBytes(noPacket)},
        {"raw bitstream without header", Bytes(64, 0xFF)},
    };
    for (const Case& c : cases) {
        qdn8::TTAVROXilinxHWRProgrammer prog;
        WriteFileBytes(m_dir.File("m.bit"), c.bytes);
        prog.BitFile.open(m_dir.File("m.bit"), std::ios::binary);
        EXPECT_FALSE(prog.ReadBitHeader()) << c.what;
    }
}

TEST_F(BitHeader, FullFieldWithoutTerminatorIsComparedWithinTheField) {
    Bytes b;
    PutBE(b, 0, 2);
    PutBE(b, 0, 2);
    PutField(b, 'a', "d");
    b.push_back('b');
    PutBE(b, 256, 2);
    // A length of 256 exactly fills the field and is accepted, so no zero byte ends the text.
    // IsSupportedPart has to stop at the field's size, or it would read on into the next member.
    b.insert(b.end(), 256, 'p'); // no terminating zero
    PutField(b, 'c', "x");
    PutField(b, 'd', "y");
    b.push_back('e');
    // Six bytes are the four of the packet and the two behind it, the least from which the clock
    // option can be read.
    PutBE(b, 6, 4);
    for (BYTE x : {0x30, 0x01, 0x20, 0x01, 0x00, 0x00})
        b.push_back(x);
    ASSERT_TRUE(Read(b));
    EXPECT_FALSE(m_prog.IsSupportedPart());
}

// Exports against a device folder with no board in it.
class NoBoard : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both boards get a text no export produces, so finding it later proves that nothing was
        // reported for that board.
        for (int b = 0; b < 2; ++b)
            qdn8::SetLastErrorMsg(b, "sentinel");
    }
    DeviceFolder m_dev;
};

TEST_F(NoBoard, IndexOutsideTheTableIsRefusedAndStoresNothing) {
    WORD w[4] = {};
    DWORD lat[3] = {};
    // The table holds boards 0 and 1, so 2 is the first index past its end, and -1 would land
    // before its start.
    for (int index : {-1, 2, 1000}) {
        EXPECT_FALSE(TAVRO_QDN8_AppOpen(index));
        EXPECT_FALSE(TAVRO_QDN8_AppClose(index));
        EXPECT_FALSE(TAVRO_QDN8_AppReset(index));
        EXPECT_FALSE(TAVRO_QDN8_AppChannelSelector(index, 1));
        EXPECT_FALSE(TAVRO_QDN8_ProgramFPGA(index, "x.bit"));
        EXPECT_FALSE(TAVRO_QDN8_InterruptWriteData(index, w, 1));
        EXPECT_FALSE(TAVRO_QDN8_WaitInterrupt(index, 0));
        EXPECT_FALSE(TAVRO_QDN8_WaitReadComplete(index, 0));
        EXPECT_FALSE(TAVRO_QDN8_WaitWriteComplete(index, 0));
        // The six that the original left unchecked must not touch memory outside the table.
        EXPECT_FALSE(TAVRO_QDN8_ESLReadData(index, w, 4, 0, lat));
        EXPECT_FALSE(TAVRO_QDN8_ESLWriteData(index, w, 4, 0, lat));
        EXPECT_FALSE(TAVRO_QDN8_AppFIFOReadData(index, w, 4));
        EXPECT_FALSE(TAVRO_QDN8_AppFIFOWriteData(index, w, 4));
        EXPECT_FALSE(TAVRO_QDN8_NBReadData(index, w, 4));
        EXPECT_FALSE(TAVRO_QDN8_NBWriteData(index, w, 4));
        // An index outside the table has no slot for a text, so the getter answers with a fixed
        // one. The two checks after the loop show that the refusals did not spill into a real
        // board's slot.
        EXPECT_STREQ(TAVRO_QDN8_GetLastErrorMsg(index), "Exceed max board count.");
    }
    EXPECT_STREQ(TAVRO_QDN8_GetLastErrorMsg(0), "sentinel");
    EXPECT_STREQ(TAVRO_QDN8_GetLastErrorMsg(1), "sentinel");
}

TEST_F(NoBoard, ClosedBoardAnswersAsItsExportSays) {
    // Closing or resetting a board that is not open counts as success, unlike the transfers and
    // waits below.
    EXPECT_TRUE(TAVRO_QDN8_AppClose(0));
    EXPECT_TRUE(TAVRO_QDN8_AppReset(0));
    EXPECT_STREQ(TAVRO_QDN8_GetLastErrorMsg(0), "sentinel"); // nothing failed
    WORD w[2] = {1, 2};

    // Every false has a text of its own naming the export.
    DWORD lat[3] = {7, 7, 7};
    struct Case {
        const char* op;
        bool (*call)(WORD*, DWORD*);
    };
    // Lambdas without captures convert to plain function pointers, so one table can hold exports
    // with different parameters. The op strings are the names used in the error texts: the FIFO
    // pair drops its App prefix there, AppChannelSelector keeps it.
    const Case cases[] = {
        {"AppChannelSelector", [](WORD*, DWORD*) { return TAVRO_QDN8_AppChannelSelector(0, 3); }},
        {"InterruptWriteData", [](WORD* p, DWORD*) { return TAVRO_QDN8_InterruptWriteData(0, p, 2); }},
        {"WaitInterrupt", [](WORD*, DWORD*) { return TAVRO_QDN8_WaitInterrupt(0, 0); }},
        {"WaitReadComplete", [](WORD*, DWORD*) { return TAVRO_QDN8_WaitReadComplete(0, 0); }},
        {"WaitWriteComplete", [](WORD*, DWORD*) { return TAVRO_QDN8_WaitWriteComplete(0, 0); }},
        {"ESLReadData", [](WORD* p, DWORD* l) { return TAVRO_QDN8_ESLReadData(0, p, 2, 0, l); }},
        {"ESLWriteData", [](WORD* p, DWORD* l) { return TAVRO_QDN8_ESLWriteData(0, p, 2, 0, l); }},
        {"FIFOReadData", [](WORD* p, DWORD*) { return TAVRO_QDN8_AppFIFOReadData(0, p, 2); }},
        {"FIFOWriteData", [](WORD* p, DWORD*) { return TAVRO_QDN8_AppFIFOWriteData(0, p, 2); }},
        {"NBReadData", [](WORD* p, DWORD*) { return TAVRO_QDN8_NBReadData(0, p, 2); }},
        {"NBWriteData", [](WORD* p, DWORD*) { return TAVRO_QDN8_NBWriteData(0, p, 2); }},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.call(w, lat)) << c.op;
        EXPECT_EQ(std::string(TAVRO_QDN8_GetLastErrorMsg(0)), std::string(c.op) + ": board is not open!");
    }
    // The latencies start at 7 rather than 0, so a refused call that cleared them would be
    // noticed.
    EXPECT_EQ(lat[0], 7u);
}

// The text names the write pipe, so that is the open that failed first. Board 1 keeps its own
// text, as errors are recorded per board.
TEST_F(NoBoard, OpenWithoutBoardFailsAtTheWritePipe) {
    EXPECT_FALSE(TAVRO_QDN8_AppOpen(0));
    EXPECT_STREQ(TAVRO_QDN8_GetLastErrorMsg(0), "Can not open this board for write!");
    EXPECT_STREQ(TAVRO_QDN8_GetLastErrorMsg(1), "sentinel");
}

TEST_F(NoBoard, DesignFileChecksComeBeforeTheBoard) {
    struct Case {
        const char* what;
        bool bWrite; // false: the file is not created
        BitBytes bit;
        const char* text;
    };
    BitBytes other;
    other.part = "3s1200efg320";
    BitBytes clock;
    clock.bClock = true;
    BitBytes longer;
    longer.nLengthDelta = -1; // one byte more in the file than the header declares
    // Each faulty file has one defect, so the text tells which check refused it. The valid file
    // gets through to the driver and fails there, which proves that the other refusals were made
    // before any board was needed.
    const Case cases[] = {
        {"missing file", false, {}, "File Open Error"},
        {"another part", true, other, "Part Name Error"},
        {"startup clock option set", true, clock, "Clock Type Error"},
        {"one byte appended", true, longer, "Bit-stream size Error"},
        {"valid file, no board", true, {}, "USB Driver Can NOT be open"},
    };
    for (const Case& c : cases) {
        std::string path = m_dev.File("case.bit");
        // The cases share one path, so a leftover file would turn the missing-file case into
        // another one.
        std::remove(path.c_str());
        if (c.bWrite)
            WriteFileBytes(path, MakeBitBytes(c.bit));
        EXPECT_FALSE(TAVRO_QDN8_ProgramFPGA(0, path.c_str())) << c.what;
        EXPECT_STREQ(TAVRO_QDN8_GetLastErrorMsg(0), c.text) << c.what;
    }
    WriteFileBytes(m_dev.File("raw.rbf"), Bytes(100, 0xFF));
    EXPECT_FALSE(TAVRO_QDN8_ProgramFPGA(0, m_dev.File("raw.rbf").c_str()));
    EXPECT_STREQ(TAVRO_QDN8_GetLastErrorMsg(0), "File Read Error");
    // Board 1 has not been used in this test, so its text can only come from this call. A null
    // name must be refused too, before anything is built from it.
    EXPECT_FALSE(TAVRO_QDN8_ProgramFPGA(1, ""));
    EXPECT_STREQ(TAVRO_QDN8_GetLastErrorMsg(1), "Please check .bit filename.");
    EXPECT_FALSE(TAVRO_QDN8_ProgramFPGA(1, nullptr));
}

// Codes run from 0 to 19, and the first one past the table gives null instead of reading beyond
// it. Callers must check for null before printing.
TEST(ResultTexts, TableIsIndexedByCode) {
    EXPECT_STREQ(qdn8::ProgramResultText(0), "Success");
    EXPECT_STREQ(qdn8::ProgramResultText(14), "USB Data IO Error");
    EXPECT_STREQ(qdn8::ProgramResultText(19), "Flash Write Active Failed");
    EXPECT_EQ(qdn8::ProgramResultText(20), nullptr);
}

} // namespace
