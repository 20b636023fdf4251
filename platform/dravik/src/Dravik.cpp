// The enumeration library stand-in: answers from the device layer, so it
// lists exactly the boards (and in the order) that the board library finds,
// each with the identity its emulator was started with.
#include <platform/devio.h>
#include <platform/dravik.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>
#include <vector>

#ifdef _WIN32
#define DRAVIK_EXPORT extern "C" // Dravik.def names the DLL's exports
#else
#define DRAVIK_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

std::mutex g_Lock; // guards everything below
std::vector<DEVIO_BOARD_IDENTITY> g_Boards;
int g_nLastErr = DRAVIK_ERR_NONE;

void CopyTerminated(char* pDest, size_t nDest, const char* pSrc, size_t nSrc) {
    size_t n = strnlen(pSrc, nSrc);
    if (n >= nDest)
        n = nDest - 1;
    std::memcpy(pDest, pSrc, n);
    std::memset(pDest + n, 0, nDest - n);
}

} // namespace

DRAVIK_EXPORT int EnumUSBBoard(int nReserved1, int nReserved2) {
    std::lock_guard<std::mutex> guard(g_Lock);
    if (nReserved1 != 0 || nReserved2 != 0) {
        g_nLastErr = DRAVIK_ERR_BAD_ARGUMENT;
        return 0;
    }
    // The count may grow between the two calls (a board attached meanwhile):
    // ask again until the table holds them all.
    std::vector<DEVIO_BOARD_IDENTITY> boards(8);
    for (;;) {
        int n = DevioEnumBoards(boards.data(), static_cast<int>(boards.size()));
        if (n < 0)
            n = 0;
        if (n <= static_cast<int>(boards.size())) {
            boards.resize(static_cast<size_t>(n));
            break;
        }
        boards.resize(static_cast<size_t>(n));
    }
    g_Boards = std::move(boards);
    return static_cast<int>(g_Boards.size());
}

DRAVIK_EXPORT int GetBoardInfo(int nIndex, BOARD_INFO* pInfo) {
    std::lock_guard<std::mutex> guard(g_Lock);
    if (!pInfo) {
        g_nLastErr = DRAVIK_ERR_BAD_ARGUMENT;
        return 0;
    }
    if (nIndex < 0 || nIndex >= static_cast<int>(g_Boards.size())) {
        g_nLastErr = DRAVIK_ERR_BAD_INDEX;
        return 0;
    }
    const DEVIO_BOARD_IDENTITY& board = g_Boards[static_cast<size_t>(nIndex)];
    BOARD_INFO info{};
    CopyTerminated(info.BoardName, sizeof info.BoardName, board.szName, sizeof board.szName);
    CopyTerminated(info.BoardModel, sizeof info.BoardModel, board.szModel, sizeof board.szModel);
    info.BoardType = board.wBoardType;
    std::memcpy(pInfo, &info, sizeof info);
    return 1;
}

DRAVIK_EXPORT int GetLastErrCode() {
    std::lock_guard<std::mutex> guard(g_Lock);
    return g_nLastErr;
}

DRAVIK_EXPORT int GetBoardCnt() {
    std::lock_guard<std::mutex> guard(g_Lock);
    return static_cast<int>(g_Boards.size());
}

DRAVIK_EXPORT const char* DravikBoardPlace() {
#ifdef _WIN32
    return DevioBoardPlace();
#else
    // Says what the enumeration just searched: the transports follow
    // TAVRO_DEVICE_BACKEND exactly as the device layer reads it (usb, auto,
    // anything else the device folder).
    static thread_local std::string strPlace;
    const char* szBackend = std::getenv("TAVRO_DEVICE_BACKEND");
    const std::string strBackend = szBackend != nullptr ? szBackend : "";
    const std::string strUsb = "the USB devices libusb lists (TAVRO_DEVICE_BACKEND=" + strBackend +
                               "; boards with the board's ids, or those TAVRO_USB_IDS names)";
    std::string strFolder = std::string("the device folder ") + DevioDeviceFolder() +
                            (std::getenv("TAVRO_DEVICE_DIR") != nullptr
                                 ? " (set by TAVRO_DEVICE_DIR)"
                                 : " (TAVRO_DEVICE_DIR is not set; boards attached with "
                                   "another TAVRO_DEVICE_DIR are not seen)");
    if (strBackend == "usb")
        strPlace = strUsb;
    else if (strBackend == "auto")
        strPlace = strFolder + " and " + strUsb;
    else
        strPlace = std::move(strFolder);
    return strPlace.c_str();
#endif
}
