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
    if (it != m_Observers.end())
        m_Observers.erase(it);
}

void CSubject::Notify() {
    std::lock_guard<std::recursive_mutex> lock(m_ObserverLock);
    // By index: an observer may detach itself (or others) from within Update.
    for (size_t i = 0; i < m_Observers.size(); ++i)
        if (m_Observers[i] != nullptr)
            m_Observers[i]->Update(m_nMsgCode, m_szMsg);
}

void CSubject::SetMessage(int nCode, const char* szText) {
    std::lock_guard<std::recursive_mutex> lock(m_ObserverLock);
    m_nMsgCode = nCode;
    std::snprintf(m_szMsg, sizeof(m_szMsg), "%s", szText != nullptr ? szText : "");
}

void CSubject::DetachAll() {
    std::lock_guard<std::recursive_mutex> lock(m_ObserverLock);
    m_Observers.clear();
}

void CSubject::SendMessageNow(int nCode, const char* szText) {
    std::lock_guard<std::recursive_mutex> lock(m_ObserverLock);
    SetMessage(nCode, szText);
    Notify();
}
