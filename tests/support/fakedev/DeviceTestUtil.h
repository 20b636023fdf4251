// Small RAII helpers for tests that talk to boards through the device layer.
#ifndef TAVRO_TEST_DEVICETESTUTIL_H
#define TAVRO_TEST_DEVICETESTUTIL_H

#include <platform/devio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavro::test {

// A fresh device folder under /tmp, made the layer's setting (TAVRO_DEVICE_DIR)
// for the test's lifetime and removed with everything in it afterwards.
class TempDeviceFolder {
public:
    TempDeviceFolder();
    ~TempDeviceFolder();
    TempDeviceFolder(const TempDeviceFolder&) = delete;
    TempDeviceFolder& operator=(const TempDeviceFolder&) = delete;
    const std::string& Path() const { return m_sPath; }

private:
    std::string m_sPath;
    std::string m_sOld;
    bool m_bHadOld = false;
};

// One pipe handle opened for overlapped I/O, with one manual-reset event.
// Start* begin a transfer; Wait completes it within a time-out.
class TestPipe {
public:
    TestPipe(const std::string& devicePath, unsigned pipe);
    ~TestPipe();
    TestPipe(const TestPipe&) = delete;
    TestPipe& operator=(const TestPipe&) = delete;

    bool Valid() const { return m_h != INVALID_HANDLE_VALUE; }
    HANDLE Handle() const { return m_h; }
    OVERLAPPED& Overlapped() { return m_ov; }
    DWORD OpenError() const { return m_nOpenError; }

    // False with GetLastError() when the transfer could not be started.
    bool StartWrite(const std::vector<std::uint8_t>& bytes);
    bool StartRead(std::uint32_t n);
    // WAIT_OBJECT_0 once completed (then ok/count/error are set), or WAIT_TIMEOUT.
    DWORD Wait(DWORD ms);
    bool Ok() const { return m_bOk; }
    DWORD Count() const { return m_nCount; }
    DWORD Error() const { return m_nError; }
    // The bytes of the last completed read.
    std::vector<std::uint8_t> Data() const { return {m_buf.begin(), m_buf.begin() + m_nCount}; }

    // Whole transfers: started and completed within ms; false on any failure.
    bool Write(const std::vector<std::uint8_t>& bytes, DWORD ms = 5000);
    bool Read(std::uint32_t n, std::vector<std::uint8_t>* out, DWORD ms = 5000);

    void Close(); // CloseHandle now

private:
    HANDLE m_h = INVALID_HANDLE_VALUE;
    HANDLE m_ev = nullptr;
    OVERLAPPED m_ov{};
    std::vector<std::uint8_t> m_buf;
    std::vector<std::uint8_t> m_out;
    DWORD m_nOpenError = 0;
    bool m_bOk = false;
    DWORD m_nCount = 0;
    DWORD m_nError = 0;
};

// The device path of interface member n of the board class, "" if none.
std::string FindBoardPath(DWORD member);

} // namespace tavro::test

#endif
