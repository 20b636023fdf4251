// The handle side of the device I/O layer.
//
// Every HANDLE is a key into one process-wide table of reference-counted
// objects (events, pipe files, device-info sets), so a stale or foreign
// handle is refused instead of followed. A pipe file owns one connected
// socket and, from its first transfer on, one I/O thread. Transfers are
// performed one at a time in the order they were started, each by the thread
// that waits for it or else by the I/O thread (see FileObj), and every
// OVERLAPPED is completed under the file's lock. Lock order: file, then event.
#include <platform/devio.h>

#include <QDN8Protocol.h>

#include "DevioWire.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <string>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wire = tavro::devio::wire;

namespace {

constexpr ULONG_PTR kStatusPending = 0x103; // OVERLAPPED.Internal while in flight
constexpr std::chrono::milliseconds kCtlTimeout{5000};
// A board answers its identity request within this, or it is not present.
constexpr std::chrono::milliseconds kIdentityTimeout{1000};
// ... and once it has let that pass, later probes give it only this much, so
// a stopped board costs every later enumeration next to nothing, and is back
// as soon as it answers again.
constexpr std::chrono::milliseconds kSilentIdentityTimeout{20};
// Opening a pipe, or reconnecting it after a cancel, waits this long at most
// for a board that does not accept.
constexpr std::chrono::milliseconds kConnectTimeout{2000};
// How often at most a handle that only writes looks for a board's notice that
// it refused one of them (a system call each time).
constexpr std::chrono::milliseconds kHaltLookInterval{1};

thread_local DWORD t_lastError = 0;
// Every transfer's start, across all handles: what a board sees in a write's
// frame, so it takes writes posted on different pipes in the order they were.
std::atomic<std::uint64_t> g_nStarted{0};

// The one place where errno becomes a Windows code.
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

BOOL Fail(DWORD e) {
    t_lastError = e;
    return FALSE;
}

// ---- objects and the handle table ----

enum class Kind { Event, File, DevInfo };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    const Kind kind;
};

using Clock = std::chrono::steady_clock;

struct FileObj;

struct EventObj : Object {
    EventObj(bool manualReset, bool initial) : Object(Kind::Event), manual(manualReset), signaled(initial) {}
    void Set() {
        {
            std::lock_guard<std::mutex> g(m);
            signaled = true;
            boundOv = nullptr;
            boundFile.reset();
        }
        cv.notify_all();
    }
    void Reset() {
        std::lock_guard<std::mutex> g(m);
        signaled = false;
    }
    // The transfer this event will signal: a thread that waits for the event
    // moves that transfer on itself instead of waiting for the I/O thread.
    void Bind(const std::shared_ptr<FileObj>& f, OVERLAPPED* ov) {
        std::lock_guard<std::mutex> g(m);
        boundFile = f;
        boundOv = ov;
    }
    DWORD Wait(DWORD ms);
    const bool manual;
    std::mutex m;
    std::condition_variable cv;
    bool signaled;
    std::weak_ptr<FileObj> boundFile; // guarded by m
    OVERLAPPED* boundOv = nullptr;    // guarded by m
};

struct Request {
    OVERLAPPED* ov = nullptr;
    std::shared_ptr<EventObj> ev; // kept alive until the completion signalled it
    bool write = false;
    std::uint8_t* buf = nullptr;
    std::uint32_t len = 0;
    std::uint64_t seq = 0; // order of the start in this process: a board takes writes in this order
    // Progress, so that a transfer a waiting caller gave up on mid-way is
    // finished by the I/O thread from where it stands.
    std::size_t sent = 0;    // bytes of the request frame (header and written data) sent
    std::size_t got = 0;     // bytes of the reply (header and read data) received
    wire::PipeReply reply{}; // the reply header as far as received
    DWORD halt = ERROR_SUCCESS; // a notice of a refused write came before this read's reply
};

// Transfers waiting or in progress on one file, oldest first. Grows, never
// shrinks, so the steady state allocates nothing.
class RequestRing {
public:
    bool Empty() const { return m_count == 0; }
    std::size_t Size() const { return m_count; }
    Request& Front() { return m_items[m_head]; }
    Request& At(std::size_t i) { return m_items[(m_head + i) % m_items.size()]; }
    void Push(Request r) {
        if (m_count == m_items.size()) {
            std::vector<Request> bigger(m_items.empty() ? 4 : m_items.size() * 2);
            for (std::size_t i = 0; i < m_count; ++i)
                bigger[i] = std::move(At(i));
            m_items.swap(bigger);
            m_head = 0;
        }
        m_items[(m_head + m_count) % m_items.size()] = std::move(r);
        ++m_count;
    }
    void PopFront() {
        m_items[m_head] = Request{};
        m_head = (m_head + 1) % m_items.size();
        --m_count;
    }

private:
    std::vector<Request> m_items;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
};

