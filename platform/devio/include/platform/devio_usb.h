// What the device layer's USB transport stands in for a driver of: the
// devices it binds to, the device interface class it registers for them,
// and its two device-control requests, which it carries out as standard
// GET_DESCRIPTOR control transfers. A driver knows these of its board; the
// board library's side of the same values is in contracts/ (a test checks
// that they agree).
#ifndef TAVRO_PLATFORM_DEVIO_USB_H
#define TAVRO_PLATFORM_DEVIO_USB_H

#include <platform/devio.h>

#include <cstdint>

namespace tavro::devio::usb {

// Bound by default (TAVRO_USB_IDS=vvvv:pppp[,...] names others).
constexpr std::uint16_t kVendorId = 0x7A70;
constexpr std::uint16_t kProductIds[2] = {0x0003, 0x0004};

// {8ADBB509-5F2B-431B-B9B6-C8A83157A271}
constexpr GUID kInterfaceClass = {0x8ADBB509u, 0x5F2Bu, 0x431Bu, {0xB9, 0xB6, 0xC8, 0xA8, 0x31, 0x57, 0xA2, 0x71}};

// CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS):
// the device descriptor (GET_DESCRIPTOR, type 1).
constexpr DWORD kIoctlDeviceDescriptor = 0x222004u;
// CTL_CODE(..., 0x811, ...), in: {index, 0, language id low, high}: that
// string descriptor (GET_DESCRIPTOR, type 3).
constexpr DWORD kIoctlStringDescriptor = 0x222044u;

// The board as this transport names it.
constexpr char kBoardName[] = "QDN8 USB Board";
constexpr char kBoardModel[] = "QDN8-USB-0"; // the index digit is the enumeration's
constexpr WORD kBoardType = 0x2200;

} // namespace tavro::devio::usb

#endif
