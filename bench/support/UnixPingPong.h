// The operating system's floor for a device round trip: a ping-pong of the
// same bytes over a Unix stream socket between two threads (the caller sends
// the request bytes in one call, the peer answers once it has them all), with
// nothing of the device layer or the board in between.
#ifndef TAVRO_BENCH_UNIXPINGPONG_H
#define TAVRO_BENCH_UNIXPINGPONG_H

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class CUnixPingPong {
  public:
    CUnixPingPong(std::size_t nOut, std::size_t nBack) : m_Out(nOut, 0x5A), m_Back(nBack) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fd) < 0)
            m_fd[0] = m_fd[1] = -1;
        else
            m_Peer = std::thread([this] { Serve(); });
    }
    ~CUnixPingPong() {
        if (m_fd[0] >= 0)
            ::shutdown(m_fd[0], SHUT_RDWR);
        if (m_Peer.joinable())
            m_Peer.join();
        for (int fd : m_fd)
            if (fd >= 0)
                ::close(fd);
    }
    CUnixPingPong(const CUnixPingPong&) = delete;
    CUnixPingPong& operator=(const CUnixPingPong&) = delete;

    // One round trip; false when the socket failed.
    bool Run() { return Send(m_fd[0], m_Out.data(), m_Out.size()) && Recv(m_fd[0], m_Back.data(), m_Back.size()); }

  private:
    static bool Send(int fd, const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0)
                return false;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }
    static bool Recv(int fd, std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            ssize_t k = ::recv(fd, p, n, 0);
            if (k <= 0)
                return false;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }
    void Serve() {
        std::vector<std::uint8_t> in(m_Out.size()), out(m_Back.size(), 0xA5);
        while (Recv(m_fd[1], in.data(), in.size()) && Send(m_fd[1], out.data(), out.size())) {
        }
    }

    std::vector<std::uint8_t> m_Out, m_Back;
    int m_fd[2] = {-1, -1};
    std::thread m_Peer;
};

#endif
