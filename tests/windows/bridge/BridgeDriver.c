// The test bridge's kernel-mode driver, loaded into Wine as the service
// "TavroBridge": it stands where the board's USB driver stands on a user's
// PC, so that the board library's real Win32 device calls (CreateFile on a
// pipe, overlapped ReadFile/WriteFile, DeviceIoControl, CancelIoEx,
// CloseHandle) run against the emulated board. Every open of a pipe becomes
// a TCP connection to the Linux board-emulator (--tcp-port-file), every
// transfer and device-control request the device layer's wire frame on it
// (platform/devio/src/DevioWire.h), with the device layer's semantics:
// transfers of a handle one at a time in start order, writes posted (done
// once the connection took them), a frozen board's back-pressure kept, a
// cancel that ends the transfer at once (a stream cut in the middle of a
// frame is reconnected), a killed board failing every transfer after it.
//
// Test-only, never shipped: it calls Winsock, which Wine lets a driver do
// because Wine runs drivers in a user-mode process. The board's real driver
// remains outside what this shows.
//
// Configuration, written by the installer (BridgeInstall.cpp) under the
// service key's Parameters: Boards (DWORD n), PortFile<i> (the NT path of the
// board's port file) and Link<i> (the NT name of the device interface's
// symbolic link, \??\ROOT#...#{guid}) for board i < n. Board i gets an
// object directory \Device\TavroBridge<i> holding PIPE0..PIPE3 and the
// interface link points at the directory: Wine resolves <interface>\PIPEn
// below a directory but not as a trailing name after a device object.
#include <ntifs.h>

// ---- Winsock, as far as this driver uses it (ws2_32.dll's exports) ----
typedef UINT_PTR TB_SOCKET;
#define TB_INVALID_SOCKET ((TB_SOCKET)~(UINT_PTR)0)
#define TB_AF_INET 2
#define TB_SOCK_STREAM 1
#define TB_IPPROTO_TCP 6
#define TB_TCP_NODELAY 1
#define TB_SOL_SOCKET 0xffff
#define TB_SO_ERROR 0x1007
#define TB_FIONBIO 0x8004667EL
#define TB_MSG_PEEK 2
#define TB_SD_BOTH 2
#define TB_WSAEWOULDBLOCK 10035
#define TB_WSAEINPROGRESS 10036

struct tb_sockaddr_in {
    USHORT sin_family;
    USHORT sin_port;
    ULONG sin_addr;
    char sin_zero[8];
};
struct tb_fd_set {
    unsigned int fd_count;
    TB_SOCKET fd_array[1];
};
struct tb_timeval {
    LONG tv_sec;
    LONG tv_usec;
};

__declspec(dllimport) int __stdcall WSAStartup(USHORT version, void* data);
__declspec(dllimport) int __stdcall WSACleanup(void);
__declspec(dllimport) int __stdcall WSAGetLastError(void);
__declspec(dllimport) TB_SOCKET __stdcall socket(int af, int type, int protocol);
__declspec(dllimport) int __stdcall connect(TB_SOCKET s, const void* name, int namelen);
__declspec(dllimport) int __stdcall send(TB_SOCKET s, const char* buf, int len, int flags);
__declspec(dllimport) int __stdcall recv(TB_SOCKET s, char* buf, int len, int flags);
__declspec(dllimport) int __stdcall select(int nfds, void* readfds, void* writefds, void* exceptfds,
                                           const struct tb_timeval* timeout);
__declspec(dllimport) int __stdcall closesocket(TB_SOCKET s);
__declspec(dllimport) int __stdcall shutdown(TB_SOCKET s, int how);
__declspec(dllimport) int __stdcall ioctlsocket(TB_SOCKET s, LONG cmd, ULONG* argp);
__declspec(dllimport) int __stdcall setsockopt(TB_SOCKET s, int level, int optname, const char* optval, int optlen);
__declspec(dllimport) int __stdcall getsockopt(TB_SOCKET s, int level, int optname, char* optval, int* optlen);

// ---- The device layer's wire frames ----
#define WIRE_OP_WRITE 1u
#define WIRE_OP_READ 2u
#define WIRE_CTL_IOCTL 2u
#define WIRE_REFUSED_WRITE 0xFFFFFFFFu
#define WIRE_MAX_TRANSFER (64u << 20)
#define WIRE_MAX_CTL 4096u
#define PIPES 4

typedef struct {
    ULONG op;
    ULONG len;
    ULONG64 seq;
    ULONG64 after[PIPES];
} WireRequest;
typedef struct {
    ULONG status;
    ULONG len;
} WireReply;
typedef struct {
    ULONG op;
    ULONG code;
    ULONG inLen;
    ULONG outCap;
} WireCtl;

#define MAX_BOARDS 4
#define PATH_CHARS 300
#define TAG 0x67726254u // "Tbrg" in a pool dump

