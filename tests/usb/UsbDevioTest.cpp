// The device layer's contract over its USB transport: libusb's own code
// against the scripted board presented as a USB device by umockdev.
#include "UsbTestBed.h"

#include <DeviceTestUtil.h>
#include <ScriptedBoardDevice.h>

#include <QDN8Protocol.h>
#include <platform/devio_usb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

using namespace tavro::test;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The transport's driver and the board library agree on the board.
namespace du = tavro::devio::usb;
// The transport and the board library each define these constants, so the build stops if one side
// changes alone.
static_assert(du::kIoctlDeviceDescriptor == qdn8::kIoctlGetDeviceDescriptor);
static_assert(du::kIoctlStringDescriptor == qdn8::kIoctlGetDescriptionString);
static_assert(du::kProductIds[0] == qdn8::kSupportedProductIds[0] && du::kProductIds[1] == qdn8::kSupportedProductIds[1]);
static_assert(du::kInterfaceClass.Data1 == qdn8::kGuidData1 && du::kInterfaceClass.Data2 == qdn8::kGuidData2 &&
              du::kInterfaceClass.Data3 == qdn8::kGuidData3 && du::kInterfaceClass.Data4[7] == qdn8::kGuidData4[7]);

class UsbDevioTest : public ::testing::Test {
protected:
    // The order of these members matters: the board is built on the folder's path and the USB side
    // on the board. They are destroyed in reverse, so the device is unplugged before the board
    // behind it goes.
    TempDeviceFolder dir;
    ScriptedBoardDevice board{dir.Path()};
    PluggedBoard usb{board.BoardSide()};
    // A fatal assertion needs a void function, so the check is here and not in a constructor. If
    // it fails, the test body does not run.
    void SetUp() override { ASSERT_TRUE(usb.Plugged()); }
};

TEST_F(UsbDevioTest, BoardListNamesTheBusAndPort) {
    DEVIO_BOARD_IDENTITY ids[4]{};
    // The array has room for four, yet one entry is expected: with the backend set to usb, the
    // scripted board's own folder is not listed.
    ASSERT_EQ(DevioEnumBoards(ids, 4), 1);
    EXPECT_STREQ(ids[0].szPath, "usb:1-4");
    EXPECT_NE(std::strstr(ids[0].szName, "usb 1-4"), nullptr) << ids[0].szName;
    EXPECT_EQ(ids[0].wBoardType, 0x2200);
    EXPECT_TRUE(ids[0].bOnInterface);
    EXPECT_EQ(FindBoardPath(0), "usb:1-4");
    EXPECT_TRUE(DevioBoardPresent("usb:1-4"));
}

TEST_F(UsbDevioTest, ReadCompletesWithWhatTheBoardSentShortOrWhole) {
    // One handle serves all the cases, so each read also shows that the one before left the pipe
    // usable.
    TestPipe p(usb.DevicePath(), 2);
    ASSERT_TRUE(p.Valid()) << p.OpenError();
    struct Case {
        const char* what;
        Bytes answer;
        std::uint32_t asked;
    } cases[] = {
        {"whole", Bytes(512, 0x11), 512},
        {"short", Bytes(12, 0x22), 512},
        {"zero-length packet", {}, 512},
        {"several packets", Bytes(4096, 0x33), 4096},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The answer is queued before the read starts. A 12-byte answer ends a 512-byte read
        // early, and an empty one completes it with 0 bytes instead of leaving it pending, while
        // 4096 bytes take eight 512-byte packets.
        board.QueueRead(2, c.answer);
        Bytes got;
        ASSERT_TRUE(p.Read(c.asked, &got));
        EXPECT_EQ(got, c.answer);
    }
}

