// make-bitfile: writes a ".bit" design file for the board, valid or broken on purpose.
#include <bitgen/BitFile.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace {
const char kUsage[] =
    "Usage: make-bitfile [options] -o FILE\n"
    "  -o, --output=FILE        file to write\n"
    "  --part=NAME              part name, field b (3s500epq208; the other supported\n"
    "                           part is 3s250epq208)\n"
    "  --design=NAME            design name, field a\n"
    "  --date=TEXT --time=TEXT  fields c and d\n"
    "  --bytes=N                bitstream length in bytes (4096)\n"
    "  --clock-bit              set the startup clock bit (the loader refuses it)\n"
    "Breakages:\n"
    "  --wrong-length=D         field e says the length plus D\n"
    "  --truncate-header=N      the file ends after N header bytes\n"
    "  --overlong-field=N       field a is N bytes long\n"
    "  --no-sync                no sync word (the board never reports configured)\n"
    "  --no-startup             no startup-options write (the loader's scan fails)\n"
    "  --trailing-byte          one extra byte after the bitstream\n"
    "  --help                   this text\n";

bool Number(const char* s, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 0);
    if (!*s || errno || *end)
        return false;
    *out = v;
    return true;
}
} // namespace

int main(int argc, char** argv) {
    enum { kPart = 256, kDesign, kDate, kTime, kBytes, kClock, kWrong, kTrunc, kLong, kNoSync, kNoStart, kTrail, kHelp };
    static const option kOptions[] = {
        {"output", required_argument, nullptr, 'o'}, {"part", required_argument, nullptr, kPart},
        {"design", required_argument, nullptr, kDesign}, {"date", required_argument, nullptr, kDate},
        {"time", required_argument, nullptr, kTime}, {"bytes", required_argument, nullptr, kBytes},
        {"clock-bit", no_argument, nullptr, kClock}, {"wrong-length", required_argument, nullptr, kWrong},
        {"truncate-header", required_argument, nullptr, kTrunc}, {"overlong-field", required_argument, nullptr, kLong},
        {"no-sync", no_argument, nullptr, kNoSync}, {"no-startup", no_argument, nullptr, kNoStart},
        {"trailing-byte", no_argument, nullptr, kTrail}, {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0}};
    tavro::bitgen::BitFileOptions o;
    const char* out = nullptr;
    long v = 0;
    int c;
    while ((c = getopt_long(argc, argv, "o:", kOptions, nullptr)) != -1) {
        switch (c) {
        case 'o': out = optarg; break;
        case kPart: o.partName = optarg; break;
        case kDesign: o.designName = optarg; break;
        case kDate: o.date = optarg; break;
        case kTime: o.time = optarg; break;
        case kBytes:
            if (!Number(optarg, &v) || v < 0 || v > (1L << 30)) { std::fprintf(stderr, "make-bitfile: bad --bytes\n"); return 2; }
            o.bitstreamBytes = static_cast<std::size_t>(v);
            break;
        case kClock: o.clockBit = true; break;
        case kWrong:
            if (!Number(optarg, &v)) { std::fprintf(stderr, "make-bitfile: bad --wrong-length\n"); return 2; }
            o.lengthFieldDelta = v;
            break;
        case kTrunc:
            if (!Number(optarg, &v) || v <= 0) { std::fprintf(stderr, "make-bitfile: bad --truncate-header\n"); return 2; }
            o.truncateHeaderAt = static_cast<std::size_t>(v);
            break;
        case kLong:
            if (!Number(optarg, &v) || v <= 0 || v > 65535) { std::fprintf(stderr, "make-bitfile: bad --overlong-field\n"); return 2; }
            o.overlongDesignName = static_cast<std::size_t>(v);
            break;
        case kNoSync: o.missingSync = true; break;
        case kNoStart: o.missingStartup = true; break;
        case kTrail: o.extraTrailingByte = true; break;
        case kHelp: std::fputs(kUsage, stdout); return 0;
        default: std::fputs(kUsage, stderr); return 2;
        }
    }
    if (!out || optind < argc) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!tavro::bitgen::WriteBitFile(out, o)) {
        std::fprintf(stderr, "make-bitfile: can not write %s: %s\n", out, std::strerror(errno));
        return 1;
    }
    return 0;
}
