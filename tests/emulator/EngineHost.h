// An in-process host of a BoardEngine: scramble starts done, the command
// stream sent scrambled in writes of any size, replies pulled and descrambled.
#ifndef TAVRO_TEST_ENGINEHOST_H
#define TAVRO_TEST_ENGINEHOST_H

#include "BoardBytes.h"

#include <emulator/BoardEngine.h>

#include <algorithm>
#include <chrono>

namespace tavro::test {

inline constexpr unsigned kWriteIdx = 14, kReadIdx = 9;

class Host {
public:
    explicit Host(tavro::emu::EngineConfig cfg = Configured()) : engine(cfg), scrambler(kWriteIdx) {
        Bytes s = Concat({ScrambleStart(false, kWriteIdx), ScrambleStart(true, kReadIdx)});
        engine.CmdWrite(s.data(), s.size());
    }
    static tavro::emu::EngineConfig Configured() {
        tavro::emu::EngineConfig c;
        c.preConfigured = true;
        return c;
    }
    // Sends plain bytes scrambled, in writes of `chunk` bytes (0: one write).
    void Send(const Bytes& plain, std::size_t chunk = 0) {
        Bytes s = scrambler(plain);
        if (chunk == 0)
            chunk = s.size();
        for (std::size_t at = 0; at < s.size(); at += chunk)
            engine.DataWrite(s.data() + at, std::min(chunk, s.size() - at));
    }
    // Everything the read pipe holds now, in reads of m bytes.
    Bytes Pull(std::size_t m = 512, bool* endedShort = nullptr) {
        Bytes all, buf(m);
        bool s = false;
        for (;;) {
            std::size_t n = engine.ReadReply(buf.data(), m, &s);
            all.insert(all.end(), buf.begin(), buf.begin() + static_cast<long>(n));
            if (n < m || s)
                break;
        }
        if (endedShort)
            *endedShort = s;
        return all;
    }
    // One padded reply, descrambled and cut to n bytes. Like a host's read,
    // it waits while a busy compiled design may still be making it (each
    // look clocks the design a little further), up to a bound.
    Bytes Reply(std::size_t n) {
        Bytes r((n + 511) / 512 * 512);
        bool s = false;
        std::size_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            got += engine.ReadReply(r.data() + got, r.size() - got, &s);
        } while (got < r.size() && !s && engine.DesignBusy() && std::chrono::steady_clock::now() < deadline);
        r.resize(got);
        r.resize(std::min(r.size(), n));
        return Descramble(kReadIdx, r);
    }
    tavro::emu::BoardEngine engine;
    WriteScrambler scrambler;
};

} // namespace tavro::test

#endif
