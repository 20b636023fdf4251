#include "Common.h"

#include <QDN8Protocol.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

namespace qdn8 {

const GUID BoardInterfaceGuid = {kGuidData1,
                                 kGuidData2,
                                 kGuidData3,
                                 {kGuidData4[0], kGuidData4[1], kGuidData4[2], kGuidData4[3], kGuidData4[4],
                                  kGuidData4[5], kGuidData4[6], kGuidData4[7]}};

namespace {

static_assert(kMaxPipeTransferBytes % kReplyPadBytes == 0, "a read of the largest size needs no rounding");

bool Failed(UsbPipe* p, BYTE nFailure) {
    p->nFailure = nFailure;
    return false;
}

// What the system's last refusal or failure of a transfer means for the caller.
BYTE FailureFromSystem() {
    switch (GetLastError()) {
    case ERROR_DEVICE_NOT_CONNECTED:
        return PIPE_FAIL_GONE;
    case ERROR_OPERATION_ABORTED:
        return PIPE_FAIL_CANCELLED;
    default:
        return PIPE_FAIL_USB;
    }
}

struct DevInfoSet {
    HDEVINFO h;
    ~DevInfoSet() {
        if (h != INVALID_HANDLE_VALUE && h != nullptr)
            SetupDiDestroyDeviceInfoList(h);
    }
};

// Makes room for n bytes in the current buffer: grows to n, or cuts a buffer
// beyond 1 MiB back to exactly 1 MiB when n fits in that. On an allocation
// failure the pipe keeps no current buffer and the next transfer tries again.
bool MakeRoom(UsbPipe* p, DWORD n) {
    DWORD nNew = 0;
    if (n > p->nCurBufSize)
        nNew = n;
    else if (p->nCurBufSize > kBufferCutBackBytes && n <= kBufferCutBackBytes)
        nNew = kBufferCutBackBytes;
    else
        return true;
    std::free(p->pCurBuf);
    p->pCurBuf = static_cast<BYTE*>(std::malloc(nNew));
    p->nCurBufSize = p->pCurBuf ? nNew : 0;
    return p->pCurBuf != nullptr;
}

void SwapRecords(UsbPipe* p) {
    std::swap(p->pCurXfer, p->pPrevXfer);
    std::swap(p->pCurBuf, p->pPrevBuf);
    std::swap(p->nCurBufSize, p->nPrevBufSize);
}

void MarkStarted(PipeTransfer* x, DWORD nExpected) {
    x->nExpected = nExpected;
    x->nTransferred = 0;
    x->bStarted = 1;
    x->bCompleted = 0;
    x->bFailed = 0;
    x->nFailure = PIPE_FAIL_NONE;
    x->ov.Internal = 0;
    x->ov.InternalHigh = 0;
    ResetEvent(x->ov.hEvent);
}

// Asks the system once for the outcome of a signalled (or cancelled) transfer.
void Collect(UsbPipe* p, PipeTransfer* x) {
    if (!x->bStarted || x->bCompleted)
        return;
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(p->hPipe, &x->ov, &n, TRUE);
    x->nTransferred = n;
    x->bCompleted = 1;
    x->bFailed = ok ? 0 : 1;
    x->nFailure = ok ? BYTE(n == x->nExpected ? PIPE_FAIL_NONE : PIPE_FAIL_USB) : FailureFromSystem();
}

BYTE Outcome(const PipeTransfer* x) {
    if (!x->bStarted)
        return PIPE_OK;
    return (x->bFailed || x->nTransferred != x->nExpected) ? PIPE_ERROR : PIPE_OK;
}

bool InFlight(const PipeTransfer* x) {
    return x->bStarted && !x->bCompleted;
}

// A transfer has just been started on the pipe: if the call was cancelled
// meanwhile, the cancel may have come before the transfer was there to be
// ended, so the pipe ends it itself. (Cancel sets the mark before it ends
// anything: either this sees the mark, or the cancel sees the transfer.)
void CancelIfCancelled(UsbPipe* p) {
    if (PipeCancelled(p))
        CancelIo(p->hPipe);
}

// Finishes a record's transfer, waiting at most ms and then cancelling it,
// so that nothing lands in its buffer afterwards. A cancelled call does not
// wait at all.
BYTE FinishBounded(UsbPipe* p, PipeTransfer* x, DWORD ms) {
    bool bTimedOut = false;
    if (InFlight(x)) {
        CancelIfCancelled(p);
        if (WaitForSingleObject(x->ov.hEvent, ms) != WAIT_OBJECT_0) {
            CancelIo(p->hPipe);
            bTimedOut = true;
        }
    }
    Collect(p, x);
    BYTE r = Outcome(x);
    if (r != PIPE_OK)
        p->nFailure = PipeCancelled(p) ? BYTE(PIPE_FAIL_CANCELLED) : bTimedOut ? BYTE(PIPE_FAIL_TIMEOUT) : x->nFailure;
    return r;
}

BYTE FinishPrevBounded(UsbPipe* p, DWORD ms) {
    return FinishBounded(p, p->pPrevXfer, ms);
}

// The record about to be reused is normally long finished (every start
// finishes the transfer before it); a pipe used against its calling order
// must still never hand the system a record that is in flight.
void EnsureCurrentIdle(UsbPipe* p) {
    FinishBounded(p, p->pCurXfer, kCompleteLimitMs);
}

void Deliver(UsbPipe* p) {
    if (p->pReadDest != nullptr && p->nReadPending != 0) {
        if (p->bScramble) {
            DWORD nWords = p->nReadPending / 2;
            DescrambleWords(p->nScrambleIndex, static_cast<WORD*>(p->pReadDest),
                            reinterpret_cast<const WORD*>(p->pPrevBuf), nWords);
            if (p->nReadPending & 1u)
                static_cast<BYTE*>(p->pReadDest)[p->nReadPending - 1] = p->pPrevBuf[p->nReadPending - 1];
        } else {
            std::memcpy(p->pReadDest, p->pPrevBuf, p->nReadPending);
        }
    }
    p->pReadDest = nullptr;
    p->nReadPending = 0;
}

void FreePipe(UsbPipe* p) {
    for (PipeTransfer* x : {p->pPrevXfer, p->pCurXfer}) {
        if (x != nullptr && x->ov.hEvent != nullptr)
            CloseHandle(x->ov.hEvent);
        delete x;
    }
    std::free(p->pCurBuf);
    std::free(p->pPrevBuf);
    delete p;
}

} // namespace

std::unique_ptr<char[]> FindDevicePath(const GUID& guid, DWORD member) {
    DevInfoSet set{SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)};
    if (set.h == INVALID_HANDLE_VALUE || set.h == nullptr)
        return nullptr;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof(iface);
    if (!SetupDiEnumDeviceInterfaces(set.h, nullptr, &guid, member, &iface))
        return nullptr;
    DWORD nRequired = 0;
    if (SetupDiGetDeviceInterfaceDetailA(set.h, &iface, nullptr, 0, &nRequired, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || nRequired < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return nullptr;
    std::unique_ptr<char[]> detailBytes(new (std::nothrow) char[nRequired]);
    if (!detailBytes)
        return nullptr;
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(detailBytes.get());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set.h, &iface, detail, nRequired, nullptr, nullptr))
        return nullptr;
    // The path ends inside the record the system filled, whatever it wrote.
    std::size_t nMax = nRequired - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    std::size_t nLen = strnlen(detail->DevicePath, nMax);
    std::unique_ptr<char[]> path(new (std::nothrow) char[nLen + 1]);
    if (!path)
        return nullptr;
    std::memcpy(path.get(), detail->DevicePath, nLen);
    path[nLen] = '\0';
    // The board is there when its device answers an open. A driver that
    // names each pipe as an object of its own below the interface (one that
    // opens <interface>\\PIPEn but not the interface itself) answers on its
    // first pipe instead, which every board has.
    HANDLE hProbe = CreateFileA(path.get(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (hProbe == INVALID_HANDLE_VALUE) {
        std::unique_ptr<char[]> pipe0 = PipeName(path.get(), 0);
        if (!pipe0)
            return nullptr;
        hProbe = CreateFileA(pipe0.get(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
        if (hProbe == INVALID_HANDLE_VALUE)
            return nullptr;
    }
    CloseHandle(hProbe);
    return path;
}

std::unique_ptr<char[]> PipeName(const char* path, unsigned pipe) {
    if (pipe >= 10)
        return nullptr;
    static const char kSuffix[] = "\\PIPE0";
    std::size_t nPath = std::strlen(path);
    std::unique_ptr<char[]> name(new (std::nothrow) char[nPath + sizeof(kSuffix)]);
    if (!name)
        return nullptr;
    std::memcpy(name.get(), path, nPath);
    std::memcpy(name.get() + nPath, kSuffix, sizeof(kSuffix));
    name[nPath + sizeof(kSuffix) - 2] = static_cast<char>('0' + pipe);
    return name;
}

HANDLE OpenPipeHandle(std::unique_ptr<char[]> path, unsigned pipe) {
    std::unique_ptr<char[]> name = path ? PipeName(path.get(), pipe) : nullptr;
    if (!name)
        return INVALID_HANDLE_VALUE;
    return CreateFileA(name.get(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

UsbPipe* OpenPipe(const GUID& guid, DWORD member, unsigned pipe, CancelScope* pCancel) {
    if (pCancel != nullptr && pCancel->Cancelled())
        return nullptr;
    UsbPipe* p = new (std::nothrow) UsbPipe{};
    if (p == nullptr)
        return nullptr;
    p->hPipe = INVALID_HANDLE_VALUE;
    p->pCurXfer = new (std::nothrow) PipeTransfer{};
    p->pPrevXfer = new (std::nothrow) PipeTransfer{};
    bool ok = p->pCurXfer != nullptr && p->pPrevXfer != nullptr;
    if (ok) {
        p->pCurXfer->ov.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        p->pPrevXfer->ov.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        ok = p->pCurXfer->ov.hEvent != nullptr && p->pPrevXfer->ov.hEvent != nullptr;
    }
    if (ok) {
        p->hPipe = OpenPipeHandle(FindDevicePath(guid, member), pipe);
        ok = p->hPipe != INVALID_HANDLE_VALUE;
    }
    // Neither the enumeration nor the open can be cancelled; a cancel that
    // came during them still ends the open here.
    if (ok && pCancel != nullptr) {
        ok = !pCancel->Cancelled() && pCancel->Attach(p->hPipe);
        if (ok)
            p->pCancel = pCancel;
        else
            CloseHandle(p->hPipe);
    }
    if (!ok) {
        FreePipe(p);
        return nullptr;
    }
    return p;
}

bool SendScrambleStart(UsbPipe* pCmd, unsigned pipe, BYTE start) {
    const BYTE msg[3] = {kScrambleStart, BYTE(pipe == kPipeRead ? 1 : 0), BYTE(start & 0x0F)};
    // The board must have taken the message before data flows, or both sides
    // would scramble from different positions.
    return PipeWrite(pCmd, msg, sizeof(msg)) && WaitPipe(pCmd, kCompleteLimitMs) == PIPE_OK;
}

UsbPipe* OpenScrambledPipe(const GUID& guid, DWORD member, unsigned pipe, BYTE start, CancelScope* pCancel) {
    start &= 0x0F;
    UsbPipePtr cmd(OpenPipe(guid, member, kPipeCmd, pCancel));
    if (!cmd || !SendScrambleStart(cmd.get(), pipe, start))
        return nullptr;
    cmd.reset();
    UsbPipe* p = OpenPipe(guid, member, pipe, pCancel);
    if (p != nullptr) {
        p->bScramble = 1;
        p->nScrambleIndex = start;
    }
    return p;
}

void ClosePipe(UsbPipe* p) {
    if (p == nullptr)
        return;
    if (p->bWritePending)
        FinishPrevBounded(p, kCompleteLimitMs);
    // Out of the scope's reach before the handle goes: a cancel never
    // touches a closed handle.
    if (p->pCancel != nullptr)
        p->pCancel->Detach(p->hPipe);
    // Closing the handle cancels whatever is still in flight (an abandoned
    // read, a status read) and guarantees nothing lands in our buffers later.
    if (p->hPipe != INVALID_HANDLE_VALUE)
        CloseHandle(p->hPipe);
    FreePipe(p);
}

bool PipeWrite(UsbPipe* p, const void* data, DWORD n) {
    if (PipeCancelled(p))
        return Failed(p, PIPE_FAIL_CANCELLED);
    if (n > kMaxPipeTransferBytes)
        return Failed(p, PIPE_FAIL_TOO_LARGE);
    EnsureCurrentIdle(p);
    if (!MakeRoom(p, n))
        return Failed(p, PIPE_FAIL_NO_MEMORY);
    // The scramble position moves on only with words that were handed to the
    // system, so library and board stay in step after a refused write.
    BYTE nIndex = p->nScrambleIndex;
    if (p->bScramble) {
        ScrambleWords(nIndex, reinterpret_cast<WORD*>(p->pCurBuf), static_cast<const WORD*>(data), n / 2);
        if (n & 1u)
            p->pCurBuf[n - 1] = static_cast<const BYTE*>(data)[n - 1];
    } else if (n != 0) {
        std::memcpy(p->pCurBuf, data, n);
    }
    if (p->bWritePending) {
        BYTE r = FinishPrevBounded(p, kCompleteLimitMs);
        p->bWritePending = 0; // collected (or cancelled): the record is free again
        if (r != PIPE_OK)
            return false;
    }
    PipeTransfer* x = p->pCurXfer;
    MarkStarted(x, n);
    if (!WriteFile(p->hPipe, p->pCurBuf, n, &x->nTransferred, &x->ov) && GetLastError() != ERROR_IO_PENDING) {
        x->bStarted = 0;
        return Failed(p, FailureFromSystem());
    }
    CancelIfCancelled(p);
    p->nScrambleIndex = nIndex;
    SwapRecords(p);
    p->bWritePending = 1;
    return true;
}

bool PipeRead(UsbPipe* p, void* dest, DWORD n) {
    if (PipeCancelled(p))
        return Failed(p, PIPE_FAIL_CANCELLED);
    // A read of nothing would leave a transfer in flight that no state records.
    if (n == 0)
        return Failed(p, PIPE_FAIL_USB);
    if (n > kMaxPipeTransferBytes)
        return Failed(p, PIPE_FAIL_TOO_LARGE);
    DWORD m = ReadRequestBytes(n);
    EnsureCurrentIdle(p);
    if (!MakeRoom(p, m))
        return Failed(p, PIPE_FAIL_NO_MEMORY);
    if (p->nReadPending != 0 && FinishPrevBounded(p, kCompleteLimitMs) != PIPE_OK)
        return false; // a failed read stays recorded: the stream is out of step until the pipe is reopened
    PipeTransfer* x = p->pCurXfer;
    MarkStarted(x, m);
    if (!ReadFile(p->hPipe, p->pCurBuf, m, &x->nTransferred, &x->ov) && GetLastError() != ERROR_IO_PENDING) {
        x->bStarted = 0;
        return Failed(p, FailureFromSystem());
    }
    CancelIfCancelled(p);
    if (p->nReadPending != 0)
        Deliver(p);
    SwapRecords(p);
    p->pReadDest = dest;
    p->nReadPending = n;
    return true;
}

BYTE WaitPipe(UsbPipe* p, DWORD ms) {
    PipeTransfer* x = p->pPrevXfer;
    if (InFlight(x)) {
        CancelIfCancelled(p);
        if (WaitForSingleObject(x->ov.hEvent, ms) != WAIT_OBJECT_0) {
            p->nFailure = PIPE_FAIL_TIMEOUT;
            return PIPE_TIMEOUT;
        }
    }
    p->bWritePending = 0;
    Collect(p, x);
    BYTE r = Outcome(x);
    if (r != PIPE_OK) {
        p->nFailure = PipeCancelled(p) ? BYTE(PIPE_FAIL_CANCELLED) : x->nFailure;
        return r;
    }
    if (p->nReadPending != 0)
        Deliver(p);
    return PIPE_OK;
}

void DropPendingRead(UsbPipe* p) {
    if (p != nullptr)
        p->pReadDest = nullptr;
}

void AbandonTransfers(UsbPipe* p) {
    if (p == nullptr)
        return;
    bool bInFlight = false;
    for (const PipeTransfer* x : {p->pPrevXfer, p->pCurXfer})
        bInFlight = bInFlight || (x->bStarted && !x->bCompleted);
    // Cancelled, the transfers complete at once; collecting them is what
    // lets go of the buffers.
    if (bInFlight)
        CancelIo(p->hPipe);
    for (PipeTransfer* x : {p->pPrevXfer, p->pCurXfer}) {
        Collect(p, x);
        x->bStarted = 0;
    }
    p->bWritePending = 0;
    p->pReadDest = nullptr;
    p->nReadPending = 0;
}

const char* PipeFailureText(BYTE nFailure) {
    switch (nFailure) {
    case PIPE_FAIL_NO_MEMORY:
        return "out of memory";
    case PIPE_FAIL_TOO_LARGE:
        return "more than one transfer carries";
    case PIPE_FAIL_TIMEOUT:
        return "time out";
    case PIPE_FAIL_GONE:
        return "board is gone";
    case PIPE_FAIL_CANCELLED:
        return "cancelled";
    default:
        return "USB error";
    }
}

BYTE ReadStatusByte(UsbPipe* p, DWORD ms) {
    PipeTransfer* x = p->pCurXfer;
    if (!p->bWritePending) {
        if (PipeCancelled(p)) {
            p->nFailure = PIPE_FAIL_CANCELLED;
            return PIPE_ERROR;
        }
        p->bStatusByte = 0;
        MarkStarted(x, 1);
        if (!ReadFile(p->hPipe, &p->bStatusByte, 1, &x->nTransferred, &x->ov) &&
            GetLastError() != ERROR_IO_PENDING) {
            x->bStarted = 0;
            p->nFailure = FailureFromSystem();
            return PIPE_ERROR;
        }
        p->bWritePending = 1;
    }
    if (!x->bCompleted) {
        CancelIfCancelled(p);
        if (WaitForSingleObject(x->ov.hEvent, ms) != WAIT_OBJECT_0)
            return PIPE_TIMEOUT;
    }
    Collect(p, x);
    if (x->bFailed && (PipeCancelled(p) || x->nFailure == PIPE_FAIL_CANCELLED)) {
        // A cancelled status read got nothing and is forgotten: the next
        // wait starts a read of its own.
        x->bStarted = 0;
        p->bWritePending = 0;
        p->nFailure = PIPE_FAIL_CANCELLED;
        return PIPE_ERROR;
    }
    if (x->bFailed) {
        p->nFailure = x->nFailure;
        return PIPE_ERROR; // stays outstanding: every later call reports the same failure
    }
    p->bWritePending = 0;
    if (x->nTransferred != x->nExpected)
        return PIPE_ERROR;
    return p->bStatusByte;
}

namespace {

// One device-control request. The pipe's handle is opened for overlapped
// I/O, on which Windows wants an OVERLAPPED record for every request
// (without one the outcome is not defined): the request gets a record of its
// own and is waited for at most kCompleteLimitMs, then cancelled, so a driver
// that never answers fails it. A cancel of the call ends it like a transfer:
// one pending on the record is ended by its own thread if the cancel came
// before it was there to be ended, and one that completes before the call
// returns (the device layer here) is ended by the cancel itself, which goes
// on ending requests on the handle while this one is marked as in progress.
bool DeviceRequest(UsbPipe* p, DWORD dwCode, void* pIn, DWORD nIn, BYTE out[256]) {
    // Zeroed first, so a short answer reads as version 0 rather than stale bytes.
    std::memset(out, 0, 256);
    if (p->pCancel != nullptr && !p->pCancel->BeginRequest(p->hPipe))
        return Failed(p, PIPE_FAIL_CANCELLED);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool ok = false;
    bool bTimedOut = false;
    DWORD dwError = ERROR_NOT_ENOUGH_MEMORY;
    if (ov.hEvent != nullptr) {
        DWORD nReturned = 0;
        ok = DeviceIoControl(p->hPipe, dwCode, pIn, nIn, out, 256, &nReturned, &ov) != 0;
        dwError = ok ? ERROR_SUCCESS : GetLastError();
        if (!ok && dwError == ERROR_IO_PENDING) {
            CancelIfCancelled(p);
            if (WaitForSingleObject(ov.hEvent, kCompleteLimitMs) != WAIT_OBJECT_0) {
                CancelIoEx(p->hPipe, &ov);
                bTimedOut = true;
            }
            // Waits for the cancellation to land too: the record and `out` are
            // the driver's until then.
            ok = GetOverlappedResult(p->hPipe, &ov, &nReturned, TRUE) != 0;
            dwError = ok ? ERROR_SUCCESS : GetLastError();
        }
        CloseHandle(ov.hEvent);
    }
    if (p->pCancel != nullptr)
        p->pCancel->EndRequest();
    if (ok)
        return true;
    if (PipeCancelled(p))
        return Failed(p, PIPE_FAIL_CANCELLED);
    if (bTimedOut)
        return Failed(p, PIPE_FAIL_TIMEOUT);
    switch (dwError) {
    case ERROR_DEVICE_NOT_CONNECTED:
        return Failed(p, PIPE_FAIL_GONE);
    case ERROR_OPERATION_ABORTED:
        return Failed(p, PIPE_FAIL_CANCELLED);
    case ERROR_GEN_FAILURE: // the device layer's answer for a board that stayed silent to its bound
        return Failed(p, PIPE_FAIL_TIMEOUT);
    case ERROR_NOT_ENOUGH_MEMORY:
        return Failed(p, PIPE_FAIL_NO_MEMORY);
    default:
        return Failed(p, PIPE_FAIL_USB);
    }
}

} // namespace

bool GetDeviceDescriptor(UsbPipe* p, BYTE out[256]) {
    return DeviceRequest(p, kIoctlGetDeviceDescriptor, nullptr, 0, out);
}

bool GetDescriptionString(UsbPipe* p, BYTE out[256]) {
    BYTE in[4] = {3, 0, 0, 0}; // string descriptor 3, language id 0
    return DeviceRequest(p, kIoctlGetDescriptionString, in, sizeof(in), out);
}

namespace {

// XORs n words with the table from entry `index` on, in blocks of sixteen
// against the table rotated once, which the compiler turns into vector code.
// Source and destination may be the same and need no alignment.
void XorWithTable(const WORD (&table)[16], unsigned index, WORD* dst, const WORD* src, DWORD n) {
    auto* d = reinterpret_cast<BYTE*>(dst);
    auto* s = reinterpret_cast<const BYTE*>(src);
    WORD key[16];
    for (unsigned j = 0; j < 16; ++j)
        key[j] = table[(index + j) & 0x0Fu];
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        WORD block[16];
        std::memcpy(block, s + 2 * k, sizeof(block));
        for (unsigned j = 0; j < 16; ++j)
            block[j] = WORD(block[j] ^ key[j]);
        std::memcpy(d + 2 * k, block, sizeof(block));
    }
    for (unsigned j = 0; k < n; ++k, ++j) {
        WORD w;
        std::memcpy(&w, s + 2 * k, 2);
        w = WORD(w ^ key[j]);
        std::memcpy(d + 2 * k, &w, 2);
    }
}

} // namespace

void ScrambleWords(BYTE& index, WORD* dst, const WORD* src, DWORD n) {
    XorWithTable(kWriteScrambleTable, index & 0x0Fu, dst, src, n);
    index = BYTE((index + n) & 0x0Fu);
}

void DescrambleWords(BYTE index, WORD* dst, const WORD* src, DWORD n) {
    XorWithTable(kReadScrambleTable, index & 0x0Fu, dst, src, n);
}

} // namespace qdn8
