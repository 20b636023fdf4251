// The second transport of the device I/O layer: boards plugged in over USB,
// reached through libusb (UsbTransport.cpp; UsbTransportNone.cpp when the
// kit is built without libusb). Which transport an enumeration looks at is
// the setting TAVRO_DEVICE_BACKEND (folder, usb or auto), read at every
// enumeration. A USB board's device path is "usb:<bus>-<port>[.<port>...]"
// and opens on that transport whatever the setting says.
#ifndef TAVRO_DEVIO_USB_TRANSPORT_H
#define TAVRO_DEVIO_USB_TRANSPORT_H

#include "DevioObjects.h"

#include <memory>
#include <string>
#include <vector>

namespace tavro::devio::impl {

enum class Backend { Folder, Usb, Auto };
// TAVRO_DEVICE_BACKEND as it is now; anything else than usb or auto is the folder.
Backend DeviceBackend();

constexpr char kUsbPathPrefix[] = "usb:";
inline bool IsUsbPath(const std::string& posixName) { return posixName.compare(0, 4, kUsbPathPrefix) == 0; }

struct UsbBoard {
    std::string path; // "usb:1-4"
    wire::WireIdentity id;
};
// The matching boards plugged in, in bus and port order.
std::vector<UsbBoard> UsbPresentBoards();
bool UsbBoardPresent(const std::string& path);

// Opens "<usb path>" (the device) or "<usb path>/PIPEn"; INVALID_HANDLE_VALUE
// with the last error set otherwise (a permission problem also says on
// stderr which device node and how to grant access).
HANDLE UsbCreateFile(const std::string& posixName);

// Calls on a handle UsbCreateFile made (Kind::UsbFile); same contract as
// their Windows namesakes (platform/devio.h).
DWORD UsbStartTransfer(Object& file, bool write, void* buf, DWORD n, OVERLAPPED* ov, std::shared_ptr<EventObj> ev);
BOOL UsbGetOverlappedResult(Object& file, OVERLAPPED* ov, DWORD* n, BOOL wait);
bool UsbCancel(Object& file); // true when anything was in flight
void UsbClose(Object& file);
DWORD UsbWaitIdle(Object& file, DWORD ms);
DWORD UsbControl(Object& file, DWORD code, const void* in, DWORD nIn, void* out, DWORD nOut, DWORD* nGot);

} // namespace tavro::devio::impl

#endif
