// The pipe transfer engine of the device I/O layer: a pipe file owns one
// connected socket and, once it needs one, one I/O thread. Transfers are
// performed one at a time in the order they were started, each by the
// thread that waits for it or else by the I/O thread (see FileObj), and
// every OVERLAPPED is completed under the file's lock.
#include "DevioObjects.h"
#include "UsbTransport.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>

using namespace tavro::devio::impl;

namespace {

// Opening a pipe, or reconnecting it after a cancel, waits this long at most
// for a board that does not accept.
constexpr std::chrono::milliseconds kConnectTimeout{2000};
// How often at most a handle that only writes looks for a board's notice that
// it refused one of them (a system call each time).
constexpr std::chrono::milliseconds kRefusalLookInterval{1};

// Every transfer's start, across all handles: what a board sees in a
// request's frame, so it can tell which of two requests on different pipes
// was started first (the order rule of platform/devio.h).
std::atomic<std::uint64_t> g_nStarted{0};

} // namespace

namespace tavro::devio::impl {

std::shared_ptr<BoardWrites> BoardWritesOf(const std::string& boardDir) {
    // Kept for the life of the process, whether or not a handle of the board
    // is open: a write completed on a handle that was closed since (the
    // scramble start an open sends on a command-pipe handle of its own)
    // still orders the transfers started after it. Never destroyed, as the
    // handle table: a handle may be opened while static destructors run.
    static std::mutex* lock = new std::mutex;
    static auto* boards = new std::unordered_map<std::string, std::shared_ptr<BoardWrites>>;
    std::string key; // one spelling of the folder: no doubled or trailing slashes
    for (char c : boardDir)
        if (c != '/' || key.empty() || key.back() != '/')
            key.push_back(c);
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    std::lock_guard<std::mutex> g(*lock);
    std::shared_ptr<BoardWrites>& w = (*boards)[key];
    if (!w)
        w = std::make_shared<BoardWrites>();
    return w;
}

// The frame header of a request.
wire::PipeRequest FrameOf(const Request& r) {
    wire::PipeRequest rq{r.write ? wire::kOpWrite : wire::kOpRead, r.len, r.seq, {}};
    std::copy(std::begin(r.after), std::end(r.after), std::begin(rq.after));
    return rq;
}

// Outcome of one transfer on the socket: the board's status, or a broken stream.
struct Outcome {
    DWORD status;
    DWORD n;
    bool broken;
};

int WaitSocket(int fd, short events, const Clock::time_point* deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int r;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now()).count();
            timespec ts{0, 0};
            if (left > 0) {
                ts.tv_sec = static_cast<time_t>(left / 1000000000);
                ts.tv_nsec = static_cast<long>(left % 1000000000);
            }
            r = ::ppoll(&p, 1, &ts, nullptr);
        } else {
            r = ::poll(&p, 1, -1);
        }
        if (r < 0 && errno == EINTR)
            continue;
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
}

