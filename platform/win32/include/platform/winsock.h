// Windows Sockets 2.2: the system's own <winsock2.h> and <ws2tcpip.h>
// (ws2_32.dll). The calls behave as documented by Windows; the notes in the
// POSIX stand-in's header describe the subset the server relies on.
#ifndef TAVRO_PLATFORM_WINSOCK_H
#define TAVRO_PLATFORM_WINSOCK_H

#include <platform/wintypes.h>

#include <winsock2.h>
#include <ws2tcpip.h>

// The stand-in's call for a socket about to be bound for listening: Winsock's
// own binding rule is the one the server wants, so there is nothing to do.
inline int PrepareListenSocket(SOCKET) {
    return 0;
}

// The system's text for the calling thread's last failed socket call
// (FormatMessageA of WSAGetLastError), read right after it; "" when none
// failed. Valid until the thread's next call.
const char* SocketErrorText();

#endif
