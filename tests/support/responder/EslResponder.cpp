/*
 * Serves ESL requests over a loopback TCP socket on a background thread. The constructor listens
 * and starts Run, which accepts one client and stays in Serve until that connection ends, while
 * further clients wait in the listen backlog. Serve gathers bytes, cuts them into packets with
 * FrameLength, passes each to Execute and hands a non-empty reply to SendReply. Test calls and the
 * thread share memory, counters and reply settings under m_mutex, which is not held while the
 * thread polls or sends. A byte the destructor writes to m_wake ends polls and pauses alike.
 */
#include "EslResponder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tavro_test {

namespace {

// Longest packet the responder buffers; anything claiming more is garbage
// and ends the connection.
constexpr std::size_t kMaxPacketBytes = 1 << 20;

// Copies through memcpy because a field inside a packet need not be aligned for a DWORD; the bytes
// are taken in host order.
DWORD Load32(const std::uint8_t* p) {
    DWORD v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void Store32(std::uint8_t* p, DWORD v) { std::memcpy(p, &v, sizeof v); }

// Length of the packet at the front of `n` buffered bytes, or 0 when more
// bytes are needed to tell.
std::size_t FrameLength(const std::uint8_t* p, std::size_t n) {
    if (n <= TAVRO_ESL_HEADER_BYTES)
        return 0;
    switch (p[TAVRO_ESL_OFS_PKTTYPE]) {
    case TAVRO_PKT_DATA:
        // Too short to read the type and count yet, so the fixed size is returned: it exceeds n,
        // and Serve goes on receiving.
        if (n < TAVRO_ESL_FIXED_BYTES)
            return TAVRO_ESL_FIXED_BYTES;
        return p[TAVRO_ESL_OFS_TYPE] == TAVRO_ESL_TYPE_WRITE
                   ? TAVRO_ESL_FIXED_BYTES + 2 * static_cast<std::size_t>(Load32(p + TAVRO_ESL_OFS_DATACNT))
                   : TAVRO_ESL_FIXED_BYTES;
    case TAVRO_PKT_RESERVED0:
        return 12;
    case TAVRO_PKT_RESERVED1:
        // The word at offset 8 counts the bytes after the first 12, so a value of 20 makes a
        // packet of 32 bytes.
        return n < 12 ? 12 : 12 + static_cast<std::size_t>(Load32(p + 8));
    default:
        return TAVRO_ESL_HEADER_BYTES;
    }
}

// Letter case is ignored in the first five bytes, but the sixth must be zero.
bool MagicMatches(const std::uint8_t* p) {
    for (int i = 0; i < 5; ++i)
        if (std::toupper(p[i]) != TAVRO_ESL_MAGIC[i])
            return false;
    return p[5] == 0;
}

} // namespace

EslResponder::EslResponder(std::uint16_t port) : m_memory(kMemoryWords, 0) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        throw std::runtime_error("responder: socket failed");
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    // getsockname replaces the requested port in addr with the bound one, which matters when port
    // is 0. pipe2 comes last, so a failure anywhere in this chain leaves only m_listen to close.
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 4) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(m_wake, O_CLOEXEC) != 0) {
        // Taken before close, which may change errno. The destructor does not run after a throwing
        // constructor, hence the explicit close.
        std::string why = std::strerror(errno);
        ::close(m_listen);
        throw std::runtime_error("responder: cannot listen: " + why);
    }
    m_port = ntohs(addr.sin_port);
    // The thread starts with every signal blocked, so that signals meant for
    // the code under test (timers of an EINTR test, SIGPIPE) reach that code.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    m_thread = std::thread(&EslResponder::Run, this);
    // The new thread has already inherited the full mask; only the constructing thread gets its
    // old one back.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

EslResponder::~EslResponder() {
    char c = 'x';
    while (::write(m_wake[1], &c, 1) < 0 && errno == EINTR) {
    }
    // The join must precede the closes, since the thread may still be polling these descriptors.
    m_thread.join();
    ::close(m_listen);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void EslResponder::SetLatencies(EslLatencies lat) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_default = lat;
}

void EslResponder::QueueLatencies(EslLatencies lat) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queued.push_back(lat);
}

void EslResponder::SetSplit(std::size_t pieceBytes, int pauseMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pieceBytes = pieceBytes;
    m_pauseMs = pauseMs;
}

