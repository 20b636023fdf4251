// The board's USB transport: finding a board through its driver's device
// interface, its pipes opened as overlapped files, double-buffered writes and
// reads completed by waits with time-outs, the two descriptor requests, and
// the scrambling of every word on the data pipes.
//
// Threading: no threads here; one UsbPipe is used by one thread at a time
// (the library's callers serialize). The one exception is cancellation: a
// pipe opened with a CancelScope has its handle attached to it, so another
// thread can end what is in flight, and every transfer and wait on the pipe
// looks at the scope's mark (CancelScope.h).
#ifndef TAVRO_BOARDLIB_COMMON_H
#define TAVRO_BOARDLIB_COMMON_H

#include "CancelScope.h"

#include <platform/devio.h>

#include <memory>

namespace qdn8 {

// Wait results.
constexpr BYTE PIPE_OK = 0;
constexpr BYTE PIPE_TIMEOUT = 254;
constexpr BYTE PIPE_ERROR = 255;

// A transfer left in flight after a time-out is waited for at most this long
// by the next transfer on its pipe, and by ClosePipe, then cancelled. Equal to
// the exports' own reply time-out, so a reply that is merely late still lands
// (and is dropped or delivered), while a board that stopped answering makes
// calls fail instead of hanging the caller.
constexpr DWORD kCompleteLimitMs = 5000;

// Buffers that grew beyond this are cut back to exactly this size by the next
// transfer that fits in it, so one huge transfer doesn't pin its memory.
constexpr DWORD kBufferCutBackBytes = 0x100000;

// Why the most recent transfer of a pipe failed, for the callers' messages.
enum PipeFailure : BYTE {
    PIPE_FAIL_NONE = 0,
    PIPE_FAIL_NO_MEMORY, // the pipe's buffer could not be allocated
    PIPE_FAIL_TOO_LARGE, // more bytes than the driver carries in one transfer
    PIPE_FAIL_TIMEOUT,   // the transfer before it did not finish in time and was cancelled
    PIPE_FAIL_USB,       // the system refused the transfer or reported it failed
    PIPE_FAIL_GONE,      // the board is no longer attached
    PIPE_FAIL_CANCELLED, // the call was cancelled (TAVRO_QDN8_CancelTransfer from another thread)
};
const char* PipeFailureText(BYTE nFailure);

// One transfer's record. The OVERLAPPED comes first: the record itself is
// what the system gets as the overlapped argument.
struct PipeTransfer {
    OVERLAPPED ov;
    DWORD nExpected;    // bytes asked for
    DWORD nTransferred; // bytes the driver reported
    // Kept here so that the outcome of a finished transfer is asked of the
    // system once and reported the same way by every later wait.
    BYTE bStarted;   // a transfer was started with this record
    BYTE bCompleted; // ... and its outcome has been collected
    BYTE bFailed;    // ... and the system reported it failed (or it was cancelled)
    BYTE nFailure;   // ... and why (PipeFailure)
};

struct UsbPipe {
    HANDLE hPipe;
    PipeTransfer* pCurXfer;  // owned: record for the next transfer
    PipeTransfer* pPrevXfer; // owned: record of the transfer most recently started
    BYTE* pCurBuf;           // owned: buffer for the next transfer
    DWORD nCurBufSize;       // capacity of pCurBuf in bytes, 0 = none
    BYTE* pPrevBuf;          // owned: buffer of the transfer most recently started
    DWORD nPrevBufSize;
    DWORD bWritePending; // a write (or, on the status pipe, a status read) is outstanding
    void* pReadDest;     // not owned; null once the outstanding read's data is to be dropped
    DWORD nReadPending;  // bytes still to deliver; 0 = no read outstanding
    BYTE bScramble;
    BYTE nScrambleIndex; // 0..15
    // Receive byte of ReadStatusByte: the status read may stay outstanding
    // across calls, so the byte lives as long as the pipe.
    BYTE bStatusByte;
    BYTE nFailure; // PipeFailure of the most recent failure, PIPE_FAIL_NONE until then
    CancelScope* pCancel; // not owned: the board's, or none; the handle is attached to it
};

// Closes a pipe when it goes out of scope (ClosePipe accepts none).
void ClosePipe(UsbPipe* p);
struct UsbPipeCloser {
    void operator()(UsbPipe* p) const { ClosePipe(p); }
};
using UsbPipePtr = std::unique_ptr<UsbPipe, UsbPipeCloser>;

extern const GUID BoardInterfaceGuid;

// Device path of present interface number `member` of the class, or none.
std::unique_ptr<char[]> FindDevicePath(const GUID& guid, DWORD member);
// <path>\PIPE<pipe> (pipe < 10), or none when memory runs out.
std::unique_ptr<char[]> PipeName(const char* path, unsigned pipe);
// Takes the path in every case; INVALID_HANDLE_VALUE on failure.
HANDLE OpenPipeHandle(std::unique_ptr<char[]> path, unsigned pipe);
// With a scope, the pipe can be cancelled through it (and is not opened at
// all once the scope's call is cancelled).
UsbPipe* OpenPipe(const GUID& guid, DWORD member, unsigned pipe, CancelScope* pCancel = nullptr);
UsbPipe* OpenScrambledPipe(const GUID& guid, DWORD member, unsigned pipe, BYTE start,
                           CancelScope* pCancel = nullptr);
// The call the pipe serves has been cancelled.
inline bool PipeCancelled(const UsbPipe* p) {
    return p != nullptr && p->pCancel != nullptr && p->pCancel->Cancelled();
}
// Sends the scramble-start message for a data pipe on the board's command
// pipe and waits (bounded) until the board took it: from then on the board
// scrambles that pipe from `start`, begins a new command stream (write pipe)
// or drops the replies nobody collected (read pipe).
bool SendScrambleStart(UsbPipe* pCmd, unsigned pipe, BYTE start);

// Starts a write of n bytes; the bytes are copied before it returns.
bool PipeWrite(UsbPipe* p, const void* data, DWORD n);
// Starts a read of n bytes (asked of the driver rounded up to 512); they
// reach dest when a later WaitPipe or PipeRead completes the read.
bool PipeRead(UsbPipe* p, void* dest, DWORD n);
// Completes the transfer most recently started; ms = INFINITE waits without limit.
BYTE WaitPipe(UsbPipe* p, DWORD ms);
// The caller gives up on the outstanding read (its destination is about to
// go away): its data, when it arrives, is not delivered anywhere.
void DropPendingRead(UsbPipe* p);
// Cancels whatever is in flight on the pipe and forgets it, failed or not:
// afterwards the pipe is idle, nothing lands in its buffers or in a caller's
// destination, and its next transfer starts afresh. The scramble position is
// left as it is; re-synchronising it with the board is the caller's part.
void AbandonTransfers(UsbPipe* p);
// One status byte, or 254 on time-out, 255 on error. A status read that
// failed stays outstanding (every later call says 255), unless it was
// cancelled: then it is forgotten and the next call starts a new one.
BYTE ReadStatusByte(UsbPipe* p, DWORD ms);

// Synchronous device-control requests on the pipe's handle; a failure sets
// the pipe's nFailure (a silent board: PIPE_FAIL_TIMEOUT).
bool GetDeviceDescriptor(UsbPipe* p, BYTE out[256]);
bool GetDescriptionString(UsbPipe* p, BYTE out[256]);

// Words are copied through memcpy, so the pointers need no alignment.
void ScrambleWords(BYTE& index, WORD* dst, const WORD* src, DWORD n);  // index advanced
void DescrambleWords(BYTE index, WORD* dst, const WORD* src, DWORD n); // index as on entry

// Byte count a read of n bytes asks the driver for.
inline DWORD ReadRequestBytes(DWORD n) {
    return (n + 511u) & ~DWORD(511u);
}

} // namespace qdn8

#endif
