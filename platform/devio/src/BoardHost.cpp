#include <platform/devio_host.h>

#include "DevioWire.h"

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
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

namespace {
// What a connection received and has not used yet: frame headers, and the
// data of a write up to this size, come in with one receive call.
constexpr std::size_t kInBufBytes = 64 * 1024;
// How long a board that has just moved a transfer keeps looking for the next
// request before it sleeps: longer than a client takes between the write and
// the read of one transfer, or between two transfers.
constexpr std::chrono::microseconds kBusyLook{100};

// What a connection is watched for; room to send is added only while an
// answer waits for it, since every receive of the handle's would report it.
constexpr std::uint32_t kConnEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

// epoll tags of the wake-up pipe and the listening sockets; a connection's tag is its Conn*.
constexpr std::uint64_t kWakeTag = 1;
constexpr std::uint64_t kListenTag = 2; // + listener index 0..9 (5..9: the TCP ones of 0..4)
constexpr int kListeners = 10;
} // namespace

// One accepted connection: a pipe handle's, or a control connection.
struct BoardHost::Conn {
    int fd = -1;
    int kind = 0; // pipe number, or kCtlIndex
    std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kInBufBytes);
    std::size_t pos = 0; // received, not yet used: in[pos, end)
    std::size_t end = 0;
    bool readable = false; // the socket may hold more than the buffer
    bool eof = false;      // the handle sends nothing more
    bool peerGone = false; // the handle closed or cut its stream: its reads get no answer
    bool broken = false;   // not our protocol, or an answer could not go out: dropped
    // The request being served.
    bool haveReq = false;
    wire::PipeRequest rq{};
    std::vector<std::uint8_t> big; // the data of a write above kInBufBytes
    std::size_t bigHave = 0;
    bool atHand = false;         // the request can be offered: a read, or a whole write
    bool tried = false;          // offered in this pass and still pending
    std::uint64_t readyAt = 0;   // m_nLooks when it came to hand: weighed only after a later look
    bool reading = false;   // a read the backend has not ended yet
    std::vector<std::uint8_t> out; // the read's bytes, or a control answer
    // The answer on its way out: hdr, then body.
    wire::PipeReply hdr{};
    const std::uint8_t* body = nullptr;
    std::size_t bodyLen = 0;
    std::size_t sent = 0;
    std::size_t total = 0; // 0: nothing to send
    bool afterTransfer = false;
    bool watchOut = false; // watched for room to send

    std::size_t Have() const { return end - pos; }
    void Answer(DWORD status, std::uint32_t len, const std::uint8_t* data, std::size_t n) {
        hdr = {status, len};
        body = data;
        bodyLen = n;
        sent = 0;
        total = sizeof hdr + n;
    }
    // Moves what the socket holds now into the buffer; the bytes moved.
    std::size_t Fill() {
        if (!readable || eof)
            return 0;
        if (pos == end)
            pos = end = 0;
        else if (end == in.size() && pos > 0)
            Compact();
        if (end == in.size())
            return 0;
        const std::size_t room = in.size() - end;
        ssize_t k;
        do {
            k = ::recv(fd, in.data() + end, room, MSG_DONTWAIT);
        } while (k < 0 && errno == EINTR);
        if (k > 0) {
            end += static_cast<std::size_t>(k);
            // A stream hands over all it holds: less than the room means it
            // is empty now (a closed handle's end still has to be read).
            if (static_cast<std::size_t>(k) < room && !peerGone)
                readable = false;
            return static_cast<std::size_t>(k);
        }
        if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            eof = true; // what came before a reset has been read
        else
            readable = false;
        return 0;
    }
    void Compact() {
        std::memmove(in.data(), in.data() + pos, Have());
        end -= pos;
        pos = 0;
    }
    // At least n (at most kInBufBytes) bytes buffered, if the socket has them now.
    bool Need(std::size_t n) {
        while (Have() < n) {
            if (pos + n > in.size())
                Compact();
            if (Fill() == 0)
                return false;
        }
        return true;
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
        std::fill(std::begin(m_tcpPort), std::end(m_tcpPort), std::uint16_t{0});
        return false;
    };
    if (m_bStarted)
        return fail("board already started");
    if (m_nSlot < 0)
        return fail("slot must not be negative");
    if (!MakeFolders(m_sFolder))
        return fail("can not create device folder " + m_sFolder + ": " + std::strerror(errno));
    std::string ctl = m_sPath + "/ctl";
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
            std::string why = "can not listen on " + p + ": " + std::strerror(errno);
            fail(why);
            RemoveFolder(m_sPath.c_str());
            return false;
        }
        ::fcntl(m_listen[i], F_SETFL, ::fcntl(m_listen[i], F_GETFL) | O_NONBLOCK);
    }
    for (int i = 0; i < 5 && m_bTcp; ++i) {
        m_listen[5 + i] = wire::ListenLoopbackTcp(&m_tcpPort[i]);
        if (m_listen[5 + i] < 0) {
            std::string why = std::string("can not listen on 127.0.0.1: ") + std::strerror(errno);
            fail(why);
            RemoveFolder(m_sPath.c_str());
            return false;
        }
        ::fcntl(m_listen[5 + i], F_SETFL, ::fcntl(m_listen[5 + i], F_GETFL) | O_NONBLOCK);
    }
    {
        std::lock_guard<std::mutex> g(m_wakeLock);
        if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) < 0) {
            m_wake[0] = m_wake[1] = -1;
            fail(std::string("pipe: ") + std::strerror(errno));
            RemoveFolder(m_sPath.c_str());
            return false;
        }
    }
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    bool watched = m_epoll >= 0;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    watched = watched && ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake[0], &ev) == 0;
    for (int i = 0; i < kListeners && watched; ++i) {
        if (m_listen[i] < 0)
            continue;
        ev.data.u64 = kListenTag + static_cast<std::uint64_t>(i);
        watched = ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listen[i], &ev) == 0;
    }
    if (!watched) {
        std::string why = std::string("epoll: ") + std::strerror(errno);
        if (m_epoll >= 0)
            ::close(m_epoll);
        m_epoll = -1;
        std::lock_guard<std::mutex> g(m_wakeLock);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
        m_wake[0] = m_wake[1] = -1;
        fail(why);
        RemoveFolder(m_sPath.c_str());
        return false;
    }
    m_bStopping = false;
    m_bStarted = true;
    m_thread = std::thread([this] { Run(); });
    return true;
}

