#include "ESLServer.h"

#include "TAVRO_SDK.h"

#include <platform/winthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr std::uintptr_t kThreadFailed = static_cast<std::uintptr_t>(-1);
constexpr int kBufferBytes = TAVRO_SERVER_BUFFER_BYTES;
constexpr int kHeaderBytes = static_cast<int>(TAVRO_ESL_HEADER_BYTES);
constexpr int kFixedBytes = static_cast<int>(TAVRO_ESL_FIXED_BYTES);
constexpr int kReservedBytes = 12; // packet kinds 0 and 1

DWORD ReadDword(const BYTE* p) {
    DWORD v;
    std::memcpy(&v, p, sizeof(v)); // the wire is little-endian, as is every host we build for
    return v;
}

void WriteDword(BYTE* p, DWORD v) {
    std::memcpy(p, &v, sizeof(v));
}

// Length of the packet at the front, from its header alone, in 64 bits: the
// counts come from the peer and 12 + 0xFFFFFFFF must not wrap.
long long PacketBytes(const BYTE* p) {
    switch (p[TAVRO_ESL_OFS_PKTTYPE]) {
    case TAVRO_PKT_RESERVED0:
        return kReservedBytes;
    case TAVRO_PKT_RESERVED1:
        return kReservedBytes + static_cast<long long>(ReadDword(p + 8));
    case TAVRO_PKT_DATA:
        if (p[TAVRO_ESL_OFS_TYPE] == TAVRO_ESL_TYPE_WRITE)
            return kFixedBytes + 2LL * ReadDword(p + TAVRO_ESL_OFS_DATACNT);
        return kFixedBytes;
    default:
        return kHeaderBytes;
    }
}

// Bytes the header's length depends on: until they are buffered the length read
// from the buffer would come from stale bytes behind the data.
int LengthFieldBytes(const BYTE* p) {
    switch (p[TAVRO_ESL_OFS_PKTTYPE]) {
    case TAVRO_PKT_RESERVED0:
    case TAVRO_PKT_RESERVED1:
        return kReservedBytes;
    case TAVRO_PKT_DATA:
        return kFixedBytes;
    default:
        return kHeaderBytes;
    }
}

// The five letters in any case, then the terminator; byte 6 means nothing.
bool MagicMatches(const BYTE* p) {
    for (int i = 0; i < 5; ++i) {
        BYTE c = p[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<BYTE>(c - 'a' + 'A');
        if (c != static_cast<BYTE>(TAVRO_ESL_MAGIC[i]))
            return false;
    }
    return p[5] == 0;
}

// Bytes of the reply that ProcessData will append for the packet at the front.
long long ReplyBytes(const BYTE* p) {
    if (!MagicMatches(p) || p[TAVRO_ESL_OFS_PKTTYPE] != TAVRO_PKT_DATA)
        return 0;
    switch (p[TAVRO_ESL_OFS_TYPE]) {
    case TAVRO_ESL_TYPE_WRITE:
        return kFixedBytes;
    case TAVRO_ESL_TYPE_READ:
        return kFixedBytes + 2LL * ReadDword(p + TAVRO_ESL_OFS_DATACNT);
    default:
        return 0;
    }
}

// Receive and send errors after which the connection is gone.
bool IsPeerGone(int nWsaError) {
    switch (nWsaError) {
    case WSAEINVAL:
    case WSAENETRESET:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAESHUTDOWN:
        return true;
    default:
        return false;
    }
}

// Errors that only mean "nothing now" on a non-blocking socket.
bool IsTransient(int nWsaError) {
    return nWsaError == WSAEWOULDBLOCK || nWsaError == WSAEINTR;
}

// One send of the client's unsent replies; what the socket took leaves the
// buffer. Returns what send returned, with the Winsock error in *pError (0
// unless the send failed).
int SendFront(CLIENT_CONTEXT* pClient, int* pError) {
    const int nSent =
        send(pClient->hSocket, reinterpret_cast<const char*>(pClient->pSendBuf), pClient->nSendLen, 0);
    *pError = nSent < 0 ? WSAGetLastError() : 0;
    if (nSent > 0) {
        std::memmove(pClient->pSendBuf, pClient->pSendBuf + nSent,
                     static_cast<size_t>(pClient->nSendLen - nSent));
        pClient->nSendLen -= nSent;
    }
    return nSent;
}

} // namespace

