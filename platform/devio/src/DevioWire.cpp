/*
 * Moves whole byte blocks over stream sockets and makes the sockets that carry them, connected or
 * listening. The sends without a deadline end in one loop that resumes after partial sends and
 * signals; the deadline variants add non-blocking calls and a poll between them. A failed transfer
 * may already have moved part of its bytes, and the bool results do not say how many. Apart from
 * the caller's stop flag no state is shared, and a returned descriptor belongs to the caller.
 */
#include "DevioWire.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavro::devio::wire {

// Waits until fd is ready for events; false once the deadline passed (or poll failed).
static bool ReadyBefore(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Computed afresh on each pass, so repeated signals cannot stretch the wait. The cast
        // truncates: with 0.9 ms left the count is 0 and the deadline is treated as passed.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd pfd{fd, events, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        // An error or hang-up also makes poll return above 0; the caller's next send or recv then
        // reports it.
        return r > 0;
    }
}

// All n bytes, blocking as long as it takes (no deadline) or until the deadline.
static bool SendAllBy(int fd, const void* data, std::size_t n, const std::chrono::steady_clock::time_point* deadline) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // The send is tried before any poll, so the deadline matters only once the socket is full:
        // with room in it, data still goes out after the deadline.
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
        if (k < 0 && deadline && (errno == EAGAIN || errno == EWOULDBLOCK) && ReadyBefore(fd, POLLOUT, *deadline))
            continue;
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool SendAll(int fd, const void* data, std::size_t n) { return SendAllBy(fd, data, n, nullptr); }

bool SendTwo(int fd, const void* a, std::size_t na, const void* b, std::size_t nb) {
    // One system call for header and data in the common case, so a small
    // transfer costs one wake-up of the peer.
    iovec iov[2] = {{const_cast<void*>(a), na}, {const_cast<void*>(b), nb}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = nb > 0 ? 2 : 1;
    ssize_t k;
    do {
        k = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (k < 0 && errno == EINTR);
    if (k < 0)
        return false;
    std::size_t sent = static_cast<std::size_t>(k);
    // The kernel may stop inside either block. With na = 16 and nb = 100, sent = 10 leaves 6 bytes
    // of a and all of b; sent = 50 leaves b from offset 34, 66 bytes.
    if (sent < na)
        return SendAll(fd, static_cast<const char*>(a) + sent, na - sent) && SendAll(fd, b, nb);
    sent -= na;
    return SendAll(fd, static_cast<const char*>(b) + sent, nb - sent);
}

// skip can be the count TrySendTwo returned. It must not exceed na + nb, or the unsigned
// subtraction wraps. With na = 16, skip = 20 resumes at b + 4.
bool SendTwoFrom(int fd, const void* a, std::size_t na, const void* b, std::size_t nb, std::size_t skip) {
    if (skip >= na)
        return SendAll(fd, static_cast<const char*>(b) + (skip - na), nb - (skip - na));
    return SendTwo(fd, static_cast<const char*>(a) + skip, na - skip, b, nb);
}

long TrySendTwo(int fd, const void* a, std::size_t na, const void* b, std::size_t nb) {
    iovec iov[2] = {{const_cast<void*>(a), na}, {const_cast<void*>(b), nb}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = nb > 0 ? 2 : 1;
    ssize_t k;
    do {
        k = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (k < 0 && errno == EINTR);
    // A full socket gives 0, not an error, so the caller can tell "try later" from a broken
    // connection.
    if (k < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return static_cast<long>(k);
}

bool RecvAll(int fd, void* data, std::size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t k = ::recv(fd, p, n, 0);
        if (k < 0 && errno == EINTR)
            continue;
        // 0 is the peer's end of stream; errno is not set for it.
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool SendAllUntil(int fd, const void* data, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    return SendAllBy(fd, data, n, &deadline);
}

bool RecvAllUntil(int fd, void* data, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        // Polled before every recv, so an expired deadline fails even if bytes are already
        // waiting, unlike SendAllUntil.
        if (!ReadyBefore(fd, POLLIN, deadline))
            return false;
        ssize_t k = ::recv(fd, p, n, MSG_DONTWAIT);
        if (k < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

static bool FillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // Equality is refused too, because the copy below needs one more byte for the terminating NUL.
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int ConnectUnix(const std::string& path, std::chrono::milliseconds timeout, const std::atomic<bool>* stop) {
    constexpr std::chrono::microseconds kStopSlice{5000};
    sockaddr_un addr;
    if (!FillAddress(path, addr))
        return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A stream connect waits for room in the listener's backlog at most the
    // socket's send time-out (then EAGAIN), and wakes as soon as the board
    // accepts; the time-out is cleared again for the connection's own use.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int r;
    for (;;) {
        // Checked before every attempt, so a stop set beforehand prevents even the first connect.
        if (stop && stop->load(std::memory_order_acquire)) {
            r = -1;
            errno = EINTR;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            left = std::chrono::microseconds(1); // one try without waiting (0 would mean no limit)
        // With 12 ms left the waits are about 5, 5 and 2 ms. The last is not sliced, so its EAGAIN
        // ends the loop as the real time-out.
        const bool sliced = stop && left > kStopSlice;
        if (sliced)
            left = kStopSlice;
        timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // errno is stale after a successful connect, which is why r == 0 is tested first below.
        const bool again = errno == EINTR || (sliced && (errno == EAGAIN || errno == EINPROGRESS));
        if (r == 0 || !again || std::chrono::steady_clock::now() >= deadline)
            break;
    }
    if (r < 0) {
        // Saved because close may change errno; EINPROGRESS is turned into the EAGAIN that callers
        // expect for a time-out.
        int e = errno == EINPROGRESS ? EAGAIN : errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    // Zero means no limit, so later blocking sends are not cut short by the connect's time-out.
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    return fd;
}

int ListenUnix(const std::string& path) {
    sockaddr_un addr;
    if (!FillAddress(path, addr))
        return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ::unlink(path.c_str());
    // bind fails on an existing path, hence the unlink first; its result is ignored since the file
    // is often absent.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 64) < 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int ListenLoopbackTcp(std::uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname then writes the chosen port into addr. *port is
    // set only on success.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 64) < 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

} // namespace tavro::devio::wire
