// Cancellation of the calls on one board. The one piece of the library that
// two threads touch: the caller's thread runs a call on the board, and any
// other thread may cancel it (TAVRO_QDN8_CancelTransfer).
//
// A call that can wait brackets itself with BeginCall/EndCall (BoardCall).
// Cancel marks the call in progress cancelled and ends what is in flight on
// the handles the board's pipes have attached. Every step of the call looks
// at the mark: a transfer is not started once it is set, one started just
// before it is cancelled by its own thread right after the start (so a cancel
// that lands between two steps is not lost), and a wait ends as soon as it
// is set. Like a USB transfer, a call is in flight, completed or cancelled:
// a cancel with no call in progress ends nothing and is not kept for the
// next call.
#ifndef TAVRO_BOARDLIB_CANCELSCOPE_H
#define TAVRO_BOARDLIB_CANCELSCOPE_H

#include <platform/devio.h>

#include <atomic>
#include <mutex>

namespace qdn8 {

class CancelScope {
  public:
    // Handles of one board that can be in use at once: its four pipes, a
    // configuration's two, and the command pipe an open sends a scramble
    // start on, with room to spare.
    static constexpr int kMaxHandles = 16;

    CancelScope() = default;
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

    // A call on the board begins or ends; the outermost begin clears the mark.
    void BeginCall();
    void EndCall();

    // Any thread. True when a call was in progress: it is marked cancelled
    // and what it has in flight ends. False when there was nothing to end.
    bool Cancel();

    // The call in progress has been cancelled: no step of it may start or go
    // on waiting.
    bool Cancelled() const { return m_bCancelled.load(); }

    // A pipe's handle, reachable by Cancel from Attach until Detach (which
    // comes before the handle is closed). False when there is no room left.
    bool Attach(HANDLE h);
    void Detach(HANDLE h);

    // Brackets a synchronous request (device control) on an attached handle:
    // false, and nothing may be started, when the call is cancelled already.
    // Until EndRequest, Cancel goes on ending requests on the handle for a
    // short while, since a request that was about to start when the cancel
    // came is not in flight yet for the first one.
    bool BeginRequest(HANDLE h);
    void EndRequest();

  private:
    mutable std::mutex m_Lock;
    std::atomic<bool> m_bCancelled{false};
    int m_nCalls = 0;                         // under m_Lock
    HANDLE m_handles[kMaxHandles] = {};       // under m_Lock; null = free
    HANDLE m_hRequest = nullptr;              // under m_Lock: synchronous request in progress
};

// One call of an export on a board's scope, begun and ended with the object.
class BoardCall {
  public:
    explicit BoardCall(CancelScope& scope) : m_scope(scope) { m_scope.BeginCall(); }
    ~BoardCall() { m_scope.EndCall(); }
    BoardCall(const BoardCall&) = delete;
    BoardCall& operator=(const BoardCall&) = delete;

  private:
    CancelScope& m_scope;
};

} // namespace qdn8

#endif