CESLServer::CESLServer()
    : m_pSDK(nullptr), m_hThread(0), m_bRunning(false), m_bStop(false), m_bKeepListening(false), m_ServerAddr{},
      m_nPort(TAVRO_SERVER_DEFAULT_PORT),
      m_hListenSocket(INVALID_SOCKET), m_ReadSet{}, m_WriteSet{}, m_ExceptSet{}, m_nPktCount(0) {}

CESLServer::~CESLServer() {
    RequestStop();
    {
        std::unique_lock<std::mutex> lock(m_WorkerLock);
        m_WorkerEnded.wait(lock, [this] { return !m_bWorkerActive; });
    }
    if (m_bRunning) // only if a run was never ended by its worker
        WSACleanup();
    CloseListening();
}

void CESLServer::RequestStop() {
    m_bStop = true;
    // The worker may be waiting in select for up to its time-out: one datagram
    // on the wake socket ends the wait now. The lock keeps the worker from
    // closing the socket under this send.
    std::lock_guard<std::mutex> lock(m_WorkerLock);
    if (m_hWakeSocket != INVALID_SOCKET) {
        const char cWake = 1;
        send(m_hWakeSocket, &cWake, 1, 0);
    }
}

void CESLServer::CloseListening() {
    if (m_bRunning)
        return; // a run owns the socket; it is closed (or kept) at the run's end
    std::unique_lock<std::mutex> lock(m_WorkerLock);
    // A worker that has ended its run may still be delivering its last message.
    m_WorkerEnded.wait(lock, [this] { return !m_bWorkerActive; });
    if (!m_bListenKept)
        return;
    closesocket(m_hListenSocket);
    m_hListenSocket = INVALID_SOCKET;
    m_bListenKept = false;
    m_nBoundPort = 0;
    WSACleanup();
}

bool CESLServer::OpenWakeSocket() {
    // A UDP socket connected to itself on the loopback interface: select waits
    // on it beside the server's sockets, and a datagram sent to it wakes that
    // wait (the Winsock way; there are no pipes to select on).
    SOCKET hWake = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (hWake == INVALID_SOCKET)
        return false;
    SOCKADDR_IN addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof(addr);
    u_long nNonBlocking = 1;
    if (bind(hWake, reinterpret_cast<const SOCKADDR*>(&addr), sizeof(addr)) == SOCKET_ERROR ||
        getsockname(hWake, reinterpret_cast<SOCKADDR*>(&addr), &nLen) == SOCKET_ERROR ||
        connect(hWake, reinterpret_cast<const SOCKADDR*>(&addr), sizeof(addr)) == SOCKET_ERROR ||
        ioctlsocket(hWake, FIONBIO, &nNonBlocking) == SOCKET_ERROR) {
        closesocket(hWake);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_WorkerLock);
    m_hWakeSocket = hWake;
    return true;
}

void CESLServer::CloseWakeSocket() {
    std::lock_guard<std::mutex> lock(m_WorkerLock);
    if (m_hWakeSocket != INVALID_SOCKET)
        closesocket(m_hWakeSocket);
    m_hWakeSocket = INVALID_SOCKET;
}

void CESLServer::DrainWakeSocket() {
    char buf[64];
    while (recv(m_hWakeSocket, buf, static_cast<int>(sizeof(buf)), 0) > 0) {
    }
}