// How often a wait on a socket looks whether its transfer was cancelled, and
// the bounds of a connect and of a whole device-control request (the device
// layer's on Linux).
#define LOOK_MS 5
#define CONNECT_MS 2000
#define CTL_MS 5000

typedef struct Board {
    WCHAR portFile[PATH_CHARS];
    WCHAR link[PATH_CHARS];
    WCHAR dirName[64];
    HANDLE dir;
    BOOLEAN linked;
    PDEVICE_OBJECT pipes[PIPES];
    KSPIN_LOCK lock;
    // Per pipe, the seq of the latest write completed on it: what a transfer
    // started now is ordered behind (the device layer's order rule).
    ULONG64 lastWrite[PIPES];
} Board;

typedef struct {
    Board* board;
    unsigned pipe;
} PipeExt;

typedef enum { X_QUEUED, X_CURRENT, X_DONE } XState;

struct File;

// One read, write or device-control request in flight.
typedef struct Xfer {
    LIST_ENTRY link;
    PIRP irp;
    struct File* file;
    BOOLEAN write;
    BOOLEAN control;
    ULONG len;
    UCHAR* buf;
    WireRequest frame;
    XState state;
    volatile LONG abort;
    KEVENT cancelDone; // the cancel routine let go of the request
} Xfer;

typedef struct File {
    Board* board;
    unsigned pipe;
    TB_SOCKET s;
    BOOLEAN needReconnect; // a cancel cut the stream inside a frame
    BOOLEAN dead;          // the board went away: every later transfer fails
    BOOLEAN closing;
    BOOLEAN wroteSinceLook;
    KSPIN_LOCK lock;
    LIST_ENTRY queue;
    LIST_ENTRY controls;
    Xfer* current;
    LONG controlsRunning;
    KEVENT controlsIdle;
    KEVENT wake;
    HANDLE worker;
} File;

static Board g_boards[MAX_BOARDS];
static ULONG g_nBoards;
static volatile LONG64 g_seq;
static BOOLEAN g_wsa;

// ---- small helpers ----

static void* Alloc(SIZE_T n) {
    void* p = ExAllocatePoolWithTag(NonPagedPool, n, TAG);
    if (p)
        RtlZeroMemory(p, n);
    return p;
}

// Wire statuses are Windows error codes; the request completes with the
// NTSTATUS that the caller's GetLastError turns back into the same code.
static NTSTATUS FromWin32(ULONG e) {
    switch (e) {
    case 0: return STATUS_SUCCESS;
    case 1: return STATUS_INVALID_DEVICE_REQUEST;      // ERROR_INVALID_FUNCTION
    case 21: return STATUS_DEVICE_NOT_READY;           // ERROR_NOT_READY
    case 23: return STATUS_CRC_ERROR;                  // ERROR_CRC
    case 31: return STATUS_UNSUCCESSFUL;               // ERROR_GEN_FAILURE
    case 50: return STATUS_NOT_SUPPORTED;              // ERROR_NOT_SUPPORTED
    case 87: return STATUS_INVALID_PARAMETER;          // ERROR_INVALID_PARAMETER
    case 121: return STATUS_IO_TIMEOUT;                // ERROR_SEM_TIMEOUT
    case 122: return STATUS_BUFFER_TOO_SMALL;          // ERROR_INSUFFICIENT_BUFFER
    case 995: return STATUS_CANCELLED;                 // ERROR_OPERATION_ABORTED
    case 1117: return STATUS_IO_DEVICE_ERROR;          // ERROR_IO_DEVICE
    case 1167: return STATUS_DEVICE_NOT_CONNECTED;     // ERROR_DEVICE_NOT_CONNECTED
    default: return (NTSTATUS)(0xC0070000u | (e & 0xFFFFu)); // a Win32 code carried as it is
    }
}

static ULONG64 NowMs(void) {
    return KeQueryInterruptTime() / 10000; // 100 ns units
}

static void AppendW(WCHAR* dst, SIZE_T cap, const WCHAR* src) {
    SIZE_T n = 0;
    while (n < cap && dst[n])
        ++n;
    while (n + 1 < cap && *src)
        dst[n++] = *src++;
    dst[n < cap ? n : cap - 1] = 0;
}

static void AppendNumber(WCHAR* dst, SIZE_T cap, ULONG v) {
    WCHAR digits[12];
    int n = 0;
    do {
        digits[n++] = (WCHAR)(L'0' + v % 10);
        v /= 10;
    } while (v && n < 11);
    WCHAR out[12];
    for (int i = 0; i < n; ++i)
        out[i] = digits[n - 1 - i];
    out[n] = 0;
    AppendW(dst, cap, out);
}

// ---- configuration ----