// A pipe transfer is moved on by whoever gets to it first: a caller that
// waits for it (GetOverlappedResult, or WaitForSingleObject on its event)
// does the socket I/O on its own thread, so the answer wakes that caller
// directly; the I/O thread takes the transfers nobody waits for, and those a
// waiting caller gave up on. The I/O thread does not claim a transfer before
// its socket is ready, so a caller who comes to wait a moment after the start
// still finds it unclaimed.
struct FileObj : Object {
    FileObj(std::string board, int pipeNo, int socket)
        : Object(Kind::File), boardDir(std::move(board)), pipe(pipeNo), fd(socket) {}
    ~FileObj() override {
        Shutdown();
        if (kick >= 0)
            ::close(kick);
    }

    // Starts a transfer; false with an error when it can't be started.
    DWORD Submit(Request r, const std::shared_ptr<FileObj>& self);
    // ov in the ring; with no ov, anything.
    bool InFlight(const OVERLAPPED* ov) {
        if (!ov)
            return !ring.Empty();
        for (std::size_t i = 0; i < ring.Size(); ++i)
            if (ring.At(i).ov == ov)
                return true;
        return false;
    }
    // Moves the transfers up to and including ov (nullptr: all) on from the
    // caller's thread until ov has completed or the deadline (nullptr: none)
    // has passed. handOver: what is left at the deadline goes to the I/O
    // thread (a waiter that gave up); otherwise it waits for the next caller.
    void DriveUntil(const OVERLAPPED* ov, const Clock::time_point* deadline, bool handOver = true);
    // Ends what is in flight (transfers and a device-control request); true
    // when there was anything to end.
    bool Cancel();
    void Shutdown();
    // A device-control request over the board's control socket, cut off
    // with ERROR_OPERATION_ABORTED by Cancel or Shutdown.
    DWORD Control(DWORD code, const void* in, DWORD nIn, void* out, DWORD nOut, DWORD* nGot);

    const std::string boardDir; // board folder
    const int pipe;             // -1: the device itself (probe and device control only)

    std::mutex m; // guards everything below
    std::condition_variable cv;   // completions and !busy, for callers
    std::condition_variable ioCv; // a transfer nobody moves on, or closing, for the I/O thread
    int fd;
    int kick = -1; // eventfd that ends the I/O thread's watch of the socket
    RequestRing ring;
    bool busy = false;          // a thread works on ring.Front() without the lock
    bool watching = false;      // the I/O thread waits for the socket without the lock
    bool abortCurrent = false;  // CancelIo or CloseHandle broke the current transfer
    bool needReconnect = false; // the stream was cut mid-transfer by a cancel
    bool dead = false;          // the board is gone: every transfer fails
    bool closing = false;
    bool wroteSinceLook = false; // a write went out since the stream was last checked for a refusal
    Clock::time_point lastHaltLook{};
    std::thread io;
    // The device-control request in progress, if any: callers take turns,
    // and a cancel shuts its connection down (or stops its connect) and
    // waits until it has let go of the caller's buffer.
    bool ctlBusy = false;
    int ctlFd = -1;
    std::atomic<bool> ctlAbort{false}; // also read by the request's connect, without the lock

private:
    void IoLoop();
    bool DriveFront(std::unique_lock<std::mutex>& lk, const Clock::time_point* deadline, bool handOver);
    DWORD TakeHalt();
    void WakeIo();
    void CompleteFront(DWORD status, DWORD n);
    void FailAll(DWORD status);
    void AbortControl();
};

struct DevInfoObj : Object {
    DevInfoObj() : Object(Kind::DevInfo) {}
    GUID guid{};
    std::vector<std::string> paths;
};

