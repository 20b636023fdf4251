/*
 * Listens on the five sockets of one board folder and turns framed requests into backend calls,
 * one thread per connection. Start claims the slot, opens the sockets and launches the accept
 * loop, which hands each new connection to a thread running Serve. That thread loops over receive,
 * backend call and answer until the stream ends, a request is malformed or the host stops.
 * Finished connections are joined and closed by the accept loop, the rest by Stop. The stop flag
 * and the connection list are the state these threads share, and the flag has to be set before the
 * backend is aborted.
 */
#include <platform/devio_host.h>

#include "DevioWire.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::devio {

namespace {
// The index is the pipe number, the slot in m_listen and the kind of a connection, so the order
// here has to match all three.
const char* const kSocketNames[5] = {"PIPE0", "PIPE1", "PIPE2", "PIPE3", "ctl"};
constexpr int kCtlIndex = 4;

// Cuts the text to cap - 1 bytes and zeroes the rest, so the field is terminated and holds no
// stale bytes. With cap 8, "QDN8-USB-0" becomes "QDN8-US" and one zero. cap must be at least 1.
void CopyText(char* dst, std::size_t cap, const std::string& s) {
    std::size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
    std::memcpy(dst, s.data(), n);
    std::memset(dst + n, 0, cap - n);
}

// For "/a/b" the loop makes "/a" at i = 2 and "/a/b" at i = 4; starting at 1 skips the leading
// slash. A level that exists counts as made, and on failure errno is left for the caller's
// message.
bool MakeFolders(const std::string& path) {
    // mkdir -p, each level private to the user.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (::mkdir(part.c_str(), 0700) < 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}
} // namespace

// Owned by m_conns, while its thread works on a raw pointer. Both stay valid because ReapFinished
// joins the thread before it closes fd and destroys the object.
struct BoardHost::Conn : Connection {
    int fd = -1;
    int kind = 0; // pipe number, or kCtlIndex
    std::thread thread;
    std::atomic<bool> done{false};
    // Set by TryAnswerRead on another thread, read by this connection's
    // thread after the backend call returned; the backend's lock orders the two.
    mutable std::size_t answered = 0;
    mutable wire::PipeReply answeredHdr{};
    bool PeerGone() const override { return wire::PeerGone(fd); }
    void TryAnswerRead(DWORD status, const std::uint8_t* data, std::size_t n) const override {
        // The header is kept so that ServePipe can compare it with what Read returns. answered
        // counts header and data bytes together; if nothing could be sent it stays 0 and ServePipe
        // sends the whole frame itself.
        answeredHdr = {status, static_cast<std::uint32_t>(n)};
        long k = wire::TrySendTwo(fd, &answeredHdr, sizeof answeredHdr, data, n);
        answered = k > 0 ? static_cast<std::size_t>(k) : 0;
    }
};

BoardHost::BoardHost(std::string deviceFolder, int slot, BoardBackend& backend)
    : m_sFolder(std::move(deviceFolder)), m_sPath(PathOf(m_sFolder, slot)), m_nSlot(slot), m_backend(backend) {}

BoardHost::~BoardHost() { Stop(); }

// "/run/x//" with slot 2 gives "/run/x/board2". The size check keeps a lone "/" from becoming
// empty.
std::string BoardHost::PathOf(const std::string& deviceFolder, int slot) {
    std::string f = deviceFolder;
    while (f.size() > 1 && f.back() == '/')
        f.pop_back();
    return f + "/board" + std::to_string(slot);
}

// Failures are ignored: a missing socket is no error, and a folder that holds other files stays,
// because rmdir refuses it.
void BoardHost::RemoveFolder(const char* boardPath) {
    char name[4096];
    for (const char* s : kSocketNames) {
        int n = std::snprintf(name, sizeof name, "%s/%s", boardPath, s);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof name)
            ::unlink(name);
    }
    ::rmdir(boardPath);
}

bool BoardHost::Start(std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        for (int& fd : m_listen) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
        return false;
    };
    if (m_bStarted)
        return fail("board already started");
    if (m_nSlot < 0)
        return fail("slot must not be negative");
    if (!MakeFolders(m_sFolder))
        return fail("can not create device folder " + m_sFolder + ": " + std::strerror(errno));
    std::string ctl = m_sPath + "/ctl";
    // Only a connect tells a living board from socket files left on disk. It has to come before
    // RemoveFolder, which would otherwise unlink the sockets of a board in use.
    int probe = wire::ConnectUnix(ctl, std::chrono::milliseconds(1000));
    if (probe >= 0 || errno == EAGAIN) { // EAGAIN: a board that does not accept (stopped), but there
        if (probe >= 0)
            ::close(probe);
        return fail("slot " + std::to_string(m_nSlot) + " is taken by a present board at " + m_sPath);
    }
    RemoveFolder(m_sPath.c_str()); // what a killed board left behind
    if (::mkdir(m_sPath.c_str(), 0700) < 0 && errno != EEXIST)
        return fail("can not create board folder " + m_sPath + ": " + std::strerror(errno));
    for (int i = 0; i < 5; ++i) {
        std::string p = m_sPath + "/" + kSocketNames[i];
        m_listen[i] = wire::ListenUnix(p);
        if (m_listen[i] < 0) {
            // The message is built before fail runs, since closing the other sockets may change
            // errno.
            std::string why = "can not listen on " + p + ": " + std::strerror(errno);
            fail(why);
            RemoveFolder(m_sPath.c_str());
            return false;
        }
    }
    if (::pipe2(m_wake, O_CLOEXEC) < 0) {
        fail(std::string("pipe: ") + std::strerror(errno));
        RemoveFolder(m_sPath.c_str());
        return false;
    }
    // Cleared before the thread starts; after an earlier Stop it is still true and the accept loop
    // would end at once.
    m_bStopping = false;
    m_bStarted = true;
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