void EslResponder::SetReplyDelay(int ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delayMs = ms;
}

// The cut waits for the next request that gets a reply; packets that are dropped without one leave
// it armed.
void EslResponder::CloseMidReply(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cutNext = true;
    m_cutBytes = bytes;
}

void EslResponder::SetRecording(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recording = on;
}

std::vector<std::vector<std::uint8_t>> EslResponder::Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::size_t EslResponder::RequestCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requestCount;
}

// The count runs from construction and does not depend on recording, so packets that arrived
// before the call count towards n.
bool EslResponder::WaitForRequests(std::size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_requestCount >= n; });
}

int EslResponder::Connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

bool EslResponder::WaitForDisconnects(int n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_disconnects >= n; });
}

std::vector<WORD> EslResponder::Memory() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_memory;
}

// Words past the end are dropped: four words at address 4094 store only the first two.
void EslResponder::SetMemory(std::size_t wordAddress, const std::vector<WORD>& words) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::size_t i = 0; i < words.size() && wordAddress + i < kMemoryWords; ++i)
        m_memory[wordAddress + i] = words[i];
}

// Sleeps by polling the wake pipe, so destruction cuts a long delay short. The deadline is fixed
// up front, so an interrupting signal does not restart the full wait.
bool EslResponder::Pause(int ms) {
    if (ms <= 0)
        return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd pfd{m_wake[0], POLLIN, 0};
        int r = ::poll(&pfd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (r < 0 && errno == EINTR)
            continue;
        return r == 0;
    }
}

