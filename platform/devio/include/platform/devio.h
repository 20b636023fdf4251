// Device I/O stand-in: the Windows file, event, overlapped I/O, device-control
// and SetupAPI calls the board library is written in, served on POSIX by the
// board emulator processes found in the device folder.
//
// Contract (each call as its Windows namesake, with these notes):
// - No call blocks for ever except WaitForSingleObject(INFINITE) and
//   GetOverlappedResult(bWait=TRUE) on a transfer that is still in flight; a
//   board that dies completes every outstanding and later transfer with an
//   error, so even those return.
// - ReadFile/WriteFile with an OVERLAPPED return FALSE and GetLastError()
//   ERROR_IO_PENDING once the transfer is started. Bulk semantics: a read of
//   m bytes completes when the board delivered m bytes or ended the transfer
//   short (the count says how many); a write is posted: it completes when the
//   board's side of the transport took all its bytes (often before WriteFile
//   returns), and the board takes it whole, with the boundaries it was
//   written with. A board that takes nothing keeps later writes pending; a
//   write it refuses fails a later transfer on the handle.
// - Order, as a USB driver gives it:
//   * within a pipe, transfers are served in the order they were started,
//     whichever handle of the pipe started them;
//   * between pipes, a transfer started after a write on another pipe had
//     completed is served after that write (a command sent after the data
//     it governs was waited for);
//   * between transfers in flight at the same time on different pipes there
//     is no order: a command posted while a large write is still going out
//     may be taken before it or after it. A caller that needs one first
//     waits for it before it starts the other.
//   A pending read holds back nothing on another pipe; a write the board
//   does not take yet holds back the later writes ordered after it, not
//   reads. Boards can be told to serve what this leaves free in another
//   order (platform/devio_order.h), so that tests catch any reliance on more.
//   The caller's buffer must stay valid until the transfer is completed,
//   cancelled, or its handle closed.
// - A thread that waits for a transfer (or asks about it) does its socket
//   I/O itself; no other thread is woken for it.
// - CloseHandle on a pipe handle cancels what is in flight and guarantees
//   that nothing is written into any transfer's buffer after it returns.
// - CancelIo completes every transfer in flight on the handle with
//   ERROR_OPERATION_ABORTED; after it returns the buffers are the caller's.
//   A DeviceIoControl in progress on the handle (another thread's) is a
//   transfer like any other here: it returns ERROR_OPERATION_ABORTED.
// - Thread safety: one handle is used by one thread at a time; different
//   handles and events may be used from any thread.
// - Error codes are Windows codes; errno is translated in exactly one place.
#ifndef TAVRO_PLATFORM_DEVIO_H
#define TAVRO_PLATFORM_DEVIO_H

#include <platform/wintypes.h>

#define INVALID_HANDLE_VALUE ((HANDLE)(INT_PTR)-1)
#define INFINITE 0xFFFFFFFFu

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_GEN_FAILURE 31u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_BUSY 170u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_IO_INCOMPLETE 996u
#define ERROR_IO_PENDING 997u
#define ERROR_DEVICE_NOT_CONNECTED 1167u
#define ERROR_NOT_FOUND 1168u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_INVALID_USER_BUFFER 1784u

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define OPEN_EXISTING 3u
#define FILE_FLAG_OVERLAPPED 0x40000000u

#define DIGCF_PRESENT 0x00000002u
#define DIGCF_DEVICEINTERFACE 0x00000010u

struct OVERLAPPED {
    ULONG_PTR Internal;     // completion status (a Windows error code, 0 = success)
    ULONG_PTR InternalHigh; // bytes transferred
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent; // signalled when the transfer completes
};

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};

typedef void* HDEVINFO;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};

struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize; // set to sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)
    char DevicePath[1];
};

DWORD GetLastError();
void SetLastError(DWORD dwErr);

HANDLE CreateEventA(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState, const char* lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// Names use the Windows separator: "<device path>\PIPE2" reaches pipe 2.
HANDLE CreateFileA(const char* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, void* lpSecurityAttributes,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL CloseHandle(HANDLE hObject);
BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               OVERLAPPED* lpOverlapped);
BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              OVERLAPPED* lpOverlapped);
BOOL GetOverlappedResult(HANDLE hFile, OVERLAPPED* lpOverlapped, DWORD* lpNumberOfBytesTransferred, BOOL bWait);
BOOL CancelIo(HANDLE hFile);
// Any thread (the one exception to one thread per handle): ends the transfers
// in flight on the handle as CancelIo does, whoever started them, and a
// device-control request in progress on it; a null lpOverlapped means all of
// them, and this stand-in always ends all. FALSE with ERROR_NOT_FOUND when
// nothing was in flight.
BOOL CancelIoEx(HANDLE hFile, OVERLAPPED* lpOverlapped);
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, void* lpInBuffer, DWORD nInBufferSize, void* lpOutBuffer,
                     DWORD nOutBufferSize, DWORD* lpBytesReturned, OVERLAPPED* lpOverlapped);

HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, const char* Enumerator, void* hwndParent, DWORD Flags);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, void* DeviceInfoData, const GUID* InterfaceClassGuid,
                                 DWORD MemberIndex, SP_DEVICE_INTERFACE_DATA* DeviceInterfaceData);
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, SP_DEVICE_INTERFACE_DATA* DeviceInterfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, DWORD* RequiredSize, void* DeviceInfoData);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

// ---- Extensions of this stand-in (no Windows namesake) ----

// The device folder: the setting TAVRO_DEVICE_DIR when set, else a per-user
// folder under $XDG_RUNTIME_DIR or /tmp. Tests point it at a folder of their own.
const char* DevioDeviceFolder();

// Identity of one attached board, as the enumeration library reports it.
struct DEVIO_BOARD_IDENTITY {
    char szName[30];    // board name ("HWK" in it: a board the server does not program)
    char szModel[32];   // model text, its last character the board's index digit
    WORD wBoardType;    // 0x2200 for the boards the server offers
    BOOL bOnInterface;  // registers a device interface class (SetupDiGetClassDevsA lists it there)
    char szPath[260];   // device path
};

// Fills up to nMax records for the present boards, in enumeration order
// (the order SetupDiEnumDeviceInterfaces uses), and returns how many there
// are. The index digit that ends a board's model text is its member index
// on its interface class, unless the board's model text is its own.
int DevioEnumBoards(DEVIO_BOARD_IDENTITY* pOut, int nMax);

// TRUE when the board at this device path answers (a folder left behind by a
// killed board does not). Waits at most about two seconds.
BOOL DevioBoardPresent(const char* devicePath);

#endif
