// For the record: the board library's round trip (an ESL read of one word)
// over the USB transport under umockdev, beside the same over the device
// folder, in the same run, both against the emulator's engine in this
// process. Under umockdev every usbfs request crosses a socket, so this
// measures the emulation, not USB; the speed goal is for real hardware.
//   umockdev-wrapper usb_round_trip_bench [round trips per round]
#include "UsbTestBed.h"

#include <Board.h>
#include <QDNBOARD8.h>
#include <emulator/EngineBackend.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tavro::test;

namespace {

using Clock = std::chrono::steady_clock;

tavro::emu::EngineConfig Configured() {
    tavro::emu::EngineConfig c;
    c.preConfigured = true;
    return c;
}

// Microseconds of n round trips on the open board 0, one by one.
bool Round(int n, std::vector<double>& us) {
    WORD w = 0;
    DWORD lat[3];
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        if (!TAVRO_QDN8_ESLReadData(0, &w, 1, 0, lat))
            return false;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return true;
}

double Quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

} // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 500;
    if (!StartUsbTestBed()) {
        std::fprintf(stderr, "run under umockdev-wrapper\n");
        return kSkipped;
    }
    char folder[] = "/tmp/tavro-usbbench-XXXXXX";
    if (!::mkdtemp(folder))
        return 1;
    ::setenv("TAVRO_DEVICE_DIR", folder, 1);
    tavro::emu::EngineBackend folderEngine{Configured()}, usbEngine{Configured()};
    tavro::devio::BoardHost host(folder, 0, folderEngine);
    std::string err;
    if (!host.Start(&err)) {
        std::fprintf(stderr, "device folder: %s\n", err.c_str());
        return 1;
    }
    PluggedBoard usb{usbEngine};
    if (!usb.Plugged()) {
        std::fprintf(stderr, "the USB stand-in did not plug in\n");
        return 1;
    }
    std::vector<double> byFolder, byUsb;
    for (int round = 0; round < 5; ++round) { // interleaved, so both see the same machine
        for (const char* backend : {"folder", "usb"}) {
            ::setenv("TAVRO_DEVICE_BACKEND", backend, 1);
            if (!TAVRO_QDN8_AppOpen(0) || !Round(n, backend[0] == 'f' ? byFolder : byUsb)) {
                std::fprintf(stderr, "%s: %s\n", backend, TAVRO_QDN8_GetLastErrorMsg(0));
                return 1;
            }
            TAVRO_QDN8_AppClose(0);
        }
    }
    std::printf("ESL read of one word, %d round trips x 5 rounds each, median / p99:\n", n);
    std::printf("  device folder        %8.1f / %8.1f us\n", Quantile(byFolder, 0.5), Quantile(byFolder, 0.99));
    std::printf("  libusb under umockdev %8.1f / %8.1f us  (%.1fx the folder's median)\n", Quantile(byUsb, 0.5),
                Quantile(byUsb, 0.99), Quantile(byUsb, 0.5) / Quantile(byFolder, 0.5));
    host.Stop();
    ::rmdir(folder);
    return 0;
}
