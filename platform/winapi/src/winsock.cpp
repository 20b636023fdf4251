/*
 * Maps Winsock calls onto POSIX sockets, with errno as the per-thread store of the last error: a
 * failed socket call leaves its cause there, and WSAGetLastError translates it only when asked.
 * recv and send repeat a call that a signal interrupted, so callers do not see WSAEINTR from them.
 * select merges its three sets into one PollTable, waits in poll against a fixed deadline, then
 * cuts each set down from the table's results. The start-up count is the only variable shared
 * between threads here, and no socket call consults it.
 */
#include <platform/winsock.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

std::atomic<int> g_nStartups{0};

// Winsock reports a failed call through WSAGetLastError; on POSIX that is
// errno, so a failure path must set errno last.
int Fail(int nErrno) {
    errno = nErrno;
    return SOCKET_ERROR;
}

} // namespace

int WSATranslateErrno(int nErrno) {
    switch (nErrno) {
    case 0:
        return 0;
    case EINTR:
        return WSAEINTR;
    case EBADF:
        return WSAENOTSOCK; // a descriptor that is no socket (any more)
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EACCES:
        return WSAEACCES;
    case EPERM:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
        return WSAEMFILE;
    case ENFILE:
        return WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
    // Compiled only where the two values differ; where they are equal, as on Linux, a second case
    // label with the same value would not compile.
    case EAGAIN:
        return WSAEWOULDBLOCK;
#endif
    case EWOULDBLOCK:
        return WSAEWOULDBLOCK;
    case EINPROGRESS:
        return WSAEINPROGRESS;
    case EALREADY:
        return WSAEALREADY;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
        return WSAECONNRESET;
    case EPIPE:
        return WSAECONNRESET; // we never shut down ourselves: the peer is gone
    case ENOBUFS:
        return WSAENOBUFS;
    case ENOMEM:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    default:
        return WSASYSCALLFAILURE;
    }
}

int WSAGetLastError() {
    return WSATranslateErrno(errno);
}

void WSASetLastError(int iError) {
    // Only the codes this layer produces need a way back; others become EINVAL.
    switch (iError) {
    case 0:
        errno = 0;
        break;
    case WSAEWOULDBLOCK:
        errno = EWOULDBLOCK;
        break;
    case WSAECONNRESET:
        errno = ECONNRESET;
        break;
    case WSAECONNABORTED:
        errno = ECONNABORTED;
        break;
    case WSAENETRESET:
        errno = ENETRESET;
        break;
    case WSAENOTSOCK:
        errno = ENOTSOCK;
        break;
    case WSAEINTR:
        errno = EINTR;
        break;
    default:
        errno = EINVAL;
        break;
    }
}

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
    const int nMajor = wVersionRequested & 0xFF;
    const int nMinor = (wVersionRequested >> 8) & 0xFF;
    // The major version sits in the low byte: 0x0202 is 2.2 and passes, 0x0102 is 2.1 and fails,
    // 0x0003 is 3.0 and passes but is still answered with 2.2.
    if (lpWSAData == nullptr || nMajor < 2 || (nMajor == 2 && nMinor < 2))
        return WSAVERNOTSUPPORTED;
    std::memset(lpWSAData, 0, sizeof(*lpWSAData));
    lpWSAData->wVersion = MAKEWORD(2, 2);
    lpWSAData->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(lpWSAData->szDescription, "POSIX sockets");
    std::strcpy(lpWSAData->szSystemStatus, "Running");
    ++g_nStartups;
    return 0;
}

int WSACleanup() {
    int n = g_nStartups.load();
    while (n > 0) {
        // A failed exchange reloads n with the current count, so the loop tests it against zero
        // again. When two threads race for the last start-up, one gets 0 and the other fails, and
        // the count never drops below zero.
        if (g_nStartups.compare_exchange_weak(n, n - 1))
            return 0;
    }
    return Fail(EINVAL); // nothing to clean up
}

int closesocket(SOCKET s) {
    // A close interrupted by a signal has still released the descriptor on
    // Linux; retrying could close somebody else's.
    if (::close(s) != 0 && errno != EINTR)
        return SOCKET_ERROR;
    return 0;
}

int PrepareListenSocket(SOCKET s) {
    int nReuse = 1;
    return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &nReuse, sizeof(nReuse)) == 0 ? 0 : SOCKET_ERROR;
}

const char* SocketErrorText() {
    return errno == 0 ? "" : std::strerror(errno);
}

int ioctlsocket(SOCKET s, long cmd, u_long* argp) {
    if (cmd != static_cast<long>(FIONBIO) || argp == nullptr)
        return Fail(EINVAL);
    const int nFlags = ::fcntl(s, F_GETFL, 0);
    if (nFlags < 0)
        return SOCKET_ERROR;
    // Changes only O_NONBLOCK and carries the descriptor's other status flags over, since F_SETFL
    // replaces them as a set.
    const int nNew = *argp ? (nFlags | O_NONBLOCK) : (nFlags & ~O_NONBLOCK);
    if (nNew != nFlags && ::fcntl(s, F_SETFL, nNew) < 0)
        return SOCKET_ERROR;
    return 0;
}

