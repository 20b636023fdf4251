// The USB transport of a kit built without libusb: no USB board is ever
// present, and a USB device path does not open.
#include "UsbTransport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavro::devio::impl {

Backend DeviceBackend() {
    const char* set = std::getenv("TAVRO_DEVICE_BACKEND");
    if (set && (std::strcmp(set, "usb") == 0 || std::strcmp(set, "auto") == 0)) {
        static bool told = false; // a hint, not state: a second one only repeats it
        if (!told)
            std::fprintf(stderr, "devio: this build has no USB support (built without libusb); "
                                 "only the device folder is looked at\n");
        told = true;
        return Backend::Auto;
    }
    return Backend::Folder;
}

std::vector<UsbBoard> UsbPresentBoards() { return {}; }
bool UsbBoardPresent(const std::string&) { return false; }

HANDLE UsbCreateFile(const std::string&) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

DWORD UsbStartTransfer(Object&, bool, void*, DWORD, OVERLAPPED*, std::shared_ptr<EventObj>) {
    return ERROR_INVALID_HANDLE;
}
BOOL UsbGetOverlappedResult(Object&, OVERLAPPED*, DWORD*, BOOL) { return Fail(ERROR_INVALID_HANDLE); }
bool UsbCancel(Object&) { return false; }
void UsbClose(Object&) {}
DWORD UsbWaitIdle(Object&, DWORD) { return WAIT_OBJECT_0; }
DWORD UsbControl(Object&, DWORD, const void*, DWORD, void*, DWORD, DWORD*) { return ERROR_INVALID_HANDLE; }

} // namespace tavro::devio::impl
