// Design-file bytes built field by field, for header cases that need exact
// control over every byte (truncations, oversized fields, scan corner cases).
#ifndef TAVRO_TESTS_BOARDLIB_BITFILEBYTES_H
#define TAVRO_TESTS_BOARDLIB_BITFILEBYTES_H

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace qdn8test {

using Bytes = std::vector<std::uint8_t>;

inline void PutBE(Bytes& b, std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i)
        b.push_back(std::uint8_t(v >> (8 * i)));
}

// A text field with its terminating zero, as the vendor's files carry them.
inline void PutField(Bytes& b, char key, const std::string& text) {
    b.push_back(std::uint8_t(key));
    PutBE(b, std::uint32_t(text.size() + 1), 2);
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
}

struct BitBytes {
    std::string part = "3s500epq208";
    Bytes bitstream;       // defaults to a small body holding the clock option packet
    bool bClock = false;   // bit 16 of the word behind the packet
    long nLengthDelta = 0; // added to the declared bitstream length
};

inline Bytes MakeBitBytes(const BitBytes& o) {
    Bytes body = o.bitstream;
    if (body.empty()) {
        body = {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55,
                0x66, 0x30, 0x01, 0x20, 0x01, 0x00, std::uint8_t(o.bClock ? 0x01 : 0x00),
                0x3F, 0xE5, 0x20, 0x00, 0x00, 0x00};
    }
    Bytes b;
    PutBE(b, 9, 2);
    Bytes first = {0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00};
    b.insert(b.end(), first.begin(), first.end());
    PutBE(b, 1, 2);
    PutField(b, 'a', "design.ncd;UserID=0xFFFFFFFF");
    PutField(b, 'b', o.part);
    PutField(b, 'c', "2026/12/18");
    PutField(b, 'd', "10:00:00");
    b.push_back('e');
    PutBE(b, std::uint32_t(long(body.size()) + o.nLengthDelta), 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

inline void WriteFileBytes(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

} // namespace qdn8test

#endif