void CESLServer::Report(int nCode, const char* szText) {
    SendMessageNow(nCode, szText);
}

std::uintptr_t CESLServer::BeginWorker(void (*pfnStart)(void*), void* pArg) {
    return _beginthread(pfnStart, 0, pArg);
}

bool CESLServer::Start() {
    {
        // A worker that has ended its run may still be delivering its last
        // message; a new run must not write the message fields under it.
        std::unique_lock<std::mutex> lock(m_WorkerLock);
        if (m_bRunning)
            return false; // one run at a time
        m_WorkerEnded.wait(lock, [this] { return !m_bWorkerActive; });
    }
    m_bStop = false;
    if (!InitServer())
        return false;
    {
        std::lock_guard<std::mutex> lock(m_WorkerLock);
        m_bWorkerActive = true;
    }
    m_hThread = BeginWorker(&CESLServer::ServerThread, this);
    if (m_hThread == kThreadFailed) {
        {
            std::lock_guard<std::mutex> lock(m_WorkerLock);
            m_bWorkerActive = false;
        }
        Report(MSG_SERVER_INFO, "Create Thread Failed!");
        // Nobody would ever end this run: undo it here.
        ReleaseListening();
        CloseListening();
        m_hListenSocket = INVALID_SOCKET;
        return false;
    }
    return true;
}

bool CESLServer::InitServer() {
    bool bReuse = false;
    {
        std::lock_guard<std::mutex> lock(m_WorkerLock);
        // A socket kept listening from the last run: clients that connected
        // since wait in its backlog and are accepted by this run. A different
        // port asked for (other than 0, "whichever") needs a new socket.
        if (m_bListenKept && (m_nPort == 0 || m_nPort == m_nBoundPort)) {
            bReuse = true;
            m_bListenKept = false;
        }
    }
    if (!bReuse) {
        CloseListening();
        if (!OpenListening())
            return false;
    }
    if (!OpenWakeSocket()) {
        closesocket(m_hListenSocket);
        m_hListenSocket = INVALID_SOCKET;
        m_nBoundPort = 0;
        WSACleanup();
        return false;
    }
    m_bRunning = true;
    Report(MSG_SERVER_INFO, "Server Start...");
    m_nPktCount = 0;
    m_RunStats.Begin();
    if (m_pPacketTrace != nullptr)
        CRunStats::WriteTraceHeader(m_pPacketTrace);
    return true;
}

bool CESLServer::OpenListening() {
    WSADATA wsaData;
    if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0) {
        Report(MSG_SERVER_ERROR, "WSAStartup() error");
        return false;
    }
    m_hListenSocket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (m_hListenSocket == INVALID_SOCKET) {
        WSACleanup();
        return false;
    }
    std::memset(&m_ServerAddr, 0, sizeof(m_ServerAddr));
    m_ServerAddr.sin_family = AF_INET;
    m_ServerAddr.sin_port = htons(m_nPort);
    m_ServerAddr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Winsock's binding rule for a port whose earlier connections linger.
    PrepareListenSocket(m_hListenSocket);
    // Non-blocking, so that a connection withdrawn between select and accept
    // makes accept fail instead of blocking the loop.
    u_long nNonBlocking = 1;
    if (bind(m_hListenSocket, reinterpret_cast<const SOCKADDR*>(&m_ServerAddr), sizeof(m_ServerAddr)) ==
            SOCKET_ERROR ||
        listen(m_hListenSocket, SOMAXCONN) == SOCKET_ERROR ||
        ioctlsocket(m_hListenSocket, FIONBIO, &nNonBlocking) == SOCKET_ERROR) {
        closesocket(m_hListenSocket);
        m_hListenSocket = INVALID_SOCKET;
        WSACleanup();
        return false;
    }
    // Read here, on the owner's thread, while the socket is certainly open: the
    // owner learns the port from this, never from a socket the worker may close.
    SOCKADDR_IN bound{};
    socklen_t nLen = sizeof(bound);
    m_nBoundPort = getsockname(m_hListenSocket, reinterpret_cast<SOCKADDR*>(&bound), &nLen) == 0
                       ? ntohs(bound.sin_port)
                       : m_nPort;
    return true;
}