TEST_F(UsbDevioTest, WritesReachTheBoardWholeWithTheirBoundaries) {
    TestPipe p(usb.DevicePath(), 0);
    ASSERT_TRUE(p.Valid());
    // Lengths around the packet size, and one above usbfs's memory limit
    // (16 MiB), which goes out in pieces.
    const std::size_t sizes[] = {1, 511, 512, 513, 1024, 3 << 20, 20u << 20};
    for (std::size_t n : sizes) {
        Bytes b(n);
        // The start of the pattern depends on the length: b[0] is 255 for 511 bytes, 0 for 512 and
        // 1 for 513. Neighbouring sizes therefore can't be mistaken for each other.
        for (std::size_t i = 0; i < n; ++i)
            b[i] = static_cast<std::uint8_t>(i * 7 + n);
        // The long time-out is there for the 20 MiB write.
        ASSERT_TRUE(p.Write(b, 60000)) << n;
    }
    // A write may complete for the caller before the board has recorded it, so the record is
    // waited for before it is read.
    ASSERT_TRUE(board.WaitForWrites(0, std::size(sizes), 10000));
    auto writes = board.Writes(0);
    // Seven writes must give exactly seven records: the pieces of the 20 MiB write are joined
    // again, and no two writes are merged.
    ASSERT_EQ(writes.size(), std::size(sizes));
    for (std::size_t k = 0; k < std::size(sizes); ++k) {
        ASSERT_EQ(writes[k].size(), sizes[k]);
        // Samples the data instead of comparing every byte. The pattern repeats every 256 bytes
        // and 4099 is 16 * 256 + 3, so each sample falls 3 places further into the pattern than
        // the last.
        for (std::size_t i = 0; i < sizes[k]; i += 4099)
            ASSERT_EQ(writes[k][i], static_cast<std::uint8_t>(i * 7 + sizes[k])) << k << " " << i;
    }
}

TEST_F(UsbDevioTest, ReadSmallerThanAPacketKeepsTheRestForTheNextRead) {
    TestPipe p(usb.DevicePath(), 3);
    ASSERT_TRUE(p.Valid());
    // USB delivers a packet whole, and a request smaller than the packet would overflow. The layer
    // therefore has to take all three bytes and hold back what the caller did not ask for.
    board.QueueRead(3, {1, 2, 3});
    Bytes got;
    ASSERT_TRUE(p.Read(1, &got));
    EXPECT_EQ(got, Bytes{1});
    // Asks for four bytes but gets the two held back; the read does not wait for more to fill the
    // request.
    ASSERT_TRUE(p.Read(4, &got));
    EXPECT_EQ(got, (Bytes{2, 3}));
}

