// The device layer's own additions on Windows: the list of attached boards,
// read from the present device interfaces of the board library's class.
#include <platform/devio.h>

#include <QDN8Protocol.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const GUID kBoardGuid = {qdn8::kGuidData1,
                         qdn8::kGuidData2,
                         qdn8::kGuidData3,
                         {qdn8::kGuidData4[0], qdn8::kGuidData4[1], qdn8::kGuidData4[2], qdn8::kGuidData4[3],
                          qdn8::kGuidData4[4], qdn8::kGuidData4[5], qdn8::kGuidData4[6], qdn8::kGuidData4[7]}};

constexpr WORD kBoardTypeUsb = 0x2200;

void CopyCut(char* pDest, std::size_t nDest, const char* pSrc) {
    std::size_t n = strnlen(pSrc, nDest - 1);
    std::memcpy(pDest, pSrc, n);
    std::memset(pDest + n, 0, nDest - n);
}

// The device's friendly name, else its description; false when it has neither.
bool DeviceName(HDEVINFO set, SP_DEVINFO_DATA* dev, char* pOut, std::size_t nOut) {
    for (DWORD prop : {DWORD(SPDRP_FRIENDLYNAME), DWORD(SPDRP_DEVICEDESC)}) {
        char text[256] = {};
        DWORD type = 0;
        if (SetupDiGetDeviceRegistryPropertyA(set, dev, prop, &type, reinterpret_cast<BYTE*>(text),
                                              sizeof(text) - 1, nullptr) &&
            type == REG_SZ && text[0] != '\0') {
            CopyCut(pOut, nOut, text);
            return true;
        }
    }
    return false;
}

bool Identify(HDEVINFO set, DWORD member, DEVIO_BOARD_IDENTITY* pId) {
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof(iface);
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kBoardGuid, member, &iface))
        return false;
    DWORD nRequired = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &nRequired, nullptr);
    if (nRequired < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return false;
    std::vector<char> bytes(nRequired);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(bytes.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof(dev);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, nRequired, nullptr, &dev))
        return false;
    DEVIO_BOARD_IDENTITY id{};
    bytes.back() = '\0'; // the path ends inside the record, whatever the system wrote
    CopyCut(id.szPath, sizeof id.szPath, detail->DevicePath);
    if (!DeviceName(set, &dev, id.szName, sizeof id.szName))
        CopyCut(id.szName, sizeof id.szName, "QDN8 USB Board");
    std::snprintf(id.szModel, sizeof id.szModel, "QDN8-USB-%lu", static_cast<unsigned long>(member));
    id.wBoardType = kBoardTypeUsb;
    id.bOnInterface = TRUE;
    *pId = id;
    return true;
}

} // namespace

int DevioEnumBoards(DEVIO_BOARD_IDENTITY* pOut, int nMax) {
    HDEVINFO set = SetupDiGetClassDevsA(&kBoardGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return 0;
    int n = 0;
    for (DWORD member = 0;; ++member) {
        DEVIO_BOARD_IDENTITY id{};
        if (!Identify(set, member, &id))
            break;
        if (pOut != nullptr && n < nMax)
            pOut[n] = id;
        ++n;
    }
    SetupDiDestroyDeviceInfoList(set);
    return n;
}

BOOL DevioBoardPresent(const char* devicePath) {
    if (devicePath == nullptr)
        return FALSE;
    HANDLE h = CreateFileA(devicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return FALSE;
    CloseHandle(h);
    return TRUE;
}

const char* DevioBoardPlace() {
    return "the present device interfaces {8ADBB509-5F2B-431B-B9B6-C8A83157A271} of the board's USB driver";
}