void CESLServer::ServerThread(void* pParam) {
    CESLServer* pServer = static_cast<CESLServer*>(pParam);
    pServer->ServerLoop();
    char szSummary[TAVRO_MSG_TEXT_CHARS];
    pServer->m_RunStats.FormatSummary(szSummary, sizeof szSummary);
    pServer->Report(MSG_SERVER_INFO, szSummary);
    pServer->FlushTraces();
    pServer->Report(MSG_SERVER_ENDED, "");
    // The last access to the server: its destructor may run once this is seen.
    std::lock_guard<std::mutex> lock(pServer->m_WorkerLock);
    pServer->m_bWorkerActive = false;
    pServer->m_WorkerEnded.notify_all();
}

void CESLServer::TraceLine(const char* szFormat, ...) {
    if (!m_bTraceLines)
        return;
    va_list args;
    va_start(args, szFormat);
    std::vprintf(szFormat, args);
    va_end(args);
}

void CESLServer::FlushTraces() {
    std::fflush(stdout);
    if (m_pPacketTrace != nullptr)
        std::fflush(m_pPacketTrace);
}

void CESLServer::RecordPacket(const PACKET_RECORD& rec) {
    m_RunStats.Add(rec);
    if (m_pPacketTrace != nullptr)
        m_RunStats.WriteTraceLine(m_pPacketTrace, rec);
}

void CESLServer::ReleaseListening() {
    CloseWakeSocket();
    {
        std::lock_guard<std::mutex> lock(m_WorkerLock);
        if (m_bKeepListening && m_hListenSocket != INVALID_SOCKET) {
            // Kept for the next run, with its share of Winsock; the owner's
            // CloseListening (or the destructor) releases both.
            m_bListenKept = true;
        } else {
            closesocket(m_hListenSocket);
            m_nBoundPort = 0;
            WSACleanup();
        }
    }
    m_bRunning = false;
}

void CESLServer::EndRun(CLIENT_CONTEXT* pClient) {
    if (pClient->hSocket != INVALID_SOCKET)
        closesocket(pClient->hSocket);
    pClient->hSocket = INVALID_SOCKET;
}

void CESLServer::SetupFdSets(SOCKET* phListen, CLIENT_CONTEXT* pClient) {
    FD_ZERO(&m_ReadSet);
    FD_ZERO(&m_WriteSet);
    FD_ZERO(&m_ExceptSet);
    FD_SET(*phListen, &m_ReadSet);
    FD_SET(*phListen, &m_ExceptSet);
    if (m_hWakeSocket != INVALID_SOCKET)
        FD_SET(m_hWakeSocket, &m_ReadSet);
    if (pClient->hSocket == INVALID_SOCKET)
        return;
    // While a reply waits the client is not read: with strict request and reply
    // nothing more can come, and the send buffer is not refilled before it drained.
    if (pClient->nSendLen > 0)
        FD_SET(pClient->hSocket, &m_WriteSet);
    else if (pClient->nRecvLen < kBufferBytes)
        FD_SET(pClient->hSocket, &m_ReadSet);
    FD_SET(pClient->hSocket, &m_ExceptSet);
}

int CESLServer::GetPacketSize(const BYTE* pPacket) {
    TraceLine("pHdrPkt->type=%d\n", pPacket[TAVRO_ESL_OFS_PKTTYPE]);
    const long long nBytes = PacketBytes(pPacket);
    return nBytes > INT_MAX ? INT_MAX : static_cast<int>(nBytes);
}

