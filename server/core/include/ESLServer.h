// CESLServer: the TCP side of the server. Listens on one port, serves the ESL
// packets of one client per run on a worker thread, executes each on the board
// through the loader and sends the replies. The framing and the execution of
// one packet are the socket-free functions of ESLExchange.h; this class is
// the loop around them.
//
// Threads: the owner's thread constructs, sets the loader, port and options,
// calls Start, reads IsRunning, requests the stop and destroys; the worker
// runs the loop, the packets, the loader's transfers and every notification
// except those of Start. TurnAway runs on the owner's thread between runs.
// Observers are called on the notifying thread (see Subject.h).
//
// Messages (code, text): MSG_SERVER_ERROR "WSAStartup() error", "Peer
// Disconnect!", "Select Failed!", "Packet Too Large! %d Bytes", "Reply Too
// Large! %lld Bytes" (a packet or read reply that can never fit a buffer),
// "Board Closed: Connection Ended!" (a packet that came once the board was
// closed without a stop); MSG_SERVER_INFO "Server Start...", "Create Thread
// Failed!", "Client Connect", "Server Stop!", the request summaries "[%d]
// Write Data: %d Words" and "[%d] Read Data: %d Words", and "Packet Type %d
// Ignored!" / "[%d] Data Type %d Ignored!" for packets that execute nothing;
// at the end of every run the summary "Run Summary: ..." (see RunStats.h);
// MSG_SERVER_ENDED "" last of all.
//
// Standard output (the trace lines) and the packet trace are flushed when the
// loop has been idle for a select time-out and at the end of a run, never per
// packet: whoever owns the streams gives them a buffer.
#ifndef CORVANE_ESLSERVER_H
#define CORVANE_ESLSERVER_H

#include "ESLExchange.h"
#include "RunStats.h"
#include "Subject.h"

#include <ESLPacket.h>
#include <platform/winsock.h>
#include <platform/wintypes.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class CTAVRO_SDK;

constexpr int TAVRO_SERVER_SELECT_TIMEOUT_SEC = 3; // bounds how long a stop waits when idle
constexpr unsigned short TAVRO_SERVER_DEFAULT_PORT = 2009;

// One run of the loop: the byte streams of the connected client.
// Unprocessed input is always pRecvBuf[0, nRecvLen), unsent output
// pSendBuf[0, nSendLen); what is consumed or sent leaves from the front.
// The buffers are aligned so that the data words of the packet at the front
// (offset 36) are aligned 16-bit words for the board library.
struct CLIENT_CONTEXT {
    int nRecvLen = 0;
    alignas(8) BYTE pRecvBuf[TAVRO_SERVER_BUFFER_BYTES] = {};
    int nSendLen = 0;
    alignas(8) BYTE pSendBuf[TAVRO_SERVER_BUFFER_BYTES] = {};
    SOCKET hSocket = INVALID_SOCKET; // the connected client, or none yet
};

class CESLServer : public CSubject {
  public:
    CESLServer();
    // Waits for a worker that still runs (after requesting its stop), so that no
    // worker outlives the object it works on.
    virtual ~CESLServer();
    CESLServer(const CESLServer&) = delete;
    CESLServer& operator=(const CESLServer&) = delete;

    // The loader through which packets are executed; not owned. Set before
    // the first Start.
    void SetSDK(CTAVRO_SDK* pSDK) { m_pSDK = pSDK; }
    // The port of the next Start (host order; 0 lets the system pick one).
    void SetPort(unsigned short nPort) { m_nPort = nPort; }
    unsigned short GetPort() const { return m_nPort; }
    // The end of a run leaves the listening socket open for the next Start, so
    // the port stays and clients that connect between runs wait in its
    // backlog (see TurnAway). Off, every run ends by closing it. Set while no
    // run is on.
    void SetKeepListening(bool bOn) { m_bKeepListening = bOn; }

    // Clears the stop request, InitServer, starts the worker. True when the
    // worker runs. False at once while a run is on (IsRunning); waits for a
    // worker that has ended its run but is still delivering its last message.
    // A failed thread start undoes InitServer (socket closed, Winsock
    // released) after "Create Thread Failed!". Must not be called from Update.
    bool Start();
    // From a successful Start until the run has released its sockets. Any thread.
    bool IsRunning() const { return m_bRunning; }
    // The stop request alone: no further packet is executed (a transfer that
    // has begun ends as the loader lets it), the loop ends at its next pass.
    // Any thread.
    void SetStopRequest() { m_bStop = true; }
    // The stop request, and the worker's select woken at once, so that a stop
    // does not wait out the select time-out. Any thread; harmless without a run.
    void RequestStop();
    // Closes a listening socket kept between runs (nothing while a run owns
    // it), and the clients TurnAway holds; waits for a worker that is
    // delivering its last message, so it must not be called from Update.
    void CloseListening();
    // The port the listening socket is bound to, read when it was opened (0
    // when none is open). Any thread.
    unsigned short GetBoundPort() const { return m_nBoundPort; }

    // Between runs, while the next one cannot start (the board is gone, the
    // design does not load): for up to nWaitMs, the clients waiting on the
    // kept listening socket are accepted and every request they send is
    // answered at once, flagged as failed with szReason (a read's data area
    // carries it); a client is closed once its answers have left, so it learns
    // at once instead of waiting for its own time-out. A client that has sent
    // nothing yet is kept: the next run serves it (the newest one, if several).
    // Returns at once without a kept listening socket. Owner's thread only,
    // while no run is on.
    void TurnAway(const char* szReason, int nWaitMs);

