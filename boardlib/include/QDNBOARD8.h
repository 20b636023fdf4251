// The board access library's exported interface: flat functions with C
// linkage, bound by name at run time. Every function but
// TAVRO_QDN8_GetLastErrorMsg returns a one-byte bool (true on success); the
// reason of a failure is the board's last-error text. Boards are 0 and 1.
//
// Threading: calls on one board must not overlap (TAVRO_QDN8_CancelTransfer
// excepted, which is meant to come from another thread), and ESL reads must
// not overlap at all (they share one receive buffer). The only lock inside
// is each board's cancellation state.
#ifndef TAVRO_QDNBOARD8_H
#define TAVRO_QDNBOARD8_H

#include <platform/wintypes.h>

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

#if defined(_WIN32)
#define QDN8_API // QDNBOARD8.def names the DLL's exports
#elif defined(__GNUC__)
#define QDN8_API __attribute__((visibility("default")))
#else
#define QDN8_API
#endif

QDN8_API bool TAVRO_QDN8_AppOpen(int nBoard);
QDN8_API bool TAVRO_QDN8_AppClose(int nBoard);
// The one call that may overlap another on the same board, from another
// thread: ends the call in progress on the board (a transfer, a wait, the
// restart of the streams, an open or a configuration), whichever step it is
// in, so that a caller closing the board need not wait out the board's
// time-out. The cancelled call returns false at once (within a millisecond
// or so; only an enumeration or a pipe's open, which nothing can cancel, is
// finished first) with "<operation> cancelled!" as the last-error text,
// unless the step it was in was its last and succeeded. True when a call
// was in progress and has been told to end; false when there was none
// (nothing is kept for a later call: a caller racing a worker that is about
// to call in cancels again until the worker is out) and for a board index
// out of range. Optional for callers: they look it up by name.
QDN8_API bool TAVRO_QDN8_CancelTransfer(int nBoard);
QDN8_API bool TAVRO_QDN8_AppReset(int nBoard);
QDN8_API bool TAVRO_QDN8_AppChannelSelector(int nBoard, int nChannel);
// Valid while the library is loaded; its contents change with later failures.
QDN8_API const char* TAVRO_QDN8_GetLastErrorMsg(int nBoard);
QDN8_API bool TAVRO_QDN8_ProgramFPGA(int nBoard, const char* szFile);
QDN8_API bool TAVRO_QDN8_AppFIFOReadData(int nBoard, WORD* pDest, int nWords);
QDN8_API bool TAVRO_QDN8_AppFIFOWriteData(int nBoard, const WORD* pSrc, int nWords);
QDN8_API bool TAVRO_QDN8_InterruptWriteData(int nBoard, const WORD* pSrc, int nWords);
QDN8_API bool TAVRO_QDN8_WaitInterrupt(int nBoard, DWORD dwTimeoutMs);
// pDest must stay valid until TAVRO_QDN8_WaitReadComplete (or the next read
// on the board) has delivered the words.
QDN8_API bool TAVRO_QDN8_NBReadData(int nBoard, WORD* pDest, int nWords);
QDN8_API bool TAVRO_QDN8_NBWriteData(int nBoard, const WORD* pSrc, int nWords);
QDN8_API bool TAVRO_QDN8_WaitReadComplete(int nBoard, DWORD dwTimeoutMs);
QDN8_API bool TAVRO_QDN8_WaitWriteComplete(int nBoard, DWORD dwTimeoutMs);
// Latencies: three board clock cycle counts (request, response, operation),
// written only on success.
QDN8_API bool TAVRO_QDN8_ESLReadData(int nBoard, WORD* pDest, unsigned int nWords, unsigned int nAddr,
                                     DWORD* pLatencies);
QDN8_API bool TAVRO_QDN8_ESLWriteData(int nBoard, const WORD* pSrc, unsigned int nWords, unsigned int nAddr,
                                      DWORD* pLatencies);

#ifdef __cplusplus
}
#endif

#endif
