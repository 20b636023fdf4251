// Windows Sockets 2.2 as the server uses it, served by POSIX sockets.
//
// Contract, call by call (each behaves as its Winsock namesake, with these notes):
// - WSAStartup(version, data): counts start-ups; fails with WSAVERNOTSUPPORTED
//   (returned, not through WSAGetLastError) for a version below 2.2 or a null data
//   pointer. WSACleanup: undoes one start-up; SOCKET_ERROR (WSAEINVAL) when
//   none is left. Neither blocks. Sockets work without a start-up on POSIX; the
//   count exists so that callers keep their start-ups and clean-ups paired.
// - socket, bind, listen, accept: the POSIX calls themselves. Their Winsock
//   arguments convert implicitly and their failure values equal INVALID_SOCKET
//   and SOCKET_ERROR, so Winsock code calls them unchanged. accept blocks unless
//   the listening socket is non-blocking or select reported it readable.
// - recv(s, buf, len, flags): at most len bytes into the caller's buf. Returns
//   the count, 0 when the peer closed, SOCKET_ERROR on failure. On a
//   non-blocking socket with nothing to read it fails with WSAEWOULDBLOCK.
// - send(s, buf, len, flags): one send of at most len bytes from the caller's
//   buf; returns the count taken (possibly fewer than len on a non-blocking
//   socket) or SOCKET_ERROR. Never raises SIGPIPE: a peer that is gone gives
//   SOCKET_ERROR with WSAECONNRESET.
// - closesocket(s): releases the descriptor; 0 or SOCKET_ERROR.
// - ioctlsocket(s, FIONBIO, &on): non-blocking mode on (non-zero) or off. Any
//   other command fails with WSAEINVAL.
// - select(ignored, read, write, except, timeout): waits until a socket of one
//   of the sets is ready or the time-out (null: no limit) has passed, built on
//   poll, so descriptor numbers of any size work. On return each set holds only
//   its ready sockets; the result is their total count (a socket ready in two
//   sets counts twice), 0 after the time-out, SOCKET_ERROR on failure (all sets
//   empty: WSAEINVAL; a closed descriptor in a set: WSAENOTSOCK). A socket
//   counts as readable also when its peer closed or reset the connection, as
//   in Winsock. Signals do not interrupt it.
// - fd_set (also FD_SET as a type name, as Winsock spells it): an array of at
//   most FD_SETSIZE = 64 sockets without duplicates. FD_SET(s, set) adds a
//   socket that is not yet there and adds nothing to a full set; FD_CLR removes
//   it; FD_ISSET tests; FD_ZERO empties. The POSIX macros of the same names are
//   replaced in every file that includes this header.
// - WSAGetLastError(): the Winsock code of the calling thread's last failed
//   call, read right after the failure (it is errno, translated in
//   WSATranslateErrno, the one place that maps errno to Winsock codes).
// Thread safety: every call may be made from any thread; one socket is used by
// one thread at a time.
//
// The Winsock set type lives in tavro::winsock so that it does not collide with
// the POSIX fd_set that the C library declares globally; select is found
// through the set's namespace, so `select(0, &r, &w, &e, &tv)` reads as in
// Winsock code.
#ifndef TAVRO_PLATFORM_WINSOCK_H
#define TAVRO_PLATFORM_WINSOCK_H

#include <platform/wintypes.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h> // TCP_NODELAY, which Winsock declares in its own header
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

typedef int SOCKET;
typedef struct sockaddr SOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN;

#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)

#ifndef MAKEWORD
#define MAKEWORD(low, high) ((WORD)(((BYTE)(low)) | (((WORD)((BYTE)(high))) << 8)))
#endif

// Winsock error codes the server and its tests rely on (WSABASEERR + BSD errno).
#define WSABASEERR 10000
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEMSGSIZE 10040
#define WSAEPROTONOSUPPORT 10043
#define WSAEOPNOTSUPP 10045
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTUNREACH 10065
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSASYSCALLFAILURE 10107 // an errno without a Winsock counterpart

struct WSADATA {
    WORD wVersion;     // version in use (low byte major)
    WORD wHighVersion; // highest version offered
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};
typedef WSADATA* LPWSADATA;

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int iError);
// errno -> Winsock code; unknown values give WSASYSCALLFAILURE.
int WSATranslateErrno(int nErrno);

int closesocket(SOCKET s);
int ioctlsocket(SOCKET s, long cmd, u_long* argp);
// Extension of this stand-in (on Windows nothing to do): gives a socket
// about to be bound for listening Winsock's rule, under which a port whose
// earlier connections still linger after their close (TIME_WAIT) can be bound
// again and one that another socket listens on cannot. POSIX refuses the
// first unless SO_REUSEADDR is set, and with it still refuses the second, so
// this is the POSIX spelling of Winsock's default, not address reuse in
// Winsock's sense. 0 or SOCKET_ERROR.
int PrepareListenSocket(SOCKET s);
// Extension of this stand-in (on Windows FormatMessage of WSAGetLastError):
// the system's text for the calling thread's last failed socket call, read
// right after it ("" when none failed). Valid until the thread's next call.
const char* SocketErrorText();
// Overloads of the POSIX calls with the Winsock argument types; the Winsock
// spelling (char buffer, int length) picks these.
int recv(SOCKET s, char* buf, int len, int flags);
int send(SOCKET s, const char* buf, int len, int flags);

#undef FD_SETSIZE
#define FD_SETSIZE 64

namespace tavro {
namespace winsock {

struct fd_set {
    u_int fd_count;              // sockets held, at most FD_SETSIZE
    SOCKET fd_array[FD_SETSIZE]; // fd_array[0, fd_count)
};

inline void FdZero(fd_set* set) {
    set->fd_count = 0;
}
inline bool FdIsSet(SOCKET s, const fd_set* set) {
    for (u_int i = 0; i < set->fd_count; ++i)
        if (set->fd_array[i] == s)
            return true;
    return false;
}
inline void FdAdd(SOCKET s, fd_set* set) {
    if (set->fd_count < FD_SETSIZE && !FdIsSet(s, set))
        set->fd_array[set->fd_count++] = s;
}
inline void FdClear(SOCKET s, fd_set* set) {
    for (u_int i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == s) {
            for (u_int j = i + 1; j < set->fd_count; ++j)
                set->fd_array[j - 1] = set->fd_array[j];
            --set->fd_count;
            return;
        }
    }
}

// nfds is ignored, as in Winsock.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout);

} // namespace winsock
} // namespace tavro

typedef tavro::winsock::fd_set FD_SET; // the Winsock type name; FD_SET(...) is the macro
typedef FD_SET* PFD_SET;

#undef FD_ZERO
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#define FD_ZERO(set) ::tavro::winsock::FdZero(set)
#define FD_SET(s, set) ::tavro::winsock::FdAdd((s), (set))
#define FD_CLR(s, set) ::tavro::winsock::FdClear((s), (set))
#define FD_ISSET(s, set) ::tavro::winsock::FdIsSet((s), (set))

#endif
