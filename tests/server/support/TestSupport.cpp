/*
 * Sets the scene for the server tests and plays the server's counterpart. The directory guard and
 * the library handle do their work on construction, throw if they cannot, and undo it on
 * destruction. Request bytes come from Encode, may travel through RawClient, and replies are taken
 * apart by Decode at the same offsets. The observer is filled through Update and read by the test,
 * with one mutex guarding the list and a condition variable waking the waits.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <platform/dynload.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <system_error>

namespace corvane_test {

// The working directory belongs to the whole process, so nested guards must end in reverse order.
// If the change fails, the constructor throws and the old directory still stands.
CurrentDir::CurrentDir(const char* szDir) {
    std::error_code ec;
    m_old = std::filesystem::current_path(ec).string();
    if (ec)
        throw std::runtime_error("cannot tell the working directory");
    std::filesystem::current_path(szDir, ec);
    if (ec)
        throw std::runtime_error(std::string("cannot change into ") + szDir);
}

CurrentDir::~CurrentDir() {
    std::error_code ec;
    // The error_code form does not throw on a failed change; an exception leaving a destructor
    // would end the program. The test is marked as failed instead.
    std::filesystem::current_path(m_old, ec);
    if (ec)
        ADD_FAILURE() << "cannot return to " << m_old;
}

namespace {
// Bound as the loader binds it, so both handles are the one library.
template <typename Fn> Fn Sym(void* h, const char* szName) {
    // Going through the generic type void (*)() avoids compiler warnings about casting between
    // unlike function types.
    auto p = reinterpret_cast<void (*)()>(GetProcAddress(static_cast<HMODULE>(h), szName));
    if (p == nullptr)
        throw std::runtime_error(std::string("fake board lacks ") + szName);
    return reinterpret_cast<Fn>(p);
}
} // namespace

FakeBoardLibrary::FakeBoardLibrary(const char* szSdkDir) {
    const std::string path =
        (std::filesystem::path(szSdkDir) / "SDK_DLLs" / "QDNBOARD8.dll").make_preferred().string();
    m_hLib = LoadLibraryA(path.c_str());
    if (m_hLib == nullptr)
        throw std::runtime_error("cannot load " + path + ": " + LoadLibraryErrorText());
    m_pfnSetFailures = Sym<PFN_FakeBoardLibrary_SetFailures>(m_hLib, "FakeBoardLibrary_SetFailures");
    m_pfnHold = Sym<PFN_FakeBoardLibrary_HoldTransfers>(m_hLib, "FakeBoardLibrary_HoldTransfers");
    m_pfnWaitHeld = Sym<PFN_FakeBoardLibrary_WaitTransferHeld>(m_hLib, "FakeBoardLibrary_WaitTransferHeld");
    m_pfnSetCancel = Sym<PFN_FakeBoardLibrary_SetCancel>(m_hLib, "FakeBoardLibrary_SetCancel");
    m_pfnMemory = Sym<PFN_FakeBoardLibrary_Memory>(m_hLib, "FakeBoardLibrary_Memory");
    m_pfnLog = Sym<PFN_FakeBoardLibrary_Log>(m_hLib, "FakeBoardLibrary_Log");
    // The state lives in the library, not in this object, so a second handle also resets what the
    // first one sees. The loader tests use that for a fresh state per case.
    Sym<PFN_FakeBoardLibrary_Reset>(m_hLib, "FakeBoardLibrary_Reset")();
}

FakeBoardLibrary::~FakeBoardLibrary() {
    // Lifts a hold the test may have left on, while the library is still certain to be mapped.
    m_pfnHold(false);
    FreeLibrary(static_cast<HMODULE>(m_hLib));
}

std::string FakeBoardLibrary::Log() {
    // The buffer starts zeroed, and the result ends at the first zero byte.
    std::vector<char> buf(32768);
    m_pfnLog(buf.data(), static_cast<unsigned>(buf.size()));
    return buf.data();
}

std::ostream& operator<<(std::ostream& os, const Message& m) {
    return os << "{" << m.nCode << ", \"" << m.text << "\"}";
}

void RecordingObserver::Update(int nCode, const char* szText) {
    // A null text would be a fault of the subject; record it visibly.
    std::lock_guard<std::mutex> lock(m_lock);
    m_messages.push_back({nCode, szText != nullptr ? szText : "<null>"});
    // Wakes all waiters, since each may be waiting with a different predicate.
    m_changed.notify_all();
}

// Returns a copy taken under the lock, so the caller can walk it while further messages arrive.
std::vector<Message> RecordingObserver::Messages() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_messages;
}

std::vector<std::string> RecordingObserver::Texts() {
    std::vector<std::string> texts;
    for (const Message& m : Messages())
        texts.push_back(m.text);
    return texts;
}

// Messages already recorded count, so one that came before the call ends the wait at once. The
// predicate runs with m_lock held and must not call Messages, Texts or Clear, which take the same
// non-recursive mutex.
bool RecordingObserver::WaitUntil(const std::function<bool(const std::vector<Message>&)>& pred) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, kWatchdog, [&] { return pred(m_messages); });
}

bool RecordingObserver::WaitForText(const std::string& text) {
    return WaitUntil([&](const std::vector<Message>& ms) {
        for (const Message& m : ms)
            if (m.text == text)
                return true;
        return false;
    });
}

bool RecordingObserver::WaitForEnded() {
    return WaitUntil([](const std::vector<Message>& ms) {
        for (const Message& m : ms)
            if (m.nCode == MSG_SERVER_ENDED)
                return true;
        return false;
    });
}

void RecordingObserver::Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_messages.clear();
}

#ifndef _WIN32 // the byte-level client is POSIX for now; the Windows tests do not use it
// Does not throw on a failed socket or connect: m_fd is then -1 and Connected() tells the test.
RawClient::RawClient(unsigned short nPort) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0)
        return;
    timeval tv{static_cast<time_t>(kWatchdog.count()), 0};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int one = 1;
    // Small pieces go out at once instead of being gathered while an acknowledgement is awaited.
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(nPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        Close();
}

RawClient::~RawClient() {
    Close();
}

void RawClient::Close() {
    if (m_fd >= 0)
        ::close(m_fd);
    // Makes a second Close harmless, such as the destructor's after an explicit one.
    m_fd = -1;
}

bool RawClient::Send(const std::vector<std::uint8_t>& bytes) {
    size_t nDone = 0;
    while (nDone < bytes.size()) {
        // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
        // a closed connection into an error rather than a SIGPIPE that would kill the test
        // program.
        const ssize_t n = ::send(m_fd, bytes.data() + nDone, bytes.size() - nDone, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        nDone += static_cast<size_t>(n);
    }
    return true;
}

// The time-out applies to each recv call, not to the whole. Bytes read before a failure are
// dropped.
std::vector<std::uint8_t> RawClient::Recv(size_t n) {
    std::vector<std::uint8_t> buf(n);
    size_t nDone = 0;
    while (nDone < n) {
        const ssize_t r = ::recv(m_fd, buf.data() + nDone, n - nDone, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return {};
        nDone += static_cast<size_t>(r);
    }
    return buf;
}

bool RawClient::WaitClosed() {
    std::uint8_t b;
    for (;;) {
        const ssize_t r = ::recv(m_fd, &b, 1, 0);
        if (r == 0 || (r < 0 && errno == ECONNRESET))
            return true;
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false; // time-out: still open
        // Unexpected bytes: keep draining until the end.
    }
}
#endif

namespace {
void Put32(std::vector<std::uint8_t>& v, size_t at, std::uint32_t x) {
    // Copies in the machine's own byte order and needs no alignment; the four bytes must already
    // exist in v.
    std::memcpy(&v[at], &x, 4);
}
std::uint32_t Get32(const std::uint8_t* p) {
    std::uint32_t x;
    std::memcpy(&x, p, 4);
    return x;
}
} // namespace

// The count is written as given, not taken from r.data, so a test can claim more words than it
// sends. Bytes 20 to 31, where a reply has its latencies, stay zero.
std::vector<std::uint8_t> Encode(const Request& r) {
    std::vector<std::uint8_t> v(TAVRO_ESL_FIXED_BYTES, 0);
    for (size_t i = 0; i < 5 && i < r.magic.size(); ++i)
        v[i] = static_cast<std::uint8_t>(r.magic[i]);
    v[5] = 0;
    v[6] = r.nByte6;
    v[7] = r.nPktType;
    v[8] = r.nDummy;
    v[9] = r.nBoardIdx;
    v[10] = r.nFpgaCh;
    v[11] = r.nType;
    Put32(v, 12, r.nAddr);
    Put32(v, 16, r.nAddr1);
    Put32(v, 32, r.nDataCnt);
    for (std::uint16_t w : r.data) {
        // Low byte first: 0xBEEF becomes EF BE.
        v.push_back(static_cast<std::uint8_t>(w & 0xFF));
        v.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    return v;
}

std::vector<std::uint8_t> WriteRequest(std::uint32_t nAddr, const std::vector<std::uint16_t>& data) {
    Request r;
    r.nType = TAVRO_ESL_TYPE_WRITE;
    r.nAddr = nAddr;
    r.nDataCnt = static_cast<std::uint32_t>(data.size());
    r.data = data;
    return Encode(r);
}

std::vector<std::uint8_t> ReadRequest(std::uint32_t nAddr, std::uint32_t nWords) {
    Request r;
    r.nType = TAVRO_ESL_TYPE_READ;
    r.nAddr = nAddr;
    r.nDataCnt = nWords;
    return Encode(r);
}

// A buffer shorter than the fixed part gives a zeroed reply with an empty magic. The words follow
// from n, not from nDataCnt, so n must cover just one reply: 42 bytes give (42 - 36) / 2 = 3
// words.
Reply Decode(const std::uint8_t* p, size_t n) {
    Reply r{};
    if (n < TAVRO_ESL_FIXED_BYTES)
        return r;
    r.magic.assign(reinterpret_cast<const char*>(p), 5);
    r.nPktType = p[7];
    r.nDummy = p[8];
    r.nBoardIdx = p[9];
    r.nFpgaCh = p[10];
    r.nType = p[11];
    r.nAddr = Get32(p + 12);
    r.nAddr1 = Get32(p + 16);
    r.aLatency[0] = Get32(p + 20);
    r.aLatency[1] = Get32(p + 24);
    r.aLatency[2] = Get32(p + 28);
    r.nDataCnt = Get32(p + 32);
    // A last odd byte is left out: with n = 39 only the word at 36 is read.
    for (size_t i = TAVRO_ESL_FIXED_BYTES; i + 1 < n; i += 2)
        r.data.push_back(static_cast<std::uint16_t>(p[i] | (p[i + 1] << 8)));
    return r;
}

std::vector<std::uint16_t> Pattern(size_t nWords, std::uint16_t nSeed) {
    std::vector<std::uint16_t> v(nWords);
    std::uint32_t x = nSeed * 2654435761u + 1;
    for (auto& w : v) {
        // Unsigned arithmetic wraps, so a seed gives the same words each time. The upper half is
        // used because the low bits of such a generator repeat quickly. Seed 0 starts at x = 1,
        // steps to 1103527590 and yields 16838.
        x = x * 1103515245u + 12345u;
        w = static_cast<std::uint16_t>(x >> 16);
    }
    return v;
}

} // namespace corvane_test
