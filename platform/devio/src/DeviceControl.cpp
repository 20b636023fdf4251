// Device control of the device I/O layer: DeviceIoControl as a request
// over the board's control socket, in flight on its handle like a transfer
// (a cancel or close ends it at once).
#include "DevioObjects.h"
#include "UsbTransport.h"

#include <cerrno>
#include <sys/socket.h>

using namespace tavro::devio::impl;

namespace {
// The whole request, from the connect on, ends within this.
constexpr std::chrono::milliseconds kCtlTimeout{5000};
} // namespace

namespace tavro::devio::impl {

// The device-control request in progress ends as soon as its thread looks
// (its connect looks every few milliseconds, its waits at once).
void FileObj::AbortControl() {
    assert(m.HeldByMe());
    if (!ctlBusy)
        return;
    ctlAbort.store(true, std::memory_order_release);
    if (ctlFd >= 0)
        ::shutdown(ctlFd, SHUT_RDWR);
}

DWORD FileObj::Control(DWORD code, const void* in, DWORD nIn, void* out, DWORD nOut, DWORD* nGot) {
    {
        std::unique_lock<CheckedMutex> lk(m);
        cv.wait(lk, [&] { return !ctlBusy || closing; });
        if (closing)
            return ERROR_OPERATION_ABORTED;
        ctlBusy = true;
        ctlAbort.store(false, std::memory_order_relaxed);
    }
    const auto deadline = Clock::now() + kCtlTimeout;
    DWORD status = ERROR_GEN_FAILURE; // silent, dead or babbling board: bounded either way
    int fd = wire::ConnectUnix(boardDir + "/ctl", kCtlTimeout, &ctlAbort);
    if (fd < 0 && errno != EAGAIN && errno != EINTR)
        status = ERROR_DEVICE_NOT_CONNECTED;
    bool ok = false;
    wire::PipeReply rp{};
    if (fd >= 0) {
        {
            std::lock_guard<CheckedMutex> g(m);
            ctlFd = fd;
            if (ctlAbort.load(std::memory_order_relaxed))
                ::shutdown(fd, SHUT_RDWR);
        }
        const wire::CtlRequest rq{wire::kCtlIoctl, code, nIn, nOut};
        ok = wire::SendAllUntil(fd, &rq, sizeof rq, deadline) && wire::SendAllUntil(fd, in, nIn, deadline) &&
             wire::RecvAllUntil(fd, &rp, sizeof rp, deadline) && rp.len <= nOut &&
             wire::RecvAllUntil(fd, out, rp.len, deadline);
    }
    {
        std::lock_guard<CheckedMutex> g(m);
        ctlFd = -1;
        ctlBusy = false;
        if (ctlAbort.load(std::memory_order_relaxed))
            status = ERROR_OPERATION_ABORTED; // whatever came, the caller gave it up
        else if (ok)
            status = rp.status;
    }
    cv.notify_all();
    if (fd >= 0)
        ::close(fd);
    *nGot = status == ERROR_OPERATION_ABORTED || !ok ? 0 : rp.len;
    return status;
}

} // namespace tavro::devio::impl

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, void* lpInBuffer, DWORD nInBufferSize, void* lpOutBuffer,
                     DWORD nOutBufferSize, DWORD* lpBytesReturned, OVERLAPPED* lpOverlapped) {
    auto f = GetAs<FileObj>(hDevice, Kind::File);
    auto usb = f ? nullptr : GetAs<Object>(hDevice, Kind::UsbFile);
    if (!f && !usb)
        return Fail(ERROR_INVALID_HANDLE);
    if (nInBufferSize > wire::kMaxCtlBytes || (nInBufferSize && !lpInBuffer) || (nOutBufferSize && !lpOutBuffer))
        return Fail(ERROR_INVALID_PARAMETER);
    if (lpBytesReturned)
        *lpBytesReturned = 0;
    DWORD n = 0;
    const DWORD status =
        usb ? UsbControl(*usb, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, &n)
            : f->Control(dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, &n);
    if (lpBytesReturned)
        *lpBytesReturned = n;
    if (lpOverlapped) { // completed before the call returns
        lpOverlapped->Internal = status;
        lpOverlapped->InternalHigh = n;
        if (lpOverlapped->hEvent)
            SetEvent(lpOverlapped->hEvent);
    }
    if (status != ERROR_SUCCESS)
        return Fail(status);
    return TRUE;
}
