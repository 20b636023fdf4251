// Soak of the whole path: the simulation's link -> Corvane_Server (headless)
// -> QDNBOARD8 -> board emulator, with random reads and writes of 1 to 4096
// words, every read checked against a shadow of what was written. Shows that
// nothing is lost or corrupted over a long run and that the server's and the
// emulator's memory and descriptors stay flat.
//
//   soak [--count N | --seconds S] [--seed K]      (default --count 100000)
//
// Prints the transactions, mismatches, failures flagged by the server and,
// from /proc, resident memory and open descriptors of the server and the
// emulator after a warm-up and at the end. Exit 0 when no word was wrong and
// no transfer failed.
#include "../../tests/app/ChildProcess.h"

#include <EmulatorProcess.h>
#include <TAVRO_if.h>
#include <tavro/CommandLine.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Both fields start at -1, meaning "not read", so a process that is gone or unreadable shows as -1
// rather than as a plausible zero.
struct Usage {
    long nRssKiB = -1;
    int nFds = -1;
};

// Takes one snapshot of another process from its /proc entries. Opening that process's fd
// directory adds a descriptor here, not there, so the count isn't disturbed by the measuring.
Usage Measure(pid_t pid) {
    Usage u;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string strLine;
    // The offset 6 skips the label "VmRSS:"; atol then passes over the blanks and stops before the
    // unit, so "VmRSS:   5120 kB" gives 5120.
    while (std::getline(in, strLine))
        if (strLine.rfind("VmRSS:", 0) == 0)
            u.nRssKiB = std::atol(strLine.c_str() + 6);
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        // Counting starts from 0 only once the directory is open. Entries starting with a dot are
        // "." and "..", not descriptors.
        u.nFds = 0;
        while (dirent* e = readdir(d))
            u.nFds += e->d_name[0] != '.';
        closedir(d);
    }
    return u;
}