// Moves r on over fd until it ended (true, *out set) or the deadline passed
// (false; r keeps its progress). Request frame and reply each take one
// system call in the common case: header and data together.
bool Advance(int fd, Request& r, const Clock::time_point* deadline, Outcome* out) {
    const wire::PipeRequest rq = FrameOf(r);
    const std::size_t body = r.write ? r.len : 0;
    const std::size_t frame = sizeof rq + body;
    auto broken = [out](DWORD st) {
        *out = {st, 0, true};
        return true;
    };
    while (r.sent < frame) {
        long k = r.sent < sizeof rq
                     ? wire::TrySendTwo(fd, reinterpret_cast<const char*>(&rq) + r.sent, sizeof rq - r.sent, r.buf,
                                        body)
                     : wire::TrySendTwo(fd, r.buf + (r.sent - sizeof rq), frame - r.sent, nullptr, 0);
        if (k < 0)
            return broken(ERROR_DEVICE_NOT_CONNECTED);
        r.sent += static_cast<std::size_t>(k);
        if (r.sent < frame) {
            int w = WaitSocket(fd, POLLOUT, deadline);
            if (w == 0)
                return false;
            if (w < 0)
                return broken(ERROR_DEVICE_NOT_CONNECTED);
        }
    }
    if (r.write) // posted: complete once the board's side of the transport took it all
        return *out = {ERROR_SUCCESS, r.len, false}, true;
    constexpr std::size_t kHdr = sizeof(wire::PipeReply);
    for (;;) {
        if (r.got >= kHdr && r.reply.len == wire::kRefusedWrite) {
            // The board refused an earlier write of this handle: the read
            // fails with that, once its own reply is off the stream. What came
            // after the notice landed in the data room: move it into place.
            r.refusal = r.reply.status != ERROR_SUCCESS ? r.reply.status : ERROR_GEN_FAILURE;
            const std::size_t extra = r.got - kHdr;
            const std::size_t h = std::min(extra, kHdr);
            if (h > 0)
                std::memcpy(&r.reply, r.buf, h);
            if (extra > h)
                std::memmove(r.buf, r.buf + h, extra - h);
            r.got = extra;
            continue;
        }
        if (r.got >= kHdr) {
            if (r.reply.len > r.len || r.got - kHdr > r.reply.len) // more than asked: the stream is broken
                return broken(ERROR_GEN_FAILURE);
            if (r.got - kHdr == r.reply.len) {
                if (r.refusal != ERROR_SUCCESS)
                    return *out = {r.refusal, 0, false}, true;
                return *out = {r.reply.status, r.reply.len, false}, true;
            }
        }
        iovec iov[2];
        msghdr msg{};
        msg.msg_iov = iov;
        if (r.got < kHdr) {
            iov[0] = {reinterpret_cast<char*>(&r.reply) + r.got, kHdr - r.got};
            // The data may come with the header: only this transfer's reply
            // is on the stream, and one longer than the room is refused above.
            iov[1] = {r.buf, r.write ? 0 : r.len};
            msg.msg_iovlen = iov[1].iov_len > 0 ? 2 : 1;
        } else {
            std::size_t have = r.got - kHdr;
            iov[0] = {r.buf + have, r.reply.len - have};
            msg.msg_iovlen = 1;
        }
        // A poll for input, not a blocking receive: the board's taking of our
        // request frees room on this socket, which would wake a thread asleep
        // in a receive for nothing (a poll sleeps for input alone).
        int w = WaitSocket(fd, POLLIN, deadline);
        if (w == 0)
            return false;
        if (w < 0)
            return broken(ERROR_DEVICE_NOT_CONNECTED);
        ssize_t k = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (k < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (k <= 0)
            return broken(ERROR_DEVICE_NOT_CONNECTED);
        r.got += static_cast<std::size_t>(k);
    }
}

void CompleteNow(Request& r, DWORD status, DWORD n) {
    r.ov->Internal = status;
    r.ov->InternalHigh = n;
    if (r.ev)
        r.ev->Set();
}

DWORD FileObj::Submit(Request r, const std::shared_ptr<FileObj>& self) {
    std::lock_guard<CheckedMutex> g(m);
    if (dead)
        return ERROR_DEVICE_NOT_CONNECTED;
    if (closing)
        return ERROR_INVALID_HANDLE;
    r.ov->Internal = kStatusPending;
    r.ov->InternalHigh = 0;
    if (r.ev)
        r.ev->Reset();
    r.seq = g_nStarted.fetch_add(1, std::memory_order_relaxed) + 1;
    writes->Snapshot(r.after);
    const bool idle = ring.Empty() && !busy;
    if (idle && !needReconnect && fd >= 0) {
        DWORD refusal = r.write ? TakeRefusal() : ERROR_SUCCESS;
        if (refusal != ERROR_SUCCESS) {
            CompleteNow(r, refusal, 0);
            return ERROR_IO_PENDING;
        }
        // An idle pipe: the request goes out from the caller's thread, so the
        // board starts on it at once.
        const wire::PipeRequest rq = FrameOf(r);
        long k = wire::TrySendTwo(fd, &rq, sizeof rq, r.buf, r.write ? r.len : 0);
        if (k < 0) { // the board is gone
            dead = true;
            ::shutdown(fd, SHUT_RDWR);
            CompleteNow(r, ERROR_DEVICE_NOT_CONNECTED, 0);
            return ERROR_IO_PENDING;
        }
        r.sent = static_cast<std::size_t>(k);
        if (r.write && r.sent == sizeof rq + r.len) {
            // Posted: the board's side of the transport has taken it all.
            wroteSinceLook = true;
            writes->Completed(pipe, r.seq);
            CompleteNow(r, ERROR_SUCCESS, r.len);
            return ERROR_IO_PENDING;
        }
    }
    if (r.ev)
        r.ev->Bind(self, r.ov);
    const bool write = r.write;
    ring.Push(std::move(r));
    // A write the socket did not take whole still has to go out when nobody
    // waits for it. A read is left to whoever asks for it, so that its answer
    // wakes that caller alone; transfers queued behind another one are looked
    // after once that one ends (DriveFront).
    if (idle && write)
        WakeIo();
    return ERROR_IO_PENDING;
}

// With nothing in flight: the notice of a write the board refused since the
// last look, or ERROR_SUCCESS. Peeks, so that a stream holding anything else
// is left as it is.
DWORD FileObj::TakeRefusal() {
    assert(m.HeldByMe() && ring.Empty() && !busy);
    if (!wroteSinceLook)
        return ERROR_SUCCESS;
    // At most once per interval: a refusal fails a write that follows
    // within it, or the next read, which finds the notice on its stream.
    const Clock::time_point now = Clock::now();
    if (now - lastRefusalLook < kRefusalLookInterval)
        return ERROR_SUCCESS;
    lastRefusalLook = now;
    wire::PipeReply n{};
    ssize_t k = ::recv(fd, &n, sizeof n, MSG_PEEK | MSG_DONTWAIT);
    if (k != static_cast<ssize_t>(sizeof n) || n.len != wire::kRefusedWrite) {
        wroteSinceLook = false;
        return ERROR_SUCCESS;
    }
    k = ::recv(fd, &n, sizeof n, MSG_DONTWAIT); // more may follow: wroteSinceLook stays set
    (void)k;
    return n.status != ERROR_SUCCESS ? n.status : ERROR_GEN_FAILURE;
}

// The front changed, or waits for a thread to move it on.
void FileObj::WakeIo() {
    assert(m.HeldByMe());
    if (!io.joinable()) {
        // Started the first time it is needed: most handles never need it.
        if (closing)
            return;
        if (kick < 0)
            kick = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        io = std::thread([this] { IoLoop(); });
        return; // it looks at the ring as it starts
    }
    if (watching && kick >= 0) {
        std::uint64_t one = 1;
        ssize_t ignored = ::write(kick, &one, sizeof one);
        (void)ignored;
    } else {
        ioCv.notify_one();
    }
}

void FileObj::CompleteFront(DWORD status, DWORD n) {
    assert(m.HeldByMe() && !ring.Empty());
    Request& r = ring.Front();
    if (r.write && status == ERROR_SUCCESS)
        writes->Completed(pipe, r.seq);
    r.ov->Internal = status;
    r.ov->InternalHigh = n;
    if (r.ev)
        r.ev->Set();
    ring.PopFront();
}

void FileObj::FailAll(DWORD status) {
    assert(m.HeldByMe() && !busy); // nobody moves the front on without the lock
    while (!ring.Empty())
        CompleteFront(status, 0);
}

// With the front unclaimed: claims it, moves it on without the lock
// (reconnecting first when a cancel cut the stream) and completes it.
// False when the deadline came first: the front keeps its progress and is
// the I/O thread's again.
bool FileObj::DriveFront(std::unique_lock<CheckedMutex>& lk, const Clock::time_point* deadline, bool handOver) {
    assert(m.HeldByMe() && !busy && !ring.Empty());
    busy = true;
    abortCurrent = false;
    bool notAccepted = false; // a living board that does not accept now: this transfer fails, the next tries again
    if (needReconnect) {
        int old = fd;
        fd = -1;
        lk.unlock();
        if (old >= 0)
            ::close(old);
        int fresh = wire::ConnectUnix(boardDir + "/PIPE" + std::to_string(pipe), kConnectTimeout);
        const int e = errno;
        lk.lock();
        fd = fresh;
        notAccepted = fresh < 0 && e == EAGAIN;
        needReconnect = notAccepted;
        if (fresh < 0 && !notAccepted)
            dead = true;
    }
    Outcome out{ERROR_DEVICE_NOT_CONNECTED, 0, true};
    bool ended = true;
    if (!dead && !abortCurrent && !notAccepted) {
        int sock = fd;
        Request& f = ring.Front();
        Request r; // the buffer and progress; the event stays in the ring
        r.write = f.write;
        r.buf = f.buf;
        r.len = f.len;
        r.seq = f.seq;
        std::copy(std::begin(f.after), std::end(f.after), std::begin(r.after));
        r.sent = f.sent;
        r.got = f.got;
        r.reply = f.reply;
        r.refusal = f.refusal;
        lk.unlock();
        ended = Advance(sock, r, deadline, &out);
        lk.lock();
        Request& back = ring.Front();
        assert(back.seq == r.seq); // still the same transfer: only its driver (busy) removes it
        back.sent = r.sent;
        back.got = r.got;
        back.reply = r.reply;
        back.refusal = r.refusal;
    }
    busy = false;
    if (abortCurrent && ended && !out.broken && ring.Front().write) {
        // The cancel came after the last byte went out: the board has the
        // whole write and takes it, so the handle reports it done. A write
        // reported cancelled never reaches the board: a frame cut short is
        // dropped by it.
        CompleteFront(out.status, out.n);
        needReconnect = !dead;
    } else if (abortCurrent) {
        CompleteFront(ERROR_OPERATION_ABORTED, 0);
        needReconnect = !dead;
        ended = true;
    } else if (!ended) {
        // handed over below
    } else if (notAccepted) {
        CompleteFront(ERROR_GEN_FAILURE, 0);
    } else if (out.broken || out.status == ERROR_DEVICE_NOT_CONNECTED) {
        dead = true;
        ::shutdown(fd, SHUT_RDWR);
        FailAll(out.status);
    } else {
        CompleteFront(out.status, out.n);
    }
    cv.notify_all();
    if ((!ring.Empty() && (ended || handOver)) || closing)
        WakeIo();
    return ended;
}

void FileObj::DriveUntil(const OVERLAPPED* ov, const Clock::time_point* deadline, bool handOver) {
    std::unique_lock<CheckedMutex> lk(m);
    while (InFlight(ov)) {
        if (!busy && !closing) {
            if (!DriveFront(lk, deadline, handOver))
                return;
            continue;
        }
        if (!deadline)
            cv.wait(lk);
        else if (cv.wait_until(lk, *deadline) == std::cv_status::timeout)
            return;
    }
}

DWORD FileObj::WaitIdle(DWORD ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms == INFINITE ? 0 : ms);
    DriveUntil(nullptr, ms == INFINITE ? nullptr : &deadline);
    std::unique_lock<CheckedMutex> lk(m);
    auto idle = [&] { return ring.Empty(); };
    if (ms == INFINITE)
        cv.wait(lk, idle);
    else if (!cv.wait_until(lk, deadline, idle))
        return WAIT_TIMEOUT;
    return WAIT_OBJECT_0;
}

