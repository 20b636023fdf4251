// Soak of the board library against one emulated board: random ESL writes
// and reads of 1 to 4096 words, each read checked against a shadow memory,
// with the emulator's resident memory and open descriptors at the start and
// at every tenth of the run. Flat figures show that neither grows with the
// number of transfers.
//   boardlib_soak [transfers (default 100000)] [cancel period in ms]
// With a cancel period, another thread cancels whatever is in flight that
// often (TAVRO_QDN8_CancelTransfer): transfers then fail now and again, each
// failure restarts the streams, and every read that succeeds must still be
// right (words a failed write may or may not have reached are not checked
// until they are written again).
#include <EmulatorProcess.h>
#include <tavro/CommandLine.h>
#include <QDNBOARD8.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

long ResidentKiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

int OpenDescriptors(pid_t pid) {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(d);
    return n;
}

} // namespace

int main(int argc, char** argv) {
    static const char kUsage[] =
        "usage: boardlib_soak [TRANSFERS] [CANCEL_MS]\n"
        "Random ESL writes and reads of 1 to 4096 words against one emulated board,\n"
        "each read checked against a shadow, with the emulator's memory and\n"
        "descriptors. TRANSFERS defaults to 100000; with CANCEL_MS another thread\n"
        "cancels whatever is in flight that often.\n";
    tavro::cli::Parser cmd("boardlib_soak", kUsage, argc, argv, static_cast<const tavro::cli::Option*>(nullptr), 0);
    for (int id; (id = cmd.Next()) != tavro::cli::kEnd;)
        return cmd.ExitCode(); // no options of its own: --help, --version or a bad one
    if (!cmd.PositionalCount(0, 2))
        return cmd.ExitCode();
    long long nGivenTransfers = 100000, nGivenCancelMs = 0;
    const auto& args = cmd.Positionals();
    if (args.size() > 0 && !cmd.Number("TRANSFERS", args[0], 1, 1000000000LL, nGivenTransfers))
        return cmd.ExitCode();
    if (args.size() > 1 && !cmd.Number("CANCEL_MS", args[1], 0, 3600000LL, nGivenCancelMs))
        return cmd.ExitCode();
    const long nTransfers = static_cast<long>(nGivenTransfers);
    const long nCancelMs = static_cast<long>(nGivenCancelMs);
    char tmpl[] = "/tmp/qdn8-soak-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
        return 1;
    ::setenv("TAVRO_DEVICE_DIR", tmpl, 1);
    int rc = 0;
    {
        tavro::test::EmulatorProcess board(tmpl, {"--configured"});
        if (!board.Started() || !TAVRO_QDN8_AppOpen(0)) {
            std::fprintf(stderr, "boardlib_soak: no board: %s %s\n", board.Error().c_str(),
                         TAVRO_QDN8_GetLastErrorMsg(0));
            return 1;
        }
        constexpr unsigned kWords = 4096;
        std::vector<WORD> shadow(kWords, 0), buf(kWords);
        std::vector<bool> known(kWords, true); // false: a failed write may have reached it
        std::atomic<bool> stop{false};
        std::thread canceller([&] {
            while (nCancelMs > 0 && !stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(nCancelMs));
                TAVRO_QDN8_CancelTransfer(0);
            }
        });
        std::mt19937 rng(12345);
        long nMismatches = 0, nFailures = 0;
        auto t0 = std::chrono::steady_clock::now();
        std::printf("%10s %12s %12s %10s %10s\n", "transfers", "emu RSS KiB", "emu fds", "mismatch", "failed");
        for (long i = 0; i <= nTransfers; ++i) {
            if (i % (nTransfers / 10 > 0 ? nTransfers / 10 : 1) == 0)
                std::printf("%10ld %12ld %12d %10ld %10ld\n", i, ResidentKiB(board.Pid()), OpenDescriptors(board.Pid()),
                            nMismatches, nFailures);
            if (i == nTransfers)
                break;
            unsigned n = 1 + rng() % kWords, addr = rng() % kWords;
            DWORD lat[3];
            if (rng() & 1) {
                for (unsigned k = 0; k < n; ++k)
                    buf[k] = shadow[(addr + k) % kWords] = WORD(rng());
                const bool ok = TAVRO_QDN8_ESLWriteData(0, buf.data(), n, addr, lat);
                nFailures += !ok;
                for (unsigned k = 0; k < n; ++k)
                    known[(addr + k) % kWords] = ok;
            } else if (!TAVRO_QDN8_ESLReadData(0, buf.data(), n, addr, lat)) {
                ++nFailures;
            } else {
                for (unsigned k = 0; k < n; ++k)
                    nMismatches += known[(addr + k) % kWords] && buf[k] != shadow[(addr + k) % kWords];
            }
        }
        stop = true;
        canceller.join();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%ld transfers in %.1f s, %ld mismatching words, %ld failed transfers\n", nTransfers, s,
                    nMismatches, nFailures);
        TAVRO_QDN8_AppClose(0);
        rc = nMismatches == 0 && (nCancelMs > 0 || nFailures == 0) ? 0 : 1;
    }
    ::rmdir(tmpl);
    return rc;
}
