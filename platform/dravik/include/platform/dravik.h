// The board enumeration library "Dravik.dll": the board maker's list of the
// boards attached to the PC. Bound at run time by file name; four exports.
#ifndef TAVRO_PLATFORM_DRAVIK_H
#define TAVRO_PLATFORM_DRAVIK_H

#include <platform/wintypes.h>

#include <cstddef>

// One board, as GetBoardInfo fills it; the caller provides all 68 bytes.
struct BOARD_INFO {
    char BoardName[30];  // terminated; "HWK" in it: the server does not program this board's FPGA
    char BoardModel[32]; // terminated; its last character is the board's index digit on its board library
    WORD BoardType;      // 0x2200 for the boards the server offers
    BYTE Reserved[4];    // zero
};
static_assert(offsetof(BOARD_INFO, BoardName) == 0, "BOARD_INFO layout");
static_assert(offsetof(BOARD_INFO, BoardModel) == 30, "BOARD_INFO layout");
static_assert(offsetof(BOARD_INFO, BoardType) == 62, "BOARD_INFO layout");
static_assert(sizeof(BOARD_INFO) == 68, "BOARD_INFO layout");

#define DRAVIK_BOARD_TYPE_USB 0x2200

// The exports, resolved by these names:
// - EnumUSBBoard(0, 0): lists the boards again and returns their count
//   (indexes 0 to count - 1 are then valid; 0 or less: none). Both arguments
//   are reserved and must be 0.
// - GetBoardInfo(index, info): fills *info for a listed board; 1 on success,
//   0 for an index outside the list or a null pointer (*info untouched).
// - GetLastErrCode(): DRAVIK_ERR_* of the latest call that failed, 0 if none.
// - GetBoardCnt(): the count of the latest enumeration.
// Any thread; calls are serialised inside.
#define DRAVIK_ERR_NONE 0
#define DRAVIK_ERR_BAD_INDEX 1
#define DRAVIK_ERR_BAD_ARGUMENT 2

typedef int (*PFN_EnumUSBBoard)(int nReserved1, int nReserved2);
typedef int (*PFN_GetLastErrCode)();
typedef int (*PFN_GetBoardCnt)();
typedef int (*PFN_GetBoardInfo)(int nIndex, BOARD_INFO* pInfo);

// Extension of this stand-in, optional for its users (the maker's library
// has no such export): where EnumUSBBoard looks for boards, as a text for a
// user who finds none, e.g. "the device folder /run/user/1000/tavro-devices
// (TAVRO_DEVICE_DIR)". Valid until the next call.
#define DRAVIK_BOARD_PLACE_EXPORT "DravikBoardPlace"
typedef const char* (*PFN_DravikBoardPlace)();

#endif