void EslResponder::Run() {
    for (;;) {
        pollfd pfd[2] = {{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
        if (::poll(pfd, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The wake byte is never read, so the pipe stays readable and a stop noticed in Serve or
        // Pause is seen here again.
        if (pfd[0].revents != 0)
            return;
        if (pfd[1].revents & POLLIN) {
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_connections;
            }
            Serve(fd);
            ::close(fd);
        }
    }
}

void EslResponder::Serve(int fd) {
    std::vector<std::uint8_t> in;
    std::uint8_t chunk[65536];
    for (;;) {
        pollfd pfd[2] = {{m_wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(pfd, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (pfd[0].revents != 0)
            return;
        ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
        if (r < 0 && errno == EINTR)
            continue;
        // A receive error counts as a disconnect too, whereas connections ended from this side do
        // not.
        if (r <= 0) { // client gone
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_disconnects;
            m_cv.notify_all();
            return;
        }
        in.insert(in.end(), chunk, chunk + r);

        // One recv may bring several packets or part of one; whole ones are answered in order and
        // the rest stays in the buffer.
        for (;;) {
            std::size_t len = FrameLength(in.data(), in.size());
            // Checked before completeness, so an oversized claim ends the connection at once
            // instead of being buffered.
            if (len > kMaxPacketBytes)
                return;
            if (len == 0 || in.size() < len)
                break;
            bool cut = false;
            std::size_t cutBytes = 0;
            std::vector<std::uint8_t> reply = Execute(in.data(), len, cut, cutBytes);
            // Execute reads straight from this buffer, so the packet may be erased only after it
            // returns.
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len));
            if (!reply.empty() && !SendReply(fd, reply, cut, cutBytes))
                return;
        }
    }
}

// Replaces any failures still pending rather than adding to them; 0 cancels them.
void EslResponder::FailNext(int n, const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failNext = n;
    m_failReason = reason;
}

std::vector<std::uint8_t> EslResponder::Execute(const std::uint8_t* pkt, std::size_t len, bool& cut,
                                                std::size_t& cutBytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_requestCount;
    if (m_recording)
        m_requests.emplace_back(pkt, pkt + len);
    // The mutex is held until Execute returns, so a woken waiter already sees a write in Memory(),
    // though the reply may not have been sent yet.
    m_cv.notify_all();
    if (pkt[TAVRO_ESL_OFS_PKTTYPE] != TAVRO_PKT_DATA || !MagicMatches(pkt))
        return {};

    const BYTE type = pkt[TAVRO_ESL_OFS_TYPE];
    const DWORD addr = Load32(pkt + TAVRO_ESL_OFS_ADDR);
    const DWORD count = Load32(pkt + TAVRO_ESL_OFS_DATACNT);
    const bool write = type == TAVRO_ESL_TYPE_WRITE;
    const bool failed = m_failNext > 0;
    // Words outside the memory read as 0 and are not written.
    std::vector<std::uint8_t> reply(pkt, pkt + TAVRO_ESL_FIXED_BYTES);
    if (failed) {
        --m_failNext;
        if (write) {
            Store32(reply.data() + TAVRO_ESL_OFS_DATACNT, 0);
        } else {
            if (count > TAVRO_ESL_MAX_WORDS)
                return {};
            // The reason is cut to the requested size or padded with zeros: a read of 8 words
            // carries at most its first 16 bytes.
            reply.resize(TAVRO_ESL_FIXED_BYTES + 2 * std::size_t(count), 0);
            std::memcpy(reply.data() + TAVRO_ESL_OFS_DATA, m_failReason.data(),
                        std::min(m_failReason.size(), 2 * std::size_t(count)));
        }
    } else if (write) {
        for (DWORD i = 0; i < count; ++i) {
            WORD w;
            std::memcpy(&w, pkt + TAVRO_ESL_OFS_DATA + 2 * i, 2);
            // Widened before adding, so that address 0xFFFFFFFF plus 1 does not wrap round to word
            // 0.
            if (std::size_t(addr) + i < kMemoryWords)
                m_memory[addr + i] = w;
        }
        // A write reply is just the fixed part of the request with its data count zeroed.
        Store32(reply.data() + TAVRO_ESL_OFS_DATACNT, 0);
    } else {
        if (count > TAVRO_ESL_MAX_WORDS)
            return {}; // would never fit the server's buffers
        reply.resize(TAVRO_ESL_FIXED_BYTES + 2 * std::size_t(count));
        for (DWORD i = 0; i < count; ++i) {
            WORD w = std::size_t(addr) + i < kMemoryWords ? m_memory[addr + i] : 0;
            std::memcpy(reply.data() + TAVRO_ESL_OFS_DATA + 2 * i, &w, 2);
        }
    }
    reply[TAVRO_ESL_OFS_TYPE] = BYTE((write ? TAVRO_ESL_TYPE_WRITE : TAVRO_ESL_TYPE_READ) |
                                     (failed ? TAVRO_ESL_TYPE_FAILED : 0));
    EslLatencies lat = m_default;
    // Only requests that get this far use up a queued set; failed transfers do so too.
    if (!m_queued.empty()) {
        lat = m_queued.front();
        m_queued.pop_front();
    }
    Store32(reply.data() + TAVRO_ESL_OFS_REQLAT, lat.req);
    Store32(reply.data() + TAVRO_ESL_OFS_RESPLAT, lat.resp);
    Store32(reply.data() + TAVRO_ESL_OFS_OPLAT, lat.op);
    cut = m_cutNext;
    cutBytes = m_cutBytes;
    m_cutNext = false;
    return reply;
}

bool EslResponder::SendReply(int fd, const std::vector<std::uint8_t>& reply, bool cut, std::size_t cutBytes) {
    std::size_t piece, total = reply.size();
    int pauseMs, delayMs;
    {
        // Settings are copied once per reply, so a change made during a slow reply applies from
        // the next one.
        std::lock_guard<std::mutex> lock(m_mutex);
        piece = m_pieceBytes;
        pauseMs = m_pauseMs;
        delayMs = m_delayMs;
    }
    if (cut)
        total = std::min(total, cutBytes);
    if (piece == 0)
        piece = reply.size();
    if (!Pause(delayMs))
        return false;
    std::size_t off = 0;
    // With pieces of 20 bytes, a 50-byte reply leaves as 20, 20 and 10 with two pauses. A cut at 0
    // skips the loop and goes straight to closing.
    while (off < total) {
        if (off > 0 && !Pause(pauseMs))
            return false;
        std::size_t n = std::min(piece, total - off);
        // send may take less than asked, so the piece is finished before the next pause.
        while (n > 0) {
            ssize_t s = ::send(fd, reply.data() + off, n, MSG_NOSIGNAL);
            if (s < 0 && errno == EINTR)
                continue;
            if (s <= 0)
                return false;
            off += std::size_t(s);
            n -= std::size_t(s);
        }
    }
    return !cut; // a cut reply ends the connection
}

} // namespace tavro_test
