// The probe driver (ProbeDriver.c) under Wine: built as a kernel-mode image,
// installed and started as a kernel-driver service, reached through its
// device from user mode, and stopped and removed again, so nothing of it is
// left in the prefix for the tests that follow.
#include "DriverService.h"
#include "ProbeDriver.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <string>

namespace {

const char kService[] = "TavroBridgeProbe";
const char kDevice[] = "\\\\.\\TavroBridgeProbe";

// A start or stop of the probe's service ends within this.
const DWORD kServiceMs = 5000;

std::string DriverImage() {
    return tavro::test::ImageBesideProgram("tavro_probe.sys");
}

bool WaitForState(SC_HANDLE svc, DWORD state) {
    return tavro::test::WaitForServiceState(svc, state, kServiceMs);
}

class ProbeDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(scm, nullptr) << GetLastError();
        tavro::test::RemoveDriverService(scm, kService, kServiceMs); // left by a run that broke off
        ASSERT_NE(GetFileAttributesA(DriverImage().c_str()), INVALID_FILE_ATTRIBUTES) << DriverImage();
        svc = CreateServiceA(scm, kService, kService, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                             SERVICE_ERROR_NORMAL, DriverImage().c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(svc, nullptr) << GetLastError();
    }
    void TearDown() override {
        if (device != INVALID_HANDLE_VALUE)
            CloseHandle(device);
        if (svc) {
            SERVICE_STATUS ss{};
            if (ControlService(svc, SERVICE_CONTROL_STOP, &ss))
                WaitForState(svc, SERVICE_STOPPED);
            DeleteService(svc);
            CloseServiceHandle(svc);
        }
        if (scm)
            CloseServiceHandle(scm);
    }
    bool Hello(const void* in, DWORD inLen, void* out, DWORD outCap, DWORD* got) {
        return DeviceIoControl(device, TAVRO_PROBE_IOCTL_HELLO, const_cast<void*>(in), inLen, out, outCap, got,
                               nullptr) != FALSE;
    }

    SC_HANDLE scm = nullptr;
    SC_HANDLE svc = nullptr;
    HANDLE device = INVALID_HANDLE_VALUE;
};

TEST_F(ProbeDriverTest, LoadsAsAKernelServiceAndAnswersDeviceControlThroughItsDevice) {
    ASSERT_TRUE(StartServiceA(svc, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitForState(svc, SERVICE_RUNNING));
    device = CreateFileA(kDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();

    // The answer is computed by the driver from what it was sent.
    const unsigned char in[] = {1, 2, 250};
    TavroProbeHello out{};
    DWORD got = 0;
    ASSERT_TRUE(Hello(in, sizeof in, &out, sizeof out, &got)) << GetLastError();
    EXPECT_EQ(got, sizeof out);
    EXPECT_EQ(out.mark, TAVRO_PROBE_MARK);
    EXPECT_EQ(out.inputSum, 253u);

    // The driver's refusals come back as the Win32 codes the board library sees.
    EXPECT_FALSE(Hello(in, sizeof in, &out, 4, &got));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_FALSE(DeviceIoControl(device, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x8FF, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                 nullptr, 0, &out, sizeof out, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

TEST_F(ProbeDriverTest, StoppedServiceUnloadsTheDriverAndItsDevice) {
    ASSERT_TRUE(StartServiceA(svc, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitForState(svc, SERVICE_RUNNING));
    SERVICE_STATUS ss{};
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &ss)) << GetLastError();
    ASSERT_TRUE(WaitForState(svc, SERVICE_STOPPED));
    HANDLE h = CreateFileA(kDevice, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
}

} // namespace
