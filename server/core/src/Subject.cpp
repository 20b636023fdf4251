#include "Subject.h"

#include <algorithm>
#include <cstdio>

CSubject::CSubject() : m_nMsgCode(0), m_szMsg{} {}

void CSubject::Attach(IObserver* pObserver) {
    std::lock_guard<std::recursive_mutex> lock(m_ObserverLock);
    m_Observers.push_back(pObserver);
}

void CSubject::Detach(IObserver* pObserver) {
    std::lock_guard<std::recursive_mutex> lock(m_ObserverLock);
    auto it = std::find(m_Observers.begin(), m_Observers.end(), pObserver);
    if (it == m_Observers.end())
        return;
    // Detached during a delivery (from an Update): an entry before the next
    // one to call shifts the rest down by one, so the next index follows it;
    // otherwise the observer behind the detached one would miss this message.
    if (static_cast<size_t>(it - m_Observers.begin()) < m_nNextToNotify)
        --m_nNextToNotify;
    m_Observers.erase(it);
}

void CSubject::Notify() {
    std::lock_guard<std::recursive_mutex> lock(m_ObserverLock);
    // By index: an observer may attach or detach itself (or others) from
    // within Update; Detach keeps m_nNextToNotify on the next observer.
    const size_t nOuter = m_nNextToNotify; // a delivery nested in an Update
    for (m_nNextToNotify = 0; m_nNextToNotify < m_Observers.size();) {
        IObserver* pObserver = m_Observers[m_nNextToNotify++];
        if (pObserver != nullptr)
            pObserver->Update(m_nMsgCode, m_szMsg);
    }
    m_nNextToNotify = nOuter;
}

void CSubject::SetMessage(int nCode, const char* szText) {
    std::lock_guard<std::recursive_mutex> lock(m_ObserverLock);
    m_nMsgCode = nCode;
    std::snprintf(m_szMsg, sizeof(m_szMsg), "%s", szText != nullptr ? szText : "");
}

void CSubject::DetachAll() {
    std::lock_guard<std::recursive_mutex> lock(m_ObserverLock);
    m_Observers.clear();
    m_nNextToNotify = 0;
}

void CSubject::SendMessageNow(int nCode, const char* szText) {
    std::lock_guard<std::recursive_mutex> lock(m_ObserverLock);
    SetMessage(nCode, szText);
    Notify();
}