static BOOLEAN QueryValue(HANDLE key, const WCHAR* name, void* out, ULONG cap, ULONG type) {
    UCHAR buf[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + PATH_CHARS * sizeof(WCHAR)];
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    ULONG got = 0;
    if (!NT_SUCCESS(ZwQueryValueKey(key, &n, KeyValuePartialInformation, buf, sizeof buf, &got)))
        return FALSE;
    PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)buf;
    if (info->Type != type || info->DataLength > cap)
        return FALSE;
    RtlCopyMemory(out, info->Data, info->DataLength);
    return TRUE;
}

static NTSTATUS ReadConfig(PUNICODE_STRING registryPath) {
    WCHAR path[PATH_CHARS] = {0};
    if (registryPath->Length / sizeof(WCHAR) + 16 >= PATH_CHARS)
        return STATUS_NAME_TOO_LONG;
    RtlCopyMemory(path, registryPath->Buffer, registryPath->Length);
    AppendW(path, PATH_CHARS, L"\\Parameters");
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key;
    NTSTATUS st = ZwOpenKey(&key, KEY_READ, &oa);
    if (!NT_SUCCESS(st))
        return st;
    ULONG n = 0;
    st = STATUS_INVALID_PARAMETER;
    if (QueryValue(key, L"Boards", &n, sizeof n, REG_DWORD) && n >= 1 && n <= MAX_BOARDS) {
        st = STATUS_SUCCESS;
        for (ULONG i = 0; i < n && NT_SUCCESS(st); ++i) {
            WCHAR pf[16] = L"PortFile", lk[16] = L"Link";
            AppendNumber(pf, 16, i);
            AppendNumber(lk, 16, i);
            // Values of at most PATH_CHARS - 1 characters, so each stays terminated.
            if (!QueryValue(key, pf, g_boards[i].portFile, (PATH_CHARS - 1) * sizeof(WCHAR), REG_SZ) ||
                !QueryValue(key, lk, g_boards[i].link, (PATH_CHARS - 1) * sizeof(WCHAR), REG_SZ))
                st = STATUS_INVALID_PARAMETER;
        }
        g_nBoards = NT_SUCCESS(st) ? n : 0;
    }
    ZwClose(key);
    return st;
}

// The port of socket `which` (0..3: PIPE0..PIPE3, 4: ctl) from the board's
// port file, read anew each time: a board started again has new ports.
static USHORT PortOf(Board* b, unsigned which) {
    static const char* const kNames[5] = {"PIPE0", "PIPE1", "PIPE2", "PIPE3", "ctl"};
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, b->portFile);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    IO_STATUS_BLOCK io;
    HANDLE h;
    if (!NT_SUCCESS(ZwCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &oa, &io, NULL, FILE_ATTRIBUTE_NORMAL,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                 FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, NULL, 0)))
        return 0;
    char text[256];
    NTSTATUS st = ZwReadFile(h, NULL, NULL, NULL, &io, text, sizeof text - 1, NULL, NULL);
    ZwClose(h);
    if (!NT_SUCCESS(st))
        return 0;
    ULONG n = (ULONG)io.Information;
    text[n] = 0;
    // Lines "<name> <port>".
    for (ULONG i = 0; i < n;) {
        ULONG start = i;
        while (i < n && text[i] != ' ' && text[i] != '\n')
            ++i;
        ULONG nameEnd = i;
        ULONG port = 0;
        if (i < n && text[i] == ' ')
            for (++i; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
                port = port * 10 + (ULONG)(text[i] - '0');
        while (i < n && text[i] != '\n')
            ++i;
        ++i;
        const char* want = kNames[which];
        ULONG k = 0;
        while (want[k] && start + k < nameEnd && text[start + k] == want[k])
            ++k;
        if (!want[k] && start + k == nameEnd && port > 0 && port < 65536)
            return (USHORT)port;
    }
    return 0;
}

// ---- sockets ----

typedef enum { IO_OK, IO_ABORTED, IO_BROKEN } IoResult;

// Waits until s can be read (or written); IO_ABORTED as soon as *abort is
// set, or once the deadline (0: none) passed.
static IoResult WaitSocket(TB_SOCKET s, BOOLEAN forWrite, volatile LONG* abort, ULONG64 deadline) {
    for (;;) {
        if (abort && *abort)
            return IO_ABORTED;
        if (deadline && NowMs() >= deadline)
            return IO_ABORTED;
        struct tb_fd_set set = {1, {s}}, err = {1, {s}};
        struct tb_timeval tv = {0, LOOK_MS * 1000};
        int r = select(0, forWrite ? NULL : &set, forWrite ? &set : NULL, &err, &tv);
        if (r < 0 || (r > 0 && err.fd_count > 0))
            return IO_BROKEN;
        if (r > 0)
            return IO_OK;
    }
}

