// The board side of the device I/O layer: serves one board folder (its four
// pipe sockets and its control socket) for a backend that decides what the
// board does. The board emulator and the in-process fake board of the tests
// are the two backends.
//
// Threading: one accepting thread and one thread per connection. Backend calls
// come from the connection threads, concurrently for different pipes and
// handles; the backend locks its own state. A backend call may block (a held
// write, a read with nothing to answer yet) but must return once Abort() was
// called, or once the caller's connection is gone (Connection::PeerGone), so
// that Stop() and a closed handle never wait for ever.
#ifndef TAVRO_PLATFORM_DEVIO_HOST_H
#define TAVRO_PLATFORM_DEVIO_HOST_H

#include <platform/devio.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::devio {

// The handle on the other end of one transfer.
class Connection {
public:
    virtual ~Connection() = default;
    // The handle was closed or its transfer cancelled: give up and answer nothing.
    virtual bool PeerGone() const = 0;
    // Sends the answer of this connection's read from another thread while
    // the read's own thread still waits in the backend, so the handle does not
    // wait for that thread to wake up. Never blocks: what the socket does not
    // take now is sent by the connection's thread once Read returns, which
    // must then return exactly this status and these bytes. Call it under the
    // backend's lock that the waiting Read also holds, at most once per read.
    virtual void TryAnswerRead(DWORD status, const std::uint8_t* data, std::size_t n) const = 0;
};

struct BoardIdentity {
    std::string name = "QDN8 USB Board";
    std::string model = "QDN8-USB-0";
    // The model text was chosen for this board. Otherwise the enumeration
    // replaces its last character (the index digit) with the board's index
    // on the board library: its position among the present boards on the
    // interface, which is what the library will open it by.
    bool modelGiven = false;
    std::uint16_t type = 0x2200;
    bool onInterface = true;
};

class BoardBackend {
public:
    virtual ~BoardBackend() = default;
    // A write on pipe 0..3 arrived. Returns a Windows status; 0 = taken.
    // A write whose connection is already gone (Connection::PeerGone: the
    // handle cancelled or closed it) is not to be taken: the host has given
    // it up and may have started new streams since. Checked under the lock
    // that orders the backend's writes, no old write lands after a newer one.
    virtual DWORD Write(unsigned pipe, const std::uint8_t* data, std::size_t n, const Connection& c) = 0;
    // A read of up to m bytes on pipe 0..3. Fills out (at most m bytes) and
    // returns a Windows status; 0 with fewer than m bytes is a short transfer.
    virtual DWORD Read(unsigned pipe, std::size_t m, std::vector<std::uint8_t>& out, const Connection& c) = 0;
    // A device-control request; out holds at most outCap bytes.
    virtual DWORD Ioctl(DWORD code, const std::vector<std::uint8_t>& in, std::size_t outCap,
                        std::vector<std::uint8_t>& out) = 0;
    virtual BoardIdentity Identity() = 0;
    // Called after the answer of every pipe transfer went out.
    virtual void AfterTransfer() {}
    // Stop() is under way: every blocked call returns soon.
    virtual void Abort() = 0;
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

    // Board folder of a slot, as DevioEnumBoards reports it.
    static std::string PathOf(const std::string& deviceFolder, int slot);
    // Removes a board folder's sockets and the folder (async-signal-safe
    // enough for a dying process: only unlink and rmdir).
    static void RemoveFolder(const char* boardPath);

private:
    struct Conn;
    void AcceptLoop();
    void Serve(Conn* c);
    void ServePipe(Conn* c);
    void ServeCtl(Conn* c);
    void ReapFinished(bool all);

    std::string m_sFolder;
    std::string m_sPath;
    int m_nSlot;
    BoardBackend& m_backend;
    int m_listen[5] = {-1, -1, -1, -1, -1}; // PIPE0..PIPE3, ctl
    int m_wake[2] = {-1, -1};               // self-pipe that ends the accept loop
    std::thread m_acceptThread;
    std::atomic<bool> m_bStopping{false};
    bool m_bStarted = false;
    std::mutex m_connLock; // guards m_conns
    std::list<std::unique_ptr<Conn>> m_conns;
};

} // namespace tavro::devio

#endif