class HandleTable {
public:
    HANDLE Add(std::shared_ptr<Object> o) {
        std::lock_guard<std::mutex> g(m_lock);
        m_next += 4; // never 0 nor INVALID_HANDLE_VALUE, never reused
        m_objects.emplace(m_next, std::move(o));
        return reinterpret_cast<HANDLE>(m_next);
    }
    std::shared_ptr<Object> Get(HANDLE h) {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_objects.find(reinterpret_cast<std::uintptr_t>(h));
        return it == m_objects.end() ? nullptr : it->second;
    }
    std::shared_ptr<Object> Remove(HANDLE h) {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_objects.find(reinterpret_cast<std::uintptr_t>(h));
        if (it == m_objects.end())
            return nullptr;
        auto o = std::move(it->second);
        m_objects.erase(it);
        return o;
    }

private:
    std::mutex m_lock;
    std::uintptr_t m_next = 0x1000;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> m_objects;
};

// Never destroyed: I/O threads of handles a program never closed may still
// run while static destructors do.
HandleTable& Handles() {
    static HandleTable* t = new HandleTable;
    return *t;
}

template <class T> std::shared_ptr<T> GetAs(HANDLE h, Kind k) {
    auto o = Handles().Get(h);
    if (!o || o->kind != k)
        return nullptr;
    return std::static_pointer_cast<T>(o);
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

// ---- pipe transfers ----

// Outcome of one transfer on the socket: the board's status, or a broken stream.
struct Outcome {
    DWORD status;
    DWORD n;
    bool broken;
};

// Waits until fd is ready for events or the deadline (nullptr: none) passed:
// 1 ready (or failed: the next call on it tells), 0 deadline, -1 error.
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
    const wire::PipeRequest rq{r.write ? wire::kOpWrite : wire::kOpRead, r.len, r.seq};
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
        if (r.got >= kHdr && r.reply.len == wire::kHaltNotice) {
            // The board refused an earlier write of this handle: the read
            // fails with that, once its own reply is off the stream. What came
            // after the notice landed in the data room: move it into place.
            r.halt = r.reply.status != ERROR_SUCCESS ? r.reply.status : ERROR_GEN_FAILURE;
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
                if (r.halt != ERROR_SUCCESS)
                    return *out = {r.halt, 0, false}, true;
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
    std::lock_guard<std::mutex> g(m);
    if (dead)
        return ERROR_DEVICE_NOT_CONNECTED;
    if (closing)
        return ERROR_INVALID_HANDLE;
    r.ov->Internal = kStatusPending;
    r.ov->InternalHigh = 0;
    if (r.ev)
        r.ev->Reset();
    r.seq = g_nStarted.fetch_add(1, std::memory_order_relaxed) + 1;
    const bool idle = ring.Empty() && !busy;
    if (idle && !needReconnect && fd >= 0) {
        DWORD halt = r.write ? TakeHalt() : ERROR_SUCCESS;
        if (halt != ERROR_SUCCESS) {
            CompleteNow(r, halt, 0);
            return ERROR_IO_PENDING;
        }
        // An idle pipe: the request goes out from the caller's thread, so the
        // board starts on it at once.
        wire::PipeRequest rq{r.write ? wire::kOpWrite : wire::kOpRead, r.len, r.seq};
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

// Under the lock, with nothing in flight: the notice of a write the board
// refused since the last look, or ERROR_SUCCESS. Peeks, so that a stream
// holding anything else is left as it is.
DWORD FileObj::TakeHalt() {
    if (!wroteSinceLook)
        return ERROR_SUCCESS;
    // At most once per interval: a refusal fails a write that follows
    // within it, or the next read, which finds the notice on its stream.
    const Clock::time_point now = Clock::now();
    if (now - lastHaltLook < kHaltLookInterval)
        return ERROR_SUCCESS;
    lastHaltLook = now;
    wire::PipeReply n{};
    ssize_t k = ::recv(fd, &n, sizeof n, MSG_PEEK | MSG_DONTWAIT);
    if (k != static_cast<ssize_t>(sizeof n) || n.len != wire::kHaltNotice) {
        wroteSinceLook = false;
        return ERROR_SUCCESS;
    }
    k = ::recv(fd, &n, sizeof n, MSG_DONTWAIT); // more may follow: wroteSinceLook stays set
    (void)k;
    return n.status != ERROR_SUCCESS ? n.status : ERROR_GEN_FAILURE;
}

// Under the lock: the front changed, or waits for a thread to move it on.
void FileObj::WakeIo() {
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
    Request& r = ring.Front();
    r.ov->Internal = status;
    r.ov->InternalHigh = n;
    if (r.ev)
        r.ev->Set();
    ring.PopFront();
}

void FileObj::FailAll(DWORD status) {
    while (!ring.Empty())
        CompleteFront(status, 0);
}

// Under lk, with the front unclaimed: claims it, moves it on without the
// lock (reconnecting first when a cancel cut the stream) and completes it.
// False when the deadline came first: the front keeps its progress and is
// the I/O thread's again.
bool FileObj::DriveFront(std::unique_lock<std::mutex>& lk, const Clock::time_point* deadline, bool handOver) {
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
        r.sent = f.sent;
        r.got = f.got;
        r.reply = f.reply;
        r.halt = f.halt;
        lk.unlock();
        ended = Advance(sock, r, deadline, &out);
        lk.lock();
        Request& back = ring.Front(); // still the same transfer: only its driver removes it
        back.sent = r.sent;
        back.got = r.got;
        back.reply = r.reply;
        back.halt = r.halt;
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
    std::unique_lock<std::mutex> lk(m);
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

void FileObj::IoLoop() {
    std::unique_lock<std::mutex> lk(m);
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
    std::unique_lock<std::mutex> lk(m);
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
        std::lock_guard<std::mutex> g(m);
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
    std::unique_lock<std::mutex> lk(m);
    // Callers moving a transfer on, or in a device-control request, have let go of their buffers.
    cv.wait(lk, [&] { return !busy && !ctlBusy; });
    FailAll(ERROR_OPERATION_ABORTED);
    cv.notify_all();
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Under the lock: the device-control request in progress ends as soon as
// its thread looks (its connect looks every few milliseconds, its waits at once).
void FileObj::AbortControl() {
    if (!ctlBusy)
        return;
    ctlAbort.store(true, std::memory_order_release);
    if (ctlFd >= 0)
        ::shutdown(ctlFd, SHUT_RDWR);
}

DWORD FileObj::Control(DWORD code, const void* in, DWORD nIn, void* out, DWORD nOut, DWORD* nGot) {
    {
        std::unique_lock<std::mutex> lk(m);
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
            std::lock_guard<std::mutex> g(m);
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
        std::lock_guard<std::mutex> g(m);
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

// ---- board folders ----

std::string ToPosix(const char* name) {
    std::string s(name);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Boards that let an identity request time out, by folder, with the control
// socket they did it on (a new board on the slot has a new one) and the
// connection whose request they have not answered. Asking a stopped board
// again would cost another wait and another entry in its backlog (a full
// backlog makes every connect wait); looking whether that one request has
// been answered costs neither, and a board that answers it is back at once.
class SilentBoards {
public:
    static SilentBoards& Get() {
        static SilentBoards* s = new SilentBoards; // used by I/O until the very end
        return *s;
    }
    // The entry of the board at path, removed: true if there was one, *fd
    // its waiting connection (-1 if none could be made).
    bool Take(const std::string& path, const struct stat& st, int* fd) {
        std::lock_guard<std::mutex> g(m_lock);
        *fd = -1;
        auto it = m_boards.find(path);
        if (it == m_boards.end())
            return false;
        Entry e = it->second;
        m_boards.erase(it);
        if (e.dev != st.st_dev || e.ino != st.st_ino) { // another board took the slot
            if (e.fd >= 0)
                ::close(e.fd);
            return false;
        }
        *fd = e.fd;
        return true;
    }
    // Remembers the board as silent; the entry owns fd.
    void Put(const std::string& path, const struct stat& st, int fd) {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_boards.size() >= kMaxRemembered) { // only costs those boards one full wait again
            for (auto& b : m_boards)
                if (b.second.fd >= 0)
                    ::close(b.second.fd);
            m_boards.clear();
        }
        Entry& e = m_boards[path];
        if (e.fd >= 0)
            ::close(e.fd);
        e = {st.st_dev, st.st_ino, fd};
    }

private:
    struct Entry {
        dev_t dev = 0;
        ino_t ino = 0;
        int fd = -1;
    };
    static constexpr std::size_t kMaxRemembered = 256;
    std::mutex m_lock;
    std::unordered_map<std::string, Entry> m_boards;
};

bool IdentityOf(const std::string& boardPath, wire::WireIdentity* id) {
    const std::string ctl = boardPath + "/ctl";
    struct stat st{};
    if (::stat(ctl.c_str(), &st) != 0)
        return false;
    SilentBoards& silent = SilentBoards::Get();
    int fd = -1;
    const bool wasSilent = silent.Take(boardPath, st, &fd);
    const bool asked = fd >= 0; // the request of an earlier probe is waiting on fd
    auto deadline = Clock::now() + (wasSilent ? kSilentIdentityTimeout : kIdentityTimeout);
    if (asked) {
        deadline = Clock::now(); // only whether the answer is there by now
    } else {
        fd = wire::ConnectUnix(ctl, wasSilent ? kSilentIdentityTimeout : kIdentityTimeout);
        if (fd < 0) {
            if (errno == EAGAIN) // a process holds the socket but does not accept
                silent.Put(boardPath, st, -1);
            return false;
        }
        wire::CtlRequest rq{wire::kCtlIdentity, 0, 0, sizeof(wire::WireIdentity)};
        if (!wire::SendAllUntil(fd, &rq, sizeof rq, deadline)) {
            ::close(fd);
            return false;
        }
    }
    if (WaitSocket(fd, POLLIN, &deadline) == 0) {
        silent.Put(boardPath, st, fd);
        return false;
    }
    // It answers (or its end closed): the rest comes at once or never.
    const auto rest = Clock::now() + kIdentityTimeout;
    wire::PipeReply rp{};
    bool ok = wire::RecvAllUntil(fd, &rp, sizeof rp, rest) && rp.status == ERROR_SUCCESS && rp.len == sizeof *id &&
              wire::RecvAllUntil(fd, id, sizeof *id, rest);
    ::close(fd);
    if (ok) {
        id->name[sizeof id->name - 1] = 0;
        id->model[sizeof id->model - 1] = 0;
    }
    return ok;
}

struct PresentBoard {
    std::string path;
    wire::WireIdentity id;
};

// Present boards of the device folder in slot order.
std::vector<PresentBoard> PresentBoards() {
    std::string folder = DevioDeviceFolder();
    std::vector<std::pair<long, std::string>> slots;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const char* n = e->d_name;
            if (std::strncmp(n, "board", 5) != 0 || n[5] == 0 || std::strlen(n) > 12)
                continue;
            char* end = nullptr;
            long slot = std::strtol(n + 5, &end, 10);
            if (*end != 0 || slot < 0 || !std::isdigit(static_cast<unsigned char>(n[5])))
                continue;
            slots.emplace_back(slot, folder + "/" + n);
        }
        ::closedir(d);
    }
    std::sort(slots.begin(), slots.end());
    std::vector<PresentBoard> boards;
    for (auto& s : slots) {
        PresentBoard b;
        b.path = s.second;
        if (IdentityOf(b.path, &b.id))
            boards.push_back(std::move(b));
    }
    return boards;
}

bool IsBoardGuid(const GUID* g) {
    return g && g->Data1 == qdn8::kGuidData1 && g->Data2 == qdn8::kGuidData2 && g->Data3 == qdn8::kGuidData3 &&
           std::memcmp(g->Data4, qdn8::kGuidData4, 8) == 0;
}

void CopyText(char* dst, std::size_t cap, const char* src) {
    std::size_t n = std::min(std::strlen(src), cap - 1);
    std::memcpy(dst, src, n);
    std::memset(dst + n, 0, cap - n);
}

BOOL StartTransfer(HANDLE hFile, bool write, void* buf, DWORD n, DWORD* count, OVERLAPPED* ov) {
    auto f = GetAs<FileObj>(hFile, Kind::File);
    if (!f || f->pipe < 0)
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
    DWORD st = f->Submit(std::move(r), f);
    if (st != ERROR_IO_PENDING)
        return Fail(st);
    if (ov)
        return Fail(ERROR_IO_PENDING);
    // Without an OVERLAPPED the call is synchronous.
    return GetOverlappedResult(hFile, &local, count, TRUE);
}

} // namespace

// ---- the calls ----

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD dwErr) { t_lastError = dwErr; }

HANDLE CreateEventA(void*, BOOL bManualReset, BOOL bInitialState, const char* lpName) {
    if (lpName) { // named events would be shared between processes: not offered
        t_lastError = ERROR_INVALID_PARAMETER;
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
        t_lastError = ERROR_INVALID_HANDLE;
        return WAIT_FAILED;
    }
    if (o->kind == Kind::Event)
        return static_cast<EventObj&>(*o).Wait(dwMilliseconds);
    if (o->kind == Kind::File) { // signalled while nothing is in flight
        auto& f = static_cast<FileObj&>(*o);
        const Clock::time_point deadline =
            Clock::now() + std::chrono::milliseconds(dwMilliseconds == INFINITE ? 0 : dwMilliseconds);
        f.DriveUntil(nullptr, dwMilliseconds == INFINITE ? nullptr : &deadline);
        std::unique_lock<std::mutex> lk(f.m);
        auto idle = [&] { return f.ring.Empty(); };
        if (dwMilliseconds == INFINITE)
            f.cv.wait(lk, idle);
        else if (!f.cv.wait_until(lk, deadline, idle))
            return WAIT_TIMEOUT;
        return WAIT_OBJECT_0;
    }
    t_lastError = ERROR_INVALID_HANDLE;
    return WAIT_FAILED;
}

HANDLE CreateFileA(const char* lpFileName, DWORD, DWORD, void*, DWORD dwCreationDisposition, DWORD, HANDLE) {
    if (!lpFileName || dwCreationDisposition != OPEN_EXISTING) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    std::string name = ToPosix(lpFileName);
    std::size_t slash = name.rfind('/');
    std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    if (leaf.size() > 4 && leaf.compare(0, 4, "PIPE") == 0 &&
        std::all_of(leaf.begin() + 4, leaf.end(), [](char c) { return c >= '0' && c <= '9'; }) && leaf.size() < 8) {
        int fd = wire::ConnectUnix(name, kConnectTimeout);
        if (fd < 0) {
            t_lastError = FromErrno(errno);
            return INVALID_HANDLE_VALUE;
        }
        int pipe = std::atoi(leaf.c_str() + 4);
        return Handles().Add(std::make_shared<FileObj>(name.substr(0, slash), pipe, fd));
    }
    // The device itself: present when its board answers.
    int fd = wire::ConnectUnix(name + "/ctl", kConnectTimeout);
    if (fd < 0) {
        t_lastError = FromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    ::close(fd);
    return Handles().Add(std::make_shared<FileObj>(name, -1, -1));
}

BOOL CloseHandle(HANDLE hObject) {
    auto o = Handles().Remove(hObject);
    if (!o)
        return Fail(ERROR_INVALID_HANDLE);
    if (o->kind == Kind::File)
        static_cast<FileObj&>(*o).Shutdown(); // joins the I/O thread: no late writes
    return TRUE;
}

BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD n, DWORD* lpWritten, OVERLAPPED* lpOverlapped) {
    return StartTransfer(hFile, true, const_cast<void*>(lpBuffer), n, lpWritten, lpOverlapped);
}

BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD n, DWORD* lpRead, OVERLAPPED* lpOverlapped) {
    return StartTransfer(hFile, false, lpBuffer, n, lpRead, lpOverlapped);
}

BOOL GetOverlappedResult(HANDLE hFile, OVERLAPPED* ov, DWORD* lpTransferred, BOOL bWait) {
    auto f = GetAs<FileObj>(hFile, Kind::File);
    if (!f)
        return Fail(ERROR_INVALID_HANDLE);
    if (!ov)
        return Fail(ERROR_INVALID_PARAMETER);
    if (bWait) {
        f->DriveUntil(ov, nullptr); // on this thread, unless another one is at it
    } else {
        // What has arrived is taken without blocking: a caller that polls
        // sees the transfer complete without anyone else moving it on.
        const Clock::time_point now = Clock::now();
        f->DriveUntil(ov, &now, false);
    }
    std::unique_lock<std::mutex> lk(f->m);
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
    if (!f)
        return Fail(ERROR_INVALID_HANDLE);
    f->Cancel();
    return TRUE;
}

BOOL CancelIoEx(HANDLE hFile, OVERLAPPED* /*lpOverlapped: every transfer is ended*/) {
    auto f = GetAs<FileObj>(hFile, Kind::File);
    if (!f)
        return Fail(ERROR_INVALID_HANDLE);
    return f->Cancel() ? TRUE : Fail(ERROR_NOT_FOUND); // Cancel takes the handle's own lock
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, void* lpInBuffer, DWORD nInBufferSize, void* lpOutBuffer,
                     DWORD nOutBufferSize, DWORD* lpBytesReturned, OVERLAPPED* lpOverlapped) {
    auto f = GetAs<FileObj>(hDevice, Kind::File);
    if (!f)
        return Fail(ERROR_INVALID_HANDLE);
    if (nInBufferSize > wire::kMaxCtlBytes || (nInBufferSize && !lpInBuffer) || (nOutBufferSize && !lpOutBuffer))
        return Fail(ERROR_INVALID_PARAMETER);
    if (lpBytesReturned)
        *lpBytesReturned = 0;
    DWORD n = 0;
    const DWORD status = f->Control(dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, &n);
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

HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, const char*, void*, DWORD Flags) {
    if (!ClassGuid || !(Flags & DIGCF_DEVICEINTERFACE)) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_shared<DevInfoObj>();
    set->guid = *ClassGuid;
    if (IsBoardGuid(ClassGuid)) // only present boards exist here, whatever DIGCF_PRESENT says
        for (auto& b : PresentBoards())
            if (b.id.onInterface)
                set->paths.push_back(b.path);
    return Handles().Add(std::move(set));
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, void*, const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 SP_DEVICE_INTERFACE_DATA* data) {
    auto set = GetAs<DevInfoObj>(DeviceInfoSet, Kind::DevInfo);
    if (!set)
        return Fail(ERROR_INVALID_HANDLE);
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || !InterfaceClassGuid)
        return Fail(ERROR_INVALID_PARAMETER);
    if (std::memcmp(InterfaceClassGuid, &set->guid, sizeof(GUID)) != 0 || MemberIndex >= set->paths.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    data->InterfaceClassGuid = set->guid;
    data->Flags = 1; // active
    data->Reserved = MemberIndex + 1;
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD size, DWORD* RequiredSize,
                                      void*) {
    auto set = GetAs<DevInfoObj>(DeviceInfoSet, Kind::DevInfo);
    if (!set)
        return Fail(ERROR_INVALID_HANDLE);
    if (!data || data->Reserved == 0 || data->Reserved > set->paths.size())
        return Fail(ERROR_INVALID_PARAMETER);
    const std::string& path = set->paths[data->Reserved - 1];
    DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    if (RequiredSize)
        *RequiredSize = need;
    if (!detail || size < need)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    // 5 is what 32-bit Windows code writes, sizeof what the record is here.
    if (detail->cbSize != 5 && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return Fail(ERROR_INVALID_USER_BUFFER);
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    if (!GetAs<DevInfoObj>(DeviceInfoSet, Kind::DevInfo))
        return Fail(ERROR_INVALID_HANDLE);
    Handles().Remove(DeviceInfoSet);
    return TRUE;
}

const char* DevioDeviceFolder() {
    thread_local std::string folder;
    const char* set = std::getenv("TAVRO_DEVICE_DIR");
    if (set && *set) {
        folder = set;
    } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
        folder = std::string(run) + "/tavro-devices";
    } else {
        folder = "/tmp/tavro-devices-" + std::to_string(::getuid());
    }
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder.c_str();
}

int DevioEnumBoards(DEVIO_BOARD_IDENTITY* pOut, int nMax) {
    auto boards = PresentBoards();
    int nMember = 0; // the board's member index on the interface, as SetupDiEnumDeviceInterfaces counts
    for (int i = 0; i < nMax && pOut && i < static_cast<int>(boards.size()); ++i) {
        auto& b = boards[static_cast<std::size_t>(i)];
        std::size_t nModel = strnlen(b.id.model, sizeof b.id.model);
        if (b.id.onInterface && !b.id.modelGiven && nModel > 0 && nMember <= 9 &&
            std::isdigit(static_cast<unsigned char>(b.id.model[nModel - 1])))
            b.id.model[nModel - 1] = static_cast<char>('0' + nMember);
        if (b.id.onInterface)
            ++nMember;
        CopyText(pOut[i].szName, sizeof pOut[i].szName, b.id.name);
        CopyText(pOut[i].szModel, sizeof pOut[i].szModel, b.id.model);
        pOut[i].wBoardType = b.id.type;
        pOut[i].bOnInterface = b.id.onInterface ? TRUE : FALSE;
        CopyText(pOut[i].szPath, sizeof pOut[i].szPath, b.path.c_str());
    }
    return static_cast<int>(boards.size());
}

BOOL DevioBoardPresent(const char* devicePath) {
    wire::WireIdentity id;
    return devicePath && IdentityOf(ToPosix(devicePath), &id) ? TRUE : FALSE;
}

