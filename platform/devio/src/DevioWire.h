// The frames a device-layer handle and a board exchange over the Unix
// sockets of a board folder, and the socket helpers both ends use.
//
// Pipe sockets (PIPE0..PIPE3), one stream connection per open handle,
// transfers in the order the handle started them:
//   WRITE: PipeRequest{kOpWrite, n, seq, after} + n bytes  (no answer: posted)
//   READ:  PipeRequest{kOpRead, m, seq, after}             -> PipeReply{status, k <= m} + k bytes
// A write is complete on the handle's side once the socket took all of it;
// the board hands it to its firmware whole, in the order the rule of
// platform/devio.h gives (seq tells it which transfer of another connection
// was started first, after which writes on other pipes had completed when
// it was), and stops reading the connection while its firmware
// holds a write, so a board that takes nothing keeps the handle's later
// writes pending. A write the board refuses is answered with
// PipeReply{status, kRefusedWrite}, which fails the handle's next transfer. A read's reply comes only once the read ended (m bytes, or a short
// end), so a read of m bytes with k < m is really short.
// Control socket (ctl): CtlRequest + inLen bytes -> PipeReply{status, len} + len bytes.
// status is a Windows error code (0 = success). Host byte order: both ends run
// on the same machine.
#ifndef TAVRO_DEVIO_WIRE_H
#define TAVRO_DEVIO_WIRE_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavro::devio::wire {

constexpr std::uint32_t kOpWrite = 1;
constexpr std::uint32_t kOpRead = 2;

constexpr std::uint32_t kCtlIdentity = 1;
constexpr std::uint32_t kCtlIoctl = 2;

// Larger transfers are refused on both ends: nothing in the board's protocol
// comes near it, and it bounds what a board must buffer for one transfer.
constexpr std::uint32_t kMaxTransferBytes = 64u << 20;
constexpr std::uint32_t kMaxCtlBytes = 4096;

// PipeReply.len of a board's notice that it refused a write (no read is
// that long, see kMaxTransferBytes).
constexpr std::uint32_t kRefusedWrite = 0xFFFFFFFFu;

constexpr unsigned kPipes = 4;

struct PipeRequest {
    std::uint32_t op;
    std::uint32_t len;
    std::uint64_t seq; // the handle side's order of starts, across all its handles
    // What the handle side knew when it started this transfer: for each pipe
    // of the board, the seq of the latest write completed on it (0: none).
    // The board serves the transfer after those writes and the ones before
    // them on their pipes, and needs no guess from when their bytes came.
    std::uint64_t after[kPipes];
};

struct PipeReply {
    std::uint32_t status;
    std::uint32_t len;
};

struct CtlRequest {
    std::uint32_t op;
    std::uint32_t code;   // device-control code for kCtlIoctl
    std::uint32_t inLen;  // bytes that follow
    std::uint32_t outCap; // room the caller has for the answer
};

struct WireIdentity {
    char name[32];
    char model[32];
    std::uint16_t type;
    std::uint8_t modelGiven; // the model text is the board's own; else its index digit is the enumeration's
    std::uint8_t reserved;
    std::uint8_t interfaceClass[16]; // the GUID of the device interface class it registers; all zero: none
    std::uint32_t slot;
};

// Blocking helpers; false on error or end of stream. Never raise SIGPIPE.
bool SendAll(int fd, const void* data, std::size_t n);
bool SendTwo(int fd, const void* a, std::size_t na, const void* b, std::size_t nb);
bool RecvAll(int fd, void* data, std::size_t n);
// Sends a then b, skipping the first `skip` bytes of the two together.
bool SendTwoFrom(int fd, const void* a, std::size_t na, const void* b, std::size_t nb, std::size_t skip);
// As much of a then b as the socket takes without blocking; bytes sent, or -1.
long TrySendTwo(int fd, const void* a, std::size_t na, const void* b, std::size_t nb);
// As SendAll, giving up at the deadline.
bool SendAllUntil(int fd, const void* data, std::size_t n, std::chrono::steady_clock::time_point deadline);
// As RecvAll, giving up at the deadline.
bool RecvAllUntil(int fd, void* data, std::size_t n, std::chrono::steady_clock::time_point deadline);

// A connected stream socket, or -1 with errno set. A path longer than a
// socket address can hold fails with ENAMETOOLONG. A board that does not
// accept (its process stopped, its backlog full) would make a plain connect
// block for ever: this one gives up after `timeout` with EAGAIN.
// With stop, the wait for such a board is cut into slices of a few
// milliseconds and given up (EINTR) as soon as *stop is set: a connect in
// progress can't be woken by closing its socket.
int ConnectUnix(const std::string& path, std::chrono::milliseconds timeout,
                const std::atomic<bool>* stop = nullptr);
// A listening stream socket bound to path (an old socket file is replaced), or -1.
int ListenUnix(const std::string& path);
// A listening TCP socket on 127.0.0.1 only, at a port the OS chooses
// (*port), or -1 with errno set. A board's remote clients (a driver in
// another OS's emulation, which has no Unix sockets) speak the same frames
// over it: one listener per socket of the board folder.
int ListenLoopbackTcp(std::uint16_t* port);

} // namespace tavro::devio::wire

#endif
