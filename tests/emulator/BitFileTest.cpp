// The .bit files of make-bitfile, read back the way the board library's
// loader reads them, for the valid file and every deliberate breakage.
#include <DeviceTestUtil.h>
#include <EmulatorProcess.h>
#include <bitgen/BitFile.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

using tavro::bitgen::BitFileOptions;
using tavro::bitgen::MakeBitFile;
using Bytes = std::vector<std::uint8_t>;

namespace {

// What the loader finds in a file.
struct Read {
    std::string design, part, date, time;
    // The length as stored in field a, terminator included, while design holds the text without
    // its last byte.
    std::size_t designLength = 0;
    std::uint32_t announced = 0; // field e
    std::size_t after = 0;       // bytes behind field e
    std::optional<bool> clockBit; // empty: the startup write is missing
    bool sync = false;
};

// Walks the length-prefixed fields a to d and then the header of e, and scans the rest for the two
// patterns. Returns empty if the header is cut short or a key letter is wrong; a wrong length in e
// is not an error here, so tests can compare announced with after.
std::optional<Read> ReadBitFile(const Bytes& f) {
    std::size_t at = 0;
    // Big-endian, and without a bounds check of its own: callers must first make sure that both
    // bytes exist.
    auto u16 = [&](std::size_t p) { return static_cast<std::size_t>(f[p] << 8 | f[p + 1]); };
    if (f.size() < 2)
        return std::nullopt;
    // Skips the 2-byte length, the block it announces and 2 more bytes. A length of 9 would put
    // the key letter a at offset 13.
    at = u16(0) + 4;
    Read r;
    std::string* fields[4] = {&r.design, &r.part, &r.date, &r.time};
    for (int i = 0; i < 4; ++i) {
        if (at + 3 > f.size() || f[at] != "abcd"[i])
            return std::nullopt;
        std::size_t len = u16(at + 1);
        if (at + 3 + len > f.size())
            return std::nullopt;
        if (i == 0)
            r.designLength = len;
        *fields[i] = std::string(reinterpret_cast<const char*>(&f[at + 3]), len ? len - 1 : 0);
        at += 3 + len;
    }
    // Field e differs from the others: its length has four bytes, so five are needed with the key
    // letter.
    if (at + 5 > f.size() || f[at] != 'e')
        return std::nullopt;
    r.announced = static_cast<std::uint32_t>(u16(at + 1) << 16 | u16(at + 3));
    at += 5;
    r.after = f.size() - at;
    const std::uint8_t startup[4] = {0x30, 0x01, 0x20, 0x01}, sync[4] = {0xAA, 0x99, 0x55, 0x66};
    // Tries every byte offset, so the patterns are found at odd positions too.
    for (std::size_t p = at; p + 4 <= f.size(); ++p) {
        if (std::equal(sync, sync + 4, &f[p]))
            r.sync = true;
        // Only the first startup write counts. The clock bit is the lowest bit of the second byte
        // after the four-byte pattern, so two more bytes must exist.
        if (!r.clockBit && p + 6 <= f.size() && std::equal(startup, startup + 4, &f[p]))
            r.clockBit = (f[p + 5] & 1) != 0;
    }
    return r;
}

TEST(BitFileTest, ValidFilesForBothPartsReadBackWhole) {
    for (const char* part : {"3s500epq208", "3s250epq208"}) {
        // Covers a tiny bitstream, an even size and an odd one, 8193, that does not fill its last
        // 16-bit word.
        for (std::size_t n : {std::size_t{16}, std::size_t{8192}, std::size_t{8193}}) {
            BitFileOptions o;
            o.partName = part;
            o.bitstreamBytes = n;
            const Bytes file = MakeBitFile(o);
            auto r = ReadBitFile(file);
            ASSERT_TRUE(r) << part << " " << n;
            EXPECT_EQ(r->part, part);
            EXPECT_EQ(r->design, o.designName);
            EXPECT_EQ(r->date, o.date);
            EXPECT_EQ(r->time, o.time);
            EXPECT_EQ(r->announced, n);
            EXPECT_EQ(r->after, n);
            EXPECT_EQ(r->clockBit, std::optional<bool>(false));
            EXPECT_TRUE(r->sync);
            EXPECT_EQ(Bytes(file.end() - static_cast<long>(n), file.end()), tavro::bitgen::MakeBitstream(o));
        }
    }
}

// Wrong length and trailing byte both leave a difference of one, but from opposite sides: for n
// bytes, the first announces n - 1 with n present, the second announces n with n + 1 present.
TEST(BitFileTest, EveryBreakageShowsWhereTheLoaderLooks) {
    struct Case {
        const char* what;
        void (*set)(BitFileOptions&);
        bool (*check)(const std::optional<Read>&);
    } cases[] = {
        {"clock bit", [](BitFileOptions& o) { o.clockBit = true; },
         [](const std::optional<Read>& r) { return r && r->clockBit == std::optional<bool>(true); }},
        {"wrong length", [](BitFileOptions& o) { o.lengthFieldDelta = -1; },
         [](const std::optional<Read>& r) { return r && r->announced + 1 == r->after; }},
        {"trailing byte", [](BitFileOptions& o) { o.extraTrailingByte = true; },
         [](const std::optional<Read>& r) { return r && r->after == r->announced + 1; }},
        {"truncated header", [](BitFileOptions& o) { o.truncateHeaderAt = 40; },
         [](const std::optional<Read>& r) { return !r.has_value(); }},
        {"over-long field", [](BitFileOptions& o) { o.overlongDesignName = 300; },
         [](const std::optional<Read>& r) { return r && r->designLength == 300 && r->after == r->announced; }},
        {"no sync word", [](BitFileOptions& o) { o.missingSync = true; },
         [](const std::optional<Read>& r) { return r && !r->sync && r->clockBit.has_value(); }},
        {"no startup write", [](BitFileOptions& o) { o.missingStartup = true; },
         [](const std::optional<Read>& r) { return r && r->sync && !r->clockBit.has_value(); }},
        {"other part", [](BitFileOptions& o) { o.partName = "3s1200efg320"; },
         [](const std::optional<Read>& r) { return r && r->part == "3s1200efg320"; }},
    };
    for (const Case& c : cases) {
        // Fresh defaults for each case, so exactly one thing is broken at a time.
        BitFileOptions o;
        c.set(o);
        EXPECT_TRUE(c.check(ReadBitFile(MakeBitFile(o)))) << c.what;
    }
}

TEST(BitFileTest, ProgramWritesWhatTheLibraryMakes) {
    tavro::test::TempDeviceFolder dir; // a scratch folder
    std::string tool = tavro::test::EmulatorProcess::ProgramPath();
    // Swaps the program name and keeps the folder, as make-bitfile is expected next to the
    // emulator. Without a slash, rfind gives npos, npos + 1 wraps to 0, and the bare name is left.
    tool = tool.substr(0, tool.rfind('/') + 1) + "make-bitfile";
    std::string out = dir.Path() + "/d.bit";
    std::string cmd = tool + " --part=3s250epq208 --bytes=777 --trailing-byte -o " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    Bytes got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    BitFileOptions o;
    o.partName = "3s250epq208";
    o.bitstreamBytes = 777;
    o.extraTrailingByte = true;
    EXPECT_EQ(got, MakeBitFile(o));
    // A size that is not a number must give a non-zero exit status. The error text is discarded to
    // keep the test output readable.
    EXPECT_NE(std::system((tool + " --bytes=x -o " + out + " 2>/dev/null").c_str()), 0);
}

} // namespace