// Called between transactions from the one loop that issues them, so neither process is sampled
// with a request of this link under way.
void Print(const char* szWhen, long long nDone, pid_t server, pid_t board) {
    const Usage s = Measure(server), b = Measure(board);
    std::printf("%-8s after %9lld transactions: server %7ld KiB %3d fds   emulator %7ld KiB %3d fds\n", szWhen,
                nDone, s.nRssKiB, s.nFds, b.nRssKiB, b.nFds);
    // Flushed at once, so that a long run redirected to a file or pipe shows its progress.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    long long nCount = 100000;
    long long nSeconds = 0;
    unsigned nSeed = 1;
    enum { kCount = 1, kSeconds, kSeed };
    static const tavro::cli::Option kOptions[] = {
        {"count", tavro::cli::Arg::kRequired, kCount},
        {"seconds", tavro::cli::Arg::kRequired, kSeconds},
        {"seed", tavro::cli::Arg::kRequired, kSeed},
    };
    static const char kUsage[] =
        "usage: soak [--count N | --seconds S] [--seed K]\n"
        "Random reads and writes of 1 to 4096 words through the whole path (link ->\n"
        "Corvane_Server -> QDNBOARD8 -> board emulator), every read checked against a\n"
        "shadow; prints mismatches, failures and the server's and emulator's memory\n"
        "and descriptors after a warm-up and at the end.\n"
        "  --count N     transactions (default 100000)\n"
        "  --seconds S   run for S seconds instead of a count\n"
        "  --seed K      seed of the random sequence (default 1)\n";
    tavro::cli::Parser cmd("soak", kUsage, argc, argv, kOptions);
    // An option that is rejected or already answered leaves ok false, and the parser's own exit
    // code is returned before anything has been started.
    for (int id; (id = cmd.Next()) != tavro::cli::kEnd;) {
        bool ok = false;
        switch (id) {
        case kCount: ok = cmd.Number(1, 1000000000000LL, nCount); break;
        case kSeconds: ok = cmd.Number(1, 100000000LL, nSeconds); break;
        case kSeed: ok = cmd.Number(0, 0xFFFFFFFFLL, nSeed); break;
        default: break; // kStop: answered or reported
        }
        if (!ok)
            return cmd.ExitCode();
    }
    if (!cmd.PositionalCount(0, 0))
        return cmd.ExitCode();
    // A count of 0 switches the main loop to its time limit, so --seconds wins even when --count
    // is given too.
    if (nSeconds > 0)
        nCount = 0;

    char szTemplate[] = "/tmp/corvane-soak-XXXXXX";
    if (!mkdtemp(szTemplate))
        return 1;
    const std::string strFolder = szTemplate;
    // Set before the emulator and the server start, because a child gets its environment when it
    // is created.
    setenv("TAVRO_DEVICE_DIR", szTemplate, 1);
    int nExit = 1;
    {
        // The inner block makes the server object, then the board object, be destroyed before the
        // folder they use is removed.
        tavro::test::EmulatorProcess board(strFolder, {"--configured"}, 0);
        // The FPGA already holds its design: no --design. The pane's lines go
        // nowhere; the port comes from the port file.
        CChildProcess server({CORVANE_SERVER_PATH, "--headless", "--board", "0", "--port", "0", "--port-file",
                              strFolder + "/port"},
                             CORVANE_BIN_DIR, "/dev/null", strFolder + "/server.err");
        int nPort = 0;
        // Waits up to 1000 x 20 ms, about 20 s, for a port above 0, and gives up early if the
        // server exits. A missing or still empty file leaves nPort at 0 and is simply tried again.
        for (int i = 0; i < 1000 && nPort <= 0 && server.Running(); ++i) {
            std::ifstream(strFolder + "/port") >> nPort;
            if (nPort <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::unique_ptr<CTAVRO_if> pLink(CTAVRO_IF_Factory::CreateIF());
        char szHost[] = "127.0.0.1";
        // The order matters: Init is tried only when the emulator has started and the port is
        // known.
        if (!board.Started() || nPort <= 0 || !pLink->Init(szHost, nPort)) {
            std::fprintf(stderr, "soak: no board or no server: %s %s\n", board.Error().c_str(), server.Err().c_str());
        } else {
            const unsigned kSpace = 4096;
            // All random choices come from this one generator, so the same seed and count repeat
            // the same sequence of requests.
            std::mt19937 rng(nSeed);
            std::vector<WORD> shadow(kSpace), buf(kSpace);
            for (WORD& w : shadow)
                w = static_cast<WORD>(rng());
            long long nDone = 0, nMismatches = 0, nFlagged = 0, nOtherFailures = 0;
            // Fills the whole tested range first, so that later reads have known words to be
            // compared with. It counts as transaction 1.
            bool bOk = pLink->ESLWriteData(shadow.data(), kSpace, 0);
            ++nDone;
            const auto tStart = std::chrono::steady_clock::now();
            auto elapsed = [&] {
                return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - tStart)
                    .count();
            };
            const long long kWarmUp = 1000;
            // With a count, the first fill is included: --count 5 runs four passes here.
            while (bOk && (nCount > 0 ? nDone < nCount : elapsed() < nSeconds)) {
                // Reached only if the run goes beyond 1000 transactions; a shorter one prints just
                // the end line.
                if (nDone == kWarmUp)
                    Print("start", nDone, server.Pid(), board.Pid());
                const unsigned n = 1 + static_cast<unsigned>(rng() % kSpace);
                // Keeps addr + n within the 4096 words: n = 4096 allows only address 0, n = 1
                // allows 0 to 4095.
                const unsigned addr = static_cast<unsigned>(rng() % (kSpace - n + 1));
                const bool bWrite = (rng() & 1) != 0;
                bool bDone;
                if (bWrite) {
                    for (unsigned i = 0; i < n; ++i)
                        buf[i] = static_cast<WORD>(rng());
                    bDone = pLink->ESLWriteData(buf.data(), n, addr);
                    // The shadow follows only writes reported as done; after a failed one it keeps
                    // the earlier words.
                    if (bDone)
                        std::copy(buf.begin(), buf.begin() + n, shadow.begin() + addr);
                } else {
                    bDone = pLink->ESLReadData(buf.data(), n, addr);
                    // Counts wrong words, not wrong reads: one read can add up to n. A failed read
                    // isn't compared, since buf may hold old data.
                    if (bDone)
                        for (unsigned i = 0; i < n; ++i)
                            nMismatches += buf[i] != shadow[addr + i];
                }
                ++nDone;
                if (!bDone) {
                    // Compares just the first 21 characters, the length of that phrase, so any
                    // detail after it doesn't matter.
                    const bool bFlagged = std::strncmp(pLink->GetLastError(), "board transfer failed", 21) == 0;
                    (bFlagged ? nFlagged : nOtherFailures) += 1;
                    std::fprintf(stderr, "soak: transaction %lld failed: %s\n", nDone, pLink->GetLastError());
                    bOk = bFlagged; // a lost connection ends the soak
                }
                if (nDone % 100000 == 0) {
                    std::printf("... %lld transactions, %lld s\n", nDone, static_cast<long long>(elapsed()));
                    std::fflush(stdout);
                }
            }
            Print("end", nDone, server.Pid(), board.Pid());
            std::printf("transactions %lld  mismatches %lld  flagged failures %lld  other failures %lld  "
                        "in %lld s\n",
                        nDone, nMismatches, nFlagged, nOtherFailures, static_cast<long long>(elapsed()));
            nExit = nMismatches == 0 && nFlagged == 0 && nOtherFailures == 0 ? 0 : 1;
        }
        // The link is closed first, then the server is asked to stop and waited for, all while the
        // emulator object still exists.
        pLink->Finalize();
        server.Signal(SIGTERM);
        server.WaitExit(10000);
    }
    std::error_code ec;
    // The error_code overload doesn't throw on a file system error, so a failed clean-up leaves
    // the soak's result unchanged.
    std::filesystem::remove_all(strFolder, ec);
    return nExit;
}
