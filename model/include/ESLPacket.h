// ESL packets: the only language between the simulation and the server.
//
// Every multi-byte field is little-endian and the structures are packed so
// that their in-memory layout is the wire layout; both ends copy them byte
// for byte. A big-endian host would have to convert: we refuse to build there
// rather than send wrong bytes.
#ifndef TAVRO_ESLPACKET_H
#define TAVRO_ESLPACKET_H

#include <cstddef>
#include <cstdint>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "ESL packets are copied byte for byte: a big-endian host needs a converting build"
#endif

#include "TAVRO_types.h"

// The packet structures and their users name these plainly.
using tavro::BYTE;
using tavro::DWORD;
using tavro::WORD;

#pragma pack(push, 1)

// 8 bytes at the front of every packet.
struct TAVRO_ESL_PKT_HEADER {
    char symbol[7]; // "TAVRO", its terminator, one byte without meaning
    BYTE PktType;   // TAVRO_PKT_DATA is the only kind in use
};

// Payload of a data packet. Only the first TAVRO_ESL_PAYLOAD_WIRE_BYTES travel;
// pData is an in-memory convenience and never leaves the process.
struct TAVRO_ESL_DATA_PKT_PAYLOAD {
    BYTE Dummy;             // echoed by the server
    BYTE BoardIdx;          // echoed, never read: the server uses the board it opened
    BYTE FPGA_CH;           // echoed, never read
    BYTE Type;              // TAVRO_ESL_TYPE_WRITE or TAVRO_ESL_TYPE_READ
    DWORD Addr;             // start word address (16-bit words, not bytes)
    DWORD Addr1;            // echoed, no meaning
    DWORD ReqLatency;       // reply: board clock cycles of the request
    DWORD RespLatency;      // reply: board clock cycles of the response
    DWORD OperationLatency; // reply: board clock cycles of the operation
    DWORD DataCnt;          // number of 16-bit words, never bytes
    WORD* pData;            // not sent
};
typedef TAVRO_ESL_DATA_PKT_PAYLOAD TAVRO_ESL_DataPkt;

#pragma pack(pop)

enum : BYTE {
    TAVRO_PKT_RESERVED0 = 0, // 12 bytes, consumed without a reply
    TAVRO_PKT_RESERVED1 = 1, // 12 bytes + the 32-bit count at offset 8
    TAVRO_PKT_DATA = 2,
};

enum : BYTE {
    TAVRO_ESL_TYPE_READ = 0,
    TAVRO_ESL_TYPE_WRITE = 1,
};

// Replies only: set in Type when the board transfer behind the reply failed
// (or found the board closed); the low bits still say read or write. Peers
// that follow the packet rules never look at Type in a reply and never set
// this bit, so old clients and old servers work on unchanged. A flagged read
// reply carries the server's reason, a terminated text cut to the data area,
// where a good reply carries data words.
constexpr BYTE TAVRO_ESL_TYPE_FAILED = 0x80;
constexpr BYTE TAVRO_ESL_TYPE_DIRECTION = 0x01; // the bit that says read or write

constexpr char TAVRO_ESL_MAGIC[] = "TAVRO";
constexpr std::size_t TAVRO_ESL_HEADER_BYTES = 8;
constexpr std::size_t TAVRO_ESL_PAYLOAD_WIRE_BYTES = 28;
constexpr std::size_t TAVRO_ESL_FIXED_BYTES = TAVRO_ESL_HEADER_BYTES + TAVRO_ESL_PAYLOAD_WIRE_BYTES; // 36
// The server buffers at most 20000 bytes each way, so one packet carries at
// most (20000 - 36) / 2 words.
constexpr std::size_t TAVRO_ESL_BUFFER_BYTES = 20000;
constexpr std::size_t TAVRO_ESL_MAX_WORDS = (TAVRO_ESL_BUFFER_BYTES - TAVRO_ESL_FIXED_BYTES) / 2; // 9982

// Packet offsets of the fields, as the receivers read them.
constexpr std::size_t TAVRO_ESL_OFS_PKTTYPE = 7;
constexpr std::size_t TAVRO_ESL_OFS_TYPE = 11;
constexpr std::size_t TAVRO_ESL_OFS_ADDR = 12;
constexpr std::size_t TAVRO_ESL_OFS_REQLAT = 20;
constexpr std::size_t TAVRO_ESL_OFS_RESPLAT = 24;
constexpr std::size_t TAVRO_ESL_OFS_OPLAT = 28;
constexpr std::size_t TAVRO_ESL_OFS_DATACNT = 32;
constexpr std::size_t TAVRO_ESL_OFS_DATA = 36;

static_assert(sizeof(TAVRO_ESL_PKT_HEADER) == TAVRO_ESL_HEADER_BYTES, "header is 8 bytes on the wire");
static_assert(offsetof(TAVRO_ESL_PKT_HEADER, PktType) == TAVRO_ESL_OFS_PKTTYPE, "PktType at byte 7");
static_assert(offsetof(TAVRO_ESL_DATA_PKT_PAYLOAD, Dummy) == 0, "payload layout");
static_assert(offsetof(TAVRO_ESL_DATA_PKT_PAYLOAD, BoardIdx) == 1, "payload layout");
static_assert(offsetof(TAVRO_ESL_DATA_PKT_PAYLOAD, FPGA_CH) == 2, "payload layout");
static_assert(offsetof(TAVRO_ESL_DATA_PKT_PAYLOAD, Type) == TAVRO_ESL_OFS_TYPE - 8, "payload layout");
static_assert(offsetof(TAVRO_ESL_DATA_PKT_PAYLOAD, Addr) == TAVRO_ESL_OFS_ADDR - 8, "payload layout");
static_assert(offsetof(TAVRO_ESL_DATA_PKT_PAYLOAD, Addr1) == 8, "payload layout");
static_assert(offsetof(TAVRO_ESL_DATA_PKT_PAYLOAD, ReqLatency) == TAVRO_ESL_OFS_REQLAT - 8, "payload layout");
static_assert(offsetof(TAVRO_ESL_DATA_PKT_PAYLOAD, RespLatency) == TAVRO_ESL_OFS_RESPLAT - 8, "payload layout");
static_assert(offsetof(TAVRO_ESL_DATA_PKT_PAYLOAD, OperationLatency) == TAVRO_ESL_OFS_OPLAT - 8, "payload layout");
static_assert(offsetof(TAVRO_ESL_DATA_PKT_PAYLOAD, DataCnt) == TAVRO_ESL_OFS_DATACNT - 8, "payload layout");
static_assert(offsetof(TAVRO_ESL_DATA_PKT_PAYLOAD, pData) == TAVRO_ESL_PAYLOAD_WIRE_BYTES, "pData follows the wire part");
static_assert(sizeof(TAVRO_ESL_DATA_PKT_PAYLOAD) == TAVRO_ESL_PAYLOAD_WIRE_BYTES + sizeof(WORD*), "no padding");

#endif
