// What the board library and the board (its driver, controller firmware and
// the design in its FPGA) agree on. Both sides include this header, so the
// values are chosen exactly once.
#ifndef TAVRO_QDN8PROTOCOL_H
#define TAVRO_QDN8PROTOCOL_H

#include <cstdint>

namespace qdn8 {

// Device interface class {8ADBB509-5F2B-431B-B9B6-C8A83157A271}, as GUID fields.
constexpr std::uint32_t kGuidData1 = 0x8ADBB509u;
constexpr std::uint16_t kGuidData2 = 0x5F2Bu;
constexpr std::uint16_t kGuidData3 = 0x431Bu;
constexpr std::uint8_t kGuidData4[8] = {0xB9, 0xB6, 0xC8, 0xA8, 0x31, 0x57, 0xA2, 0x71};

// Pipes of one board.
constexpr unsigned kPipeWrite = 0;  // to the board, scrambled: command stream
constexpr unsigned kPipeCmd = 1;    // to the board: scramble start, interrupt bytes
constexpr unsigned kPipeRead = 2;   // from the board, scrambled: read replies
constexpr unsigned kPipeStatus = 3; // from the board: interrupt status bytes

// Device-control codes, CTL_CODE(FILE_DEVICE_UNKNOWN, fn, METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr std::uint32_t kIoctlGetDeviceDescriptor = 0x222004u;   // fn 0x801, 18-byte device descriptor
constexpr std::uint32_t kIoctlGetDescriptionString = 0x222044u;  // fn 0x811, in: {3, 0, langid lo, hi}
constexpr unsigned kDescriptorBcdDeviceOffset = 12;              // 16-bit LE in the device descriptor
constexpr unsigned kDescriptionProductIdOffset = 2;              // 16-bit LE in the string record

constexpr std::uint16_t kFirmwareVersion = 0x0300;
constexpr std::uint16_t kProductIdDefault = 0x0003;
constexpr std::uint16_t kSupportedProductIds[2] = {0x0003, 0x0004};

// The largest single transfer (one write or one read, in bytes) the board's
// driver carries; larger ones it refuses.
constexpr std::uint32_t kMaxPipeTransferBytes = 64u << 20;

// Replies on the read pipe are padded to a multiple of this many bytes.
constexpr unsigned kReplyPadBytes = 512;

// Scramble-start message on the command pipe: {kScrambleStart, 1 for the read
// pipe / 0 for the write pipe, start index 0..15}.
constexpr std::uint8_t kScrambleStart = 0x03;
// Single bytes on the command pipe around interrupt writes.
constexpr std::uint8_t kCmdInterruptWrite = 0x01;
constexpr std::uint8_t kCmdInterruptGiveUp = 0x02;

// Command stream items on the write pipe (16-bit LE words, scrambled).
constexpr std::uint16_t kItemRequest = 0x0000;    // + 32-bit selector
constexpr std::uint16_t kItemConfigData = 0x0001; // + 32-bit count-1, words for the configuration port
constexpr std::uint16_t kItemFifoData = 0x0003;   // + 32-bit count-1, words for the design's FIFO

constexpr std::uint32_t kSelectorControl = 1;     // + 16-bit control code
constexpr std::uint32_t kSelectorReadRequest = 2; // + 16-bit source, 32-bit count-1

constexpr std::uint16_t kControlEngineReset = 0x0001;
constexpr std::uint16_t kControlEngineOption = 0x0200; // + 16-bit option word (channel << 8 | 0x01)

constexpr std::uint16_t kSourceConfigStatus = 0x0001; // one word, bit 0: FPGA configured
constexpr std::uint16_t kSourceFifo = 0x0003;

// Words that open the configuration data item.
constexpr std::uint16_t kConfigWord0 = 0x0001;
constexpr std::uint16_t kConfigWord1 = 0x0101;

// ESL header, five words through the FIFO: operation, address lo/hi, count-1 lo/hi.
constexpr std::uint16_t kEslOpRead = 0x0000;
constexpr std::uint16_t kEslOpWrite = 0x0001;
constexpr unsigned kEslHeaderWords = 5;
constexpr unsigned kEslLatencyWords = 6; // three 32-bit counts, low word first

// Word i of a transfer on the write pipe is XORed with
// kWriteScrambleTable[(start + i) % 16], where the position runs on across
// writes; every reply on the read pipe is XORed from its start index again.
constexpr std::uint16_t kWriteScrambleTable[16] = {
    0x5A3C, 0xC3A5, 0x1F2E, 0x8D47, 0x6B19, 0xE4D2, 0x3790, 0xA8C1,
    0x0F5B, 0x9E26, 0x4C8A, 0xD173, 0x72E8, 0x2B04, 0xB6DF, 0x5519,
};
constexpr std::uint16_t kReadScrambleTable[16] = {
    0x93C7, 0x2E5A, 0xF10D, 0x6A84, 0xBC3F, 0x0792, 0xD5E6, 0x4821,
    0x8F70, 0x1BA9, 0xE63C, 0x7D05, 0xA49B, 0x32F8, 0xC16E, 0x59D4,
};

} // namespace qdn8

#endif
