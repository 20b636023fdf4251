// The operating system's floors the layers are set against, measured in the
// same run: a loopback TCP ping-pong of the ESL request and reply sizes (what
// the server's loop costs at the least), and a Unix socket ping-pong of given
// request and reply sizes (what a device round trip costs at the least). Each
// peer does nothing but take the request whole and send a reply of the size
// the real peer would.
#ifndef TAVRO_BENCH_PINGPONG_H
#define TAVRO_BENCH_PINGPONG_H

#include <ESLPacket.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace tavro_bench {

inline bool SendAll(int s, const BYTE* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::send(s, p, n, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline bool RecvAll(int s, BYTE* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(s, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline void NoDelay(int s) {
    int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A connected loopback TCP client socket, TCP_NODELAY as the link's; -1 on failure.
inline int ConnectLoopback(int nPort) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<unsigned short>(nPort));
    NoDelay(s);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// The ESL request of a case: a read of n words, or a write with n data words.
inline std::vector<BYTE> EslRequest(bool bWrite, unsigned nWords) {
    std::vector<BYTE> req(TAVRO_ESL_FIXED_BYTES + (bWrite ? 2 * nWords : 0), 0);
    std::memcpy(req.data(), "TAVRO", 5);
    req[TAVRO_ESL_OFS_PKTTYPE] = TAVRO_PKT_DATA;
    req[TAVRO_ESL_OFS_TYPE] = bWrite ? TAVRO_ESL_TYPE_WRITE : TAVRO_ESL_TYPE_READ;
    std::memcpy(&req[TAVRO_ESL_OFS_DATACNT], &nWords, 4);
    return req;
}

inline size_t EslReplyBytes(bool bWrite, unsigned nWords) {
    return TAVRO_ESL_FIXED_BYTES + (bWrite ? 0 : 2 * nWords);
}

// Answers every ESL request on loopback TCP with a reply of the size the
// server would send: 36 bytes for a write, 36 + 2n for a read.
// With bPoll the peer waits in poll before each receive, as the server's
// select loop does: the difference is what that wait itself costs.
class CTcpPingPongPeer {
  public:
    explicit CTcpPingPongPeer(bool bPoll = false) : m_bPoll(bPoll) {
        m_hListen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLen = sizeof addr;
        ::bind(m_hListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_hListen, 1);
        ::getsockname(m_hListen, reinterpret_cast<sockaddr*>(&addr), &nLen);
        m_nPort = ntohs(addr.sin_port);
        m_Thread = std::thread([this] { Serve(); });
    }
    ~CTcpPingPongPeer() {
        // Both sockets are shut down: the thread may wait in accept or in recv.
        ::shutdown(m_hListen, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_bEnding = true;
            if (m_hServed >= 0)
                ::shutdown(m_hServed, SHUT_RDWR);
        }
        m_Thread.join();
        ::close(m_hListen);
    }
    CTcpPingPongPeer(const CTcpPingPongPeer&) = delete;
    CTcpPingPongPeer& operator=(const CTcpPingPongPeer&) = delete;
    int Port() const { return m_nPort; }

  private:
    void Serve() {
        int s = ::accept(m_hListen, nullptr, nullptr);
        if (s < 0)
            return;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            if (m_bEnding) {
                ::close(s);
                return;
            }
            m_hServed = s;
        }
        NoDelay(s);
        std::vector<BYTE> buf(TAVRO_ESL_BUFFER_BYTES);
        pollfd pfd{s, POLLIN, 0};
        while ((!m_bPoll || ::poll(&pfd, 1, -1) > 0) && RecvAll(s, buf.data(), TAVRO_ESL_FIXED_BYTES)) {
            DWORD nWords = 0;
            std::memcpy(&nWords, &buf[TAVRO_ESL_OFS_DATACNT], 4);
            bool bWrite = buf[TAVRO_ESL_OFS_TYPE] == TAVRO_ESL_TYPE_WRITE;
            if (nWords > TAVRO_ESL_MAX_WORDS)
                break;
            if (bWrite && !RecvAll(s, buf.data() + TAVRO_ESL_FIXED_BYTES, 2 * nWords))
                break;
            if (!SendAll(s, buf.data(), EslReplyBytes(bWrite, nWords)))
                break;
        }
        std::lock_guard<std::mutex> lock(m_Lock);
        m_hServed = -1;
        ::close(s);
    }
    bool m_bPoll;
    int m_hListen = -1;
    std::mutex m_Lock;  // guards m_hServed and m_bEnding
    int m_hServed = -1; // the accepted connection while it is served
    bool m_bEnding = false;
    int m_nPort = 0;
    std::thread m_Thread;
};

// A Unix stream socket pair whose far end takes nRequest bytes and answers
// nReply bytes, over and over: the bytes of a device round trip with nothing
// of the device layer or the board around them.
class CUnixPingPong {
  public:
    CUnixPingPong(size_t nRequest, size_t nReply) : m_Request(nRequest, 0x5A), m_Reply(nReply, 0) {
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            m_hNear = fds[0];
            m_hFar = fds[1];
            m_Thread = std::thread([this] {
                std::vector<BYTE> req(m_Request.size()), reply(m_Reply.size(), 0);
                while (RecvAll(m_hFar, req.data(), req.size()) &&
                       SendAll(m_hFar, reply.data(), reply.size())) {
                }
            });
        }
    }
    ~CUnixPingPong() {
        if (m_hNear >= 0)
            ::shutdown(m_hNear, SHUT_RDWR);
        if (m_Thread.joinable())
            m_Thread.join();
        if (m_hNear >= 0)
            ::close(m_hNear);
        if (m_hFar >= 0)
            ::close(m_hFar);
    }
    CUnixPingPong(const CUnixPingPong&) = delete;
    CUnixPingPong& operator=(const CUnixPingPong&) = delete;

    bool Run() {
        return SendAll(m_hNear, m_Request.data(), m_Request.size()) &&
               RecvAll(m_hNear, m_Reply.data(), m_Reply.size());
    }

  private:
    std::vector<BYTE> m_Request, m_Reply;
    int m_hNear = -1, m_hFar = -1;
    std::thread m_Thread;
};

// Microseconds per call of one round trip, kept for medians and percentiles.
class CSamples {
  public:
    // Room for nTrips more samples, so that measuring them allocates nothing.
    void Reserve(int nTrips) { m_Us.reserve(m_Us.size() + static_cast<size_t>(nTrips)); }
    template <typename Fn> bool Measure(int nTrips, Fn&& trip) {
        Reserve(nTrips);
        for (int i = 0; i < nTrips; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            if (!trip())
                return false;
            m_Us.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        return true;
    }
    // The fraction f (0..1] of the samples lie at or below it.
    double Percentile(double f) const {
        if (m_Us.empty())
            return 0;
        std::vector<double> v = m_Us;
        size_t n = static_cast<size_t>(f * static_cast<double>(v.size()) + 0.5);
        n = std::min(std::max<size_t>(n, 1), v.size()) - 1;
        std::nth_element(v.begin(), v.begin() + static_cast<long>(n), v.end());
        return v[n];
    }
    double Median() const { return Percentile(0.5); }
    double P99() const { return Percentile(0.99); }
    size_t Count() const { return m_Us.size(); }

  private:
    std::vector<double> m_Us;
};

} // namespace tavro_bench

#endif
