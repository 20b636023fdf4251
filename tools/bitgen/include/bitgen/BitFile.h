// Writes ".bit" design files as the board library reads them: the header
// fields a to e (big-endian lengths, texts with their terminating zero) and a
// bitstream that holds the dummy words, the sync word 0xAA995566 and the write
// of the startup options (type-1 write of one word to register 9) whose bit 16
// is the clock bit the loader checks, then the design field once more behind
// a mark (TAVRO_DESIGN_NAME_MARK in <tavro/design_mark.h>), for the emulated FPGA to know which design
// it holds. Deliberate breakages make the files the loader and the board must
// refuse.
#ifndef TAVRO_BITGEN_BITFILE_H
#define TAVRO_BITGEN_BITFILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavro::bitgen {

struct BitFileOptions {
    std::string partName = "3s500epq208"; // or "3s250epq208"; anything else is refused by the loader
    std::string designName = "tavro_esl.ncd;UserID=0xFFFFFFFF";
    std::string date = "2026/12/18";
    std::string time = "10:00:00";
    std::size_t bitstreamBytes = 4096; // at least 16 hold the sync word and the startup write
    bool clockBit = false;             // set: the loader refuses the file ("Clock Type Error")

    // Breakages.
    long lengthFieldDelta = 0;          // field e says N + delta
    std::size_t truncateHeaderAt = 0;   // > 0: the file ends after this many header bytes
    std::size_t overlongDesignName = 0; // > 0: field a is this many bytes long (over 256 breaks the loader)
    bool missingSync = false;           // no sync word: the board never reports configured
    bool missingStartup = false;        // no startup write: the loader's scan runs off the end
    bool extraTrailingByte = false;     // one byte after the bitstream
};

// The bitstream alone (field e's payload, before breakages of the file).
std::vector<std::uint8_t> MakeBitstream(const BitFileOptions& o);
// The whole file.
std::vector<std::uint8_t> MakeBitFile(const BitFileOptions& o);
// Writes MakeBitFile(o) to path; false when the file can't be written.
bool WriteBitFile(const std::string& path, const BitFileOptions& o);

} // namespace tavro::bitgen

#endif
