// What the controller's firmware and the design in the FPGA share: the
// design's output on its way to the read pipe (a bounded FIFO, as a real
// design's output FIFO is), the status bytes on their way to the status pipe,
// the count of what made no sense, and the trace.
#ifndef TAVRO_EMULATOR_BOARDPORTS_H
#define TAVRO_EMULATOR_BOARDPORTS_H

#include <emulator/BoardEngine.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavro::emu {

using WordMemory = std::vector<std::uint16_t>;

// The design's output nobody has collected yet, as runs: literal words, or a
// run of a memory as it was when the read's header arrived (the memory is
// shared, not copied, until a write would change it).
class DesignOutput {
public:
    // At most this many runs (a read's words, its latencies, ...) and this
    // many words (at least the largest transfer the driver carries, so any
    // one legal reply fits). A memory run counts the words it could still
    // hand out, at most the memory's size.
    static constexpr std::size_t kMaxRuns = 1u << 16;
    static constexpr std::uint64_t kMaxWords = 1u << 25;

    bool Room(std::uint64_t words, std::size_t runs) const {
        return m_runs.size() + runs <= kMaxRuns && m_held + words <= kMaxWords;
    }
    // Appends words to the last literal run (a new run if there is none).
    void PushWords(const std::uint16_t* w, std::size_t n);
    // A run of its own: literal words.
    void PushRun(std::vector<std::uint16_t> words);
    // n words of mem from addr on (wrapping at its size).
    void PushMemoryRun(std::shared_ptr<const WordMemory> mem, std::uint64_t addr, std::uint64_t n);
    // Would a new literal word start a run of its own?
    bool NeedsNewRun() const { return m_runs.empty() || m_runs.back().mem; }

    bool Next(std::uint16_t* w);
    // Up to k words, scrambled with the read table from position keyIdx on,
    // as little-endian bytes at dst; the words handed out.
    std::uint64_t Take(std::uint8_t* dst, std::uint64_t k, unsigned keyIdx);
    std::uint64_t Discard(std::uint64_t words);
    void Clear();

    // Runs of mem not sent yet that hold fewer words than mem has take their
    // own copy of them, so a write need not copy the whole memory. True when
    // runs still share mem after that.
    bool LetGoOf(const std::shared_ptr<WordMemory>& mem);
    // Distinct memories other than current that runs still read from.
    std::size_t MemoryCopies(const std::shared_ptr<WordMemory>& current) const;

    std::uint64_t HeldWords() const { return m_held; }
    std::size_t HeldRuns() const { return m_runs.size(); }

private:
    struct Run {
        std::shared_ptr<const WordMemory> mem; // set: a memory run
        std::uint64_t addr = 0;
        std::uint64_t left = 0;
        std::vector<std::uint16_t> words; // otherwise: literal words
        std::size_t pos = 0;
    };
    static std::uint64_t Held(const Run& r);
    std::deque<Run> m_runs;
    std::uint64_t m_held = 0; // words of m_runs, bounded
};

struct StatusByte {
    std::uint8_t b;
    std::chrono::steady_clock::time_point at; // not before this time
};

class BoardPorts {
public:
    static constexpr std::size_t kMaxStatusBytes = 4096;

    DesignOutput out;
    std::deque<StatusByte> status;
    std::uint64_t protocolErrors = 0;
    TraceFn trace;
    // FIFO words the read requests waiting ask for (set by the firmware).
    std::function<std::uint64_t()> wantedWords;
    // The host is in the middle of a FIFO item: more input words follow
    // (set by the firmware).
    std::function<bool()> inputOpen;

    std::uint64_t WantedWords() const { return wantedWords ? wantedWords() : 0; }
    bool InputOpen() const { return inputOpen && inputOpen(); }

    bool Tracing() const { return static_cast<bool>(trace); }
    void Trace(const std::string& s) const {
        if (trace)
            trace(s);
    }
    // Room for the design's output; what would not fit is dropped and counted.
    bool RoomForOutput(std::uint64_t words, std::size_t runs);
};

std::string Hex4(std::uint32_t v);

} // namespace tavro::emu

#endif