void FileObj::IoLoop() {
    std::unique_lock<CheckedMutex> lk(m);
    for (;;) {
        ioCv.wait(lk, [&] { return closing || (!ring.Empty() && !busy); });
        if (closing) {
            // A caller may still be moving the front on: it lets go soon,
            // the stream being shut down.
            cv.wait(lk, [&] { return !busy; });
            FailAll(ERROR_OPERATION_ABORTED);
            cv.notify_all();
            return;
        }
        if (dead) {
            FailAll(ERROR_DEVICE_NOT_CONNECTED);
            cv.notify_all();
            continue;
        }
        if (!needReconnect && fd >= 0) {
            // Claim the front only once the socket lets it move, so that a
            // caller who waits for it takes it and is woken by the answer itself.
            const Request& f = ring.Front();
            const bool sending = f.sent < sizeof(wire::PipeRequest) + (f.write ? f.len : 0);
            const std::uint64_t watched = f.seq;
            pollfd p[2] = {{fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0}, {kick, POLLIN, 0}};
            watching = true;
            lk.unlock();
            int r = ::poll(p, 2, -1);
            if (p[1].revents & POLLIN) {
                std::uint64_t v;
                ssize_t ignored = ::read(kick, &v, sizeof v);
                (void)ignored;
            }
            lk.lock();
            watching = false;
            if (r < 0 || !(p[0].revents))
                continue; // woken (or interrupted): look again
            if (closing || busy || ring.Empty() || ring.Front().seq != watched)
                continue; // taken by a caller, or the socket spoke for another transfer
        }
        DriveFront(lk, nullptr, true);
    }
}

