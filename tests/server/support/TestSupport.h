// Shared pieces of the server tests: a working-directory guard, a handle on the
// fake board library, an observer that records every message, a byte-level
// TCP client and ESL packet builders.
#ifndef CORVANE_TEST_SUPPORT_H
#define CORVANE_TEST_SUPPORT_H

#include "FakeBoardLibraryControl.h"

#include <ESLPacket.h>
#include <Subject.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace corvane_test {

// Every wait in these tests ends: a server that hangs fails the test instead.
constexpr std::chrono::seconds kWatchdog{15};

// Changes the working directory for the guard's life.
class CurrentDir {
  public:
    explicit CurrentDir(const char* szDir);
    ~CurrentDir();
    CurrentDir(const CurrentDir&) = delete;
    CurrentDir& operator=(const CurrentDir&) = delete;

  private:
    std::string m_old;
};

// The test's own reference on the fake library below szSdkDir, so that its state
// survives the loader's releases; resets the fake on construction.
class FakeBoardLibrary {
  public:
    explicit FakeBoardLibrary(const char* szSdkDir = CORVANE_FAKE_SDK_DIR);
    ~FakeBoardLibrary();
    FakeBoardLibrary(const FakeBoardLibrary&) = delete;
    FakeBoardLibrary& operator=(const FakeBoardLibrary&) = delete;

    void Fail(unsigned nMask, const char* szText) { m_pfnSetFailures(nMask, szText); }
    void Hold(bool bHold) { m_pfnHold(bHold); }
    void WaitHeld() { m_pfnWaitHeld(); }
    void SetCancel(const char* szText, int nPreHoldMs = 0) { m_pfnSetCancel(szText, nPreHoldMs); }
    std::uint16_t* Memory() { return m_pfnMemory(); }
    std::string Log();

  private:
    void* m_hLib = nullptr;
    PFN_FakeBoardLibrary_SetFailures m_pfnSetFailures = nullptr;
    PFN_FakeBoardLibrary_HoldTransfers m_pfnHold = nullptr;
    PFN_FakeBoardLibrary_WaitTransferHeld m_pfnWaitHeld = nullptr;
    PFN_FakeBoardLibrary_SetCancel m_pfnSetCancel = nullptr;
    PFN_FakeBoardLibrary_Memory m_pfnMemory = nullptr;
    PFN_FakeBoardLibrary_Log m_pfnLog = nullptr;
};

struct Message {
    int nCode;
    std::string text;
    bool operator==(const Message& o) const { return nCode == o.nCode && text == o.text; }
};
std::ostream& operator<<(std::ostream& os, const Message& m);

class RecordingObserver : public IObserver {
  public:
    void Update(int nCode, const char* szText) override;
    std::vector<Message> Messages();
    std::vector<std::string> Texts(); // texts only, in order
    // Waits (at most the watchdog) until pred holds for the messages so far.
    bool WaitUntil(const std::function<bool(const std::vector<Message>&)>& pred);
    bool WaitForText(const std::string& text);
    bool WaitForEnded(); // MSG_SERVER_ENDED
    void Clear();

  private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Message> m_messages;
};

// A blocking TCP client on 127.0.0.1 whose every receive gives up after the
// watchdog time.
class RawClient {
  public:
    explicit RawClient(unsigned short nPort);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return m_fd >= 0; }
    bool Send(const std::vector<std::uint8_t>& bytes);
    // Exactly n bytes, or an empty vector when the connection ended or timed out first.
    std::vector<std::uint8_t> Recv(size_t n);
    // True when the server closed the connection (end of stream or reset).
    bool WaitClosed();
    void Close();

  private:
    int m_fd = -1;
};

// Request bytes as the wire carries them.
struct Request {
    std::uint8_t nPktType = TAVRO_PKT_DATA;
    std::uint8_t nType = TAVRO_ESL_TYPE_READ;
    std::uint32_t nAddr = 0;
    std::uint32_t nDataCnt = 0;
    std::vector<std::uint16_t> data; // write data (sent as given)
    std::string magic = "TAVRO";
    std::uint8_t nByte6 = 0;
    std::uint8_t nDummy = 0, nBoardIdx = 0, nFpgaCh = 0;
    std::uint32_t nAddr1 = 0;
};
std::vector<std::uint8_t> Encode(const Request& r);
std::vector<std::uint8_t> WriteRequest(std::uint32_t nAddr, const std::vector<std::uint16_t>& data);
std::vector<std::uint8_t> ReadRequest(std::uint32_t nAddr, std::uint32_t nWords);

// Fields of a reply as received.
struct Reply {
    std::uint8_t nPktType, nType, nDummy, nBoardIdx, nFpgaCh;
    std::uint32_t nAddr, nAddr1, aLatency[3], nDataCnt;
    std::vector<std::uint16_t> data; // the words behind the fixed part
    std::string magic;               // bytes 0..4
};
Reply Decode(const std::uint8_t* p, size_t n);
inline Reply Decode(const std::vector<std::uint8_t>& v) {
    return Decode(v.data(), v.size());
}

std::vector<std::uint16_t> Pattern(size_t nWords, std::uint16_t nSeed);

} // namespace corvane_test

#endif
