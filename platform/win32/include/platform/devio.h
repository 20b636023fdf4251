// Device I/O on Windows: the board library's file, event, overlapped I/O,
// device-control and SetupAPI calls are the system's own (kernel32.dll,
// setupapi.dll), reaching the board's USB kernel driver. CancelIoEx needs
// Windows Vista or later (_WIN32_WINNT 0x0600, set by the build).
//
// What the stand-in's header adds beyond the Windows calls is here too, on
// the system's device interfaces instead of a device folder.
#ifndef TAVRO_PLATFORM_DEVIO_H
#define TAVRO_PLATFORM_DEVIO_H

#include <platform/wintypes.h>

#include <setupapi.h>

// Identity of one attached board, as the enumeration library reports it.
struct DEVIO_BOARD_IDENTITY {
    char szName[30];   // the device's friendly name or description, else "QDN8 USB Board"
    char szModel[32];  // "QDN8-USB-<n>", n its member index on the board library's interface
    WORD wBoardType;   // 0x2200: every board on the interface is one the server offers
    BOOL bOnInterface; // always TRUE: only the board library's interface class is listed
    char szPath[260];  // device path (cut short if longer)
};

// Fills up to nMax records for the present device interfaces of the board
// library's class, in the order SetupDiEnumDeviceInterfaces lists them, and
// returns how many there are. Blocks only for SetupAPI.
int DevioEnumBoards(DEVIO_BOARD_IDENTITY* pOut, int nMax);

// TRUE when the device at this path can be opened now.
BOOL DevioBoardPresent(const char* devicePath);

// Where DevioEnumBoards looks, for a user who finds no board there.
const char* DevioBoardPlace();

#endif
