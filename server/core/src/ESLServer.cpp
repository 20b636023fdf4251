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

// The loader as the execution of a packet sees it (none: every transfer fails).
class CLoaderBoard : public IEslBoard {
  public:
    explicit CLoaderBoard(CTAVRO_SDK* pSDK) : m_pSDK(pSDK) {}
    Result Transfer(bool bWrite, WORD* pData, unsigned int nWords, unsigned int nAddr,
                    DWORD adwLatency[3]) override {
        if (m_pSDK == nullptr)
            return kFailed;
        switch (m_pSDK->RunTransfer(bWrite, pData, nWords, nAddr)) {
        case TRANSFER_DONE:
            std::memcpy(adwLatency, m_pSDK->m_dwLatency, 3 * sizeof(DWORD));
            return kDone;
        case TRANSFER_NOT_RUN:
            return kNotRun;
        default:
            return kFailed;
        }
    }
    const char* FailureText() override { return m_pSDK != nullptr ? m_pSDK->GetTransferError() : "no board"; }

  private:
    CTAVRO_SDK* m_pSDK;
};

// A board that cannot be reached: every transfer fails with one reason.
class CRefusingBoard : public IEslBoard {
  public:
    explicit CRefusingBoard(const char* szReason) : m_szReason(szReason) {}
    Result Transfer(bool, WORD*, unsigned int, unsigned int, DWORD*) override { return kFailed; }
    const char* FailureText() override { return m_szReason; }

  private:
    const char* m_szReason;
};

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

CESLServer::CESLServer() = default;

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
    CloseTurnedAway(); // nobody is left to serve them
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
    // A client TurnAway holds that has not been answered is this run's first
    // (the newest of them); the others learn at once that they are not served.
    for (TURNED_AWAY& t : m_TurnedAway)
        if (t.pClient && !t.bAnswered) {
            if (m_pAdopted)
                EndRun(m_pAdopted.get());
            m_pAdopted = std::move(t.pClient);
        }
    CloseTurnedAway();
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
        if (m_pAdopted)
            EndRun(m_pAdopted.get());
        m_pAdopted.reset();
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
    return EslPacketBytes(pPacket);
}

bool CESLServer::ServerLoop() {
    std::unique_ptr<CLIENT_CONTEXT> pClient =
        m_pAdopted ? std::move(m_pAdopted) : std::unique_ptr<CLIENT_CONTEXT>(new (std::nothrow) CLIENT_CONTEXT());
    if (pClient && pClient->hSocket != INVALID_SOCKET && m_bRunning) {
        // Accepted while the board was not ready; served from here on.
        Report(MSG_SERVER_INFO, "Client Connect");
        m_RunStats.Connected();
        int nNoDelay = 1;
        setsockopt(pClient->hSocket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nNoDelay),
                   sizeof nNoDelay);
    }
    if (!pClient || !m_bRunning) {
        if (pClient)
            EndRun(pClient.get());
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
    for (;;) {
        const ESL_FRAME frame = NextFrame(pClient->pRecvBuf, pClient->nRecvLen, pClient->nSendLen);
        if (frame.nKind == ESL_FRAME::kNeedMore) {
            if (pClient->nRecvLen > kHeaderBytes)
                TraceLine("Need More Data From Socket! nRequiredRecvBytes = %d, Recv Buffer = %d\n",
                          frame.nNeedBytes, pClient->nRecvLen);
            return true;
        }
        // Once a stop is requested nothing more is executed: the loop ends the
        // run at its next pass and the client's pending transfer fails with the
        // closed connection instead of getting a reply from a closing board.
        // (Read without a lock: the loader decides again, under its own, when
        // the transfer would begin.)
        if (m_bStop)
            return true;
        if (m_pSDK != nullptr && !m_pSDK->IsOpen()) {
            Report(MSG_SERVER_ERROR, "Board Closed: Connection Ended!");
            return false;
        }
        char szText[TAVRO_MSG_TEXT_CHARS];
        switch (frame.nKind) {
        case ESL_FRAME::kPacketTooLarge:
            std::snprintf(szText, sizeof(szText), "Packet Too Large! %d Bytes", frame.nPacketBytes);
            Report(MSG_SERVER_ERROR, szText);
            return false;
        case ESL_FRAME::kReplyTooLarge:
            std::snprintf(szText, sizeof(szText), "Reply Too Large! %lld Bytes", frame.nReplyBytes);
            Report(MSG_SERVER_ERROR, szText);
            return false;
        case ESL_FRAME::kWaitForSend:
            return true; // the pending replies leave first
        default:
            break;
        }
        GetPacketSize(pClient->pRecvBuf); // its trace line
        bool bNotRun = false;
        BeforePacket();
        ProcessData(pClient, &bNotRun);
        if (bNotRun) {
            // The board was closed under the packet: a stop ends the
            // connection without an answer, as it promises.
            if (!m_bStop)
                Report(MSG_SERVER_ERROR, "Board Closed: Connection Ended!");
            return false;
        }
        std::memmove(pClient->pRecvBuf, pClient->pRecvBuf + frame.nPacketBytes,
                     static_cast<size_t>(pClient->nRecvLen - frame.nPacketBytes));
        pClient->nRecvLen -= frame.nPacketBytes;
    }
}

