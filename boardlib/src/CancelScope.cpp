#include "CancelScope.h"

#include <chrono>
#include <thread>

namespace qdn8 {

namespace {
// How long a cancel keeps ending a synchronous request that may not have
// started yet, and how often it tries: far longer than the few instructions
// between the request's check and its start, far shorter than the request's
// own bound.
constexpr auto kRequestRetryFor = std::chrono::milliseconds(250);
constexpr auto kRequestRetryEvery = std::chrono::milliseconds(1);
} // namespace

void CancelScope::BeginCall() {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_nCalls++ == 0)
        m_bCancelled = false;
}

void CancelScope::EndCall() {
    std::lock_guard<std::mutex> lock(m_Lock);
    --m_nCalls;
}

bool CancelScope::Cancel() {
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_nCalls == 0)
            return false;
        // Set before anything in flight is ended: a step that starts a
        // transfer after this looks at the mark once it has started it, and
        // cancels it itself if the loop below came too early for it.
        m_bCancelled = true;
        for (HANDLE h : m_handles)
            if (h != nullptr)
                CancelIoEx(h, nullptr);
        if (m_hRequest == nullptr)
            return true;
    }
    const auto until = std::chrono::steady_clock::now() + kRequestRetryFor;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(kRequestRetryEvery);
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_hRequest == nullptr)
            break;
        CancelIoEx(m_hRequest, nullptr);
    }
    return true;
}

bool CancelScope::Attach(HANDLE h) {
    std::lock_guard<std::mutex> lock(m_Lock);
    for (HANDLE& slot : m_handles) {
        if (slot == nullptr) {
            slot = h;
            return true;
        }
    }
    return false;
}

void CancelScope::Detach(HANDLE h) {
    std::lock_guard<std::mutex> lock(m_Lock);
    for (HANDLE& slot : m_handles)
        if (slot == h)
            slot = nullptr;
    if (m_hRequest == h)
        m_hRequest = nullptr;
}

bool CancelScope::BeginRequest(HANDLE h) {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_bCancelled)
        return false;
    m_hRequest = h;
    return true;
}

void CancelScope::EndRequest() {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_hRequest = nullptr;
}

} // namespace qdn8