bool FileObj::Cancel() {
    std::unique_lock<CheckedMutex> lk(m);
    const bool ended = !ring.Empty() || ctlBusy;
    AbortControl();
    // Transfers not yet begun end at once; the one in progress is cut off by
    // shutting the stream down, and we wait until its thread has let go of
    // the caller's buffer. A request already sent has begun on the board: its
    // answer would come back as the next transfer's, so that stream is cut
    // too (the board then drops the answer) and the handle reconnects.
    bool sentAhead = false;
    while (ring.Size() > (busy ? 1u : 0u)) {
        Request& last = ring.At(ring.Size() - 1);
        sentAhead = sentAhead || last.sent > 0;
        last.ov->Internal = ERROR_OPERATION_ABORTED;
        last.ov->InternalHigh = 0;
        if (last.ev)
            last.ev->Set();
        // Remove the newest; the ring has no pop-back, so rebuild it.
        RequestRing keep;
        for (std::size_t i = 0; i + 1 < ring.Size(); ++i)
            keep.Push(std::move(ring.At(i)));
        ring = std::move(keep);
    }
    if (sentAhead && !busy) {
        needReconnect = !dead;
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    }
    cv.notify_all();
    // A running I/O thread looks again (its watch may be on a cut stream);
    // an idle handle stays without one.
    if (io.joinable())
        WakeIo();
    if (busy) {
        abortCurrent = true;
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
        cv.wait(lk, [&] { return !busy; });
    }
    cv.wait(lk, [&] { return !ctlBusy; });
    return ended;
}

