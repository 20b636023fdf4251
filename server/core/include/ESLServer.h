// CESLServer: the TCP side of the server. Listens on one port, serves the ESL
// packets of one client per run on a worker thread, executes each on the board
// through the loader and sends the replies.
//
// Threads: the owner's thread constructs, calls Start, reads m_bRunning, sets
// m_bStop and destroys; the worker runs ServerLoop, ProcessData, the loader's
// transfers and every notification except those of Start. Observers are called
// on the notifying thread (see Subject.h).
//
// Messages (code, text): MSG_SERVER_ERROR "WSAStartup() error", "Peer
// Disconnect!", "Select Failed!", "Packet Too Large! %d Bytes", "Reply Too
// Large! %lld Bytes" (a packet or read reply that can never fit a buffer);
// MSG_SERVER_INFO "Server Start...", "Create Thread Failed!", "Client Connect",
// "Server Stop!", the request summaries "[%d] Write Data: %d Words" and
// "[%d] Read Data: %d Words", and "Packet Type %d Ignored!" / "[%d] Data Type
// %d Ignored!" for packets that execute nothing; at the end of every run the
// summary "Run Summary: ..." (see RunStats.h); MSG_SERVER_ENDED "" last of all.
//
// Standard output (the trace lines) and the packet trace are flushed when the
// loop has been idle for a select time-out and at the end of a run, never per
// packet: whoever owns the streams gives them a buffer.
#ifndef CORVANE_ESLSERVER_H
#define CORVANE_ESLSERVER_H

#include "RunStats.h"
#include "Subject.h"

#include <ESLPacket.h>
#include <platform/winsock.h>
#include <platform/wintypes.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CTAVRO_SDK;

constexpr int TAVRO_SERVER_BUFFER_BYTES = static_cast<int>(TAVRO_ESL_BUFFER_BYTES); // each way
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

    // Clears m_bStop, InitServer, starts the worker. True when the worker runs.
    // False at once while a run is on (m_bRunning); waits for a worker that has
    // ended its run but is still delivering its last message. A failed thread
    // start undoes InitServer (socket closed, Winsock released, m_bRunning
    // false) after "Create Thread Failed!". Must not be called from Update.
    bool Start();
    // Sets m_bStop and wakes the worker's select at once, so that a stop does
    // not wait out the select time-out. Any thread; harmless without a run.
    void RequestStop();
    // Winsock start-up and the listening socket, or the socket kept from the
    // last run (see m_bKeepListening), then the wake socket.
    bool InitServer();
    // Closes a listening socket kept between runs (nothing while a run owns
    // it); waits for a worker that is delivering its last message, so it must
    // not be called from Update.
    void CloseListening();
    // The port the listening socket is bound to, read when it was opened (0
    // when none is open). Any thread.
    unsigned short GetBoundPort() const { return m_nBoundPort; }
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
    // Executes the whole packet at pRecvBuf[0]: false when the magic does not
    // match, true otherwise. The reply, if any, is appended to the send buffer.
    bool ProcessData(CLIENT_CONTEXT* pClient);

    // Cuts every complete packet off the front of the receive buffer and
    // executes it, as long as its reply fits into the send buffer's free space
    // (and starts at an even offset, so that read data lands on aligned words).
    // Returns false when the connection must end: a packet, or the reply of a
    // read, that can never fit into a buffer (reported as MSG_SERVER_ERROR).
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

    CTAVRO_SDK* m_pSDK;           // not owned; set by the owner before the first Start
    std::uintptr_t m_hThread;     // value of the thread start; never waited on
    std::atomic<bool> m_bRunning; // from a successful InitServer until the run released its sockets
    std::atomic<bool> m_bStop;    // stop request: set by the owner, cleared by Start
    // Set by the owner: the end of a run leaves the listening socket open for
    // the next Start, so the port stays and clients that connect between runs
    // wait in its backlog. Off, every run ends by closing it.
    std::atomic<bool> m_bKeepListening;
    SOCKADDR_IN m_ServerAddr;     // AF_INET, INADDR_ANY, m_nPort
    unsigned short m_nPort;       // host order; 0 lets the system pick one (see the listening socket)
    SOCKET m_hListenSocket;       // valid while m_bRunning; getsockname tells the port bound
    FD_SET m_ReadSet;
    FD_SET m_WriteSet;
    FD_SET m_ExceptSet;
    int m_nPktCount; // data packets since the last InitServer; numbers the summaries

  protected:
    // How Start starts the worker; the thread start of the C runtime. A seam for
    // tests of a failing thread start.
    virtual std::uintptr_t BeginWorker(void (*pfnStart)(void*), void* pArg);

  private:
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
    void Report(int nCode, const char* szText);
    // Counts the packet and writes its trace line.
    void RecordPacket(const PACKET_RECORD& rec);
    void FlushTraces();
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    void TraceLine(const char* szFormat, ...);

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
};

#endif
