// The device layer's raw round trip of one ESL transfer: the very bytes the
// board library sends for it (the request, for a write the data words as a
// second write, then the reply read), prescrambled for each of the sixteen
// positions the write pipe's scrambler can be at, written and read straight
// on an open board's pipe handles. It is the floor the library's exports and
// the whole path are set against.
#ifndef TAVRO_BENCH_RAWESLROUNDTRIP_H
#define TAVRO_BENCH_RAWESLROUNDTRIP_H

#include <Board.h>
#include <Common.h>

#include <vector>

class CRawEslRoundTrip {
public:
    // b must be open; the pipes are used as the library would, and the write
    // pipe's scramble position is kept in step so the exports still work after.
    CRawEslRoundTrip(qdn8::BoardEntry& b, unsigned nWords, bool bWrite)
        : m_Board(b), m_nWords(nWords), m_bWrite(bWrite) {
        std::vector<BYTE> plain;
        auto u16 = [&plain](unsigned v) {
            plain.push_back(BYTE(v));
            plain.push_back(BYTE(v >> 8));
        };
        auto u32 = [&u16](DWORD v) {
            u16(v & 0xFFFF);
            u16(v >> 16);
        };
        u16(0), u32(2), u16(3), u32(bWrite ? 5 : nWords + 5);                   // read request for the reply
        u16(3), u32(bWrite ? nWords + 4 : 4), u16(bWrite ? 1 : 0), u32(0), u32(nWords - 1); // ESL header
        m_nReqWords = unsigned(plain.size() / 2);
        if (bWrite)
            plain.resize(plain.size() + 2 * nWords, 0x34);
        m_nWordsOut = unsigned(plain.size() / 2);
        m_Scrambled.assign(16, std::vector<BYTE>(plain.size()));
        for (unsigned s = 0; s < 16; ++s) {
            BYTE idx = BYTE(s);
            qdn8::ScrambleWords(idx, reinterpret_cast<WORD*>(m_Scrambled[s].data()),
                                reinterpret_cast<const WORD*>(plain.data()), m_nWordsOut);
        }
        m_Reply.resize(qdn8::ReadRequestBytes(bWrite ? 12 : 2 * nWords + 12));
        // The library's own last write must be done so the handles are idle.
        qdn8::WaitPipe(b.WriteDev, 5000);
        m_ovW.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        m_ovR.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    }
    ~CRawEslRoundTrip() {
        CloseHandle(m_ovW.hEvent);
        CloseHandle(m_ovR.hEvent);
    }
    CRawEslRoundTrip(const CRawEslRoundTrip&) = delete;
    CRawEslRoundTrip& operator=(const CRawEslRoundTrip&) = delete;

    // The bytes one transfer moves each way, for a floor of the same bytes.
    size_t RequestBytes() const { return 2u * m_nWordsOut; }
    size_t ReplyBytes() const { return m_Reply.size(); }

    // One transfer; false when any part of it failed.
    bool Run() {
        HANDLE hW = m_Board.WriteDev->hPipe, hR = m_Board.ReadDev->hPipe;
        const std::vector<BYTE>& out = m_Scrambled[m_Board.WriteDev->nScrambleIndex];
        DWORD nDone = 0;
        bool bOk = true;
        WriteFile(hW, out.data(), 2 * m_nReqWords, &nDone, &m_ovW);
        if (m_bWrite) {
            bOk = GetOverlappedResult(hW, &m_ovW, &nDone, TRUE) && bOk;
            WriteFile(hW, out.data() + 2 * m_nReqWords, 2 * m_nWords, &nDone, &m_ovW);
        }
        ReadFile(hR, m_Reply.data(), DWORD(m_Reply.size()), &nDone, &m_ovR);
        WaitForSingleObject(m_ovR.hEvent, 5000);
        bOk = GetOverlappedResult(hR, &m_ovR, &nDone, TRUE) && bOk;
        bOk = GetOverlappedResult(hW, &m_ovW, &nDone, TRUE) && bOk;
        m_Board.WriteDev->nScrambleIndex = BYTE((m_Board.WriteDev->nScrambleIndex + m_nWordsOut) % 16);
        return bOk;
    }

private:
    qdn8::BoardEntry& m_Board;
    unsigned m_nWords;
    bool m_bWrite;
    unsigned m_nReqWords = 0;
    unsigned m_nWordsOut = 0;
    std::vector<std::vector<BYTE>> m_Scrambled; // [scramble position] -> whole output
    std::vector<BYTE> m_Reply;                  // padded to whole 512-byte packets
    OVERLAPPED m_ovW{}, m_ovR{};
};

#endif
