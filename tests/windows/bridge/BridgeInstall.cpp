// Installs the test bridge into the Wine prefix it runs in, and removes it:
//
//   tavro_bridge_install install <port file> [<port file> ...]
//   tavro_bridge_install remove
//
// install registers one board per port file (board i is member i of the board
// library's device interface class), as the board's driver package would on a
// user's PC: a root-enumerated device named "QDN8 USB Board", its interface
// of the board class marked linked (what the system does when a driver enables
// it), then the kernel service "TavroBridge" from the tavro_bridge.sys beside
// this program, told each board's port file and interface link, and started.
// A port file is what `board-emulator --tcp-port-file` writes; the driver
// reads it at every open, so the board may be started, killed and started
// again meanwhile. remove stops and deletes the service and the devices; it
// also runs first in install, so a run that broke off leaves nothing behind.
#include "DriverService.h"

#include <QDN8Protocol.h>

#include <windows.h>
#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kService[] = "TavroBridge";
const char kDeviceName[] = "TAVROBRIDGEBOARD"; // ROOT\TAVROBRIDGEBOARD\000N
const char kBoardName[] = "QDN8 USB Board";
const int kMaxBoards = 4;

const GUID kBoardGuid = {qdn8::kGuidData1,
                         qdn8::kGuidData2,
                         qdn8::kGuidData3,
                         {qdn8::kGuidData4[0], qdn8::kGuidData4[1], qdn8::kGuidData4[2], qdn8::kGuidData4[3],
                          qdn8::kGuidData4[4], qdn8::kGuidData4[5], qdn8::kGuidData4[6], qdn8::kGuidData4[7]}};

int Fail(const std::string& what, DWORD e = GetLastError()) {
    std::fprintf(stderr, "tavro_bridge_install: %s (error %lu)\n", what.c_str(), static_cast<unsigned long>(e));
    return 1;
}

std::string GuidText(const GUID& g) {
    char s[40];
    std::snprintf(s, sizeof s, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return s;
}

// A start or stop of the driver's service ends within this.
const DWORD kServiceMs = 10000;

void RemoveService() {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm)
        return;
    tavro::test::RemoveDriverService(scm, kService, kServiceMs);
    CloseServiceHandle(scm);
}

// The devices this program registered, with their interfaces.
void RemoveDevices() {
    HDEVINFO set = SetupDiGetClassDevsA(&kBoardGuid, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return;
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
        char id[256] = {};
        if (!SetupDiGetDeviceInstanceIdA(set, &dev, id, sizeof id, nullptr))
            continue;
        const std::string prefix = std::string("ROOT\\") + kDeviceName + "\\";
        if (_strnicmp(id, prefix.c_str(), prefix.size()) != 0)
            continue;
        SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof iface;
        for (DWORD k = 0; SetupDiEnumDeviceInterfaces(set, &dev, &kBoardGuid, k, &iface); ++k)
            SetupDiRemoveDeviceInterface(set, &iface);
        SetupDiRemoveDevice(set, &dev);
    }
    SetupDiDestroyDeviceInfoList(set);
}

bool SetValue(HKEY key, const char* name, DWORD type, const void* data, DWORD n) {
    return RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), n) == ERROR_SUCCESS;
}

