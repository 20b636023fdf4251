// Per-call latencies of several paths measured in interleaved rounds (so that
// a shared machine's load falls on all of them alike), summarised as median
// and 99th percentile.
#ifndef TAVRO_BENCH_LATENCYROUNDS_H
#define TAVRO_BENCH_LATENCYROUNDS_H

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct LatencySummary {
    double p50Us = 0;
    double p99Us = 0;
    bool ok = true; // every call succeeded
};

class CLatencyRounds {
  public:
    // fn does one call and says whether it succeeded.
    void Add(std::string name, std::function<bool()> fn) { m_Paths.push_back({std::move(name), std::move(fn), {}, true}); }

    // nRounds rounds, each running every path nPerRound times after one warm-up call.
    void Run(int nRounds, int nPerRound) {
        using Clock = std::chrono::steady_clock;
        for (auto& p : m_Paths)
            p.samples.reserve(std::size_t(nRounds) * std::size_t(nPerRound));
        for (int r = 0; r < nRounds; ++r) {
            for (auto& p : m_Paths) {
                p.ok = p.fn() && p.ok;
                for (int i = 0; i < nPerRound; ++i) {
                    auto t0 = Clock::now();
                    bool ok = p.fn();
                    auto t1 = Clock::now();
                    p.ok = ok && p.ok;
                    p.samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                }
            }
        }
    }

    LatencySummary Summary(const std::string& name) const {
        LatencySummary s;
        for (const auto& p : m_Paths) {
            if (p.name != name || p.samples.empty())
                continue;
            std::vector<double> v = p.samples;
            std::sort(v.begin(), v.end());
            s.p50Us = v[v.size() / 2];
            s.p99Us = v[std::min(v.size() - 1, v.size() * 99 / 100)];
            s.ok = p.ok;
        }
        return s;
    }

  private:
    struct Path {
        std::string name;
        std::function<bool()> fn;
        std::vector<double> samples;
        bool ok;
    };
    std::vector<Path> m_Paths;
};

#endif