// The accept thread is joined before the connections are shut down, so none can join the list
// afterwards. A second call returns at once, which lets the destructor call it unconditionally.
void BoardHost::Stop() {
    if (!m_bStarted)
        return;
    m_bStarted = false;
    // Set before Abort, so that a backend call released by it returns to a ServePipe that already
    // sees the flag and sends no answer.
    m_bStopping = true;
    m_backend.Abort();
    char b = 1;
    // The result does not matter: without the byte, poll still times out within a second and the
    // loop sees the flag.
    ssize_t ignored = ::write(m_wake[1], &b, 1);
    (void)ignored;
    m_acceptThread.join();
    {
        std::lock_guard<std::mutex> g(m_connLock);
        // Shutdown ends a blocked receive but keeps the descriptor number reserved while its
        // thread may still use it; the close follows after the join.
        for (auto& c : m_conns)
            ::shutdown(c->fd, SHUT_RDWR);
    }
    ReapFinished(true);
    for (int& fd : m_listen) {
        ::close(fd);
        fd = -1;
    }
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    m_wake[0] = m_wake[1] = -1;
    RemoveFolder(m_sPath.c_str());
}

// Entries are moved out under the lock and joined after it is released, as a join may wait.
// Without all, only threads that have set done are taken, so the accept loop is hardly held up.
void BoardHost::ReapFinished(bool all) {
    std::list<std::unique_ptr<Conn>> finished;
    {
        std::lock_guard<std::mutex> g(m_connLock);
        for (auto it = m_conns.begin(); it != m_conns.end();) {
            if (all || (*it)->done.load()) {
                finished.push_back(std::move(*it));
                it = m_conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) {
        c->thread.join();
        ::close(c->fd);
    }
}

void BoardHost::AcceptLoop() {
    pollfd pfd[6];
    for (int i = 0; i < 5; ++i)
        pfd[i] = {m_listen[i], POLLIN, 0};
    pfd[5] = {m_wake[0], POLLIN, 0};
    while (!m_bStopping) {
        // The timeout lets finished connections be reaped about once a second even when nobody
        // connects.
        int r = ::poll(pfd, 6, 1000);
        if (r < 0 && errno != EINTR)
            break;
        ReapFinished(false);
        // After an interrupted poll the revents fields mean nothing. A wake byte is never read;
        // the loop condition ends the loop instead.
        if (r <= 0 || (pfd[5].revents & POLLIN))
            continue;
        for (int i = 0; i < 5; ++i) {
            if (!(pfd[i].revents & POLLIN))
                continue;
            int fd = ::accept4(m_listen[i], nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            auto c = std::make_unique<Conn>();
            c->fd = fd;
            c->kind = i;
            Conn* raw = c.get();
            // Held until the connection is in the list, so the list never shows an entry without
            // its thread.
            std::lock_guard<std::mutex> g(m_connLock);
            if (m_bStopping) {
                ::close(fd);
                continue;
            }
            raw->thread = std::thread([this, raw] { Serve(raw); });
            m_conns.push_back(std::move(c));
        }
    }
}

void BoardHost::Serve(Conn* c) {
    if (c->kind == kCtlIndex)
        ServeCtl(c);
    else
        ServePipe(c);
    // Has to be the last use of c. The socket stays open until ReapFinished has joined this
    // thread.
    c->done = true;
}

namespace {
// What a pipe connection received and has not used yet: a request's header
// and the data of a write up to this size come in with one receive call.
constexpr std::size_t kInBufBytes = 64 * 1024;

// Unread bytes are those from pos up to end, with pos <= end <= b.size().
struct InBuf {
    std::vector<std::uint8_t> b = std::vector<std::uint8_t>(kInBufBytes);
    std::size_t pos = 0;
    std::size_t end = 0;
    std::size_t Have() const { return end - pos; }
    const std::uint8_t* At() const { return b.data() + pos; }
};

// At least need (at most kInBufBytes) bytes buffered; false on error or end of stream.
bool Need(int fd, InBuf& in, std::size_t need) {
    if (in.Have() >= need)
        return true;
    // Moves the unread bytes to the front to make room: with pos at 60000 and 100 bytes unread, a
    // need of 65536 would not fit behind them. Pointers taken from At() before this call are no
    // longer good.
    if (in.pos > 0) {
        std::memmove(in.b.data(), in.At(), in.Have());
        in.end -= in.pos;
        in.pos = 0;
    }
    while (in.end < need) {
        ssize_t k = ::recv(fd, in.b.data() + in.end, in.b.size() - in.end, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        in.end += static_cast<std::size_t>(k);
    }
    return true;
}
} // namespace

void BoardHost::ServePipe(Conn* c) {
    const unsigned pipe = static_cast<unsigned>(c->kind);
    std::vector<std::uint8_t> in, out;
    InBuf buf;
    while (!m_bStopping) {
        wire::PipeRequest rq;
        if (!Need(c->fd, buf, sizeof rq))
            return;
        std::memcpy(&rq, buf.At(), sizeof rq);
        buf.pos += sizeof rq;
        // Checked before any buffer is sized by the length the client sent.
        if (rq.len > wire::kMaxTransferBytes)
            return;
        if (rq.op == wire::kOpWrite) {
            const std::uint8_t* data;
            if (rq.len <= kInBufBytes) {
                if (!Need(c->fd, buf, rq.len))
                    return;
                // Points into buf without a copy; it holds through the Write call, as the next
                // Need comes only with the next request.
                data = buf.At();
                buf.pos += rq.len;
            } else { // what came with the header, then the rest straight into place
                in.resize(rq.len);
                // With 60000 of 100000 bytes buffered, those are copied and 40000 received. The
                // buffer can't hold more than this write needs, so it is empty before RecvAll
                // reads past it.
                std::size_t have = buf.Have() < rq.len ? buf.Have() : rq.len;
                std::memcpy(in.data(), buf.At(), have);
                buf.pos += have;
                if (!wire::RecvAll(c->fd, in.data() + have, rq.len - have))
                    return;
                data = in.data();
            }
            DWORD st = m_backend.Write(pipe, data, rq.len, *c);
            if (m_bStopping)
                return; // unplugged: the transfer ends with the connection
            wire::PipeReply rp{st, st == ERROR_SUCCESS ? rq.len : 0u};
            if (!wire::SendAll(c->fd, &rp, sizeof rp))
                return;
        } else if (rq.op == wire::kOpRead) {
            out.clear();
            // A count left from the previous read would make this one skip the start of its
            // answer.
            c->answered = 0;
            DWORD st = m_backend.Read(pipe, rq.len, out, *c);
            if (m_bStopping)
                return;
            // The handle's side treats a reply longer than it asked for as a broken stream.
            if (out.size() > rq.len)
                out.resize(rq.len);
            wire::PipeReply rp{st, static_cast<std::uint32_t>(out.size())};
            if (c->answered > 0) { // partly or wholly sent already: finish that very frame
                if (c->answeredHdr.status != rp.status || c->answeredHdr.len != rp.len)
                    return; // a backend that broke its word: the stream can't be mended
                if (!wire::SendTwoFrom(c->fd, &rp, sizeof rp, out.data(), out.size(), c->answered))
                    return;
            } else if (!wire::SendTwo(c->fd, &rp, sizeof rp, out.data(), out.size())) {
                return;
            }
        } else {
            return; // not our protocol: drop the connection
        }
        // Reached only once the answer was sent; every failure above returns first.
        m_backend.AfterTransfer();
    }
}

void BoardHost::ServeCtl(Conn* c) {
    std::vector<std::uint8_t> in, out;
    while (!m_bStopping) {
        wire::CtlRequest rq;
        if (!wire::RecvAll(c->fd, &rq, sizeof rq) || rq.inLen > wire::kMaxCtlBytes)
            return;
        in.resize(rq.inLen);
        if (!wire::RecvAll(c->fd, in.data(), in.size()))
            return;
        out.clear();
        // Stands for an unknown op. Its input has been read by now, so the stream stays in step
        // and the connection can go on.
        DWORD st = ERROR_INVALID_PARAMETER;
        if (rq.op == wire::kCtlIdentity) {
            BoardIdentity id = m_backend.Identity();
            wire::WireIdentity w{};
            CopyText(w.name, sizeof w.name, id.name);
            CopyText(w.model, sizeof w.model, id.model);
            w.type = id.type;
            w.onInterface = id.onInterface ? 1 : 0;
            w.modelGiven = id.modelGiven ? 1 : 0;
            w.slot = static_cast<std::uint32_t>(m_nSlot);
            // Sent whole whatever outCap says; the asking side accepts only a reply of exactly
            // this size.
            out.resize(sizeof w);
            std::memcpy(out.data(), &w, sizeof w);
            st = ERROR_SUCCESS;
        } else if (rq.op == wire::kCtlIoctl) {
            std::size_t cap = rq.outCap < wire::kMaxCtlBytes ? rq.outCap : wire::kMaxCtlBytes;
            st = m_backend.Ioctl(rq.code, in, cap, out);
            // Holds the backend to the limit it was given, since the client refuses a longer
            // reply.
            if (out.size() > cap)
                out.resize(cap);
        }
        wire::PipeReply rp{st, static_cast<std::uint32_t>(out.size())};
        if (!wire::SendTwo(c->fd, &rp, sizeof rp, out.data(), out.size()))
            return;
    }
}

} // namespace tavro::devio
