// The board side of the device I/O layer: serves one board folder (its four
// pipe sockets and its control socket) for a backend that decides what the
// board does. The board emulator and the in-process fake board of the tests
// are the two backends.
//
// Threading: one thread serves the whole board (accepting, every pipe and
// control connection, on one epoll set), so a board's pipes are served
// without waking another thread per item. Backend calls come from that thread only and never block:
// a write the board does not take yet, or a read it can't answer yet, is
// reported as pending and offered again whenever something may have changed
// (another transfer of the board, the time the backend names in NextDue, or
// Notify from another thread), in the order of platform/devio.h's rule
// (NextRequest of platform/devio_order.h picks). A backend that shares state
// with other threads locks it itself.
#ifndef TAVRO_PLATFORM_DEVIO_HOST_H
#define TAVRO_PLATFORM_DEVIO_HOST_H

#include <platform/devio.h>
#include <platform/devio_order.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::devio {

struct BoardIdentity {
    std::string name = "QDN8 USB Board";
    std::string model = "QDN8-USB-0";
    // The model text was chosen for this board. Otherwise the enumeration
    // replaces its last character (the index digit) with the board's index
    // on the board library: its position among the present boards on the
    // interface, which is what the library will open it by.
    bool modelGiven = false;
    std::uint16_t type = 0x2200;
    // The device interface class the board registers, which its driver
    // would: SetupDiGetClassDevsA with this GUID lists it, and its member
    // index counts the boards of this class. All zero: it registers none
    // (the enumeration library still lists it).
    GUID interfaceClass{};
};

class BoardBackend {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~BoardBackend() = default;
    // A whole write on pipe 0..3, as the handle wrote it. ERROR_SUCCESS: taken;
    // ERROR_IO_PENDING: not taken now (held: the board reads nothing more
    // from that handle, holds back the later writes ordered after it, and
    // offers it again); any other status: refused, which the handle's next
    // transfer reports.
    virtual DWORD Write(unsigned pipe, const std::uint8_t* data, std::size_t n) = 0;
    // A read of up to m bytes on pipe 0..3, first offered with first set.
    // out holds what this read gathered so far (empty at first); the backend
    // appends, at most m bytes in all. ERROR_IO_PENDING: not ended yet
    // (offered again); ERROR_SUCCESS: ended, with fewer than m bytes a short
    // transfer; another status: failed. A read whose handle went away is not
    // offered again: what it gathered is lost with it.
    virtual DWORD Read(unsigned pipe, std::size_t m, std::vector<std::uint8_t>& out, bool first) = 0;
    // A device-control request; out holds at most outCap bytes.
    virtual DWORD Ioctl(DWORD code, const std::vector<std::uint8_t>& in, std::size_t outCap,
                        std::vector<std::uint8_t>& out) = 0;
    virtual BoardIdentity Identity() = 0;
    // The earliest time a pending call may go on by time alone (a late reply,
    // a status byte on its way, a write held until a time);
    // Clock::time_point::max() for never. Asked whenever a read or a write
    // is pending: the board's wait ends then.
    virtual Clock::time_point NextDue() { return Clock::time_point::max(); }
    // Called after every pipe transfer: a write once taken, a read once its
    // answer went out.
    virtual void AfterTransfer() {}
    // Called on the board's thread once it saw a Notify, together with every
    // handle that went away before it: state a script changed should reach
    // pending reads from here on, so that a handle closed before the change
    // takes none of it.
    virtual void Woken() {}
};

// Serves <deviceFolder>/board<slot>/. Start creates the folder and its
// sockets (the control socket last, so a board that answers on it has all its
// pipes); Stop closes every connection (their transfers fail on the handle's
// side) and removes the folder. The backend must outlive the host.
class BoardHost {
public:
    BoardHost(std::string deviceFolder, int slot, BoardBackend& backend);
    ~BoardHost();
    BoardHost(const BoardHost&) = delete;
    BoardHost& operator=(const BoardHost&) = delete;

    // False with a reason when the folder or a socket can't be made, or a
    // live board already holds the slot.
    bool Start(std::string* error);
    void Stop();
    const std::string& BoardPath() const { return m_sPath; }
    // Which of the requests the order rule leaves free goes first (before Start).
    void SetPipeOrder(const PipeOrder& order) { m_pipeOrder = order; }
    // Serves the board's five sockets also as TCP listeners on 127.0.0.1
    // (before Start), at ports the OS chooses: the same frames, for clients
    // that have no Unix sockets. TcpPort(0..3) is PIPE0..PIPE3's, TcpPort(4)
    // the control socket's; 0 while not listening.
    void ListenOnTcp() { m_bTcp = true; }
    std::uint16_t TcpPort(int socket) const { return socket >= 0 && socket < 5 ? m_tcpPort[socket] : 0; }
    // The backend's state changed on another thread: pending calls are
    // offered again. Safe from any thread, also before Start and after Stop.
    void Notify();

    // Board folder of a slot, as DevioEnumBoards reports it.
    static std::string PathOf(const std::string& deviceFolder, int slot);
    // Removes a board folder's sockets and the folder (async-signal-safe
    // enough for a dying process: only unlink and rmdir).
    static void RemoveFolder(const char* boardPath);

private:
    struct Conn;
    void Run();
    void ServeRound();
    int Look(int timeoutMs);
    void Accept(int socket);
    bool Gather(Conn& c);
    bool Offer(Conn& c);
    bool Flush(Conn& c);
    void WatchOut(Conn& c, bool on);
    bool NextFrame(Conn& c);
    bool ServeCtl(Conn& c);

    std::string m_sFolder;
    std::string m_sPath;
    int m_nSlot;
    BoardBackend& m_backend;
    int m_listen[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1}; // PIPE0..PIPE3, ctl; then the same over TCP
    bool m_bTcp = false;
    std::uint16_t m_tcpPort[5] = {};
    std::thread m_thread;
    std::atomic<bool> m_bStopping{false};
    bool m_bStarted = false;
    std::mutex m_wakeLock; // guards m_wake against Notify racing Stop
    int m_wake[2] = {-1, -1}; // self-pipe: Notify and Stop wake the board's thread
    std::list<std::unique_ptr<Conn>> m_conns; // the board thread's alone, oldest first
    int m_epoll = -1;
    std::uint64_t m_nLooks = 0;     // looks at the epoll set so far (the board thread's alone)
    std::uint64_t m_nTransfers = 0; // transfers the backend ended (the board thread's alone)
    PipeOrder m_pipeOrder;
    std::vector<PendingRequest> m_order; // the requests weighed in a pass, reused (the board thread's alone)
    std::vector<Conn*> m_orderConns;     // their connections
};

} // namespace tavro::devio

#endif
