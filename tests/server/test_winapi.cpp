// The Windows stand-ins: socket sets, select on poll, error codes, sends to a
// vanished peer, dynamic loading by Windows path, threads and critical sections.
#include "TestSupport.h"

#include <platform/dynload.h>
#include <platform/winsock.h>
#include <platform/winthread.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

using namespace corvane_test;

namespace {

// A connected pair of stream sockets, closed by the destructor.
struct SocketPair {
    // An AF_UNIX stream pair behaves like a connected TCP socket without a port or a listener:
    // what is sent on one end is received on the other.
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        for (int s : fd)
            if (s >= 0)
                close(s);
    }
    // Minus one marks an end as closed. A test that closes an end itself must store -1 here, or
    // the destructor would close that number again, perhaps after it was given to another
    // descriptor.
    int fd[2] = {-1, -1};
};

TEST(WinSock, SocketSetsHoldAtMost64WithoutDuplicates) {
    FD_SET set;
    FD_ZERO(&set);
    FD_SET(5, &set);
    FD_SET(5, &set);
    EXPECT_EQ(set.fd_count, 1u);
    // Descriptor 5 already holds one of the 64 places, so of these hundred numbers only the first
    // 63 fit, 100 to 162. From 163 on they are dropped and the count stays at 64.
    for (SOCKET s = 100; s < 200; ++s)
        FD_SET(s, &set);
    EXPECT_EQ(set.fd_count, 64u);
    EXPECT_TRUE(FD_ISSET(5, &set));
    EXPECT_TRUE(FD_ISSET(162, &set));
    EXPECT_FALSE(FD_ISSET(163, &set));
    // Removal has to keep the other entries, including the last one, and lower the count from 64
    // to 63.
    FD_CLR(5, &set);
    EXPECT_FALSE(FD_ISSET(5, &set));
    EXPECT_TRUE(FD_ISSET(162, &set));
    EXPECT_EQ(set.fd_count, 63u);
}

TEST(WinSock, SelectReportsReadinessPerSetAboveDescriptor1024) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max < 1600)
        GTEST_SKIP() << "descriptor limit too low";
    // Only the soft limit is raised, which needs no privilege as long as it stays within the hard
    // limit checked above. 1600 leaves room for a descriptor at 1500 or slightly higher.
    if (lim.rlim_cur < 1600) {
        rlimit raised = lim;
        raised.rlim_cur = 1600;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    SocketPair pair;
    // F_DUPFD gives the lowest free number not below 1500, beyond the 1024 of a usual POSIX
    // fd_set. It is a second descriptor for the same socket, so it is closed separately at the end
    // of the test.
    const int high = fcntl(pair.fd[0], F_DUPFD, 1500);
    ASSERT_GE(high, 1500);
    FD_SET r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    FD_SET(high, &r);
    FD_SET(high, &w);
    FD_SET(high, &e);
    // A zero time-out makes select look once and return without waiting.
    timeval tv{0, 0};
    // Nothing has been sent yet but there is room to send, so one of the three entries is ready.
    // Each set is rewritten to hold just its ready sockets.
    EXPECT_EQ(select(0, &r, &w, &e, &tv), 1) << "writable only";
    EXPECT_EQ(r.fd_count, 0u);
    EXPECT_EQ(w.fd_count, 1u);
    EXPECT_EQ(e.fd_count, 0u);

    ASSERT_EQ(send(pair.fd[1], "x", 1, 0), 1);
    // The previous call emptied this set, so it has to be filled again before select is called
    // once more.
    FD_ZERO(&r);
    FD_SET(high, &r);
    FD_SET(pair.fd[1], &r); // nothing to read there
    tv = {5, 0};
    EXPECT_EQ(select(0, &r, nullptr, nullptr, &tv), 1);
    EXPECT_TRUE(FD_ISSET(high, &r));
    EXPECT_FALSE(FD_ISSET(pair.fd[1], &r));
    close(high);
}

