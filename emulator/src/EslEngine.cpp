// The built-in ESL engine: the five-word request header from the FIFO, a
// write's words into the word memory, a read's words and the three
// latencies of the cycle model back (EngineConfig, BoardEngine.h).
#include "FpgaDesign.h"

#include <QDN8Protocol.h>

#include <algorithm>
#include <cstdio>

namespace tavro::emu {

namespace {

std::uint32_t Saturate(std::uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

class EslEngine : public BuiltInDesign {
public:
    EslEngine(const EngineConfig& cfg, BoardPorts& ports)
        : BuiltInDesign(cfg, ports),
          m_mem(std::make_shared<WordMemory>(std::max<std::size_t>(cfg.memoryWords, 1), 0)) {}

    void FifoWords(const std::uint16_t* w, std::size_t n) override {
        for (std::size_t i = 0; i < n;) {
            if (m_wrLeft > 0) {
                i += WriteRun(w + i, n - i);
                continue;
            }
            HeaderWord(w[i++]);
        }
    }
    void EngineReset() override { NewSession(); }
    void NewSession() override {
        m_hdrLen = 0;
        m_wrLeft = 0;
    }
    const WordMemory* Memory() const override { return m_mem.get(); }
    std::size_t MemoryCopiesHeld() const override { return m_ports.out.MemoryCopies(m_mem); }

private:
    // Reads waiting to be sent still see the memory as it was at their
    // header (DesignOutput::LetGoOf).
    WordMemory& WritableMemory() {
        if (m_ports.out.LetGoOf(m_mem))
            m_mem = std::make_shared<WordMemory>(*m_mem);
        return *m_mem;
    }

    // Words of a write's data straight into memory, up to the end of the
    // memory at a time (large writes are the common case); the words taken.
    std::size_t WriteRun(const std::uint16_t* w, std::size_t n) {
        WordMemory& mem = WritableMemory();
        const std::uint64_t size = mem.size();
        std::uint64_t k = std::min<std::uint64_t>(n, m_wrLeft);
        const std::size_t taken = static_cast<std::size_t>(k);
        while (k > 0) {
            const std::uint64_t t = std::min<std::uint64_t>(k, size - m_wrAddr);
            std::copy(w, w + t, mem.begin() + static_cast<long>(m_wrAddr));
            w += t;
            m_wrAddr += t;
            if (m_wrAddr == size)
                m_wrAddr = 0;
            k -= t;
            m_wrLeft -= t;
        }
        if (m_wrLeft == 0) {
            const CycleModel& c = m_cfg.cycles;
            PushLatencies(c.reqBase + static_cast<std::uint64_t>(c.reqPerWord) * m_wrWords, c.respBase,
                          c.opBase + static_cast<std::uint64_t>(c.opPerWord) * m_wrWords);
        }
        return taken;
    }

    void HeaderWord(std::uint16_t w) {
        if (m_hdrLen == 0 && w != qdn8::kEslOpRead && w != qdn8::kEslOpWrite) {
            ++m_ports.protocolErrors;
            m_ports.Trace("ESL unknown operation " + Hex4(w) + ": word dropped");
            return;
        }
        m_hdr[m_hdrLen++] = w;
        if (m_hdrLen == qdn8::kEslHeaderWords) {
            m_hdrLen = 0;
            HeaderDone();
        }
    }

    void HeaderDone() {
        const std::uint64_t addr = m_hdr[1] | (static_cast<std::uint64_t>(m_hdr[2]) << 16);
        const std::uint64_t n = (m_hdr[3] | (static_cast<std::uint64_t>(m_hdr[4]) << 16)) + 1;
        const std::uint64_t memWords = m_mem->size();
        const bool write = m_hdr[0] == qdn8::kEslOpWrite;
        if (m_ports.Tracing()) {
            char line[128];
            std::snprintf(line, sizeof line, "ESL %s address 0x%04llX, %llu words", write ? "write" : "read",
                          static_cast<unsigned long long>(addr), static_cast<unsigned long long>(n));
            m_ports.Trace(line);
        }
        if (write) {
            m_wrLeft = m_wrWords = n;
            m_wrAddr = addr % memWords;
            return;
        }
        if (!m_ports.RoomForOutput(std::min(n, memWords) + qdn8::kEslLatencyWords, 2))
            return; // no reply: the host's read times out
        m_ports.out.PushMemoryRun(m_mem, addr % memWords, n);
        const CycleModel& c = m_cfg.cycles;
        PushLatencies(c.reqBase, c.respBase + static_cast<std::uint64_t>(c.respPerWord) * n,
                      c.opBase + static_cast<std::uint64_t>(c.opPerWord) * n);
    }

    void PushLatencies(std::uint64_t req, std::uint64_t resp, std::uint64_t op) {
        const std::uint32_t v[3] = {Saturate(req), Saturate(resp), Saturate(op)};
        if (!m_ports.RoomForOutput(qdn8::kEslLatencyWords, 1))
            return;
        std::vector<std::uint16_t> words;
        for (std::uint32_t x : v) {
            words.push_back(static_cast<std::uint16_t>(x & 0xFFFF));
            words.push_back(static_cast<std::uint16_t>(x >> 16));
        }
        m_ports.out.PushRun(std::move(words));
        if (m_ports.Tracing())
            m_ports.Trace("ESL latencies: request " + std::to_string(v[0]) + ", response " + std::to_string(v[1]) +
                          ", operation " + std::to_string(v[2]));
    }

    std::shared_ptr<WordMemory> m_mem;
    std::uint16_t m_hdr[5] = {};
    unsigned m_hdrLen = 0;
    std::uint64_t m_wrLeft = 0; // words of the write still to come
    std::uint64_t m_wrAddr = 0; // where the next one goes, below the memory's size
    std::uint64_t m_wrWords = 0;
};

} // namespace

std::unique_ptr<FpgaDesign> MakeEslEngine(const EngineConfig& cfg, BoardPorts& ports) {
    return std::make_unique<EslEngine>(cfg, ports);
}

} // namespace tavro::emu