bool CESLServer::ServerLoop() {
    std::unique_ptr<CLIENT_CONTEXT> pClient(new (std::nothrow) CLIENT_CONTEXT());
    if (!pClient || !m_bRunning) {
        if (m_bRunning) {
            Report(MSG_SERVER_INFO, "Server Stop!");
            ReleaseListening();
        }
        return false;
    }
    SOCKET hListen = m_hListenSocket;

    for (;;) {
        if (m_bStop) {
            Report(MSG_SERVER_INFO, "Server Stop!");
            break;
        }
        SetupFdSets(&hListen, pClient.get());
        TraceLine(".");
        timeval tTimeout{TAVRO_SERVER_SELECT_TIMEOUT_SEC, 0};
        const int nResult = select(0, &m_ReadSet, &m_WriteSet, &m_ExceptSet, &tTimeout);
        if (nResult < 0) {
            TraceLine("\nError occurred while executing select(): %ld.\n",
                        static_cast<long>(WSAGetLastError()));
            Report(MSG_SERVER_ERROR, "Select Failed!");
            EndRun(pClient.get());
            ReleaseListening();
            return false;
        }

        bool bEnd = false;
        if (nResult == 0)
            FlushTraces(); // idle: what was traced shows now
        if (nResult > 0) {
            TraceLine("-");
            if (m_hWakeSocket != INVALID_SOCKET && FD_ISSET(m_hWakeSocket, &m_ReadSet)) {
                DrainWakeSocket();
                if (m_bStop)
                    continue; // reported and ended at the top of the loop
            }
            bool bAccepted = false;
            if (FD_ISSET(hListen, &m_ReadSet)) {
                const SOCKET hNew = accept(hListen, nullptr, nullptr);
                if (hNew != INVALID_SOCKET) {
                    Report(MSG_SERVER_INFO, "Client Connect");
                    m_RunStats.Connected();
                    u_long nNonBlocking = 1;
                    ioctlsocket(hNew, FIONBIO, &nNonBlocking);
                    // A reply is complete when it is sent: it must leave at once,
                    // not wait for the acknowledgement of the previous one.
                    int nNoDelay = 1;
                    setsockopt(hNew, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nNoDelay),
                               sizeof nNoDelay);
                    // The newer client replaces the older one, which is closed; its
                    // unprocessed bytes and unsent replies would only corrupt the
                    // new client's stream.
                    EndRun(pClient.get());
                    pClient->hSocket = hNew;
                    pClient->nRecvLen = 0;
                    pClient->nSendLen = 0;
                    bAccepted = true;
                }
            }
            if (FD_ISSET(hListen, &m_ExceptSet))
                continue;

            // The sets describe the client as it was before this pass's accept.
            const SOCKET hClient = bAccepted ? INVALID_SOCKET : pClient->hSocket;
            if (hClient != INVALID_SOCKET && FD_ISSET(hClient, &m_ReadSet) &&
                pClient->nRecvLen < kBufferBytes) {
                const int nRecv =
                    recv(hClient, reinterpret_cast<char*>(pClient->pRecvBuf) + pClient->nRecvLen,
                         kBufferBytes - pClient->nRecvLen, 0);
                const int nError = nRecv < 0 ? WSAGetLastError() : 0;
                TraceLine("Recv Bytes %d\n", nRecv);
                if (nRecv == 0 || (nRecv < 0 && IsPeerGone(nError))) {
                    Report(MSG_SERVER_ERROR, "Peer Disconnect!");
                    bEnd = true;
                } else if (nRecv < 0) {
                    bEnd = !IsTransient(nError);
                } else {
                    pClient->nRecvLen += nRecv;
                    TraceLine("/");
                }
            }
            if (!bEnd && hClient != INVALID_SOCKET && FD_ISSET(hClient, &m_WriteSet) && pClient->nSendLen > 0)
                bEnd = !SendPending(pClient.get());
            if (!bEnd && hClient != INVALID_SOCKET && FD_ISSET(hClient, &m_ExceptSet))
                bEnd = true;
        }
        if (!bEnd && !FramePackets(pClient.get()))
            bEnd = true;
        // Replies framed in this pass leave at once when the socket takes them,
        // rather than one more select later: that select would only report the
        // socket writable. What it does not take waits for the next pass.
        if (!bEnd && pClient->hSocket != INVALID_SOCKET && pClient->nSendLen > 0)
            bEnd = !SendPending(pClient.get());
        if (bEnd)
            break;
    }

    // Every request that was executed gets its reply before the connection
    // ends, whatever ends it.
    FlushPending(pClient.get());
    Report(MSG_SERVER_INFO, "Server Stop!");
    EndRun(pClient.get());
    pClient.reset();
    ReleaseListening();
    return true;
}