void FileObj::Shutdown() {
    {
        std::lock_guard<CheckedMutex> g(m);
        if (closing)
            return;
        closing = true;
        abortCurrent = true;
        AbortControl();
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
        WakeIo();
    }
    if (io.joinable())
        io.join();
    std::unique_lock<CheckedMutex> lk(m);
    // Callers moving a transfer on, or in a device-control request, have let go of their buffers.
    cv.wait(lk, [&] { return !busy && !ctlBusy; });
    FailAll(ERROR_OPERATION_ABORTED);
    cv.notify_all();
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}


} // namespace tavro::devio::impl

namespace {

BOOL StartTransfer(HANDLE hFile, bool write, void* buf, DWORD n, DWORD* count, OVERLAPPED* ov) {
    auto f = GetAs<FileObj>(hFile, Kind::File);
    auto usb = f ? nullptr : GetAs<Object>(hFile, Kind::UsbFile);
    if (!usb && (!f || f->pipe < 0))
        return Fail(ERROR_INVALID_HANDLE);
    if (n > wire::kMaxTransferBytes || (n > 0 && !buf))
        return Fail(ERROR_INVALID_PARAMETER);
    if (count)
        *count = 0;
    OVERLAPPED local{};
    Request r;
    r.ov = ov ? ov : &local;
    r.write = write;
    r.buf = static_cast<std::uint8_t*>(buf);
    r.len = n;
    if (ov && ov->hEvent) {
        r.ev = GetAs<EventObj>(ov->hEvent, Kind::Event);
        if (!r.ev)
            return Fail(ERROR_INVALID_HANDLE);
    }
    DWORD st = usb ? UsbStartTransfer(*usb, write, buf, n, r.ov, std::move(r.ev)) : f->Submit(std::move(r), f);
    if (st != ERROR_IO_PENDING)
        return Fail(st);
    if (ov)
        return Fail(ERROR_IO_PENDING);
    // Without an OVERLAPPED the call is synchronous.
    return GetOverlappedResult(hFile, &local, count, TRUE);
}

} // namespace

