// Random ESL reads and writes on board 0 while another thread cancels
// whatever is in flight, checked against a shadow of what was written. Shared
// by every transport the board library's exports are tested over, so each
// proves the same guarantee: no read that succeeds returns a word other than
// the last one written there (words that a failed write may or may not have
// reached are skipped until rewritten), and once the cancelling stops every
// transfer succeeds again.
#ifndef TAVRO_TEST_CANCELLEDTRAFFIC_H
#define TAVRO_TEST_CANCELLEDTRAFFIC_H

#include <QDNBOARD8.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace tavro::test {

// kWords: the board's memory; nCancelled transfers under a cancel every
// cancelEvery, then nAfter transfers with no cancels, each of which must
// succeed. label names the run in the printed failure count.
inline void RunCancelledTraffic(unsigned kWords, int nCancelled, int nAfter,
                                std::chrono::microseconds cancelEvery, const char* label) {
    std::vector<WORD> shadow(kWords, 0), buf(kWords);
    std::vector<bool> known(kWords, true);
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
        while (!stop) {
            std::this_thread::sleep_for(cancelEvery);
            TAVRO_QDN8_CancelTransfer(0);
        }
    });
    std::mt19937 rng(7);
    long nFailed = 0, nWrong = 0;
    auto transfer = [&](bool write) {
        unsigned n = 1 + rng() % kWords, addr = rng() % kWords;
        DWORD lat[3];
        if (write) {
            for (unsigned k = 0; k < n; ++k)
                buf[k] = shadow[(addr + k) % kWords] = WORD(rng());
            bool ok = TAVRO_QDN8_ESLWriteData(0, buf.data(), n, addr, lat);
            for (unsigned k = 0; k < n; ++k)
                known[(addr + k) % kWords] = ok;
            return ok;
        }
        if (!TAVRO_QDN8_ESLReadData(0, buf.data(), n, addr, lat))
            return false;
        for (unsigned k = 0; k < n; ++k)
            nWrong += known[(addr + k) % kWords] && buf[k] != shadow[(addr + k) % kWords];
        return true;
    };
    for (int i = 0; i < nCancelled; ++i)
        nFailed += !transfer(rng() & 1);
    stop = true;
    canceller.join();
    EXPECT_EQ(nWrong, 0);
    std::printf("%s: %ld of %d transfers failed\n", label, nFailed, nCancelled);
    for (int i = 0; i < nAfter; ++i)
        ASSERT_TRUE(transfer(i % 2 == 0)) << i << ": " << TAVRO_QDN8_GetLastErrorMsg(0);
    EXPECT_EQ(nWrong, 0);
}

} // namespace tavro::test

#endif