// Sends (or receives) n bytes; *done counts what went (or came), also when
// it stops early. A cancel ends it before its next piece.
static IoResult Move(TB_SOCKET s, BOOLEAN out, UCHAR* p, ULONG n, ULONG* done, volatile LONG* abort,
                     ULONG64 deadline) {
    while (*done < n) {
        if (abort && *abort)
            return IO_ABORTED;
        ULONG left = n - *done;
        int piece = left > (1u << 20) ? (1 << 20) : (int)left;
        int k = out ? send(s, (const char*)p + *done, piece, 0) : recv(s, (char*)p + *done, piece, 0);
        if (k > 0) {
            *done += (ULONG)k;
            continue;
        }
        if (k < 0 && WSAGetLastError() == TB_WSAEWOULDBLOCK) {
            IoResult w = WaitSocket(s, out, abort, deadline);
            if (w != IO_OK)
                return w;
            continue;
        }
        return IO_BROKEN; // the board closed the connection, or it failed
    }
    return IO_OK;
}

static IoResult SendAll(TB_SOCKET s, const void* p, ULONG n, ULONG* done, volatile LONG* abort, ULONG64 deadline) {
    return Move(s, TRUE, (UCHAR*)p, n, done, abort, deadline);
}

static IoResult RecvAll(TB_SOCKET s, void* p, ULONG n, volatile LONG* abort, ULONG64 deadline) {
    ULONG done = 0;
    return Move(s, FALSE, (UCHAR*)p, n, &done, abort, deadline);
}

// A non-blocking connection to 127.0.0.1:port. *refused: nobody listens
// there (the board is gone), as against a board that does not accept in time.
static TB_SOCKET Connect(USHORT port, volatile LONG* abort, BOOLEAN* refused) {
    *refused = port == 0;
    if (port == 0)
        return TB_INVALID_SOCKET;
    TB_SOCKET s = socket(TB_AF_INET, TB_SOCK_STREAM, TB_IPPROTO_TCP);
    if (s == TB_INVALID_SOCKET)
        return s;
    ULONG one = 1;
    ioctlsocket(s, TB_FIONBIO, &one);
    int nodelay = 1;
    setsockopt(s, TB_IPPROTO_TCP, TB_TCP_NODELAY, (const char*)&nodelay, sizeof nodelay);
    struct tb_sockaddr_in a;
    RtlZeroMemory(&a, sizeof a);
    a.sin_family = TB_AF_INET;
    a.sin_port = (USHORT)((port >> 8) | (port << 8));
    a.sin_addr = 0x0100007Fu; // 127.0.0.1 in network order
    if (connect(s, &a, sizeof a) < 0) {
        int e = WSAGetLastError();
        IoResult w = IO_BROKEN;
        if (e == TB_WSAEWOULDBLOCK || e == TB_WSAEINPROGRESS)
            w = WaitSocket(s, TRUE, abort, NowMs() + CONNECT_MS);
        int soErr = 0, len = sizeof soErr;
        if (w == IO_OK && getsockopt(s, TB_SOL_SOCKET, TB_SO_ERROR, (char*)&soErr, &len) == 0 && soErr == 0)
            return s;
        *refused = w == IO_BROKEN || (w == IO_OK && soErr != 0);
        closesocket(s);
        return TB_INVALID_SOCKET;
    }
    return s;
}

// ---- requests ----

// With x no longer in the queue and marked done under the file's lock:
// completes it once its cancel routine (if one was entered) let go of it.
static void Finish(Xfer* x, NTSTATUS st, ULONG_PTR n) {
    PIRP irp = x->irp;
    if (IoSetCancelRoutine(irp, NULL) == NULL)
        KeWaitForSingleObject(&x->cancelDone, Executive, KernelMode, FALSE, NULL);
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = NT_SUCCESS(st) ? n : 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    ExFreePoolWithTag(x, TAG);
}

static VOID NTAPI CancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Xfer* x = (Xfer*)irp->Tail.Overlay.DriverContext[0];
    File* f = x->file;
    KIRQL irql;
    KeAcquireSpinLock(&f->lock, &irql);
    if (x->state == X_QUEUED) {
        // Not begun: it ends here, and the board never sees it.
        RemoveEntryList(&x->link);
        x->state = X_DONE;
        KeReleaseSpinLock(&f->lock, irql);
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        ExFreePoolWithTag(x, TAG);
        return;
    }
    if (x->state == X_CURRENT)
        InterlockedExchange(&x->abort, 1); // its thread ends it within a look
    KeReleaseSpinLock(&f->lock, irql);
    KeSetEvent(&x->cancelDone, IO_NO_INCREMENT, FALSE);
}