TEST_F(UsbDevioTest, SilentBoardKeepsTheReadPendingUntilCancelledFromAnotherThread) {
    TestPipe p(usb.DevicePath(), 2);
    ASSERT_TRUE(p.StartRead(512));
    // The time-out is the expected result: the read neither fails nor completes while the board
    // has nothing to send.
    EXPECT_EQ(p.Wait(100), static_cast<DWORD>(WAIT_TIMEOUT));
    // With a null OVERLAPPED, CancelIoEx cancels every request on the handle, whichever thread
    // issued it; CancelIo would reach just the calling thread's own.
    std::thread other([&] { EXPECT_TRUE(CancelIoEx(p.Handle(), nullptr)); });
    other.join();
    // Cancelling only asks for the end of the request. The read still has to complete, and its
    // result is valid after this wait.
    ASSERT_EQ(p.Wait(2000), WAIT_OBJECT_0);
    EXPECT_FALSE(p.Ok());
    EXPECT_EQ(p.Error(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // The pipe goes on.
    board.QueueRead(2, Bytes(5, 9));
    Bytes got;
    ASSERT_TRUE(p.Read(512, &got));
    EXPECT_EQ(got, Bytes(5, 9));
    // No request is outstanding any more, so there is nothing to cancel, which is reported as
    // ERROR_NOT_FOUND and not as success.
    EXPECT_FALSE(CancelIoEx(p.Handle(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
}

TEST_F(UsbDevioTest, CloseWhileAReadIsPendingReturnsAndLeavesTheBufferAlone) {
    TestPipe p(usb.DevicePath(), 2);
    ASSERT_TRUE(p.StartRead(512));
    // Has to return although the board never answers, and must end the pending transfer, since
    // nothing may write to the buffer afterwards.
    p.Close();
    // Queued after the close: if the old read were still outstanding at the board, it would take
    // these eight bytes and q would get nothing.
    board.QueueRead(2, Bytes(8, 1));
    TestPipe q(usb.DevicePath(), 2);
    Bytes got;
    ASSERT_TRUE(q.Read(512, &got));
    EXPECT_EQ(got, Bytes(8, 1));
}

TEST_F(UsbDevioTest, UnplugFailsThePendingAndEveryLaterTransferAndTheListDropsIt) {
    TestPipe in(usb.DevicePath(), 2);
    TestPipe out(usb.DevicePath(), 0);
    ASSERT_TRUE(in.StartRead(512));
    usb.Unplug();
    // The pending read must complete with an error by itself; nobody cancels it.
    ASSERT_EQ(in.Wait(5000), WAIT_OBJECT_0);
    EXPECT_EQ(in.Error(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    // The write may be refused when it starts or fail when it completes. Both are accepted, and
    // the expression is true only for a write that started, finished and succeeded.
    EXPECT_FALSE(out.StartWrite(Bytes(4, 1)) && out.Wait(5000) == WAIT_OBJECT_0 && out.Ok());
    // The list follows the unplug with a delay, so this wait comes before the direct check of
    // presence.
    EXPECT_TRUE(WaitListed("usb:1-4", false));
    EXPECT_FALSE(DevioBoardPresent("usb:1-4"));
}

// Plugged in again while a handle of the unplugged board is still open: the
// new board is listed and opens, the old handle keeps failing.
TEST_F(UsbDevioTest, ReplugOpensAsANewBoard) {
    TestPipe stale(usb.DevicePath(), 2);
    ASSERT_TRUE(stale.StartRead(512));
    usb.Unplug();
    ASSERT_EQ(stale.Wait(5000), WAIT_OBJECT_0);
    // Without this wait, the new board's own wait could find the old entry, because both use the
    // same path.
    ASSERT_TRUE(WaitListed("usb:1-4", false));
    // The same scripted board under a new device number. The path stays usb:1-4, so the stale
    // handle has to be tied to the old device and not to the path.
    PluggedBoard again{board.BoardSide()};
    ASSERT_TRUE(again.Plugged());
    // Fails as the read starts, with no request left pending, although a working board is now
    // listed under the same path.
    EXPECT_FALSE(stale.StartRead(512));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    TestPipe p(again.DevicePath(), 2);
    Bytes none;
    // A read of 0 bytes completes although the board has nothing queued.
    ASSERT_TRUE(p.Read(0, &none)); // nothing to wait for
    EXPECT_TRUE(none.empty());
    ASSERT_TRUE(p.Valid());
    board.QueueRead(2, Bytes(3, 4));
    Bytes got;
    ASSERT_TRUE(p.Read(512, &got));
    EXPECT_EQ(got, Bytes(3, 4));
}

// A transfer the board fails stalls its endpoint: that transfer fails, and
// the layer clears the halt, so the next one on the pipe goes on.
TEST_F(UsbDevioTest, FailedTransferStallsOnlyItself) {
    TestPipe out(usb.DevicePath(), 0);
    TestPipe in(usb.DevicePath(), 2);
    // Arms one failure for pipe 0, so the first write below fails and the second goes through.
    board.FailNextTransfer(0);
    EXPECT_FALSE(out.Write(Bytes(4, 1)));
    ASSERT_TRUE(out.Write(Bytes(4, 2)));
    ASSERT_TRUE(board.WaitForWrites(0, 1, 5000));
    EXPECT_EQ(board.Writes(0).back(), Bytes(4, 2));
    // The same for the IN direction. Nothing is queued yet, so the read ends because of the
    // failure and not for lack of data; the answer is queued after it.
    board.FailNextTransfer(2);
    Bytes got;
    EXPECT_FALSE(in.Read(512, &got));
    board.QueueRead(2, Bytes(6, 3));
    ASSERT_TRUE(in.Read(512, &got));
    EXPECT_EQ(got, Bytes(6, 3));
}

TEST_F(UsbDevioTest, DeviceControlAsksForTheDescriptors) {
    board.SetDeviceDescriptor(ScriptedBoardDevice::MakeDeviceDescriptor(0x0321));
    board.SetDescriptionString(ScriptedBoardDevice::MakeDescriptionString(0x0004));
    // The descriptors belong to the whole device, yet they are asked for through the handle of one
    // pipe, here pipe 1.
    HANDLE h = CreateFileA((usb.DevicePath() + "\\PIPE1").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::uint8_t out[256]{};
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, qdn8::kIoctlGetDeviceDescriptor, nullptr, 0, out, 256, &n, nullptr));
    // A USB device descriptor is 18 bytes long.
    EXPECT_EQ(n, 18u);
    // Bytes 12 and 13 hold the device release, low byte first: 0x21 | 0x03 << 8 gives 0x0321.
    EXPECT_EQ(out[12] | out[13] << 8, 0x0321);
    std::uint8_t in[4] = {3, 0, 0, 0};
    ASSERT_TRUE(DeviceIoControl(h, qdn8::kIoctlGetDescriptionString, in, 4, out, 256, &n, nullptr));
    // Two header bytes, the length and the type, then one two-byte character, low byte first,
    // which carries 0x0004.
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(out[2] | out[3] << 8, 0x0004);
    // Eight bytes can't hold the 18-byte descriptor: the call fails instead of returning a part of
    // it.
    EXPECT_FALSE(DeviceIoControl(h, qdn8::kIoctlGetDeviceDescriptor, nullptr, 0, out, 8, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    board.FailIoctls(true);
    EXPECT_FALSE(DeviceIoControl(h, qdn8::kIoctlGetDeviceDescriptor, nullptr, 0, out, 256, &n, nullptr));
    CloseHandle(h);
}

// Boards whose pipes are not laid out as assumed are refused with a message
// that says which pipe; the endpoint setting maps another layout.
TEST(UsbBoardLayout, OtherLayoutsAreRefusedUnlessTheEndpointsAreGiven) {
    TempDeviceFolder dir;
    ScriptedBoardDevice board{dir.Path()};
    struct Case {
        const char* what;
        // Bit 7 of an endpoint address marks IN: 0x86 is endpoint 6 IN, 0x02 is endpoint 2 OUT.
        std::uint8_t endpoints[4]; // of pipes 0..3
        // USB transfer types: 2 is bulk, 3 is interrupt.
        std::uint8_t types[4];
        // With {0, 3, 2, 1} the interface lists 02, 84, 86, 08. Unless told otherwise, the layer
        // assigns pipes in that order, so pipe 1 gets 84, an IN endpoint, and the board is
        // refused.
        std::uint8_t order[4]; // the interface lists the endpoint of pipe order[n] n-th
        // Hexadecimal addresses for pipes 0 to 3. In the last case 8a is not on the interface,
        // which has 88, so pipe 3 finds no endpoint.
        const char* setting; // TAVRO_USB_ENDPOINTS, null: unset
        const char* message; // on stderr when refused, null: opens
    } cases[] = {
        {"interrupt IN for pipe 2", {0x02, 0x04, 0x86, 0x88}, {2, 2, 3, 2}, {0, 1, 2, 3}, nullptr,
         "pipe 2 (endpoint 86) is not bulk IN"},
        {"an IN endpoint listed second", {0x02, 0x08, 0x86, 0x84}, {2, 2, 2, 2}, {0, 3, 2, 1}, nullptr,
         "pipe 1 (endpoint 84) is not bulk OUT"},
        {"that layout, given", {0x02, 0x08, 0x86, 0x84}, {2, 2, 2, 2}, {0, 3, 2, 1}, "02,08,86,84", nullptr},
        {"given, one missing", {0x02, 0x04, 0x86, 0x88}, {2, 2, 2, 2}, {0, 1, 2, 3}, "02,04,86,8a",
         "no endpoint for pipe 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tavro::emu::UsbStandInOptions o;
        std::copy(std::begin(c.endpoints), std::end(c.endpoints), o.endpoints);
        std::copy(std::begin(c.types), std::end(c.types), o.endpointTypes);
        std::copy(std::begin(c.order), std::end(c.order), o.descriptorOrder);
        if (c.setting)
            ::setenv("TAVRO_USB_ENDPOINTS", c.setting, 1);
        {
            PluggedBoard usb{board.BoardSide(), o};
            // Passes for refused layouts too: the board is still listed, and the layout is judged
            // when a pipe is opened.
            ASSERT_TRUE(usb.Plugged());
            ::testing::internal::CaptureStderr();
            // Pipe 3 is opened in each case although the messages name pipes 1, 2 and 3, because a
            // bad layout refuses the whole board. Captured stderr covers just this open.
            TestPipe p(usb.DevicePath(), 3);
            const std::string err = ::testing::internal::GetCapturedStderr();
            if (c.message) {
                EXPECT_FALSE(p.Valid());
                EXPECT_NE(err.find("usb 1-4 refused as a board"), std::string::npos) << err;
                EXPECT_NE(err.find(c.message), std::string::npos) << err;
            } else {
                ASSERT_TRUE(p.Valid()) << err;
                // A byte read through pipe 3 shows that the pipe is connected to the right
                // endpoint and not merely opened.
                board.QueueRead(3, {0x42});
                Bytes got;
                ASSERT_TRUE(p.Read(1, &got));
                EXPECT_EQ(got, Bytes{0x42});
            }
        }
        ::unsetenv("TAVRO_USB_ENDPOINTS");
    }
}

TEST(UsbBoardIds, OnlyTheNamedDevicesAreBoards) {
    TempDeviceFolder dir;
    ScriptedBoardDevice board{dir.Path()};
    PluggedBoard usb{board.BoardSide()};
    ASSERT_TRUE(usb.Plugged());
    DEVIO_BOARD_IDENTITY ids[2]{};
    ::setenv("TAVRO_USB_IDS", "1234:5678", 1);
    // The setting replaces the default IDs and is read again at each listing, so the plugged board
    // disappears until its own ID is added to the list below.
    EXPECT_EQ(DevioEnumBoards(ids, 2), 0);
    ::setenv("TAVRO_USB_IDS", "1234:5678,7a70:0003", 1);
    EXPECT_EQ(DevioEnumBoards(ids, 2), 1);
    ::unsetenv("TAVRO_USB_IDS");
    // The folder's board is listed only when the folder is looked at too.
    ::setenv("TAVRO_DEVICE_BACKEND", "auto", 1);
    // With auto, the folder's board comes first and the USB board second, which is why the
    // latter's model carries index 1.
    ASSERT_EQ(DevioEnumBoards(ids, 2), 2);
    EXPECT_EQ(std::string(ids[0].szPath), board.DevicePath());
    EXPECT_STREQ(ids[1].szPath, "usb:1-4");
    EXPECT_STREQ(ids[1].szModel, "QDN8-USB-1"); // its index on the class
    ::setenv("TAVRO_DEVICE_BACKEND", "folder", 1);
    // The backend is set back to usb afterwards, because StartUsbTestBed sets it once for the
    // whole process and later tests rely on it.
    ASSERT_EQ(DevioEnumBoards(ids, 2), 1);
    EXPECT_EQ(std::string(ids[0].szPath), board.DevicePath());
    ::setenv("TAVRO_DEVICE_BACKEND", "usb", 1);
}

// A user who may not open the device node is told which node and how to
// grant access (the probe program, run as nobody, opens the board).
TEST(UsbPermission, NoAccessNamesTheDeviceNodeAndTheUdevRule) {
    // Only root can switch to another user, and root itself would get past the mode of the node.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the probe as another user";
    TempDeviceFolder dir;
    ScriptedBoardDevice board{dir.Path()};
    PluggedBoard usb{board.BoardSide()};
    ASSERT_TRUE(usb.Plugged());
    // The test bed open to all (libudev's monitor makes its socket there),
    // its device node to root alone.
    const std::string root = std::getenv("UMOCKDEV_DIR");
    // The order matters: the recursive chmod opens the device node as well, so the node is
    // restricted after it.
    ASSERT_EQ(std::system(("chmod -R a+rwX '" + root + "' && chmod 600 '" + root + usb.DeviceNode() + "'").c_str()), 0);
    const std::string out = dir.Path() + "/probe.out", err = dir.Path() + "/probe.err";
    // Drops the user, the group and the supplementary groups, so no leftover membership grants
    // access. The shell opens the output files before that, still as root.
    const std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups env TAVRO_DEVICE_BACKEND=usb '" +
                            std::string(TAVRO_OPEN_PROBE) + "' " + usb.DevicePath() + " >'" + out + "' 2>'" + err + "'";
    // The probe exits with 0 even when the open fails and prints the error instead, so another
    // status means that it did not run properly.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream o(out), e(err);
    std::string code((std::istreambuf_iterator<char>(o)), std::istreambuf_iterator<char>());
    std::string text((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    EXPECT_EQ(code, std::to_string(ERROR_ACCESS_DENIED) + "\n") << text;
    EXPECT_NE(text.find("no permission to open " + usb.DeviceNode()), std::string::npos) << text;
    EXPECT_NE(text.find("udev rule"), std::string::npos) << text;
    EXPECT_NE(text.find("usb 1-4"), std::string::npos) << text;
}

// The udev rule the package installs lets users open exactly the devices the
// transport binds to by default.
TEST(UsbUdevRule, GrantsAccessToTheDefaultIds) {
    std::ifstream in(TAVRO_UDEV_RULE);
    ASSERT_TRUE(in) << TAVRO_UDEV_RULE;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::uint16_t pid : du::kProductIds) {
        char want[96];
        // IDs are written as four lower-case hexadecimal digits with leading zeros, as sysfs shows
        // them, because udev compares these attributes as text: 3 must appear as 0003.
        std::snprintf(want, sizeof want, "ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\"", du::kVendorId, pid);
        EXPECT_NE(text.find(want), std::string::npos) << want;
    }
    // This tag makes logind grant access to the user of the active local session.
    EXPECT_NE(text.find("TAG+=\"uaccess\""), std::string::npos);
}

} // namespace