void CESLServer::FlushPending(CLIENT_CONTEXT* pClient) {
    if (pClient->hSocket == INVALID_SOCKET)
        return;
    // Bounded: a client that does not read (or is gone) cannot hold the end of
    // the run for longer than this.
    const int kFlushLimitMs = 500, kStepMs = 50;
    for (int nWaited = 0; pClient->nSendLen > 0 && nWaited < kFlushLimitMs; nWaited += kStepMs) {
        FD_ZERO(&m_WriteSet);
        FD_SET(pClient->hSocket, &m_WriteSet);
        timeval tStep{0, kStepMs * 1000};
        const int nReady = select(0, nullptr, &m_WriteSet, nullptr, &tStep);
        if (nReady < 0)
            return;
        int nError = 0;
        if (nReady > 0 && SendFront(pClient, &nError) < 0 && !IsTransient(nError))
            return;
    }
}

bool CESLServer::SendPending(CLIENT_CONTEXT* pClient) {
    int nError = 0;
    const int nSent = SendFront(pClient, &nError);
    TraceLine("Send out %d Bytes\n", nSent);
    if (nSent < 0 && IsPeerGone(nError)) {
        // A send to a dead peer fails for ever and the client is not read while
        // output waits: end here, or the loop would spin.
        Report(MSG_SERVER_ERROR, "Peer Disconnect!");
        return false;
    }
    return true; // sent, or nothing taken now (a failed send removes nothing)
}

bool CESLServer::FramePackets(CLIENT_CONTEXT* pClient) {
    // More than 8 bytes, strictly: the header alone tells nothing for kinds
    // that carry more, and a packet of only a header waits for one more byte.
    while (pClient->nRecvLen > kHeaderBytes) {
        // Once a stop is requested nothing more is executed: the loop ends the
        // run at its next pass and the client's pending transfer fails with the
        // closed connection instead of getting a reply from a closing board.
        if (m_bStop)
            return true;
        if (m_pSDK != nullptr && !m_pSDK->IsOpen()) {
            Report(MSG_SERVER_ERROR, "Board Closed: Connection Ended!");
            return false;
        }
        const BYTE* pPacket = pClient->pRecvBuf;
        const int nLengthBytes = LengthFieldBytes(pPacket);
        if (pClient->nRecvLen < nLengthBytes) {
            TraceLine("Need More Data From Socket! nRequiredRecvBytes = %d, Recv Buffer = %d\n",
                        nLengthBytes, pClient->nRecvLen);
            break;
        }
        const int nRequiredRecvBytes = GetPacketSize(pPacket);
        if (nRequiredRecvBytes > kBufferBytes) {
            char szText[TAVRO_MSG_TEXT_CHARS];
            std::snprintf(szText, sizeof(szText), "Packet Too Large! %d Bytes", nRequiredRecvBytes);
            Report(MSG_SERVER_ERROR, szText);
            return false;
        }
        if (nRequiredRecvBytes > pClient->nRecvLen) {
            TraceLine("Need More Data From Socket! nRequiredRecvBytes = %d, Recv Buffer = %d\n",
                        nRequiredRecvBytes, pClient->nRecvLen);
            break;
        }
        const long long nReply = ReplyBytes(pPacket);
        if (nReply > kBufferBytes) {
            char szText[TAVRO_MSG_TEXT_CHARS];
            std::snprintf(szText, sizeof(szText), "Reply Too Large! %lld Bytes", nReply);
            Report(MSG_SERVER_ERROR, szText);
            return false;
        }
        // Waits until the pending replies have left: while the next reply does
        // not fit, and while a partial send has left an odd count, which would
        // put the reply's data words at an odd address.
        if (nReply > kBufferBytes - pClient->nSendLen || (nReply > 0 && (pClient->nSendLen & 1) != 0))
            break;
        ProcessData(pClient);
        std::memmove(pClient->pRecvBuf, pClient->pRecvBuf + nRequiredRecvBytes,
                     static_cast<size_t>(pClient->nRecvLen - nRequiredRecvBytes));
        pClient->nRecvLen -= nRequiredRecvBytes;
    }
    return true;
}

