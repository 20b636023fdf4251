#include "UsbTestBed.h"

#include <umockdev.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace tavro::test {

namespace {
UMockdevTestbed* g_testbed = nullptr;
unsigned g_nextDevnum = 2;
} // namespace

bool StartUsbTestBed() {
    // umockdev_in_mock_environment() looks for a path; umockdev-wrapper
    // preloads the library by its name.
    const char* preload = std::getenv("LD_PRELOAD");
    if (!umockdev_in_mock_environment() && !(preload && std::strstr(preload, "libumockdev-preload")))
        return false;
    g_testbed = umockdev_testbed_new();
    ::setenv("TAVRO_DEVICE_BACKEND", "usb", 1);
    return g_testbed != nullptr;
}

UMockdevTestbed* UsbTestBed() { return g_testbed; }

bool WaitListed(const std::string& path, bool listed, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Looks at least once, even when ms is 0.
    do {
        std::vector<DEVIO_BOARD_IDENTITY> ids(8);
        const int n = DevioEnumBoards(ids.data(), static_cast<int>(ids.size()));
        bool found = false;
        for (int i = 0; i < n && i < static_cast<int>(ids.size()); ++i)
            found = found || path == ids[static_cast<std::size_t>(i)].szPath;
        if (found == listed)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

emu::UsbStandInOptions PluggedBoard::Numbered(emu::UsbStandInOptions o) {
    // Numbers start at 2 and are not reused within the process.
    o.devnum = g_nextDevnum++;
    return o;
}

PluggedBoard::PluggedBoard(devio::BoardBackend& backend, emu::UsbStandInOptions options)
    : m_standIn(g_testbed, backend, Numbered(options)) {
    // If Plug fails, the wait for the list is skipped.
    m_bPlugged = m_standIn.Plug(nullptr) && WaitListed(m_standIn.DevicePath(), true);
}

PluggedBoard::~PluggedBoard() {
    // Also runs after a test has called Unplug itself.
    m_standIn.Unplug();
    WaitListed(m_standIn.DevicePath(), false);
}

} // namespace tavro::test