int recv(SOCKET s, char* buf, int len, int flags) {
    // Tested before the cast to size_t, which would turn -1 into an enormous length.
    if (len < 0)
        return Fail(EINVAL);
    for (;;) {
        const ssize_t n = ::recv(s, static_cast<void*>(buf), static_cast<size_t>(len), flags);
        if (n >= 0)
            return static_cast<int>(n);
        // EINTR means that no byte was transferred, so repeating the whole call neither loses nor
        // doubles data.
        if (errno != EINTR)
            return SOCKET_ERROR;
    }
}

int send(SOCKET s, const char* buf, int len, int flags) {
    if (len < 0)
        return Fail(EINVAL);
    for (;;) {
        // With MSG_NOSIGNAL a vanished peer shows up as EPIPE, which WSATranslateErrno reports as
        // WSAECONNRESET.
        const ssize_t n =
            ::send(s, static_cast<const void*>(buf), static_cast<size_t>(len), flags | MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR)
            return SOCKET_ERROR;
    }
}

namespace tavro {
namespace winsock {

namespace {

// Room for three full sets without a common socket, 3 * 64 = 192 entries, so Add needs no bounds
// check of its own.
constexpr int kMaxPollFds = 3 * FD_SETSIZE;

// The poll array for one select call, with one entry per distinct socket. Only aFds[0, nFds) is
// initialised.
struct PollTable {
    pollfd aFds[kMaxPollFds];
    int nFds = 0;

    void Add(const fd_set* set, short nEvents) {
        if (set == nullptr)
            return;
        for (u_int i = 0; i < set->fd_count; ++i) {
            const SOCKET s = set->fd_array[i];
            int j = 0;
            while (j < nFds && aFds[j].fd != s)
                ++j;
            if (j == nFds) {
                aFds[nFds].fd = s;
                aFds[nFds].events = 0;
                aFds[nFds].revents = 0;
                ++nFds;
            }
            // Here j is the entry found or the one just added. Socket 5 in both the read and the
            // write set gives one entry with POLLIN | POLLOUT.
            aFds[j].events = static_cast<short>(aFds[j].events | nEvents);
        }
    }

    short ReventsOf(SOCKET s) const {
        for (int j = 0; j < nFds; ++j)
            if (aFds[j].fd == s)
                return aFds[j].revents;
        return 0;
    }
};

// Keeps in set only the sockets whose poll result has one of the bits.
int Filter(fd_set* set, const PollTable& table, short nBits) {
    if (set == nullptr)
        return 0;
    // Compacts in place and keeps the order; nKept never exceeds i, so no unread element is
    // overwritten. With 7 not ready, {4, 7, 9} becomes {4, 9} and the count 2.
    u_int nKept = 0;
    for (u_int i = 0; i < set->fd_count; ++i) {
        const SOCKET s = set->fd_array[i];
        if (table.ReventsOf(s) & nBits)
            set->fd_array[nKept++] = s;
    }
    set->fd_count = nKept;
    return static_cast<int>(nKept);
}

} // namespace

int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout) {
    (void)nfds;
    PollTable table;
    // POLLERR and POLLHUP need not be requested, because poll reports them regardless of events.
    table.Add(readfds, POLLIN);
    table.Add(writefds, POLLOUT);
    table.Add(exceptfds, POLLPRI);
    if (table.nFds == 0)
        return Fail(EINVAL);
    if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0))
        return Fail(EINVAL);

    using Clock = std::chrono::steady_clock;
    // The deadline is computed once, so a wait resumed after a signal gets only the time that is
    // left, not the full time-out again.
    const bool bForever = timeout == nullptr;
    Clock::time_point tEnd{};
    if (!bForever)
        tEnd = Clock::now() + std::chrono::seconds(timeout->tv_sec) +
               std::chrono::microseconds(timeout->tv_usec);

    int nReady;
    for (;;) {
        int nWaitMs = -1;
        if (!bForever) {
            // Rounded up, because rounding down would end the wait early: 1500 microseconds become
            // 2 ms, and a remainder of 0.3 ms becomes 1 rather than 0.
            const auto tLeft = std::chrono::ceil<std::chrono::milliseconds>(tEnd - Clock::now()).count();
            nWaitMs = tLeft <= 0 ? 0 : (tLeft > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(tLeft));
        }
        nReady = ::poll(table.aFds, static_cast<nfds_t>(table.nFds), nWaitMs);
        if (nReady >= 0)
            break;
        if (errno != EINTR)
            return SOCKET_ERROR;
    }
    // poll flags a closed descriptor in revents instead of failing. This check precedes the
    // filters, so on this error the caller's sets are still unchanged.
    for (int j = 0; j < table.nFds; ++j)
        if (table.aFds[j].revents & POLLNVAL)
            return Fail(ENOTSOCK);

    // Winsock counts a closed or reset connection as readable, and a socket in
    // error as writable, so that the next recv or send reports the reason.
    int nCount = 0;
    // Totals the sets instead of returning nReady, which counts a socket once: socket 5 ready for
    // both reading and writing gives 2. After a time-out all revents are 0, so the same calls
    // empty the sets and return 0.
    nCount += Filter(readfds, table, POLLIN | POLLHUP | POLLERR | POLLRDHUP);
    nCount += Filter(writefds, table, POLLOUT | POLLERR | POLLHUP);
    nCount += Filter(exceptfds, table, POLLPRI);
    return nCount;
}

} // namespace winsock
} // namespace tavro