bool CESLServer::ProcessData(CLIENT_CONTEXT* pClient) {
    TraceLine("ProcessData\n");
    const auto tStart = CRunStats::Clock::now();
    PACKET_RECORD rec;
    const BYTE* pPacket = pClient->pRecvBuf;
    const TAVRO_ESL_PKT_HEADER* pHdrPkt = reinterpret_cast<const TAVRO_ESL_PKT_HEADER*>(pPacket);
    if (!MagicMatches(pPacket)) {
        rec.nKind = PACKET_RECORD::kBadMagic;
        RecordPacket(rec);
        return false;
    }
    TraceLine("pHdrPkt->type=%d\n", pHdrPkt->PktType);

    // The framing hands over only whole packets whose reply fits; a caller that
    // does not gets nothing executed rather than a buffer overrun.
    const long long nReply = ReplyBytes(pPacket);
    if (PacketBytes(pPacket) > pClient->nRecvLen || nReply > kBufferBytes - pClient->nSendLen ||
        (nReply > 0 && (pClient->nSendLen & 1) != 0))
        return false;

    char szSummary[TAVRO_MSG_TEXT_CHARS];
    if (pHdrPkt->PktType != TAVRO_PKT_DATA) {
        std::snprintf(szSummary, sizeof(szSummary), "Packet Type %d Ignored!", pHdrPkt->PktType);
        rec.nKind = PACKET_RECORD::kIgnoredType;
        rec.nPktType = pHdrPkt->PktType;
    } else {
        ++m_nPktCount;
        TAVRO_ESL_DATA_PKT_PAYLOAD payload;
        std::memcpy(&payload, pPacket + kHeaderBytes, TAVRO_ESL_PAYLOAD_WIRE_BYTES);
        payload.pData = nullptr;
        TraceLine("Type=%d\n", payload.Type);
        rec.nPacket = m_nPktCount;
        rec.dwAddr = payload.Addr;
        rec.dwWords = payload.DataCnt;
        // The board's own time, apart from the server's work around it.
        auto timeBoard = [&rec](auto transfer) {
            const auto t0 = CRunStats::Clock::now();
            rec.bOk = transfer();
            rec.nBoardNs = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(CRunStats::Clock::now() - t0).count());
        };

        static const DWORD s_dwNoLatency[3] = {0, 0, 0};
        BYTE* pReply = pClient->pSendBuf + pClient->nSendLen;
        auto appendHeader = [pReply] {
            std::memcpy(pReply, TAVRO_ESL_MAGIC, 5);
            pReply[5] = 0;
            pReply[6] = 0; // no meaning; written so that no stale byte leaves
            pReply[7] = TAVRO_PKT_DATA;
        };
        auto fillLatencies = [this, pReply] {
            const DWORD* pLatency = m_pSDK != nullptr ? m_pSDK->m_dwLatency : s_dwNoLatency;
            WriteDword(pReply + TAVRO_ESL_OFS_REQLAT, pLatency[0]);
            WriteDword(pReply + TAVRO_ESL_OFS_RESPLAT, pLatency[1]);
            WriteDword(pReply + TAVRO_ESL_OFS_OPLAT, pLatency[2]);
        };

        if (payload.Type == TAVRO_ESL_TYPE_WRITE) {
            std::snprintf(szSummary, sizeof(szSummary), "[%d] Write Data: %d Words", m_nPktCount,
                          static_cast<int>(payload.DataCnt));
            TraceLine("Recv Write Packet\n");
            // Straight from the receive buffer; offset 36 of an aligned buffer.
            WORD* pData = reinterpret_cast<WORD*>(pClient->pRecvBuf + kFixedBytes);
            rec.bWrite = true;
            timeBoard([&] {
                return m_pSDK != nullptr && m_pSDK->ESLWriteData(pData, payload.DataCnt, payload.Addr);
            });
            const bool bOk = rec.bOk;
            appendHeader();
            payload.Type = bOk ? TAVRO_ESL_TYPE_WRITE : (TAVRO_ESL_TYPE_WRITE | TAVRO_ESL_TYPE_FAILED);
            std::memcpy(pReply + kHeaderBytes, &payload, TAVRO_ESL_PAYLOAD_WIRE_BYTES);
            WriteDword(pReply + TAVRO_ESL_OFS_DATACNT, 0);
            fillLatencies();
            pClient->nSendLen += kFixedBytes;
        } else if (payload.Type == TAVRO_ESL_TYPE_READ) {
            TraceLine("Recv Read Packet!\n");
            std::snprintf(szSummary, sizeof(szSummary), "[%d] Read Data: %d Words", m_nPktCount,
                          static_cast<int>(payload.DataCnt));
            appendHeader();
            std::memcpy(pReply + kHeaderBytes, &payload, TAVRO_ESL_PAYLOAD_WIRE_BYTES);
            const size_t nDataBytes = 2u * static_cast<size_t>(payload.DataCnt);
            pClient->nSendLen += kFixedBytes + static_cast<int>(nDataBytes);
            // Read straight into the reply; an even offset of an aligned buffer.
            WORD* pData = reinterpret_cast<WORD*>(pReply + kFixedBytes);
            timeBoard([&] {
                return m_pSDK != nullptr && m_pSDK->ESLReadData(pData, payload.DataCnt, payload.Addr);
            });
            if (!rec.bOk) {
                // Flagged, and the data area carries the reason instead of words
                // (no stale bytes of the send buffer either way).
                pReply[TAVRO_ESL_OFS_TYPE] = TAVRO_ESL_TYPE_READ | TAVRO_ESL_TYPE_FAILED;
                std::memset(pData, 0, nDataBytes);
                const char* szReason = m_pSDK != nullptr ? m_pSDK->GetTransferError() : "no board";
                if (nDataBytes > 0)
                    std::memcpy(pData, szReason, std::min(std::strlen(szReason), nDataBytes - 1));
            }
            fillLatencies();
            TraceLine("Fill Packet Done!\n");
        } else {
            // Framed as 36 bytes without data: there is nothing it could be executed as.
            std::snprintf(szSummary, sizeof(szSummary), "[%d] Data Type %d Ignored!", m_nPktCount,
                          payload.Type);
            rec.nKind = PACKET_RECORD::kIgnoredDataType;
            rec.nPktType = payload.Type;
        }
        if (rec.nKind == PACKET_RECORD::kData)
            std::memcpy(rec.dwLatency, pReply + TAVRO_ESL_OFS_REQLAT, sizeof rec.dwLatency);
    }
    Report(MSG_SERVER_INFO, szSummary);
    rec.nPacketNs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(CRunStats::Clock::now() - tStart).count());
    RecordPacket(rec);
    return true;
}