    // Cuts every complete packet off the front of the receive buffer and
    // executes it, as long as its reply fits into the send buffer's free space
    // (see NextFrame). Returns false when the connection must end: a packet,
    // or the reply of a read, that can never fit into a buffer (reported as
    // MSG_SERVER_ERROR), or a board that was closed under the packet (a stop,
    // or "Board Closed: Connection Ended!"). The worker's, or a test's without
    // a run.
    bool FramePackets(CLIENT_CONTEXT* pClient);

    // The protocol trace: one line per packet to pTrace (null: none). Set by
    // the owner while no run is on; the stream is not owned.
    void SetPacketTrace(FILE* pTrace) { m_pPacketTrace = pTrace; }
    // Whether the trace lines (".", "Recv Bytes %d", ...) are written to
    // standard output (the default). An owner that would discard them turns
    // them off, and the worker spends nothing on them. Set while no run is on.
    void SetTraceLines(bool bOn) { m_bTraceLines = bOn; }
    // The counts of the current run, or of the last one once it has ended.
    // Read it only while no worker runs.
    const CRunStats& GetRunStats() const { return m_RunStats; }

  protected:
    // How Start starts the worker; the thread start of the C runtime. A seam for
    // tests of a failing thread start.
    virtual std::uintptr_t BeginWorker(void (*pfnStart)(void*), void* pArg);
    // Called on the worker right before a packet is executed; nothing by
    // default. A seam for tests that land a stop in that moment.
    virtual void BeforePacket() {}

  private:
    // Winsock start-up and the listening socket, or the socket kept from the
    // last run (see SetKeepListening), then the wake socket.
    bool InitServer();
    static void ServerThread(void* pParam);
    // One run; true when it ended normally, false after a select failure. A
    // newer client replaces the older one, which is closed, and starts with
    // empty buffers. Replies are sent in the pass that framed them when the
    // socket takes them, otherwise when select reports it writable.
    bool ServerLoop();
    void SetupFdSets(SOCKET* phListen, CLIENT_CONTEXT* pClient);
    // Length in bytes of the packet at the front, from its header alone (never
    // above INT_MAX; anything above the buffer size can never be served).
    int GetPacketSize(const BYTE* pPacket);
    // Executes the whole packet at pRecvBuf[0] and appends its reply: false
    // when the magic does not match or the board refused to run it (then
    // *pbNotRun is set and nothing was appended), true otherwise.
    bool ProcessData(CLIENT_CONTEXT* pClient, bool* pbNotRun = nullptr);
    void EndRun(CLIENT_CONTEXT* pClient);
    bool OpenListening();
    bool OpenWakeSocket();
    void CloseWakeSocket();
    void DrainWakeSocket();
    // Sends what is still pending before the connection ends, for a bounded time.
    void FlushPending(CLIENT_CONTEXT* pClient);
    // One send of the pending replies; false when the peer is gone (reported).
    bool SendPending(CLIENT_CONTEXT* pClient);
    void ReleaseListening();
    void CloseTurnedAway();
    void Report(int nCode, const char* szText);
    // Counts the packet and writes its trace line.
    void RecordPacket(const PACKET_RECORD& rec);
    void FlushTraces();
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    void TraceLine(const char* szFormat, ...);

    CTAVRO_SDK* m_pSDK = nullptr;   // not owned
    std::uintptr_t m_hThread = 0;   // value of the thread start; never waited on
    std::atomic<bool> m_bRunning{false}; // from a successful InitServer until the run released its sockets
    std::atomic<bool> m_bStop{false};    // stop request: set by the owner, cleared by Start
    std::atomic<bool> m_bKeepListening{false};
    SOCKADDR_IN m_ServerAddr{};     // AF_INET, INADDR_ANY, m_nPort
    unsigned short m_nPort = TAVRO_SERVER_DEFAULT_PORT;
    SOCKET m_hListenSocket = INVALID_SOCKET; // valid while m_bRunning or kept (m_bListenKept)
    FD_SET m_ReadSet{};
    FD_SET m_WriteSet{};
    FD_SET m_ExceptSet{};
    int m_nPktCount = 0; // data packets since the last InitServer; numbers the summaries

    CRunStats m_RunStats;           // the worker's while a run is on
    FILE* m_pPacketTrace = nullptr; // not owned
    bool m_bTraceLines = true;

    // Lets the destructor wait until the worker has made its last access.
    std::mutex m_WorkerLock;
    std::condition_variable m_WorkerEnded;
    bool m_bWorkerActive = false; // guarded by m_WorkerLock
    bool m_bListenKept = false;   // guarded by m_WorkerLock: m_hListenSocket open between runs
    SOCKET m_hWakeSocket = INVALID_SOCKET; // set and closed under m_WorkerLock; select reads it
    std::atomic<unsigned short> m_nBoundPort{0};

    // Clients TurnAway accepted (owner's thread only); the next run adopts
    // the newest that has sent nothing.
    struct TURNED_AWAY {
        std::unique_ptr<CLIENT_CONTEXT> pClient;
        bool bAnswered = false; // answered flagged: closed once the answers have left
    };
    static constexpr int kTurnAwayClients = 4;
    TURNED_AWAY m_TurnedAway[kTurnAwayClients]; // oldest first
    // Handed by Start to the run it starts (before the worker exists).
    std::unique_ptr<CLIENT_CONTEXT> m_pAdopted;
};

#endif
