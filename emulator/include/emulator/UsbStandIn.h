// The emulated board as a USB device, for umockdev: a board backend (the
// emulator's engine, or the tests' scripted board) answers the usbfs
// requests of a device node in a umockdev test bed, so that libusb's own
// code (enumeration through udev and sysfs, descriptor parsing, URB submit
// and reap, cancel, hot-unplug) runs against it, with no kernel USB.
//
// What the kernel and a real device would enforce is enforced here too, so
// that a host relying on more than real USB gives fails:
// - an IN URB gets whole packets: when the board has more bytes than the
//   URB has room for (its length is not a multiple of the packet size), the
//   URB ends with -EOVERFLOW and the rest of the packet is lost;
// - the URBs in flight of the whole device together hold at most usbfs's
//   memory limit (16 MiB); a submit beyond it fails with ENOMEM;
// - OUT URBs in flight on different endpoints at the same time are served
//   in either order (reverse order with PipeOrder reverse);
// - a write ends at a short packet: a URB whose length is not a multiple
//   of the packet size, or one with the zero-packet flag, or an empty one;
//   the board gets the whole write at once, and holds the URB that ends it
//   until it takes it;
// - a transfer the board fails or refuses stalls its endpoint (-EPIPE), and
//   every later URB on it fails so until the host clears the halt;
// - unplugged: every URB in flight ends -ENODEV, every later request fails
//   ENODEV, and the device leaves the test bed (udev remove).
//
// Threads: umockdev calls the handler on its own thread; the board is
// served from there (libusb looks for completions all the time a device is
// open, and each look lets the board move on). Plug, Unplug and the
// destructor may come from any thread.
#ifndef TAVRO_EMULATOR_USB_STAND_IN_H
#define TAVRO_EMULATOR_USB_STAND_IN_H

#include <platform/devio_host.h>

#include <cstdint>
#include <memory>
#include <string>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace tavro::emu {

struct UsbStandInOptions {
    unsigned bus = 1;
    std::string ports = "4";    // "4", or "1.3" behind a hub: the board is "usb <bus>-<ports>"
    unsigned devnum = 2;        // a replug takes a new one, as the kernel does
    std::uint8_t endpoints[4] = {0x02, 0x04, 0x86, 0x88}; // pipes 0..3
    std::uint8_t endpointTypes[4] = {2, 2, 2, 2};          // bulk; a test may make one something else
    std::uint8_t descriptorOrder[4] = {0, 1, 2, 3};        // the pipe whose endpoint the interface lists n-th
    std::uint16_t packetSize = 512;
    std::size_t memoryLimit = 16u << 20; // usbfs_memory_mb
    bool reverseOutOrder = false;        // serve the OUT URBs in flight together newest first
    // The board dies (is unplugged) once it ended this many pipe transfers; 0: never.
    unsigned long long dieAfterTransfers = 0;
};

class UsbStandIn {
public:
    // The backend must outlive the stand-in. The test bed is the process's
    // (umockdev_testbed_new, before libusb starts).
    UsbStandIn(UMockdevTestbed* testbed, devio::BoardBackend& backend, UsbStandInOptions options = {});
    ~UsbStandIn(); // takes the device out of the test bed (Unplug first to tell the host)
    UsbStandIn(const UsbStandIn&) = delete;
    UsbStandIn& operator=(const UsbStandIn&) = delete;

    // Adds the device to the test bed; false with a reason if it can't.
    // announce: udev listeners of the test bed hear of it (a host started
    // before; one started after finds it by itself).
    bool Plug(std::string* error, bool announce = true);
    // As pulling the cable out: fails what is in flight, removes the device.
    void Unplug();
    // The board died (dieAfterTransfers) or was unplugged.
    bool Gone() const;
    // The device path the device layer lists it under ("usb:1-4").
    std::string DevicePath() const;
    std::string DeviceNode() const; // "/dev/bus/usb/001/002"

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace tavro::emu

#endif