void BoardHost::Notify() {
    std::lock_guard<std::mutex> g(m_wakeLock);
    if (m_wake[1] < 0)
        return;
    char b = 1;
    ssize_t ignored = ::write(m_wake[1], &b, 1); // full: a wake-up is pending anyway
    (void)ignored;
}

void BoardHost::Stop() {
    if (!m_bStarted)
        return;
    m_bStarted = false;
    m_bStopping = true;
    Notify();
    m_thread.join();
    {
        std::lock_guard<std::mutex> g(m_wakeLock);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
        m_wake[0] = m_wake[1] = -1;
    }
    // Transfers in flight fail on the handles' side.
    for (auto& c : m_conns)
        ::close(c->fd);
    m_conns.clear();
    ::close(m_epoll);
    m_epoll = -1;
    for (int& fd : m_listen) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    std::fill(std::begin(m_tcpPort), std::end(m_tcpPort), std::uint16_t{0});
    RemoveFolder(m_sPath.c_str());
}

// Connections are watched edge-triggered for input, output room and the
// handle's end, so nothing needs changing when a connection stops reading
// (back-pressure) or has an answer to send, and a closed handle is not
// reported again and again; what an edge announced stays marked in the Conn
// until a receive runs dry.
void BoardHost::Run() {
    // Until when to keep looking without sleeping: a while after the last
    // transfer moved (events that move nothing, such as room to send, do
    // not end it).
    BoardBackend::Clock::time_point busyUntil{};
    while (!m_bStopping) {
        // Timers are the loop's: whatever the backend left pending (a read
        // it can't answer yet, a write it holds until a time) is offered
        // again at the nearest time it names.
        int timeoutMs = -1;
        bool pending = false;
        for (auto& c : m_conns)
            pending = pending || c->atHand;
        const auto due = pending ? m_backend.NextDue() : BoardBackend::Clock::time_point::max();
        if (due != BoardBackend::Clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - BoardBackend::Clock::now()).count();
            timeoutMs = left < 1 ? 1 : static_cast<int>(std::min<long long>(left + 1, 60000)); // due already: soon, without spinning
        }
        // A board that has just moved a transfer keeps looking for a while
        // before it sleeps, as a board's controller polls its endpoints: the
        // read that follows a write, or the next transfer, then costs no
        // wake-up of this thread.
        int events = 0;
        while (events == 0 && !m_bStopping && BoardBackend::Clock::now() < busyUntil)
            events = Look(0);
        if (events == 0)
            events = Look(timeoutMs);
        if (events < 0)
            break;
        const std::uint64_t before = m_nTransfers;
        ServeRound();
        if (m_nTransfers != before)
            busyUntil = BoardBackend::Clock::now() + kBusyLook;
        for (auto it = m_conns.begin(); it != m_conns.end();) {
            Conn& c = **it;
            const bool heldWrite = c.atHand && c.rq.op == wire::kOpWrite;
            const bool done = c.broken || (c.eof && !heldWrite && (c.sent == c.total || c.peerGone));
            if (done) {
                ::close(c.fd); // leaves the epoll set with it
                it = m_conns.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// Waits up to timeoutMs (-1: no limit, 0: not at all) for what the epoll set
// reports and marks it; the number of events, -1 when the set failed.
int BoardHost::Look(int timeoutMs) {
    ++m_nLooks;
    epoll_event ev[64];
    int n = ::epoll_wait(m_epoll, ev, 64, timeoutMs);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    bool woken = false;
    for (int i = 0; i < n; ++i) {
        const std::uint64_t tag = ev[i].data.u64;
        if (tag == kWakeTag) {
            char drain[64];
            while (::read(m_wake[0], drain, sizeof drain) > 0) {
            }
            woken = true;
        } else if (tag >= kListenTag && tag < kListenTag + kListeners) {
            Accept(static_cast<int>(tag - kListenTag));
        } else {
            Conn* c = static_cast<Conn*>(ev[i].data.ptr);
            if (ev[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                c->readable = true;
            // Seen in this very look, so a handle closed before whatever
            // woke us is known to be gone before any read is answered.
            if (ev[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                c->peerGone = true;
        }
    }
    if (woken)
        m_backend.Woken();
    return n;
}

void BoardHost::WatchOut(Conn& c, bool on) {
    epoll_event ev{};
    ev.events = kConnEvents | (on ? EPOLLOUT : 0u);
    ev.data.ptr = &c;
    c.watchOut = ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &ev) == 0 && on;
}

// Sends what is left of the connection's answer; true once nothing is left.
bool BoardHost::Flush(Conn& c) {
    if (c.sent == c.total)
        return true;
    if (c.peerGone) { // nobody to take it: the answer is dropped, the data stays the board's loss
        c.sent = c.total = 0;
        c.afterTransfer = false;
        return true;
    }
    const std::size_t hdrLen = sizeof c.hdr;
    long k = c.sent < hdrLen ? wire::TrySendTwo(c.fd, reinterpret_cast<const char*>(&c.hdr) + c.sent,
                                                hdrLen - c.sent, c.body, c.bodyLen)
                             : wire::TrySendTwo(c.fd, c.body + (c.sent - hdrLen), c.total - c.sent, nullptr, 0);
    if (k < 0) {
        c.broken = true;
        return false;
    }
    c.sent += static_cast<std::size_t>(k);
    if (c.sent < c.total) {
        if (!c.watchOut)
            WatchOut(c, true);
        return false;
    }
    if (c.watchOut)
        WatchOut(c, false);
    c.sent = c.total = 0;
    if (c.afterTransfer) {
        c.afterTransfer = false;
        m_backend.AfterTransfer();
    }
    return true;
}

// The next request's header into c.rq; false when it has not come yet.
bool BoardHost::NextFrame(Conn& c) {
    if (!c.Need(sizeof c.rq))
        return false;
    std::memcpy(&c.rq, c.in.data() + c.pos, sizeof c.rq);
    c.pos += sizeof c.rq;
    c.haveReq = true;
    if (c.rq.len > wire::kMaxTransferBytes || (c.rq.op != wire::kOpWrite && c.rq.op != wire::kOpRead))
        c.broken = true; // not our protocol: the connection is dropped
    return !c.broken;
}

// Takes every handle that has connected: it may hold a write posted before
// one at hand. Its data is read at once.
void BoardHost::Accept(int socket) {
    for (;;) {
        int fd = ::accept4(m_listen[socket], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->kind = socket % 5;
        if (socket >= 5) {
            // Answers go out at once: a read's reply is what its handle waits for.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        c->readable = true;
        epoll_event ev{};
        ev.events = kConnEvents;
        ev.data.ptr = c.get();
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) < 0) {
            ::close(fd); // the handle sees its board gone
            continue;
        }
        m_conns.push_back(std::move(c));
    }
}

// Everything that can move now, in rounds until nothing moves. Which
// request at hand goes next is the order rule's (NextRequest), from what
// each request says had completed when it was started; a request is weighed
// only after a look at the epoll set that came after its bytes, so that the
// writes it comes after are among the requests weighed (whatever was posted
// before it is in its socket by then, though the previous look may have come
// too early for it, and a handle that went away before is known to be gone).
void BoardHost::ServeRound() {
    for (bool moved = true; moved && !m_bStopping;) {
        moved = false;
        for (auto& c : m_conns) {
            c->tried = false;
            moved = Gather(*c) || moved;
        }
        while (!m_bStopping) {
            bool fresh = false;
            for (auto& c : m_conns)
                fresh = fresh || (c->atHand && c->readyAt == m_nLooks);
            if (fresh) {
                Look(0);
                for (auto& c : m_conns)
                    moved = Gather(*c) || moved;
                continue;
            }
            m_order.clear();
            m_orderConns.clear();
            for (auto& c : m_conns) {
                // A frame cut short by its handle (a cancel) never comes
                // whole: it is dropped with its connection and holds back nothing.
                if (c->kind == kCtlIndex || !c->haveReq || c->broken || (c->eof && !c->atHand))
                    continue;
                PendingRequest r;
                r.pipe = static_cast<unsigned>(c->kind);
                r.seq = c->rq.seq;
                r.write = c->rq.op == wire::kOpWrite;
                r.whole = c->atHand;
                r.refused = c->tried;
                std::copy(std::begin(c->rq.after), std::end(c->rq.after), r.after.begin());
                m_order.push_back(r);
                m_orderConns.push_back(c.get());
            }
            const std::size_t i = NextRequest(m_order.data(), m_order.size(), m_pipeOrder);
            if (i == m_order.size())
                break;
            Conn& next = *m_orderConns[i];
            if (Offer(next)) {
                moved = true;
                Gather(next);
            } else {
                next.tried = true;
            }
        }
    }
}

// Moves a connection on as far as it goes without the backend: the rest of
// an answer goes out, control requests are served, the next request is
// received (a write with all its data). True when anything moved.
bool BoardHost::Gather(Conn& c) {
    bool moved = false;
    while (!c.broken && !m_bStopping && !c.atHand) {
        if (!Flush(c))
            return moved;
        if (c.kind == kCtlIndex) {
            if (!ServeCtl(c))
                return moved;
            moved = true;
            continue;
        }
        if (!c.haveReq) {
            if (!NextFrame(c))
                return moved;
            moved = true;
        }
        const std::size_t n = c.rq.len;
        if (c.rq.op == wire::kOpRead) {
            if (c.peerGone) { // its answer would go to nobody, or take the next read's
                c.haveReq = false;
                continue;
            }
            c.atHand = true;
        } else if (n <= kInBufBytes) {
            c.atHand = c.Need(n);
        } else {
            const std::size_t before = c.bigHave;
            if (c.big.size() != n) { // what came with the header, then the rest straight into place
                c.big.resize(n);
                c.bigHave = std::min(c.Have(), n);
                std::memcpy(c.big.data(), c.in.data() + c.pos, c.bigHave);
                c.pos += c.bigHave;
            }
            while (c.bigHave < n && c.readable && !c.eof) {
                ssize_t k = ::recv(c.fd, c.big.data() + c.bigHave, n - c.bigHave, MSG_DONTWAIT);
                if (k > 0)
                    c.bigHave += static_cast<std::size_t>(k);
                else if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    c.eof = true;
                else if (errno != EINTR)
                    c.readable = false;
            }
            c.atHand = c.bigHave == n;
            moved = moved || c.bigHave > before;
        }
        if (!c.atHand)
            return moved;
        c.readyAt = m_nLooks;
        moved = true;
    }
    return moved;
}

// Offers the request at hand to the backend; true once it is done with.
bool BoardHost::Offer(Conn& c) {
    const unsigned pipe = static_cast<unsigned>(c.kind);
    const std::size_t n = c.rq.len;
    if (c.rq.op == wire::kOpRead) {
        const bool first = !c.reading;
        if (c.peerGone) {
            c.atHand = c.haveReq = c.reading = false;
            return true;
        }
        if (first) {
            c.out.clear();
            c.reading = true;
        }
        DWORD st = m_backend.Read(pipe, n, c.out, first);
        if (st == ERROR_IO_PENDING)
            return false;
        if (c.out.size() > n)
            c.out.resize(n);
        c.atHand = c.haveReq = c.reading = false;
        c.Answer(st, static_cast<std::uint32_t>(c.out.size()), c.out.data(), c.out.size());
        c.afterTransfer = true;
        ++m_nTransfers;
        return true;
    }
    const std::uint8_t* data = n <= kInBufBytes ? c.in.data() + c.pos : c.big.data();
    DWORD st = m_backend.Write(pipe, data, n);
    if (st == ERROR_IO_PENDING)
        return false;
    c.atHand = c.haveReq = false;
    if (n <= kInBufBytes)
        c.pos += n;
    else
        std::vector<std::uint8_t>().swap(c.big);
    c.bigHave = 0;
    if (st != ERROR_SUCCESS)
        c.Answer(st, wire::kRefusedWrite, nullptr, 0);
    ++m_nTransfers;
    m_backend.AfterTransfer();
    return true;
}

bool BoardHost::ServeCtl(Conn& c) {
    wire::CtlRequest rq;
    if (!c.Need(sizeof rq))
        return false;
    std::memcpy(&rq, c.in.data() + c.pos, sizeof rq);
    if (rq.inLen > wire::kMaxCtlBytes) {
        c.broken = true;
        return false;
    }
    if (!c.Need(sizeof rq + rq.inLen))
        return false;
    std::vector<std::uint8_t> in(c.in.data() + c.pos + sizeof rq, c.in.data() + c.pos + sizeof rq + rq.inLen);
    c.pos += sizeof rq + rq.inLen;
    c.out.clear();
    DWORD st = ERROR_INVALID_PARAMETER;
    if (rq.op == wire::kCtlIdentity) {
        BoardIdentity id = m_backend.Identity();
        wire::WireIdentity w{};
        CopyText(w.name, sizeof w.name, id.name);
        CopyText(w.model, sizeof w.model, id.model);
        w.type = id.type;
        static_assert(sizeof w.interfaceClass == sizeof id.interfaceClass, "a GUID is 16 bytes");
        std::memcpy(w.interfaceClass, &id.interfaceClass, sizeof w.interfaceClass);
        w.modelGiven = id.modelGiven ? 1 : 0;
        w.slot = static_cast<std::uint32_t>(m_nSlot);
        c.out.resize(sizeof w);
        std::memcpy(c.out.data(), &w, sizeof w);
        st = ERROR_SUCCESS;
    } else if (rq.op == wire::kCtlIoctl) {
        std::size_t cap = rq.outCap < wire::kMaxCtlBytes ? rq.outCap : wire::kMaxCtlBytes;
        st = m_backend.Ioctl(rq.code, in, cap, c.out);
        if (c.out.size() > cap)
            c.out.resize(cap);
    }
    c.Answer(st, static_cast<std::uint32_t>(c.out.size()), c.out.data(), c.out.size());
    return true;
}

} // namespace tavro::devio

