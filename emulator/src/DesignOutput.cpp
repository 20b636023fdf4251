/*
 * Implements the output queue as a deque of runs, consumed from the front by Next, Take or Discard
 * and filled at the back by the Push methods. m_held must equal the sum of Held over the runs, so
 * whatever changes a run adjusts it too. The Push methods don't check the bounds; callers ask Room
 * or RoomForOutput first.
 */
#include "BoardPorts.h"

#include <QDN8Protocol.h>

#include <algorithm>
#include <cstdio>

namespace tavro::emu {

std::string Hex4(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%04X", static_cast<unsigned>(v));
    return b;
}

// Counts one protocol error per refused call, however many words it asked for.
bool BoardPorts::RoomForOutput(std::uint64_t words, std::size_t runs) {
    if (out.Room(words, runs))
        return true;
    ++protocolErrors;
    Trace("the design's output is full (nobody collects it): " + std::to_string(words) + " words dropped");
    return false;
}

// A memory run longer than its memory repeats the same words, so it counts no more than the
// memory's size: 1500 words left of a 1000-word memory count as 1000.
std::uint64_t DesignOutput::Held(const Run& r) {
    return r.mem ? std::min<std::uint64_t>(r.left, r.mem->size()) : r.words.size() - r.pos;
}

void DesignOutput::PushWords(const std::uint16_t* w, std::size_t n) {
    if (n == 0)
        return;
    if (NeedsNewRun())
        m_runs.emplace_back();
    m_runs.back().words.insert(m_runs.back().words.end(), w, w + n);
    m_held += n;
}

void DesignOutput::PushRun(std::vector<std::uint16_t> words) {
    Run r;
    r.words = std::move(words);
    m_held += r.words.size();
    m_runs.push_back(std::move(r));
}

void DesignOutput::PushMemoryRun(std::shared_ptr<const WordMemory> mem, std::uint64_t addr, std::uint64_t n) {
    Run r;
    r.mem = std::move(mem);
    r.addr = addr;
    r.left = n;
    m_held += Held(r);
    m_runs.push_back(std::move(r));
}

void DesignOutput::Clear() {
    m_runs.clear();
    m_held = 0;
}

bool DesignOutput::Next(std::uint16_t* w) {
    while (!m_runs.empty()) {
        Run& r = m_runs.front();
        if (r.mem) {
            if (r.left > 0) {
                *w = (*r.mem)[r.addr % r.mem->size()];
                // The count falls only once the rest fits in the memory. With 4 words of memory
                // and 6 left, the first two words leave m_held alone, and the third lowers it.
                if (r.left <= r.mem->size())
                    --m_held;
                ++r.addr;
                --r.left;
                return true;
            }
        } else if (r.pos < r.words.size()) {
            *w = r.words[r.pos++];
            --m_held;
            return true;
        }
        // Reached only for a spent run, so one emptied by the last call stays queued until the
        // next.
        m_runs.pop_front();
    }
    return false;
}

// Next in runs, since a large reply is the common case. Spent runs are let go
// at once, so a later write need not copy the memory a finished read held.
std::uint64_t DesignOutput::Take(std::uint8_t* dst, std::uint64_t k, unsigned keyIdx) {
    std::uint16_t key[16];
    // Rotated so that key[0] belongs to the first word of this call: with keyIdx 14, key[2] is
    // table entry 0.
    for (unsigned j = 0; j < 16; ++j)
        key[j] = qdn8::kReadScrambleTable[(keyIdx + j) % 16];
    std::uint64_t done = 0;
    auto put = [&](const std::uint16_t* src, std::uint64_t t) {
        // Against the table rotated to where this run starts, sixteen words
        // at a time, so the loop has no per-word index arithmetic.
        std::uint16_t rot[16];
        for (unsigned j = 0; j < 16; ++j)
            rot[j] = key[(done + j) % 16];
        std::uint8_t* d = dst + 2 * done;
        for (std::uint64_t j = 0; j < t; ++j) {
            const std::uint16_t w = static_cast<std::uint16_t>(src[j] ^ rot[j & 15]);
            d[2 * j] = static_cast<std::uint8_t>(w & 0xFF);
            d[2 * j + 1] = static_cast<std::uint8_t>(w >> 8);
        }
        done += t;
    };
    while (done < k && !m_runs.empty()) {
        Run& r = m_runs.front();
        const std::uint64_t before = Held(r);
        if (r.mem) {
            const std::uint64_t size = r.mem->size();
            while (done < k && r.left > 0) {
                std::uint64_t a = r.addr % size;
                // Stops at the memory's end, so each put reads one contiguous stretch; the next
                // pass wraps to address 0.
                std::uint64_t t = std::min({k - done, r.left, size - a});
                put(r.mem->data() + a, t);
                r.addr = a + t;
                r.left -= t;
            }
            // Taken as a difference because a wrapping run may hand out more words than its count
            // drops.
            m_held -= before - Held(r);
            if (r.left > 0)
                break;
        } else {
            std::uint64_t t = std::min<std::uint64_t>(k - done, r.words.size() - r.pos);
            put(r.words.data() + r.pos, t);
            r.pos += static_cast<std::size_t>(t);
            m_held -= t;
            if (r.pos < r.words.size())
                break;
        }
        m_runs.pop_front();
    }
    return done;
}

std::uint64_t DesignOutput::Discard(std::uint64_t words) {
    std::uint64_t done = 0;
    while (done < words && !m_runs.empty()) {
        Run& r = m_runs.front();
        std::uint64_t avail = r.mem ? r.left : r.words.size() - r.pos;
        std::uint64_t k = std::min(avail, words - done);
        // Skipping 600 words of a run with 1500 left over a 1000-word memory lowers m_held by 100,
        // from 1000 to 900.
        const std::uint64_t before = Held(r);
        if (r.mem) {
            r.left -= k;
            r.addr += k;
        } else {
            r.pos += static_cast<std::size_t>(k);
        }
        m_held -= before - Held(r);
        done += k;
        if (k == avail)
            m_runs.pop_front();
    }
    return done;
}

// Either way the extra memory is at most the words the runs hold: they take
// their own words when they hold fewer than the memory has, otherwise they
// keep the memory and the writer copies it.
bool DesignOutput::LetGoOf(const std::shared_ptr<WordMemory>& mem) {
    // One reference is the caller's own, so nobody else shares the memory and it can be written in
    // place.
    if (mem.use_count() <= 1)
        return false;
    std::uint64_t held = 0;
    for (const Run& r : m_runs)
        if (r.mem == mem)
            held += Held(r);
    // Two runs of 500 words on a 1000-word memory reach the limit and keep sharing; two of 300
    // take their own 600 words below.
    if (held >= mem->size())
        return true;
    for (Run& r : m_runs) {
        if (r.mem != mem)
            continue;
        const std::uint64_t size = r.mem->size();
        // Here every run on mem has fewer words left than the memory, so left equals Held and
        // m_held stays right when the run turns literal.
        r.words.resize(static_cast<std::size_t>(r.left));
        for (std::uint64_t j = 0; j < r.left; ++j)
            r.words[j] = (*r.mem)[(r.addr + j) % size];
        r.pos = 0;
        r.left = 0;
        r.mem.reset();
    }
    return mem.use_count() > 1;
}

// Compares addresses, so several runs on one old memory count once.
std::size_t DesignOutput::MemoryCopies(const std::shared_ptr<WordMemory>& current) const {
    std::vector<const void*> seen;
    for (const Run& r : m_runs)
        if (r.mem && r.mem != current && std::find(seen.begin(), seen.end(), r.mem.get()) == seen.end())
            seen.push_back(r.mem.get());
    return seen.size();
}

} // namespace tavro::emu