HANDLE CreateFileA(const char* lpFileName, DWORD, DWORD, void*, DWORD dwCreationDisposition, DWORD, HANDLE) {
    if (!lpFileName || dwCreationDisposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string name = ToPosix(lpFileName);
    if (IsUsbPath(name))
        return UsbCreateFile(name);
    std::size_t slash = name.rfind('/');
    std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    if (leaf.size() > 4 && leaf.compare(0, 4, "PIPE") == 0 &&
        std::all_of(leaf.begin() + 4, leaf.end(), [](char c) { return c >= '0' && c <= '9'; }) && leaf.size() < 8) {
        int fd = wire::ConnectUnix(name, kConnectTimeout);
        if (fd < 0) {
            SetLastError(FromErrno(errno));
            return INVALID_HANDLE_VALUE;
        }
        int pipe = std::atoi(leaf.c_str() + 4);
        return Handles().Add(std::make_shared<FileObj>(name.substr(0, slash), pipe, fd));
    }
    // The device itself: present when its board answers.
    int fd = wire::ConnectUnix(name + "/ctl", kConnectTimeout);
    if (fd < 0) {
        SetLastError(FromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    ::close(fd);
    return Handles().Add(std::make_shared<FileObj>(name, -1, -1));
}

BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD n, DWORD* lpWritten, OVERLAPPED* lpOverlapped) {
    return StartTransfer(hFile, true, const_cast<void*>(lpBuffer), n, lpWritten, lpOverlapped);
}

BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD n, DWORD* lpRead, OVERLAPPED* lpOverlapped) {
    return StartTransfer(hFile, false, lpBuffer, n, lpRead, lpOverlapped);
}

BOOL GetOverlappedResult(HANDLE hFile, OVERLAPPED* ov, DWORD* lpTransferred, BOOL bWait) {
    auto f = GetAs<FileObj>(hFile, Kind::File);
    if (!ov && f)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!f) {
        auto usb = GetAs<Object>(hFile, Kind::UsbFile);
        if (!usb)
            return Fail(ERROR_INVALID_HANDLE);
        if (!ov)
            return Fail(ERROR_INVALID_PARAMETER);
        return UsbGetOverlappedResult(*usb, ov, lpTransferred, bWait);
    }
    if (bWait) {
        f->DriveUntil(ov, nullptr); // on this thread, unless another one is at it
    } else {
        // What has arrived is taken without blocking: a caller that polls
        // sees the transfer complete without anyone else moving it on.
        const Clock::time_point now = Clock::now();
        f->DriveUntil(ov, &now, false);
    }
    std::unique_lock<CheckedMutex> lk(f->m);
    while (f->InFlight(ov)) {
        if (!bWait)
            return Fail(ERROR_IO_INCOMPLETE);
        f->cv.wait(lk);
    }
    if (ov->Internal == kStatusPending) // started on another handle, or never completed
        return Fail(ERROR_IO_INCOMPLETE);
    if (lpTransferred)
        *lpTransferred = static_cast<DWORD>(ov->InternalHigh);
    if (ov->Internal != ERROR_SUCCESS)
        return Fail(static_cast<DWORD>(ov->Internal));
    return TRUE;
}

BOOL CancelIo(HANDLE hFile) {
    auto f = GetAs<FileObj>(hFile, Kind::File);
    if (!f) {
        auto usb = GetAs<Object>(hFile, Kind::UsbFile);
        if (!usb)
            return Fail(ERROR_INVALID_HANDLE);
        UsbCancel(*usb);
        return TRUE;
    }
    f->Cancel();
    return TRUE;
}

BOOL CancelIoEx(HANDLE hFile, OVERLAPPED* /*lpOverlapped: every transfer is ended*/) {
    auto f = GetAs<FileObj>(hFile, Kind::File);
    if (!f) {
        auto usb = GetAs<Object>(hFile, Kind::UsbFile);
        if (!usb)
            return Fail(ERROR_INVALID_HANDLE);
        return UsbCancel(*usb) ? TRUE : Fail(ERROR_NOT_FOUND);
    }
    return f->Cancel() ? TRUE : Fail(ERROR_NOT_FOUND); // Cancel takes the handle's own lock
}

