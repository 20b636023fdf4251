// What the handle side of the device I/O layer is made of, shared by its
// units: the objects a HANDLE stands for (events, pipe files, device-info
// sets) and the process-wide table of them (Handles.cpp); the pipe transfer
// engine of a FileObj (PipeTransfers.cpp); its device-control request
// (DeviceControl.cpp); enumeration (Enumeration.cpp).
//
// Locks: a FileObj's m guards its transfer state, an EventObj's m its
// signal; a file's lock may be held while its event's is taken (completion
// signals the event under the file's lock), never the other way round.
// Code that must run under a file's lock asserts it (CheckedMutex).
#ifndef TAVRO_DEVIO_OBJECTS_H
#define TAVRO_DEVIO_OBJECTS_H

#include <platform/devio.h>

#include "DevioWire.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavro::devio::impl {

namespace wire = tavro::devio::wire;
using Clock = std::chrono::steady_clock;

constexpr ULONG_PTR kStatusPending = 0x103; // OVERLAPPED.Internal while in flight

// The one place where errno becomes a Windows code.
DWORD FromErrno(int e);
// Stores e as the thread's last error; FALSE.
inline BOOL Fail(DWORD e) {
    SetLastError(e);
    return FALSE;
}

// A Windows name ("<board>\\PIPE2") as a POSIX path.
inline std::string ToPosix(const char* name) {
    std::string s(name);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Waits until fd is ready for events or the deadline (nullptr: none) passed:
// 1 ready (or failed: the next call on it tells), 0 deadline, -1 error.
int WaitSocket(int fd, short events, const Clock::time_point* deadline);

// A mutex that knows which thread holds it, so that code which must run
// under it asserts that instead of saying it in a comment. Works with
// std::condition_variable_any, whose waits unlock and lock through it.
class CheckedMutex {
public:
    void lock() {
        m_m.lock();
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    bool try_lock() {
        if (!m_m.try_lock())
            return false;
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    void unlock() {
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
        m_m.unlock();
    }
    bool HeldByMe() const { return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    std::mutex m_m;
    std::atomic<std::thread::id> m_owner{};
};

// ---- objects and the handle table ----

enum class Kind { Event, File, DevInfo, UsbFile };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    const Kind kind;
};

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

// What the handles of one board (in this process) know of their writes:
// the seq of the latest write completed on each pipe. Every request carries
// it as it stood at the request's start (wire::PipeRequest::after), so the
// board orders a transfer after exactly the writes that had completed before
// it was started, however late their bytes reach the board's firmware (a
// board that was stopped finds everything at once).
class BoardWrites {
public:
    // Before the write's completion is seen by anyone: a transfer started
    // once its caller knows of it is ordered after it.
    void Completed(int pipe, std::uint64_t seq) {
        if (pipe < 0 || static_cast<unsigned>(pipe) >= wire::kPipes)
            return;
        std::atomic<std::uint64_t>& latest = m_latest[static_cast<unsigned>(pipe)];
        std::uint64_t was = latest.load(std::memory_order_relaxed);
        while (was < seq && !latest.compare_exchange_weak(was, seq, std::memory_order_release,
                                                          std::memory_order_relaxed)) {
        }
    }
    void Snapshot(std::uint64_t (&after)[wire::kPipes]) const {
        for (unsigned p = 0; p < wire::kPipes; ++p)
            after[p] = m_latest[p].load(std::memory_order_acquire);
    }

private:
    std::atomic<std::uint64_t> m_latest[wire::kPipes] = {};
};

// The one record of a board folder, shared by every handle of it this
// process opens, closed ones included.
std::shared_ptr<BoardWrites> BoardWritesOf(const std::string& boardDir);

struct Request {
    OVERLAPPED* ov = nullptr;
    std::shared_ptr<EventObj> ev; // kept alive until the completion signalled it
    bool write = false;
    std::uint8_t* buf = nullptr;
    std::uint32_t len = 0;
    std::uint64_t seq = 0; // order of the start in this process, across handles
    std::uint64_t after[wire::kPipes] = {}; // the board's latest completed writes at the start
    // Progress, so that a transfer a waiting caller gave up on mid-way is
    // finished by the I/O thread from where it stands.
    std::size_t sent = 0;    // bytes of the request frame (header and written data) sent
    std::size_t got = 0;     // bytes of the reply (header and read data) received
    wire::PipeReply reply{}; // the reply header as far as received
    DWORD refusal = ERROR_SUCCESS; // a notice of a refused write came before this read's reply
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
        : Object(Kind::File), boardDir(std::move(board)), pipe(pipeNo),
          writes(pipeNo >= 0 ? BoardWritesOf(boardDir) : nullptr), fd(socket) {}
    ~FileObj() override {
        Shutdown();
        if (kick >= 0)
            ::close(kick);
    }

    // Starts a transfer: ERROR_IO_PENDING once started (it may have completed
    // already), otherwise why it could not be.
    DWORD Submit(Request r, const std::shared_ptr<FileObj>& self);
    // ov in the ring; with no ov, anything.
    bool InFlight(const OVERLAPPED* ov) {
        assert(m.HeldByMe());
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
    // WaitForSingleObject on the handle: signalled while nothing is in flight.
    DWORD WaitIdle(DWORD ms);
    // Ends what is in flight (transfers and a device-control request); true
    // when there was anything to end.
    bool Cancel();
    void Shutdown();
    // A device-control request over the board's control socket, cut off
    // with ERROR_OPERATION_ABORTED by Cancel or Shutdown.
    DWORD Control(DWORD code, const void* in, DWORD nIn, void* out, DWORD nOut, DWORD* nGot);

    const std::string boardDir; // board folder
    const int pipe;             // -1: the device itself (probe and device control only)
    const std::shared_ptr<BoardWrites> writes; // pipe files only

    CheckedMutex m;                   // guards everything below
    std::condition_variable_any cv;   // completions, !busy and !ctlBusy, for callers
    std::condition_variable_any ioCv; // a transfer nobody moves on, or closing, for the I/O thread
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
    Clock::time_point lastRefusalLook{};
    std::thread io;
    // The device-control request in progress, if any: callers take turns,
    // and a cancel shuts its connection down (or stops its connect) and
    // waits until it has let go of the caller's buffer.
    bool ctlBusy = false;
    int ctlFd = -1;
    std::atomic<bool> ctlAbort{false}; // also read by the request's connect, without the lock

private:
    void IoLoop();
    bool DriveFront(std::unique_lock<CheckedMutex>& lk, const Clock::time_point* deadline, bool handOver);
    DWORD TakeRefusal();
    void WakeIo();
    void CompleteFront(DWORD status, DWORD n);
    void FailAll(DWORD status);
    void AbortControl();
};

// A device-info set: the paths of the boards on one interface class.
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

    bool Empty() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_objects.empty();
    }

private:
    std::mutex m_lock;
    std::uintptr_t m_next = 0x1000;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> m_objects;
};

// Destroyed with the layer (at exit, or when the library it is linked into
// is unloaded) only when no handle is left open: I/O threads of handles a
// program never closed may still run while static destructors do.
HandleTable& Handles();

template <class T> std::shared_ptr<T> GetAs(HANDLE h, Kind k) {
    auto o = Handles().Get(h);
    if (!o || o->kind != k)
        return nullptr;
    return std::static_pointer_cast<T>(o);
}

} // namespace tavro::devio::impl

#endif
