// The umockdev test bed of a USB test process, and a board plugged into it:
// the scripted board (or another backend) behind the USB stand-in, reached
// through the device layer's USB transport (TAVRO_DEVICE_BACKEND=usb).
//
// Each test process runs under umockdev-wrapper; one without it exits with
// kSkipped, which CTest reports as skipped.
#ifndef TAVRO_TEST_USBTESTBED_H
#define TAVRO_TEST_USBTESTBED_H

#include <emulator/UsbStandIn.h>
#include <platform/devio.h>

#include <string>

namespace tavro::test {

constexpr int kSkipped = 77;

// Creates the process's test bed (before anything starts libusb) and sets
// TAVRO_DEVICE_BACKEND=usb; false when not under umockdev.
bool StartUsbTestBed();
UMockdevTestbed* UsbTestBed();

// The board list holds (or no longer holds) path, within ms.
bool WaitListed(const std::string& path, bool listed, int ms = 5000);

// A board on a USB port of the test bed, plugged in while it lives. Each
// plug takes a new device number, as the kernel gives one.
class PluggedBoard {
public:
    PluggedBoard(devio::BoardBackend& backend, emu::UsbStandInOptions options = {});
    ~PluggedBoard();
    bool Plugged() const { return m_bPlugged; }
    std::string DevicePath() const { return m_standIn.DevicePath(); }
    std::string DeviceNode() const { return m_standIn.DeviceNode(); }
    void Unplug() { m_standIn.Unplug(); }

private:
    static emu::UsbStandInOptions Numbered(emu::UsbStandInOptions o);
    emu::UsbStandIn m_standIn;
    bool m_bPlugged = false;
};

} // namespace tavro::test

#endif
