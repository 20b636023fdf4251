#include "TAVRO_Client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Waits until fd is ready for `events` or the time-out passes; retries when a
// signal interrupts the wait. Returns >0 ready, 0 time-out, <0 error (errno).
int WaitFor(int fd, short events, int timeoutMs) {
    pollfd pfd{fd, events, 0};
    for (;;) {
        int r = ::poll(&pfd, 1, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

} // namespace

CTAVRO_Client::CTAVRO_Client() : m_hSocket(-1) {}

CTAVRO_Client::~CTAVRO_Client() { Finalize(); }

void CTAVRO_Client::Fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(m_szErr, sizeof m_szErr, fmt, ap);
    va_end(ap);
}

void CTAVRO_Client::Drop() {
    if (m_hSocket >= 0)
        ::close(m_hSocket);
    m_hSocket = -1;
    m_bInit = false;
}

bool CTAVRO_Client::Init(int, char*, char*) {
    Fail("Interface not Support!");
    return false;
}

bool CTAVRO_Client::Init(char* Host, int nPort) {
    // A second Init replaces the connection instead of leaking it.
    Finalize();
    m_szSystemReason[0] = '\0';

    // CLOEXEC keeps the connection out of programs the simulation starts; it
    // is a descriptor flag, the socket itself stays a plain blocking one.
    m_hSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (m_hSocket < 0) {
        std::snprintf(m_szSystemReason, sizeof m_szSystemReason, "%s", std::strerror(errno));
        Fail("Socket  Failed!");
        return false;
    }

    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    if (Host != nullptr && ::inet_aton(Host, &addr.sin_addr) != 0) {
        // inet_aton also takes the short numeric forms ("127.1"); for a
        // dotted quad inet_pton agrees, for the short forms it refuses and
        // the inet_aton address stays.
        in_addr strict;
        if (::inet_pton(AF_INET, Host, &strict) == 1)
            addr.sin_addr = strict;
    } else {
        addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int gai = Host == nullptr ? EAI_NONAME : ::getaddrinfo(Host, nullptr, &hints, &res);
        if (gai != 0 || res == nullptr) {
            if (res != nullptr)
                ::freeaddrinfo(res);
            std::snprintf(m_szSystemReason, sizeof m_szSystemReason, "%s",
                          gai != 0 ? ::gai_strerror(gai) : "no IPv4 address");
            Fail("Host Not Found!");
            Drop();
            return false;
        }
        addr.sin_addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
        ::freeaddrinfo(res);
    }
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(nPort)); // modulo 65536

    int r = ::connect(m_hSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int why = r < 0 ? errno : 0;
    if (r < 0 && errno == EINTR) {
        // The connection goes on in the background; wait for its outcome.
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (WaitFor(m_hSocket, POLLOUT, -1) > 0 &&
            ::getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0)
            r = 0;
        else if (soErr != 0)
            why = soErr;
    }
    if (r < 0) {
        std::snprintf(m_szSystemReason, sizeof m_szSystemReason, "%s", std::strerror(why));
        Fail("Connection Failed!");
        Drop();
        return false;
    }
    m_bInit = true;
    return true;
}

bool CTAVRO_Client::Finalize() {
    if (m_bInit) {
        ::close(m_hSocket);
        m_bInit = false;
    }
    return true;
}

bool CTAVRO_Client::ESLReadData(WORD* pUserBuffer, unsigned int nSize, unsigned int Address) {
    return Transfer(TAVRO_ESL_TYPE_READ, pUserBuffer, nSize, Address);
}

bool CTAVRO_Client::ESLWriteData(WORD* pUserBuffer, unsigned int nSize, unsigned int Address) {
    return Transfer(TAVRO_ESL_TYPE_WRITE, pUserBuffer, nSize, Address);
}

bool CTAVRO_Client::SendAll(const unsigned char* p, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL: a server that has gone away must fail the transfer,
        // not kill the simulation with SIGPIPE.
        ssize_t sent = ::send(m_hSocket, p, n, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            Fail("Send Failed: %s", std::strerror(errno));
            return false;
        }
        p += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool CTAVRO_Client::RecvAll(unsigned char* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        int ready = WaitFor(m_hSocket, POLLIN, kReplyTimeoutMs);
        if (ready == 0) {
            Fail("Receive Failed: no reply from the server within %d ms (%zu of %zu bytes)",
                 kReplyTimeoutMs, got, n);
            return false;
        }
        if (ready < 0) {
            Fail("Receive Failed: %s", std::strerror(errno));
            return false;
        }
        ssize_t r = ::recv(m_hSocket, p + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            Fail("Receive Failed: %s (%zu of %zu bytes)", std::strerror(errno), got, n);
            return false;
        }
        if (r == 0) {
            Fail("Receive Failed: server closed the connection before the whole reply arrived "
                 "(%zu of %zu bytes)",
                 got, n);
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool CTAVRO_Client::Transfer(BYTE type, WORD* pUserBuffer, unsigned int nSize, unsigned int Address) {
    if (!m_bInit) {
        Fail("Interface is not initialized");
        return false;
    }
    // The server buffers one packet of at most 20000 bytes; checked before
    // any arithmetic so that 36 + 2 * nSize cannot overflow.
    if (nSize > TAVRO_ESL_MAX_WORDS) {
        Fail("Transfer of %u words refused: one packet carries at most %zu words", nSize,
             TAVRO_ESL_MAX_WORDS);
        return false;
    }
    if (nSize > 0 && pUserBuffer == nullptr) {
        Fail("Transfer of %u words refused: no data buffer", nSize);
        return false;
    }

    const std::size_t dataBytes = 2 * static_cast<std::size_t>(nSize);
    // Request and reply share one buffer sized for the larger of the two. The
    // fields we do not fill (byte 6, Dummy, BoardIdx, FPGA_CH, Addr1, the
    // latencies) go out as 0.
    std::vector<unsigned char> buf(TAVRO_ESL_FIXED_BYTES + dataBytes);

    TAVRO_ESL_PKT_HEADER hdr;
    std::memset(&hdr, 0, sizeof hdr);
    std::memcpy(hdr.symbol, TAVRO_ESL_MAGIC, sizeof TAVRO_ESL_MAGIC);
    hdr.PktType = TAVRO_PKT_DATA;
    TAVRO_ESL_DATA_PKT_PAYLOAD pl;
    std::memset(&pl, 0, sizeof pl);
    pl.Type = type;
    pl.Addr = Address;
    pl.DataCnt = nSize;
    std::memcpy(buf.data(), &hdr, TAVRO_ESL_HEADER_BYTES);
    std::memcpy(buf.data() + TAVRO_ESL_HEADER_BYTES, &pl, TAVRO_ESL_PAYLOAD_WIRE_BYTES);

    std::size_t requestBytes = TAVRO_ESL_FIXED_BYTES;
    std::size_t replyBytes = TAVRO_ESL_FIXED_BYTES;
    if (type == TAVRO_ESL_TYPE_WRITE) {
        // The caller's words may sit at any byte address (TLM data pointers
        // are byte pointers): copied as bytes.
        if (dataBytes > 0)
            std::memcpy(buf.data() + TAVRO_ESL_OFS_DATA, static_cast<const void*>(pUserBuffer), dataBytes);
        requestBytes += dataBytes;
    } else {
        replyBytes += dataBytes;
    }

    // A half-sent request or a half-read reply leaves the stream out of step
    // with the server for good: close the link rather than read stale bytes.
    if (!SendAll(buf.data(), requestBytes) || !RecvAll(buf.data(), replyBytes)) {
        Drop();
        return false;
    }

    DWORD lat[3];
    std::memcpy(lat, buf.data() + TAVRO_ESL_OFS_REQLAT, sizeof lat);
    SetReqLatency(lat[0]);
    SetRespLatency(lat[1]);
    SetOperateLatency(lat[2]);
    // A server that follows the packet rules never sets the flag, so an old
    // server's replies all count as good, as they always did.
    if ((buf[TAVRO_ESL_OFS_TYPE] & TAVRO_ESL_TYPE_FAILED) != 0) {
        FailFlagged(buf.data() + TAVRO_ESL_OFS_DATA, type == TAVRO_ESL_TYPE_READ ? dataBytes : 0);
        return false; // the stream is still in step: the link stays usable
    }
    if (type == TAVRO_ESL_TYPE_READ && dataBytes > 0)
        std::memcpy(static_cast<void*>(pUserBuffer), buf.data() + TAVRO_ESL_OFS_DATA, dataBytes);
    return true;
}

void CTAVRO_Client::FailFlagged(const unsigned char* pReason, std::size_t nReasonBytes) {
    // The reason comes from the peer: taken up to its terminator, as far as
    // it is printable, and never beyond the reply.
    char szReason[sizeof m_szErr / 2];
    std::size_t n = 0;
    while (n < nReasonBytes && n + 1 < sizeof szReason && pReason[n] >= 0x20 && pReason[n] < 0x7F) {
        szReason[n] = static_cast<char>(pReason[n]);
        ++n;
    }
    szReason[n] = '\0';
    if (n > 0)
        Fail("board transfer failed: %s", szReason);
    else
        Fail("board transfer failed");
}
