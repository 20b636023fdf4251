// A compiled design of the design folder (RtlDesign.h) in the FPGA: FIFO
// words wait for it to take them, its output stream joins the FIFO replies,
// its status bytes go to the status pipe, and it is clocked only as far as it
// needs: while it has words to take or calls itself busy.
#include "FpgaDesign.h"

#include <QDN8Protocol.h>

#include <algorithm>

namespace tavro::emu {

namespace {

// FIFO words the design has not taken yet.
constexpr std::uint64_t kMaxInputWords = 1u << 24;
// Edges per run call: bounds of what Clock adapts to the design's speed.
constexpr std::uint64_t kMinChunk = 64, kStartChunk = 1024, kMaxChunk = 1u << 14;

class CompiledDesign : public FpgaDesign {
public:
    CompiledDesign(std::unique_ptr<RtlDesign> rtl, BoardPorts& ports) : m_rtl(std::move(rtl)), m_ports(ports) {}

    void FifoWords(const std::uint16_t* w, std::size_t n) override {
        // Taken when the design is clocked, at the end of the write.
        const std::uint64_t room = kMaxInputWords - std::min<std::uint64_t>(kMaxInputWords, InputLeft());
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
        m_in.insert(m_in.end(), w, w + k);
        m_ports.protocolErrors += n - k; // a design that takes nothing: the host's excess is dropped
    }
    // The design first takes what came before the reset.
    void EngineReset() override {
        Pulse(TAVRO_DESIGN_ENGINE_RESET, 0, true);
    }
    void EngineOption(std::uint16_t word) override { Pulse(TAVRO_DESIGN_OPTION, word, true); }
    void InterruptRequest() override {
        m_ports.Trace("CMD interrupt write: to the design");
        Pulse(TAVRO_DESIGN_IRQ_REQUEST, 0, true);
    }
    void NewSession() override { Pulse(TAVRO_DESIGN_ENGINE_RESET, 0, false); }

    void Clock(const ClockLimits& limits) override;
    // While the host is in the middle of an item, a busy design waits for
    // its words like any other: the edges of the host's pause would be
    // counted as the transfer's (a request word awaited).
    bool WantsClock() const override { return InputLeft() > 0 || (m_bBusy && !m_ports.InputOpen()); }
    const RtlDesign* Compiled() const override { return m_rtl.get(); }

private:
    std::uint64_t InputLeft() const { return m_in.size() - m_inPos; }
    void DropInput() {
        m_in.clear();
        m_inPos = 0;
    }
    // A controller command, in its place in the stream: the design first
    // takes the words that came before it, unless they are to be forgotten
    // (an engine reset drops what is left either way).
    void Pulse(unsigned command, std::uint16_t value, bool finishFirst) {
        if (finishFirst)
            Clock({BoardEngine::kWriteTime});
        if (command == TAVRO_DESIGN_ENGINE_RESET)
            DropInput();
        m_rtl->Command(command, value);
        m_bBusy = true; // until a run says otherwise
        Clock({BoardEngine::kWriteTime});
    }

    std::unique_ptr<RtlDesign> m_rtl;
    BoardPorts& m_ports;
    std::vector<std::uint16_t> m_in; // FIFO words it has not taken yet, from m_inPos on
    std::size_t m_inPos = 0;
    bool m_bBusy = false;
    std::uint64_t m_nFlushedAt = 0; // the design's edges when its waveform was last flushed
    std::uint64_t m_nChunk = kStartChunk; // edges per run call at most
};

// The design may give output while the read requests waiting, plus
// kDesignSlackWords, leave room, so an exchange whose reply was asked for
// never stalls it and its cycle counts never depend on when the host reads.
// It is clocked for at most limits.time of wall time: a design that never
// gets idle is clocked on at the next write or look, and never holds the board.
// The edges of one run call follow the design's speed, so that even a slow
// model (a large design, an instrumented build) keeps to the time bound: a
// call takes between a thirty-second and an eighth of it.
void CompiledDesign::Clock(const ClockLimits& limits) {
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + limits.time;
    auto callStart = start;
    std::uint16_t out[4096];
    std::uint8_t status[64];
    while (WantsClock()) {
        const std::uint64_t allowed = m_ports.WantedWords() + BoardEngine::kDesignSlackWords;
        const std::uint64_t room = allowed > m_ports.out.HeldWords() ? allowed - m_ports.out.HeldWords() : 0;
        tavro_design_run r{};
        r.in = m_in.data() + m_inPos;
        r.in_count = m_in.size() - m_inPos;
        r.out = out;
        r.out_capacity = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof out / sizeof out[0], room));
        r.status = status;
        r.status_capacity = m_ports.status.size() >= BoardPorts::kMaxStatusBytes ? 0 : sizeof status;
        r.max_cycles = m_nChunk;
        r.in_more = m_ports.InputOpen() ? 1 : 0;
        m_rtl->Run(r);
        m_inPos += r.in_taken;
        m_bBusy = r.busy != 0;
        if (r.out_count > 0) {
            // Bounded by the room computed above, far below the output's bound.
            m_ports.out.PushWords(out, r.out_count);
        }
        for (std::size_t i = 0; i < r.status_count; ++i) {
            m_ports.status.push_back({status[i], {}}); // due at once
            m_ports.Trace("S status byte " + Hex4(status[i]) + " from the design");
        }
        const auto now = std::chrono::steady_clock::now();
        if (r.cycles == m_nChunk) {
            const auto took = now - callStart;
            if (took * 8 > limits.time && m_nChunk > kMinChunk)
                m_nChunk /= 2;
            else if (took * 32 < limits.time && m_nChunk < kMaxChunk)
                m_nChunk *= 2;
        }
        callStart = now;
        if (r.cycles == 0 || now >= until)
            break; // stopped by itself, can't go on until the host collects, or time's up for now
    }
    // The waveform is complete on disk whenever the clock stops, so it can be
    // opened while the board is attached.
    if (m_rtl->Cycles() != m_nFlushedAt) {
        m_rtl->FlushWaveform();
        m_nFlushedAt = m_rtl->Cycles();
    }
    if (m_inPos == m_in.size()) {
        DropInput();
    } else if (m_inPos >= 4096 && m_inPos * 2 >= m_in.size()) {
        m_in.erase(m_in.begin(), m_in.begin() + static_cast<long>(m_inPos));
        m_inPos = 0;
    }
}

} // namespace

std::unique_ptr<FpgaDesign> MakeCompiledDesign(std::unique_ptr<RtlDesign> rtl, BoardPorts& ports) {
    return std::make_unique<CompiledDesign>(std::move(rtl), ports);
}

} // namespace tavro::emu
