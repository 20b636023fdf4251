// Hand-built command-stream bytes and the scrambling of both data pipes, as
// the board library produces and expects them, for driving a board directly.
#ifndef TAVRO_TEST_BOARDBYTES_H
#define TAVRO_TEST_BOARDBYTES_H

#include <QDN8Protocol.h>

#include <cstdint>
#include <vector>

namespace tavro::test {

using Bytes = std::vector<std::uint8_t>;

inline void Put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
inline void Put32(Bytes& b, std::uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
inline std::uint16_t Get16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t Get32(const Bytes& b, std::size_t at) { return Get16(b, at) | (std::uint32_t{Get16(b, at + 2)} << 16); }

inline Bytes WordBytes(const std::vector<std::uint16_t>& w) {
    Bytes b;
    for (std::uint16_t x : w)
        Put16(b, x);
    return b;
}

// Write direction: the position runs on from write to write.
class WriteScrambler {
public:
    explicit WriteScrambler(unsigned start) : m_idx(start) {}
    Bytes operator()(const Bytes& plain) {
        Bytes out(plain.size());
        for (std::size_t i = 0; i + 1 < plain.size(); i += 2) {
            std::uint16_t w = static_cast<std::uint16_t>(Get16(plain, i) ^ qdn8::kWriteScrambleTable[m_idx]);
            out[i] = static_cast<std::uint8_t>(w & 0xFF);
            out[i + 1] = static_cast<std::uint8_t>(w >> 8);
            m_idx = (m_idx + 1) % 16;
        }
        return out;
    }
    unsigned Index() const { return m_idx; }

private:
    unsigned m_idx;
};

// Read direction: every reply from the start index again.
inline Bytes Descramble(unsigned start, const Bytes& reply) {
    Bytes out(reply.size());
    for (std::size_t i = 0; i + 1 < reply.size(); i += 2) {
        std::uint16_t w = static_cast<std::uint16_t>(Get16(reply, i) ^ qdn8::kReadScrambleTable[(start + i / 2) % 16]);
        out[i] = static_cast<std::uint8_t>(w & 0xFF);
        out[i + 1] = static_cast<std::uint8_t>(w >> 8);
    }
    return out;
}

inline Bytes ScrambleStart(bool readPipe, unsigned idx) {
    return {qdn8::kScrambleStart, static_cast<std::uint8_t>(readPipe ? 1 : 0), static_cast<std::uint8_t>(idx)};
}

inline Bytes ReadRequest(std::uint16_t source, std::uint32_t words) {
    Bytes b;
    Put16(b, qdn8::kItemRequest);
    Put32(b, qdn8::kSelectorReadRequest);
    Put16(b, source);
    Put32(b, words - 1);
    return b;
}

inline Bytes ConfigStatusQuery() { return ReadRequest(qdn8::kSourceConfigStatus, 1); }

inline Bytes FifoHeader(std::uint32_t words) {
    Bytes b;
    Put16(b, qdn8::kItemFifoData);
    Put32(b, words - 1);
    return b;
}

// The 28-byte ESL requests: the read request for the reply, then the FIFO
// item with the ESL header (a write's data follows in a second write).
inline Bytes EslRequest(bool write, std::uint32_t addr, std::uint32_t n) {
    Bytes b = ReadRequest(qdn8::kSourceFifo, write ? qdn8::kEslLatencyWords : n + qdn8::kEslLatencyWords);
    Bytes f = FifoHeader(write ? n + qdn8::kEslHeaderWords : qdn8::kEslHeaderWords);
    b.insert(b.end(), f.begin(), f.end());
    Put16(b, write ? qdn8::kEslOpWrite : qdn8::kEslOpRead);
    Put32(b, addr);
    Put32(b, n - 1);
    return b;
}

inline Bytes EngineOption(std::uint8_t channel) {
    Bytes b;
    Put16(b, qdn8::kItemRequest);
    Put32(b, qdn8::kSelectorControl);
    Put16(b, qdn8::kControlEngineOption);
    Put16(b, static_cast<std::uint32_t>(channel) << 8 | 0x01);
    return b;
}

inline Bytes EngineReset() {
    Bytes b;
    Put16(b, qdn8::kItemRequest);
    Put32(b, qdn8::kSelectorControl);
    Put16(b, qdn8::kControlEngineReset);
    return b;
}

// The configuration item for a bitstream of w words and the bitstream words
// (bytes in file order, two per word, the earlier in the low half).
inline Bytes ConfigItem(const Bytes& bitstream) {
    std::uint32_t w = static_cast<std::uint32_t>((bitstream.size() + 1) / 2);
    Bytes b;
    Put16(b, qdn8::kItemConfigData);
    Put32(b, w + 3);
    Put16(b, qdn8::kConfigWord0);
    Put16(b, qdn8::kConfigWord1);
    Put32(b, w - 1);
    b.insert(b.end(), bitstream.begin(), bitstream.end());
    if (bitstream.size() % 2)
        b.push_back(0);
    return b;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

} // namespace tavro::test

#endif
