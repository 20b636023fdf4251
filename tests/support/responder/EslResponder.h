// A stand-in server for tests: answers ESL requests on 127.0.0.1 from a
// memory of 4096 words, with latencies and reply timing chosen by the test,
// and records every byte it was sent.
//
// It serves one connection at a time, on its own thread; every public call is
// safe from any other thread.
#ifndef TAVRO_TEST_ESLRESPONDER_H
#define TAVRO_TEST_ESLRESPONDER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ESLPacket.h"

namespace tavro_test {

struct EslLatencies {
    DWORD req = 0, resp = 0, op = 0; // board clock cycles
};

class EslResponder {
public:
    static constexpr std::size_t kMemoryWords = 4096;

    // Listens on 127.0.0.1 at `port` (0: the system picks one). Throws
    // std::runtime_error when it cannot listen.
    explicit EslResponder(std::uint16_t port = 0);
    ~EslResponder(); // stops the thread and closes every socket
    EslResponder(const EslResponder&) = delete;
    EslResponder& operator=(const EslResponder&) = delete;

    std::uint16_t Port() const { return m_port; }

    // Latencies of every reply without a queued set.
    void SetLatencies(EslLatencies lat);
    // One set per coming reply, used in order before the default.
    void QueueLatencies(EslLatencies lat);
    // Replies leave in pieces of `pieceBytes` (0: whole), `pauseMs` apart.
    void SetSplit(std::size_t pieceBytes, int pauseMs);
    // Every reply waits this long before its first byte.
    void SetReplyDelay(int ms);
    // The next reply sends only its first `bytes` bytes, then the connection
    // is closed (0: closed without a byte of the reply).
    void CloseMidReply(std::size_t bytes);
    // The next `n` replies are flagged as failed transfers (as a server whose
    // board failed sends them); a read reply carries `reason` in its data area.
    // Nothing is written or read for them.
    void FailNext(int n, const std::string& reason);

    // Whether packets are kept for Requests() (on by default; benchmarks
    // turn it off so that memory stays flat).
    void SetRecording(bool on);

    // Every packet received, exactly as framed, in order (also those that got
    // no reply), over all connections.
    std::vector<std::vector<std::uint8_t>> Requests() const;
    std::size_t RequestCount() const;
    // Waits until `n` packets have been received; false on time-out.
    bool WaitForRequests(std::size_t n, int timeoutMs) const;
    // Connections accepted so far.
    int Connections() const;
    // Waits until `n` connections have been closed by the client; false on
    // time-out.
    bool WaitForDisconnects(int n, int timeoutMs) const;

    std::vector<WORD> Memory() const;
    void SetMemory(std::size_t wordAddress, const std::vector<WORD>& words);

private:
    void Run();
    void Serve(int fd);
    // Executes the packet at the front of `in`; returns the reply (empty if
    // none) and whether the connection must close after `cut` bytes.
    std::vector<std::uint8_t> Execute(const std::uint8_t* pkt, std::size_t len, bool& cut, std::size_t& cutBytes);
    bool Pause(int ms); // false when asked to stop meanwhile
    bool SendReply(int fd, const std::vector<std::uint8_t>& reply, bool cut, std::size_t cutBytes);

    int m_listen = -1;
    int m_wake[2] = {-1, -1}; // written once by the destructor to stop the thread
    std::uint16_t m_port = 0;

    mutable std::mutex m_mutex; // guards everything below
    mutable std::condition_variable m_cv;
    EslLatencies m_default;
    std::deque<EslLatencies> m_queued;
    std::size_t m_pieceBytes = 0;
    int m_pauseMs = 0;
    int m_delayMs = 0;
    bool m_cutNext = false;
    std::size_t m_cutBytes = 0;
    std::vector<std::vector<std::uint8_t>> m_requests;
    std::size_t m_requestCount = 0;
    bool m_recording = true;
    int m_connections = 0;
    int m_disconnects = 0; // connections the client closed
    std::vector<WORD> m_memory;
    int m_failNext = 0;
    std::string m_failReason;

    std::thread m_thread; // last: started once everything else exists
};

} // namespace tavro_test

#endif
