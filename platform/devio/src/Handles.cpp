// Handles and events of the device I/O layer: the process-wide table every
// HANDLE is a key into (a stale or foreign handle is refused instead of
// followed), the thread's last error, events, and the calls that work on
// any kind of handle (WaitForSingleObject, CloseHandle).
#include "DevioObjects.h"
#include "UsbTransport.h"

#include <cerrno>

using namespace tavro::devio::impl;

namespace {
thread_local DWORD t_lastError = 0;
} // namespace

namespace tavro::devio::impl {

DWORD FromErrno(int e) {
    switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:
    case ENAMETOOLONG:
    case ENOTSOCK:
        return ERROR_FILE_NOT_FOUND;
    case ENOMEM:
    case ENOBUFS:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
        return ERROR_DEVICE_NOT_CONNECTED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

HandleTable& Handles() {
    static HandleTable* t = new HandleTable;
    // A library unloaded with every handle closed leaves nothing behind.
    static struct Reaper {
        HandleTable* table;
        ~Reaper() {
            if (table->Empty())
                delete table;
        }
    } reaper{t};
    return *t;
}

DWORD EventObj::Wait(DWORD ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms == INFINITE ? 0 : ms);
    std::shared_ptr<FileObj> file;
    const OVERLAPPED* ov = nullptr;
    {
        std::lock_guard<std::mutex> g(m);
        if (!signaled) {
            file = boundFile.lock();
            ov = boundOv;
        }
    }
    if (file)
        file->DriveUntil(ov, ms == INFINITE ? nullptr : &deadline);
    std::unique_lock<std::mutex> lk(m);
    auto ready = [&] { return signaled; };
    if (ms == INFINITE)
        cv.wait(lk, ready);
    else if (!cv.wait_until(lk, deadline, ready))
        return WAIT_TIMEOUT;
    if (!manual)
        signaled = false;
    return WAIT_OBJECT_0;
}

} // namespace tavro::devio::impl

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD dwErr) { t_lastError = dwErr; }

HANDLE CreateEventA(void*, BOOL bManualReset, BOOL bInitialState, const char* lpName) {
    if (lpName) { // named events would be shared between processes: not offered
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Handles().Add(std::make_shared<EventObj>(bManualReset != 0, bInitialState != 0));
}

BOOL SetEvent(HANDLE hEvent) {
    auto e = GetAs<EventObj>(hEvent, Kind::Event);
    if (!e)
        return Fail(ERROR_INVALID_HANDLE);
    e->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    auto e = GetAs<EventObj>(hEvent, Kind::Event);
    if (!e)
        return Fail(ERROR_INVALID_HANDLE);
    e->Reset();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    auto o = Handles().Get(hHandle);
    if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (o->kind == Kind::Event)
        return static_cast<EventObj&>(*o).Wait(dwMilliseconds);
    if (o->kind == Kind::File)
        return static_cast<FileObj&>(*o).WaitIdle(dwMilliseconds);
    if (o->kind == Kind::UsbFile)
        return UsbWaitIdle(*o, dwMilliseconds);
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}


BOOL CloseHandle(HANDLE hObject) {
    auto o = Handles().Remove(hObject);
    if (!o)
        return Fail(ERROR_INVALID_HANDLE);
    if (o->kind == Kind::File)
        static_cast<FileObj&>(*o).Shutdown(); // joins the I/O thread: no late writes
    else if (o->kind == Kind::UsbFile)
        UsbClose(*o); // every transfer handed back by libusb: no late writes
    return TRUE;
}
