// make-bitfile: writes a ".bit" design file for the board, valid or broken on purpose.
#include <bitgen/BitFile.h>
#include <tavro/CommandLine.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
// The ranges quoted in this text are written by hand, while the limits that apply are the ones
// main passes to Number. 1073741824 is the 1LL << 30 used there, so change both together.
const char kUsage[] =
    "usage: make-bitfile [options] -o FILE\n"
    "Writes a .bit design file the board library loads (or refuses, on purpose).\n"
    "  -o, --output=FILE        file to write\n"
    "  --part=NAME              part name, field b: 3s500epq208 (default) or 3s250epq208,\n"
    "                           the two parts the board library supports\n"
    "  --design=NAME            design name, field a\n"
    "  --date=TEXT --time=TEXT  fields c and d\n"
    "  --bytes=N                bitstream length in bytes, 16 to 1073741824 (4096)\n"
    "  --clock-bit              set the startup clock bit (the loader refuses it)\n"
    "Breakages (files the loader refuses):\n"
    "  --unsupported-part       let --part name a part the loader refuses (\"Part Name Error\")\n"
    "  --wrong-length=D         field e says the length plus D\n"
    "  --truncate-header=N      the file ends after N header bytes\n"
    "  --overlong-field=N       field a is N bytes long (1 to 65535)\n"
    "  --no-sync                no sync word (the board never reports configured)\n"
    "  --no-startup             no startup-options write (the loader's scan fails)\n"
    "  --trailing-byte          one extra byte after the bitstream\n"
    "  --help                   this text\n"
    "  --version                the kit's version\n";

// Both main's check and Verdict go through this list. The usage text and main's failure message
// spell out the same two names and have to be kept in step.
const char* const kSupportedParts[] = {"3s500epq208", "3s250epq208"};

// The whole name must match, in the same case: "3S500EPQ208" is not found.
bool IsSupportedPart(const std::string& strPart) {
    for (const char* szPart : kSupportedParts)
        if (strPart == szPart)
            return true;
    return false;
}

// What the board library will make of the file, for the closing line.
const char* Verdict(const tavro::bitgen::BitFileOptions& o) {
    // The first match decides, so the order matters when breakages are combined: a clock bit in a
    // file for an unsupported part is reported as a part error. The overlong length counts the
    // terminating zero, so 256 still passes this test and 257 does not.
    if (o.truncateHeaderAt || o.overlongDesignName > 256 || o.missingStartup)
        return "the loader refuses it: File Read Error";
    if (!IsSupportedPart(o.partName))
        return "the loader refuses it: Part Name Error";
    if (o.clockBit)
        return "the loader refuses it: Clock Type Error";
    // A delta of 0 is accepted on the command line and changes nothing, so it does not count as a
    // breakage here.
    if (o.lengthFieldDelta || o.extraTrailingByte)
        return "the loader refuses it: Bit-stream size Error";
    if (o.missingSync)
        return "the board stays unconfigured";
    return "a valid design";
}
} // namespace

int main(int argc, char** argv) {
    // Ids start at 1 to stay clear of the negative kEnd and kStop that Next() also returns.
    enum { kOut = 1, kPart, kDesign, kDate, kTime, kBytes, kClock, kAnyPart, kWrong, kTrunc, kLong, kNoSync,
           kNoStart, kTrail };
    namespace cli = tavro::cli;
    // "help" and "version" are left out because the parser answers them itself when the table has
    // no such entry.
    static const cli::Option kOptions[] = {
        {"output", cli::Arg::kRequired, kOut, 'o'}, {"part", cli::Arg::kRequired, kPart},
        {"design", cli::Arg::kRequired, kDesign}, {"date", cli::Arg::kRequired, kDate},
        {"time", cli::Arg::kRequired, kTime}, {"bytes", cli::Arg::kRequired, kBytes},
        {"clock-bit", cli::Arg::kNone, kClock}, {"unsupported-part", cli::Arg::kNone, kAnyPart},
        {"wrong-length", cli::Arg::kRequired, kWrong}, {"truncate-header", cli::Arg::kRequired, kTrunc},
        {"overlong-field", cli::Arg::kRequired, kLong}, {"no-sync", cli::Arg::kNone, kNoSync},
        {"no-startup", cli::Arg::kNone, kNoStart}, {"trailing-byte", cli::Arg::kNone, kTrail}};
    cli::Parser cmd("make-bitfile", kUsage, argc, argv, kOptions);
    tavro::bitgen::BitFileOptions o;
    const char* out = nullptr;
    // Kept as a flag and tested after the loop, so --unsupported-part works before or after
    // --part.
    bool bAnyPart = false;
    for (int id; (id = cmd.Next()) != cli::kEnd;) {
        bool bOk = true;
        switch (id) {
        case kOut: out = cmd.Value(); break;
        case kPart: o.partName = cmd.Value(); break;
        case kDesign: o.designName = cmd.Value(); break;
        case kDate: o.date = cmd.Value(); break;
        case kTime: o.time = cmd.Value(); break;
        case kBytes: bOk = cmd.Number(16, 1LL << 30, o.bitstreamBytes); break;
        case kClock: o.clockBit = true; break;
        case kAnyPart: bAnyPart = true; break;
        // Both signs are allowed: with 4096 bitstream bytes, -1 makes field e say 4095.
        case kWrong: bOk = cmd.Number(-(1LL << 30), 1LL << 30, o.lengthFieldDelta); break;
        // Starts at 1 because MakeBitFile takes 0 to mean that nothing is cut.
        case kTrunc: bOk = cmd.Number(1, 1LL << 30, o.truncateHeaderAt); break;
        // Field a stores its length in two bytes, hence 65535. The number includes the terminator,
        // so 300 gives 299 letters, and they replace the --design name in that field.
        case kLong: bOk = cmd.Number(1, 65535, o.overlongDesignName); break;
        case kNoSync: o.missingSync = true; break;
        case kNoStart: o.missingStartup = true; break;
        case kTrail: o.extraTrailingByte = true; break;
        default: bOk = false; break; // kStop: answered or reported
        }
        // The parser has already printed its message or answer; ExitCode() is 0 after --help or
        // --version and kExitUsage after an error.
        if (!bOk)
            return cmd.ExitCode();
    }
    // Has to follow the loop, since Next() collects the positional arguments on its way to kEnd.
    if (!cmd.PositionalCount(0, 0))
        return cmd.ExitCode();
    if (!out)
        return cmd.Fail("no output file: give -o FILE");
    if (!bAnyPart && !IsSupportedPart(o.partName))
        return cmd.Fail("part '" + o.partName +
                        "' is not supported by the board library (3s500epq208 or 3s250epq208); "
                        "--unsupported-part writes it anyway, as a file the loader refuses");
    // Exit code 1 tells a failed write from a bad command line, which ends with 2.
    if (!tavro::bitgen::WriteBitFile(out, o)) {
        std::fprintf(stderr, "make-bitfile: can not write %s: %s\n", out, std::strerror(errno));
        return 1;
    }
    // The count is the requested bitstream length without the header, even when the header is cut
    // short and no bitstream follows.
    std::printf("make-bitfile: wrote %s: part %s, %zu bitstream bytes, %s\n", out, o.partName.c_str(),
                o.bitstreamBytes, Verdict(o));
    return 0;
}