static NTSTATUS CompleteNow(PIRP irp, NTSTATUS st, ULONG_PTR n) {
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = n;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

// A write the board refused, announced on the stream since the last look
// (only a handle that wrote has one coming); STATUS_SUCCESS when none.
static NTSTATUS TakeRefusal(File* f) {
    if (!f->wroteSinceLook)
        return STATUS_SUCCESS;
    WireReply n;
    int k = recv(f->s, (char*)&n, sizeof n, TB_MSG_PEEK);
    if (k != (int)sizeof n || n.len != WIRE_REFUSED_WRITE) {
        if (k >= 0 || WSAGetLastError() == TB_WSAEWOULDBLOCK)
            f->wroteSinceLook = k > 0;
        return STATUS_SUCCESS;
    }
    recv(f->s, (char*)&n, sizeof n, 0);
    return FromWin32(n.status ? n.status : 31);
}

// Ends the connection of a transfer a cancel cut short: the board forgets
// what it had of it at once (a cut frame, a read begun), and the pipe
// reconnects before its next transfer.
static void CutStream(File* f) {
    shutdown(f->s, TB_SD_BOTH);
    closesocket(f->s);
    f->s = TB_INVALID_SOCKET;
    f->needReconnect = TRUE;
}

// One transfer on the file's connection, on its worker thread.
static NTSTATUS Perform(File* f, Xfer* x, ULONG* n) {
    *n = 0;
    if (f->dead)
        return STATUS_DEVICE_NOT_CONNECTED;
    if (f->needReconnect || f->s == TB_INVALID_SOCKET) {
        if (f->s != TB_INVALID_SOCKET)
            closesocket(f->s);
        BOOLEAN refused;
        f->s = Connect(PortOf(f->board, f->pipe), &x->abort, &refused);
        if (f->s == TB_INVALID_SOCKET) {
            if (x->abort)
                return STATUS_CANCELLED;
            if (!refused)
                return STATUS_UNSUCCESSFUL; // alive but not accepting: the next transfer tries again
            f->dead = TRUE;
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        f->needReconnect = FALSE;
        f->wroteSinceLook = FALSE;
    }
    if (x->write) {
        NTSTATUS refusal = TakeRefusal(f);
        if (!NT_SUCCESS(refusal))
            return refusal;
    }
    ULONG sent = 0;
    IoResult r = SendAll(f->s, &x->frame, sizeof x->frame, &sent, &x->abort, 0);
    ULONG body = 0;
    if (r == IO_OK && x->write && x->len > 0) {
        r = SendAll(f->s, x->buf, x->len, &body, &x->abort, 0);
        sent += body;
    }
    if (r == IO_ABORTED) {
        // A frame cut short is dropped by the board once the stream is cut;
        // one not begun leaves the stream as it was.
        if (sent > 0)
            CutStream(f);
        return STATUS_CANCELLED;
    }
    if (r == IO_BROKEN) {
        f->dead = TRUE;
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (x->write) {
        // Posted: complete once the connection took it all, which a cancel
        // that came after the last byte does not undo.
        Board* b = f->board;
        KIRQL irql;
        KeAcquireSpinLock(&b->lock, &irql);
        if (b->lastWrite[f->pipe] < x->frame.seq)
            b->lastWrite[f->pipe] = x->frame.seq;
        KeReleaseSpinLock(&b->lock, irql);
        f->wroteSinceLook = TRUE;
        *n = x->len;
        return STATUS_SUCCESS;
    }
    NTSTATUS refusal = STATUS_SUCCESS;
    WireReply rp;
    for (;;) {
        r = RecvAll(f->s, &rp, sizeof rp, &x->abort, 0);
        if (r != IO_OK || rp.len != WIRE_REFUSED_WRITE)
            break;
        // An earlier write of this handle was refused: this read fails with
        // that, once its own reply is off the stream.
        refusal = FromWin32(rp.status ? rp.status : 31);
    }
    if (r == IO_OK && rp.len > x->len) {
        f->dead = TRUE; // more than asked: the stream is broken
        return STATUS_UNSUCCESSFUL;
    }
    if (r == IO_OK)
        r = RecvAll(f->s, x->buf, rp.len, &x->abort, 0);
    if (r == IO_ABORTED) {
        // The board has begun on the read: cut now, so that it drops the
        // read with the connection instead of answering it with words meant
        // for the next one.
        CutStream(f);
        return STATUS_CANCELLED;
    }
    if (r == IO_BROKEN) {
        f->dead = TRUE;
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (!NT_SUCCESS(refusal))
        return refusal;
    *n = rp.len;
    return FromWin32(rp.status);
}

static VOID NTAPI Worker(PVOID context) {
    File* f = (File*)context;
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&f->lock, &irql);
        while (IsListEmpty(&f->queue) && !f->closing) {
            KeReleaseSpinLock(&f->lock, irql);
            KeWaitForSingleObject(&f->wake, Executive, KernelMode, FALSE, NULL);
            KeAcquireSpinLock(&f->lock, &irql);
        }
        if (f->closing) {
            KeReleaseSpinLock(&f->lock, irql);
            break;
        }
        Xfer* x = CONTAINING_RECORD(RemoveHeadList(&f->queue), Xfer, link);
        x->state = X_CURRENT;
        f->current = x;
        KeReleaseSpinLock(&f->lock, irql);

        ULONG n = 0;
        NTSTATUS st = Perform(f, x, &n);

        KeAcquireSpinLock(&f->lock, &irql);
        x->state = X_DONE;
        f->current = NULL;
        KeReleaseSpinLock(&f->lock, irql);
        Finish(x, st, n);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

static File* FileOf(PIRP irp) {
    return (File*)IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext;
}

static NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
    PipeExt* ext = (PipeExt*)device->DeviceExtension;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->FileObject->FileName.Length > 0) // nothing lives below a pipe
        return CompleteNow(irp, STATUS_OBJECT_NAME_NOT_FOUND, 0);
    BOOLEAN refused;
    TB_SOCKET s = Connect(PortOf(ext->board, ext->pipe), NULL, &refused);
    if (s == TB_INVALID_SOCKET) // no board answers on this slot
        return CompleteNow(irp, refused ? STATUS_NO_SUCH_DEVICE : STATUS_IO_TIMEOUT, 0);
    File* f = (File*)Alloc(sizeof(File));
    if (!f) {
        closesocket(s);
        return CompleteNow(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    f->board = ext->board;
    f->pipe = ext->pipe;
    f->s = s;
    KeInitializeSpinLock(&f->lock);
    InitializeListHead(&f->queue);
    InitializeListHead(&f->controls);
    KeInitializeEvent(&f->wake, SynchronizationEvent, FALSE);
    KeInitializeEvent(&f->controlsIdle, NotificationEvent, TRUE);
    NTSTATUS st = PsCreateSystemThread(&f->worker, THREAD_ALL_ACCESS, NULL, NULL, NULL, Worker, f);
    if (!NT_SUCCESS(st)) {
        closesocket(s);
        ExFreePoolWithTag(f, TAG);
        return CompleteNow(irp, st, 0);
    }
    sp->FileObject->FsContext = f;
    return CompleteNow(irp, STATUS_SUCCESS, 0);
}

// Marks the request pending on the file and takes the file's lock (TRUE), or,
// with the file closing, completes it cancelled and frees it (FALSE, no lock).
static BOOLEAN PendLocked(File* f, PIRP irp, Xfer* x, KIRQL* irql) {
    KeInitializeEvent(&x->cancelDone, NotificationEvent, FALSE);
    irp->Tail.Overlay.DriverContext[0] = x;
    IoMarkIrpPending(irp);
    KeAcquireSpinLock(&f->lock, irql);
    if (!f->closing)
        return TRUE;
    KeReleaseSpinLock(&f->lock, *irql);
    ExFreePoolWithTag(x, TAG);
    CompleteNow(irp, STATUS_CANCELLED, 0);
    return FALSE;
}

static NTSTATUS DispatchTransfer(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    File* f = FileOf(irp);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const BOOLEAN write = sp->MajorFunction == IRP_MJ_WRITE;
    const ULONG len = write ? sp->Parameters.Write.Length : sp->Parameters.Read.Length;
    UCHAR* buf = (UCHAR*)(irp->AssociatedIrp.SystemBuffer ? irp->AssociatedIrp.SystemBuffer : irp->UserBuffer);
    if (!f)
        return CompleteNow(irp, STATUS_INVALID_HANDLE, 0);
    if (len > WIRE_MAX_TRANSFER || (len > 0 && !buf))
        return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
    Xfer* x = (Xfer*)Alloc(sizeof(Xfer));
    if (!x)
        return CompleteNow(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    x->irp = irp;
    x->file = f;
    x->write = write;
    x->len = len;
    x->buf = buf;
    x->frame.op = write ? WIRE_OP_WRITE : WIRE_OP_READ;
    x->frame.len = len;
    // Started now: its place among every transfer of every board, and the
    // writes it comes after.
    x->frame.seq = (ULONG64)InterlockedIncrement64(&g_seq);
    KIRQL irql;
    KeAcquireSpinLock(&f->board->lock, &irql);
    for (unsigned i = 0; i < PIPES; ++i)
        x->frame.after[i] = f->board->lastWrite[i];
    KeReleaseSpinLock(&f->board->lock, irql);
    if (!PendLocked(f, irp, x, &irql))
        return STATUS_PENDING;
    x->state = X_QUEUED;
    InsertTailList(&f->queue, &x->link);
    IoSetCancelRoutine(irp, CancelRoutine);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
        RemoveEntryList(&x->link);
        KeReleaseSpinLock(&f->lock, irql);
        ExFreePoolWithTag(x, TAG);
        CompleteNow(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&f->lock, irql);
    KeSetEvent(&f->wake, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

// A device-control request, on a thread of its own: the board's control
// connection is apart from the pipe's transfers, which go on meanwhile.
static VOID NTAPI ControlThread(PVOID context) {
    Xfer* x = (Xfer*)context;
    File* f = x->file;
    const ULONG64 deadline = NowMs() + CTL_MS;
    NTSTATUS st = STATUS_UNSUCCESSFUL; // silent, dead or babbling board: bounded either way
    ULONG got = 0;
    BOOLEAN refused;
    TB_SOCKET s = Connect(PortOf(f->board, 4), &x->abort, &refused);
    if (s == TB_INVALID_SOCKET && refused)
        st = STATUS_DEVICE_NOT_CONNECTED;
    if (s != TB_INVALID_SOCKET) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(x->irp);
        WireCtl rq = {WIRE_CTL_IOCTL, sp->Parameters.DeviceIoControl.IoControlCode, x->frame.len, x->len};
        ULONG sent = 0, sentIn = 0;
        WireReply rp;
        if (SendAll(s, &rq, sizeof rq, &sent, &x->abort, deadline) == IO_OK &&
            SendAll(s, x->buf, x->frame.len, &sentIn, &x->abort, deadline) == IO_OK &&
            RecvAll(s, &rp, sizeof rp, &x->abort, deadline) == IO_OK && rp.len <= x->len &&
            RecvAll(s, x->buf, rp.len, &x->abort, deadline) == IO_OK) {
            st = FromWin32(rp.status);
            got = rp.len;
        }
        closesocket(s);
    }
    if (x->abort)
        st = STATUS_CANCELLED; // whatever came, the caller gave it up
    KIRQL irql;
    KeAcquireSpinLock(&f->lock, &irql);
    RemoveEntryList(&x->link);
    x->state = X_DONE;
    KeReleaseSpinLock(&f->lock, irql);
    Finish(x, st, got);
    // The file's close waits for this; nothing of f is touched after it.
    if (InterlockedDecrement(&f->controlsRunning) == 0)
        KeSetEvent(&f->controlsIdle, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

static NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    File* f = FileOf(irp);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inLen = sp->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outCap = sp->Parameters.DeviceIoControl.OutputBufferLength;
    if (!f)
        return CompleteNow(irp, STATUS_INVALID_HANDLE, 0);
    // Every code of the board's is METHOD_BUFFERED: input and output share the system buffer.
    if ((code & 3) != METHOD_BUFFERED || inLen > WIRE_MAX_CTL || outCap > WIRE_MAX_CTL ||
        ((inLen || outCap) && !irp->AssociatedIrp.SystemBuffer))
        return CompleteNow(irp, STATUS_INVALID_PARAMETER, 0);
    Xfer* x = (Xfer*)Alloc(sizeof(Xfer) + (inLen > outCap ? inLen : outCap));
    if (!x)
        return CompleteNow(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    x->irp = irp;
    x->file = f;
    x->control = TRUE;
    x->frame.len = inLen;
    x->len = outCap;
    x->buf = (UCHAR*)irp->AssociatedIrp.SystemBuffer;
    KIRQL irql;
    if (!PendLocked(f, irp, x, &irql))
        return STATUS_PENDING;
    x->state = X_CURRENT; // begun at once: a cancel only flags it
    InsertTailList(&f->controls, &x->link);
    if (InterlockedIncrement(&f->controlsRunning) == 1)
        KeResetEvent(&f->controlsIdle);
    IoSetCancelRoutine(irp, CancelRoutine);
    KeReleaseSpinLock(&f->lock, irql);
    if (irp->Cancel)
        InterlockedExchange(&x->abort, 1);
    HANDLE h;
    NTSTATUS st = PsCreateSystemThread(&h, THREAD_ALL_ACCESS, NULL, NULL, NULL, ControlThread, x);
    if (!NT_SUCCESS(st)) {
        KeAcquireSpinLock(&f->lock, &irql);
        RemoveEntryList(&x->link);
        x->state = X_DONE;
        KeReleaseSpinLock(&f->lock, irql);
        Finish(x, STATUS_INSUFFICIENT_RESOURCES, 0);
        if (InterlockedDecrement(&f->controlsRunning) == 0)
            KeSetEvent(&f->controlsIdle, IO_NO_INCREMENT, FALSE);
        return STATUS_PENDING;
    }
    ZwClose(h); // the thread ends by itself; the file's close waits for it through controlsIdle
    return STATUS_PENDING;
}

// The last handle to the file went away: everything it started ends now,
// cancelled, and its threads are gone when this returns.
static void ShutdownFile(File* f) {
    LIST_ENTRY detached;
    InitializeListHead(&detached);
    KIRQL irql;
    KeAcquireSpinLock(&f->lock, &irql);
    if (f->closing) {
        KeReleaseSpinLock(&f->lock, irql);
        return;
    }
    f->closing = TRUE;
    while (!IsListEmpty(&f->queue)) {
        Xfer* x = CONTAINING_RECORD(RemoveHeadList(&f->queue), Xfer, link);
        x->state = X_DONE;
        InsertTailList(&detached, &x->link);
    }
    if (f->current)
        InterlockedExchange(&f->current->abort, 1);
    for (LIST_ENTRY* e = f->controls.Flink; e != &f->controls; e = e->Flink)
        InterlockedExchange(&CONTAINING_RECORD(e, Xfer, link)->abort, 1);
    KeReleaseSpinLock(&f->lock, irql);
    while (!IsListEmpty(&detached))
        Finish(CONTAINING_RECORD(RemoveHeadList(&detached), Xfer, link), STATUS_CANCELLED, 0);
    KeSetEvent(&f->wake, IO_NO_INCREMENT, FALSE);
    ZwWaitForSingleObject(f->worker, FALSE, NULL);
    ZwClose(f->worker);
    f->worker = NULL;
    KeWaitForSingleObject(&f->controlsIdle, Executive, KernelMode, FALSE, NULL);
    if (f->s != TB_INVALID_SOCKET) {
        shutdown(f->s, TB_SD_BOTH);
        closesocket(f->s);
        f->s = TB_INVALID_SOCKET;
    }
}

static NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    File* f = FileOf(irp);
    if (f)
        ShutdownFile(f);
    return CompleteNow(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    File* f = FileOf(irp);
    if (f) {
        ShutdownFile(f); // a close without a cleanup first
        IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext = NULL;
        ExFreePoolWithTag(f, TAG);
    }
    return CompleteNow(irp, STATUS_SUCCESS, 0);
}

// ---- load and unload ----

static void RemoveBoards(void) {
    for (ULONG i = 0; i < MAX_BOARDS; ++i) {
        Board* b = &g_boards[i];
        if (b->linked) {
            UNICODE_STRING link;
            RtlInitUnicodeString(&link, b->link);
            IoDeleteSymbolicLink(&link);
            b->linked = FALSE;
        }
        for (unsigned p = 0; p < PIPES; ++p)
            if (b->pipes[p]) {
                IoDeleteDevice(b->pipes[p]);
                b->pipes[p] = NULL;
            }
        if (b->dir) {
            ZwClose(b->dir);
            b->dir = NULL;
        }
    }
}

static VOID NTAPI Unload(PDRIVER_OBJECT driver) {
    (void)driver;
    RemoveBoards();
    if (g_wsa)
        WSACleanup();
    g_wsa = FALSE;
}

static NTSTATUS MakeBoard(PDRIVER_OBJECT driver, ULONG i) {
    Board* b = &g_boards[i];
    KeInitializeSpinLock(&b->lock);
    b->dirName[0] = 0;
    AppendW(b->dirName, 64, L"\\Device\\TavroBridge");
    AppendNumber(b->dirName, 64, i);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, b->dirName);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    NTSTATUS st = ZwCreateDirectoryObject(&b->dir, DIRECTORY_ALL_ACCESS, &oa);
    if (!NT_SUCCESS(st))
        return st;
    for (unsigned p = 0; p < PIPES; ++p) {
        WCHAR pipeName[80] = {0};
        AppendW(pipeName, 80, b->dirName);
        AppendW(pipeName, 80, L"\\PIPE");
        AppendNumber(pipeName, 80, p);
        UNICODE_STRING pn;
        RtlInitUnicodeString(&pn, pipeName);
        st = IoCreateDevice(driver, sizeof(PipeExt), &pn, FILE_DEVICE_UNKNOWN, 0, FALSE, &b->pipes[p]);
        if (!NT_SUCCESS(st))
            return st;
        PipeExt* ext = (PipeExt*)b->pipes[p]->DeviceExtension;
        ext->board = b;
        ext->pipe = p;
        b->pipes[p]->Flags |= DO_BUFFERED_IO;
        b->pipes[p]->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, b->link);
    st = IoCreateSymbolicLink(&link, &name);
    b->linked = NT_SUCCESS(st);
    return st;
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    NTSTATUS st = ReadConfig(registryPath);
    if (!NT_SUCCESS(st))
        return st;
    UCHAR wsaData[512]; // WSADATA, whose contents this driver never reads
    if (WSAStartup(0x0202, wsaData) != 0)
        return STATUS_UNSUCCESSFUL;
    g_wsa = TRUE;
    for (ULONG i = 0; i < g_nBoards && NT_SUCCESS(st); ++i)
        st = MakeBoard(driver, i);
    if (!NT_SUCCESS(st)) {
        Unload(driver);
        return st;
    }
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_READ] = DispatchTransfer;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchTransfer;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
