#include "Subject.h"

#include <algorithm>
#include <cstdio>

CSubject::CSubject() : m_nMsgCode(0), m_szMsg{} {}

void CSubject::Attach(IObserver* pObserver) { m_Observers.push_back(pObserver); }

void CSubject::Detach(IObserver* pObserver) {
    auto it = std::find(m_Observers.begin(), m_Observers.end(), pObserver);
    if (it != m_Observers.end())
        m_Observers.erase(it);
}

void CSubject::Notify() {
    // By index: an observer list may not change during a notification (see
    // Subject.h), but an iterator would turn a violation into a wild access.
    for (size_t i = 0; i < m_Observers.size(); ++i)
        if (m_Observers[i] != nullptr)
            m_Observers[i]->Update(m_nMsgCode, m_szMsg);
}

void CSubject::SetMessage(int nCode, const char* szText) {
    m_nMsgCode = nCode;
    std::snprintf(m_szMsg, sizeof(m_szMsg), "%s", szText != nullptr ? szText : "");
}

void CSubject::DetachAll() { m_Observers.clear(); }