TEST(WinSock, SelectTimesOutAndRefusesWhatWinsockRefuses) {
    SocketPair pair;
    FD_SET r;
    FD_ZERO(&r);
    FD_SET(pair.fd[0], &r);
    // The second field counts microseconds, so this wait is one millisecond.
    timeval tv{0, 1000};
    EXPECT_EQ(select(0, &r, nullptr, nullptr, &tv), 0);
    EXPECT_EQ(r.fd_count, 0u);

    // A call without a single socket is an error in Winsock, whereas POSIX would simply sleep for
    // the time-out.
    FD_ZERO(&r);
    EXPECT_EQ(select(0, &r, nullptr, nullptr, &tv), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    // Duplicating and closing at once yields a number that is no longer open, as long as nothing
    // else opens a descriptor before the select below.
    const int closed = dup(pair.fd[0]);
    close(closed);
    FD_SET(closed, &r);
    EXPECT_EQ(select(0, &r, nullptr, nullptr, &tv), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST(WinSock, PeerCloseIsReadableAndSendsNeverRaiseSigpipe) {
    SocketPair pair;
    // A nonzero value turns non-blocking mode on. Without it the recv below would wait for ever,
    // since the peer sends nothing.
    u_long on = 1;
    ASSERT_EQ(ioctlsocket(pair.fd[0], FIONBIO, &on), 0);
    char buf[4];
    EXPECT_EQ(recv(pair.fd[0], buf, 4, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    close(pair.fd[1]);
    pair.fd[1] = -1;
    FD_SET r;
    FD_ZERO(&r);
    FD_SET(pair.fd[0], &r);
    timeval tv{5, 0};
    // The end of the stream counts as readable, and the recv that follows reports it with 0 rather
    // than an error.
    EXPECT_EQ(select(0, &r, nullptr, nullptr, &tv), 1);
    EXPECT_EQ(recv(pair.fd[0], buf, 4, 0), 0);
    // Without the stand-in's care this would end the test program.
    EXPECT_EQ(send(pair.fd[0], "abcd", 4, 0), SOCKET_ERROR);
    // The failed send leaves EPIPE, which is reported as a connection reset.
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    EXPECT_EQ(ioctlsocket(pair.fd[0], 12345, &on), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST(WinSock, ErrnoMapsToTheWinsockCodes) {
    const std::pair<int, int> cases[] = {
        {EINVAL, WSAEINVAL},         {ENETRESET, WSAENETRESET},   {ECONNABORTED, WSAECONNABORTED},
        {ECONNRESET, WSAECONNRESET}, {EAGAIN, WSAEWOULDBLOCK},    {EWOULDBLOCK, WSAEWOULDBLOCK},
        {EPIPE, WSAECONNRESET},      {EADDRINUSE, WSAEADDRINUSE}, {ENOTSOCK, WSAENOTSOCK},
        {EDOM, WSASYSCALLFAILURE},
    };
    for (const auto& c : cases) {
        // The code is translated from errno when it is asked for, so nothing that may change errno
        // can stand between this assignment and the call. EDOM plays the code without an entry of
        // its own and gets the general failure.
        errno = c.first;
        EXPECT_EQ(WSAGetLastError(), c.second) << "errno " << c.first;
    }
}

TEST(WinSock, StartupIsCountedAndVersionChecked) {
    WSADATA data;
    // A refused start-up does not count. After the one that succeeds below, the first cleanup
    // therefore balances it and the second has nothing left to undo.
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), &data), WSAVERNOTSUPPORTED);
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
}

TEST(DynLoad, WindowsPathLoadsTheSharedObject) {
    // The library path is relative, so it is found only while the fake SDK's folder is the current
    // directory.
    CurrentDir cwd(CORVANE_FAKE_SDK_DIR);
    HMODULE h = LoadLibraryA(".\\SDK_DLLs\\QDNBOARD8.dll");
    ASSERT_NE(h, nullptr);
    auto pfnLastError =
        reinterpret_cast<const char* (*)(int)>(GetProcAddress(h, "TAVRO_QDN8_GetLastErrorMsg"));
    ASSERT_NE(pfnLastError, nullptr);
    EXPECT_STREQ(pfnLastError(5), "Exceed max board count.");
    EXPECT_EQ(GetProcAddress(h, "NoSuchExport"), nullptr);
    // The function pointer obtained above must not be called after this.
    EXPECT_TRUE(FreeLibrary(h));
    EXPECT_EQ(LoadLibraryA(".\\SDK_DLLs\\Missing.dll"), nullptr);
    EXPECT_EQ(LoadLibraryA(""), nullptr);
    EXPECT_FALSE(FreeLibrary(nullptr));
}

TEST(WinThread, ThreadsRunAndCriticalSectionsAreRecursive) {
    // This lives on the test's stack while four threads hold its address, so the test may not go
    // on to its end before all of them are done. The plain counter is guarded by the section; the
    // atomic one is read without it.
    struct Shared {
        CRITICAL_SECTION cs;
        long nCount = 0;
        std::atomic<int> nDone{0};
    } shared;
    InitializeCriticalSection(&shared.cs);
    auto work = [](void* p) {
        Shared* s = static_cast<Shared*>(p);
        for (int i = 0; i < 10000; ++i) {
            CCriticalSectionLock outer(s->cs);
            CCriticalSectionLock inner(s->cs); // the owner may enter again
            ++s->nCount;
        }
        // Both locks of the last round are released by now, so a thread counted here no longer
        // touches the section, and it can be deleted once four are counted.
        ++s->nDone;
    };
    for (int i = 0; i < 4; ++i)
        ASSERT_NE(_beginthread(work, 0, &shared), static_cast<std::uintptr_t>(-1));
    while (shared.nDone < 4)
        Sleep(1);
    {
        CCriticalSectionLock lock(shared.cs);
        // Four threads add 10000 each. A lower sum would mean that two of them were inside the
        // section together.
        EXPECT_EQ(shared.nCount, 40000);
    }
    // Succeeds only if every nested entry was matched by a leave; one left over would keep the
    // section with a finished thread.
    EXPECT_TRUE(TryEnterCriticalSection(&shared.cs));
    LeaveCriticalSection(&shared.cs);
    DeleteCriticalSection(&shared.cs);
}

} // namespace