bool SetText(HKEY key, const std::string& name, const std::string& text) {
    return SetValue(key, name.c_str(), REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

// Registers board `index`; its interface path (\\?\ROOT#...#{guid}) in *path.
int RegisterBoard(int index, std::string* path) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kBoardGuid, nullptr);
    if (set == INVALID_HANDLE_VALUE)
        return Fail("SetupDiCreateDeviceInfoList failed");
    int rc = 0;
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    DWORD need = 0;
    std::vector<char> detailBytes;
    if (!SetupDiCreateDeviceInfoA(set, kDeviceName, &kBoardGuid, kBoardName, nullptr, DICD_GENERATE_ID, &dev) ||
        !SetupDiRegisterDeviceInfo(set, &dev, 0, nullptr, nullptr, nullptr)) {
        rc = Fail("board " + std::to_string(index) + ": the device could not be registered");
    } else if (!SetupDiSetDeviceRegistryPropertyA(set, &dev, SPDRP_FRIENDLYNAME,
                                                  reinterpret_cast<const BYTE*>(kBoardName), sizeof kBoardName) ||
               !SetupDiCreateDeviceInterfaceA(set, &dev, &kBoardGuid, nullptr, 0, &iface)) {
        rc = Fail("board " + std::to_string(index) + ": the device interface could not be made");
    } else {
        SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &need, nullptr);
        detailBytes.resize(need + 1);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(detailBytes.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (need < sizeof *detail || !SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, need, nullptr, nullptr))
            rc = Fail("board " + std::to_string(index) + ": the interface path could not be read");
        else
            *path = detail->DevicePath;
    }
    SetupDiDestroyDeviceInfoList(set);
    if (rc != 0)
        return rc;
    // What the system does once a driver enables the interface: the board
    // is then among the present interfaces of its class.
    std::string keyName = "System\\CurrentControlSet\\Control\\DeviceClasses\\" + GuidText(kBoardGuid) + "\\##?#" +
                          path->substr(4) + "\\#\\Control";
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return Fail("board " + std::to_string(index) + ": " + keyName + " could not be made");
    DWORD one = 1;
    const bool ok = SetValue(key, "Linked", REG_DWORD, &one, sizeof one);
    RegCloseKey(key);
    return ok ? 0 : Fail("board " + std::to_string(index) + ": the interface could not be marked linked");
}

int Install(const std::vector<std::string>& portFiles) {
    RemoveService();
    RemoveDevices();
    const std::string image = tavro::test::ImageBesideProgram("tavro_bridge.sys");
    if (GetFileAttributesA(image.c_str()) == INVALID_FILE_ATTRIBUTES)
        return Fail(image + " is not there");

    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm)
        return Fail("the service manager could not be opened");
    SC_HANDLE svc = CreateServiceA(scm, kService, kService, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                   nullptr, nullptr, nullptr);
    if (!svc) {
        CloseServiceHandle(scm);
        return Fail("the service could not be made");
    }
    int rc = 0;
    HKEY params;
    const std::string paramsName = std::string("System\\CurrentControlSet\\Services\\") + kService + "\\Parameters";
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, paramsName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &params,
                        nullptr) != ERROR_SUCCESS) {
        rc = Fail(paramsName + " could not be made");
    } else {
        DWORD n = static_cast<DWORD>(portFiles.size());
        bool ok = SetValue(params, "Boards", REG_DWORD, &n, sizeof n);
        for (int i = 0; ok && rc == 0 && i < static_cast<int>(n); ++i) {
            std::string path;
            rc = RegisterBoard(i, &path);
            if (rc == 0) {
                char full[MAX_PATH];
                DWORD k = GetFullPathNameA(portFiles[i].c_str(), MAX_PATH, full, nullptr);
                ok = k > 0 && k < MAX_PATH && SetText(params, "PortFile" + std::to_string(i), std::string("\\??\\") + full) &&
                     SetText(params, "Link" + std::to_string(i), "\\??\\" + path.substr(4));
            }
        }
        RegCloseKey(params);
        if (rc == 0 && !ok)
            rc = Fail("the service's parameters could not be written");
    }
    if (rc == 0 && !StartServiceA(svc, 0, nullptr))
        rc = Fail("the service did not start");
    if (rc == 0 && !tavro::test::WaitForServiceState(svc, SERVICE_RUNNING, kServiceMs))
        rc = Fail("the service did not reach running", 0);
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    if (rc != 0) {
        RemoveService();
        RemoveDevices();
    }
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "remove" && argc == 2) {
        RemoveService();
        RemoveDevices();
        return 0;
    }
    if (verb == "install" && argc >= 3 && argc - 2 <= kMaxBoards)
        return Install(std::vector<std::string>(argv + 2, argv + argc));
    std::fprintf(stderr, "usage: tavro_bridge_install install <port file> [<port file> ...] (at most %d)\n"
                         "       tavro_bridge_install remove\n",
                 kMaxBoards);
    return 2;
}
