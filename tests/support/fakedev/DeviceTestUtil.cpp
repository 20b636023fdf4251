/*
 * Gives a test its own device folder, transfers on a board's pipes and the lookup of a board's
 * path, all through the Windows-style calls of the device layer. The folder has to be set up
 * before a board is looked up or opened, because it reaches the layer through an environment
 * variable. A pipe object has one OVERLAPPED, one event and one result, so it can carry one
 * transfer at a time: start it, then wait until it completes before starting the next.
 */
#include "DeviceTestUtil.h"

#include <QDN8Protocol.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tavro::test {

TempDeviceFolder::TempDeviceFolder() {
    char tmpl[] = "/tmp/tavro-dev-XXXXXX";
    // mkdtemp writes the chosen name into the array, which is why it is not a string literal. On
    // failure the path stays empty and the destructor removes nothing.
    if (char* p = ::mkdtemp(tmpl))
        m_sPath = p;
    // The old value is copied, because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TAVRO_DEVICE_DIR")) {
        m_bHadOld = true;
        m_sOld = old;
    }
    ::setenv("TAVRO_DEVICE_DIR", m_sPath.c_str(), 1);
}

TempDeviceFolder::~TempDeviceFolder() {
    if (m_bHadOld)
        ::setenv("TAVRO_DEVICE_DIR", m_sOld.c_str(), 1);
    else
        ::unsetenv("TAVRO_DEVICE_DIR");
    // With an error code remove_all reports a failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    if (!m_sPath.empty())
        std::filesystem::remove_all(m_sPath, ec);
}

TestPipe::TestPipe(const std::string& devicePath, unsigned pipe) {
    std::string name = devicePath + "\\PIPE" + std::to_string(pipe);
    m_h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    // Saved at once, since the event creation that follows may change the last error.
    if (m_h == INVALID_HANDLE_VALUE)
        m_nOpenError = GetLastError();
    // Manual reset keeps the event signalled after Wait() has seen it, so that GetOverlappedResult
    // can still find it set.
    m_ev = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    m_ov.hEvent = m_ev;
}

TestPipe::~TestPipe() {
    Close();
    CloseHandle(m_ev);
}

void TestPipe::Close() {
    if (m_h != INVALID_HANDLE_VALUE)
        CloseHandle(m_h);
    // Marks the handle as closed, so a later Close() or the destructor does not close it twice.
    m_h = INVALID_HANDLE_VALUE;
}

bool TestPipe::StartWrite(const std::vector<std::uint8_t>& bytes) {
    // The transfer may outlast this call and the caller's vector, so the bytes are kept in the
    // object until it completes.
    m_out = bytes;
    DWORD n = 0;
    // Immediate completion and a pending transfer both count as started; Wait() collects the
    // result in either case.
    if (WriteFile(m_h, m_out.data(), static_cast<DWORD>(m_out.size()), &n, &m_ov))
        return true;
    return GetLastError() == ERROR_IO_PENDING;
}

bool TestPipe::StartRead(std::uint32_t n) {
    // The filler makes bytes that the board did not deliver easy to recognise. The buffer must not
    // be resized while the read is pending.
    m_buf.assign(n, 0xEE);
    DWORD k = 0;
    if (ReadFile(m_h, m_buf.data(), n, &k, &m_ov))
        return true;
    return GetLastError() == ERROR_IO_PENDING;
}

DWORD TestPipe::Wait(DWORD ms) {
    DWORD w = WaitForSingleObject(m_ev, ms);
    // After a time-out the transfer is still pending and the former result is untouched, so Wait()
    // can be called again.
    if (w != WAIT_OBJECT_0)
        return w;
    m_nCount = 0;
    m_bOk = GetOverlappedResult(m_h, &m_ov, &m_nCount, TRUE) != FALSE;
    m_nError = m_bOk ? 0 : GetLastError();
    return w;
}

bool TestPipe::Write(const std::vector<std::uint8_t>& bytes, DWORD ms) {
    // A short write counts as a failure, while Read() accepts a short answer: 10 bytes for a
    // request of 64 give a vector of 10.
    return StartWrite(bytes) && Wait(ms) == WAIT_OBJECT_0 && m_bOk && m_nCount == bytes.size();
}

bool TestPipe::Read(std::uint32_t n, std::vector<std::uint8_t>* out, DWORD ms) {
    if (!StartRead(n) || Wait(ms) != WAIT_OBJECT_0 || !m_bOk)
        return false;
    if (out)
        *out = Data();
    return true;
}

std::string FindBoardPath(DWORD member) {
    GUID g{qdn8::kGuidData1, qdn8::kGuidData2, qdn8::kGuidData3, {}};
    std::memcpy(g.Data4, qdn8::kGuidData4, 8);
    HDEVINFO set = SetupDiGetClassDevsA(&g, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return {};
    std::string path;
    SP_DEVICE_INTERFACE_DATA d{};
    d.cbSize = sizeof d;
    DWORD need = 0;
    // The first detail call has no buffer and is expected to fail; it is made to learn the size
    // needed for the variable-length path.
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &g, member, &d) &&
        !SetupDiGetDeviceInterfaceDetailA(set, &d, nullptr, 0, &need, nullptr) &&
        GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        std::vector<char> buf(need);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf.data());
        // This is the size of the fixed structure, not of the buffer, whose size is passed
        // separately.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(set, &d, detail, need, nullptr, nullptr))
            path = detail->DevicePath;
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

} // namespace tavro::test