bool CESLServer::ProcessData(CLIENT_CONTEXT* pClient, bool* pbNotRun) {
    TraceLine("ProcessData\n");
    BYTE* pPacket = pClient->pRecvBuf;
    // The framing hands over only whole packets whose reply fits; a caller that
    // does not gets nothing executed rather than a buffer overrun.
    const ESL_FRAME frame = NextFrame(pPacket, pClient->nRecvLen, pClient->nSendLen);
    if (frame.nKind != ESL_FRAME::kPacket)
        return false;
    CLoaderBoard board(m_pSDK);
    ESL_EXECUTION exec;
    ExecutePacket(pPacket, pClient->pSendBuf + pClient->nSendLen, m_nPktCount, board, exec);
    if (exec.bNotRun) {
        if (pbNotRun != nullptr)
            *pbNotRun = true;
        return false;
    }
    if (!exec.bMagicOk) {
        RecordPacket(exec.rec);
        return false;
    }
    TraceLine("pHdrPkt->type=%d\n", pPacket[TAVRO_ESL_OFS_PKTTYPE]);
    if (pPacket[TAVRO_ESL_OFS_PKTTYPE] == TAVRO_PKT_DATA) {
        TraceLine("Type=%d\n", pPacket[TAVRO_ESL_OFS_TYPE]);
        if (exec.rec.nKind == PACKET_RECORD::kData)
            TraceLine(exec.rec.bWrite ? "Recv Write Packet\n" : "Recv Read Packet!\nFill Packet Done!\n");
    }
    pClient->nSendLen += exec.nReplyBytes;
    Report(MSG_SERVER_INFO, exec.szSummary);
    RecordPacket(exec.rec);
    return true;
}

void CESLServer::CloseTurnedAway() {
    for (TURNED_AWAY& t : m_TurnedAway) {
        if (t.pClient)
            EndRun(t.pClient.get());
        t = TURNED_AWAY();
    }
}

void CESLServer::TurnAway(const char* szReason, int nWaitMs) {
    {
        std::lock_guard<std::mutex> lock(m_WorkerLock);
        if (!m_bListenKept || m_bRunning)
            return;
    }
    CRefusingBoard board(szReason);
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nWaitMs);
    for (;;) {
        const auto nLeftUs =
            std::chrono::duration_cast<std::chrono::microseconds>(tEnd - std::chrono::steady_clock::now()).count();
        if (nLeftUs <= 0)
            return;
        FD_ZERO(&m_ReadSet);
        FD_ZERO(&m_WriteSet);
        FD_SET(m_hListenSocket, &m_ReadSet);
        for (TURNED_AWAY& t : m_TurnedAway)
            if (t.pClient)
                FD_SET(t.pClient->hSocket, t.pClient->nSendLen > 0 ? &m_WriteSet : &m_ReadSet);
        timeval tWait{static_cast<long>(nLeftUs / 1000000), static_cast<long>(nLeftUs % 1000000)};
        const int nReady = select(0, &m_ReadSet, &m_WriteSet, nullptr, &tWait);
        if (nReady < 0)
            return;
        if (nReady == 0)
            continue;
        if (FD_ISSET(m_hListenSocket, &m_ReadSet)) {
            const SOCKET hNew = accept(m_hListenSocket, nullptr, nullptr);
            if (hNew != INVALID_SOCKET) {
                u_long nNonBlocking = 1;
                ioctlsocket(hNew, FIONBIO, &nNonBlocking);
                // Room for a few; the oldest makes way.
                TURNED_AWAY* pSlot = std::find_if(std::begin(m_TurnedAway), std::end(m_TurnedAway),
                                                  [](const TURNED_AWAY& t) { return !t.pClient; });
                if (pSlot == std::end(m_TurnedAway)) {
                    EndRun(m_TurnedAway[0].pClient.get());
                    std::move(std::begin(m_TurnedAway) + 1, std::end(m_TurnedAway), std::begin(m_TurnedAway));
                    pSlot = std::end(m_TurnedAway) - 1;
                }
                *pSlot = TURNED_AWAY();
                pSlot->pClient.reset(new (std::nothrow) CLIENT_CONTEXT());
                if (pSlot->pClient)
                    pSlot->pClient->hSocket = hNew;
                else
                    closesocket(hNew);
            }
        }
        for (TURNED_AWAY& t : m_TurnedAway) {
            if (!t.pClient)
                continue;
            CLIENT_CONTEXT& c = *t.pClient;
            bool bEnd = false;
            if (FD_ISSET(c.hSocket, &m_ReadSet)) {
                const int nRecv = recv(c.hSocket, reinterpret_cast<char*>(c.pRecvBuf) + c.nRecvLen,
                                       kBufferBytes - c.nRecvLen, 0);
                if (nRecv > 0)
                    c.nRecvLen += nRecv;
                else
                    bEnd = nRecv == 0 || !IsTransient(WSAGetLastError());
            }
            int nPackets = 0;
            while (!bEnd) {
                const ESL_FRAME f = NextFrame(c.pRecvBuf, c.nRecvLen, c.nSendLen);
                if (f.nKind == ESL_FRAME::kNeedMore || f.nKind == ESL_FRAME::kWaitForSend)
                    break;
                if (f.nKind != ESL_FRAME::kPacket) {
                    bEnd = true; // it can never be served, now or later
                    break;
                }
                ESL_EXECUTION exec;
                ExecutePacket(c.pRecvBuf, c.pSendBuf + c.nSendLen, nPackets, board, exec);
                c.nSendLen += exec.nReplyBytes;
                t.bAnswered = t.bAnswered || exec.nReplyBytes > 0;
                std::memmove(c.pRecvBuf, c.pRecvBuf + f.nPacketBytes,
                             static_cast<size_t>(c.nRecvLen - f.nPacketBytes));
                c.nRecvLen -= f.nPacketBytes;
            }
            int nError = 0;
            if (!bEnd && c.nSendLen > 0 && SendFront(&c, &nError) < 0 && !IsTransient(nError))
                bEnd = true;
            // Answered, and the answers have left: the client knows.
            if (bEnd || (t.bAnswered && c.nSendLen == 0)) {
                EndRun(&c);
                t = TURNED_AWAY();
            }
        }
    }
}
