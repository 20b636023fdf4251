#include <platform/dialog_memory.h>

#include <chrono>
#include <strings.h>

CMemoryView::CMemoryView(const DLG_TEMPLATE& templ) : m_Template(templ) {
    for (int i = 0; i < templ.nControls; ++i) {
        const DLG_CONTROL& c = templ.pControls[i];
        if (c.nId == IDC_STATIC)
            continue;
        Control ctl{c.kind, c.nStyle, c.szText ? c.szText : "", true, {}, CB_ERR, 0, 0};
        m_Controls.emplace(c.nId, ctl);
    }
}

CMemoryView::~CMemoryView() {
    Close();
}

void CMemoryView::Open(CDialog& dlg) {
    {
        std::lock_guard<std::mutex> guard(m_QueueLock);
        m_bClosing = false;
    }
    m_pDlg = &dlg;
    m_bEnded = false;
    m_OwnerThread = std::this_thread::get_id();
    dlg.AttachView(this);
    Route(WM_INITDIALOG, 0, 0);
}

void CMemoryView::Close() {
    {
        std::lock_guard<std::mutex> guard(m_QueueLock);
        m_bClosing = true;
        m_Queue.clear();
    }
    m_Timers.clear();
    if (m_pDlg) {
        m_pDlg->DetachView();
        m_pDlg = nullptr;
    }
}

CMemoryView::Control* CMemoryView::Find(int nId) {
    auto it = m_Controls.find(nId);
    return it == m_Controls.end() ? nullptr : &it->second;
}

const CMemoryView::Control* CMemoryView::Find(int nId) const {
    auto it = m_Controls.find(nId);
    return it == m_Controls.end() ? nullptr : &it->second;
}

void CMemoryView::CheckThread() const {
    if (m_OwnerThread != std::thread::id() && std::this_thread::get_id() != m_OwnerThread)
        ++m_nForeignThreadCalls;
}

void CMemoryView::Route(UINT nMsg, WPARAM wParam, LPARAM lParam) {
    if (m_pDlg)
        m_pDlg->RouteMessage(MakeDialogMessage(nMsg, wParam, lParam));
}

void CMemoryView::Click(int nId) {
    const Control* pCtl = Find(nId);
    if (pCtl && !pCtl->bEnabled)
        return;
    Route(WM_COMMAND, MAKEWPARAM(nId, BN_CLICKED), 0);
}

void CMemoryView::Choose(int nId, int nIndex) {
    Control* pCtl = Find(nId);
    if (!pCtl || !pCtl->bEnabled || nIndex < 0 || nIndex >= static_cast<int>(pCtl->items.size()))
        return;
    pCtl->nCurSel = nIndex;
    Route(WM_COMMAND, MAKEWPARAM(nId, CBN_SELCHANGE), 0);
}

void CMemoryView::Type(int nId, const std::string& strText) {
    SetItemText(nId, strText);
}

void CMemoryView::PressKey(UINT nVirtualKey) {
    Route(WM_KEYDOWN, nVirtualKey, 0);
}

void CMemoryView::PressCloseButton() {
    Route(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
}

void CMemoryView::SysCommand(UINT nCmd) {
    Route(WM_SYSCOMMAND, nCmd, 0);
}

bool CMemoryView::DispatchOne(int nTimeoutMs) {
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    // The earliest timer, if it falls due before the wait would end.
    auto itDue = m_Timers.end();
    for (auto it = m_Timers.begin(); it != m_Timers.end(); ++it)
        if (it->second.tDue <= tEnd && (itDue == m_Timers.end() || it->second.tDue < itDue->second.tDue))
            itDue = it;
    MSG msg{};
    {
        std::unique_lock<std::mutex> lock(m_QueueLock);
        const auto tWaitEnd = itDue != m_Timers.end() ? itDue->second.tDue : tEnd;
        const bool bPosted = m_QueueCond.wait_until(lock, tWaitEnd, [this] {
            return !m_Queue.empty() || m_bClosing;
        }) && !m_Queue.empty();
        if (bPosted) {
            msg = m_Queue.front();
            m_Queue.pop_front();
        } else if (itDue == m_Timers.end() || m_bClosing) {
            return false;
        } else {
            // Next due one period on from now: a late dialog gets one tick, not a burst.
            itDue->second.tDue = std::chrono::steady_clock::now() + itDue->second.tPeriod;
            msg = MakeDialogMessage(WM_TIMER, itDue->first, 0);
        }
    }
    // Routed without the queue lock: the dialog's handlers take their own
    // locks and may post again.
    Route(msg.message, msg.wParam, msg.lParam);
    return true;
}

void CMemoryView::SetTimer(UINT nIDEvent, UINT nElapseMs) {
    CheckThread();
    const std::chrono::milliseconds tPeriod(nElapseMs);
    m_Timers[nIDEvent] = Timer{tPeriod, std::chrono::steady_clock::now() + tPeriod};
}

void CMemoryView::KillTimer(UINT nIDEvent) {
    CheckThread();
    m_Timers.erase(nIDEvent);
}

bool CMemoryView::DispatchUntil(const std::function<bool()>& pred, int nTimeoutMs) {
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (!pred()) {
        auto tLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now());
        if (tLeft.count() <= 0)
            return false;
        DispatchOne(static_cast<int>(tLeft.count()));
    }
    return true;
}

void CMemoryView::SetItemText(int nId, const std::string& strText) {
    CheckThread();
    if (Control* pCtl = Find(nId)) {
        pCtl->strText = strText;
        pCtl->nSelStart = pCtl->nSelEnd = 0; // a new text puts the caret in front
    }
}

std::string CMemoryView::GetItemText(int nId) const {
    CheckThread();
    const Control* pCtl = Find(nId);
    if (!pCtl)
        return std::string();
    if (pCtl->kind == DlgCtlKind::ComboBox)
        return pCtl->nCurSel >= 0 ? pCtl->items[pCtl->nCurSel] : std::string();
    return pCtl->strText;
}

void CMemoryView::EnableItem(int nId, bool bEnable) {
    CheckThread();
    if (Control* pCtl = Find(nId))
        pCtl->bEnabled = bEnable;
}

bool CMemoryView::IsItemEnabled(int nId) const {
    CheckThread();
    const Control* pCtl = Find(nId);
    return pCtl && pCtl->bEnabled;
}

int CMemoryView::ComboAddString(int nId, const std::string& strText) {
    CheckThread();
    Control* pCtl = Find(nId);
    if (!pCtl || pCtl->kind != DlgCtlKind::ComboBox)
        return CB_ERR;
    size_t nPos = pCtl->items.size();
    if (pCtl->nStyle & DLG_COMBO_SORT) {
        nPos = 0;
        while (nPos < pCtl->items.size() && strcasecmp(pCtl->items[nPos].c_str(), strText.c_str()) <= 0)
            ++nPos;
    }
    pCtl->items.insert(pCtl->items.begin() + static_cast<long>(nPos), strText);
    if (pCtl->nCurSel >= static_cast<int>(nPos))
        ++pCtl->nCurSel;
    return static_cast<int>(nPos);
}

int CMemoryView::ComboGetCount(int nId) const {
    CheckThread();
    const Control* pCtl = Find(nId);
    return pCtl ? static_cast<int>(pCtl->items.size()) : 0;
}

int CMemoryView::ComboGetCurSel(int nId) const {
    CheckThread();
    const Control* pCtl = Find(nId);
    return pCtl ? pCtl->nCurSel : CB_ERR;
}

void CMemoryView::ComboSetCurSel(int nId, int nIndex) {
    CheckThread();
    Control* pCtl = Find(nId);
    if (pCtl && nIndex >= -1 && nIndex < static_cast<int>(pCtl->items.size()))
        pCtl->nCurSel = nIndex;
}

std::string CMemoryView::ComboGetLBText(int nId, int nIndex) const {
    CheckThread();
    const Control* pCtl = Find(nId);
    if (!pCtl || nIndex < 0 || nIndex >= static_cast<int>(pCtl->items.size()))
        return std::string();
    return pCtl->items[nIndex];
}

void CMemoryView::EditReplaceSel(int nId, const std::string& strText) {
    CheckThread();
    Control* pCtl = Find(nId);
    if (!pCtl)
        return;
    if (pCtl->bKeepText) {
        size_t nStart = std::min(pCtl->nSelStart, pCtl->strText.size());
        size_t nEnd = std::min(std::max(pCtl->nSelEnd, nStart), pCtl->strText.size());
        pCtl->strText.replace(nStart, nEnd - nStart, strText);
        pCtl->nSelStart = pCtl->nSelEnd = nStart + strText.size();
    }
    if (m_ReplaceSelSink)
        m_ReplaceSelSink(nId, strText);
}

void CMemoryView::EditDeleteLeadingLines(int nId, int nLines) {
    CheckThread();
    Control* pCtl = Find(nId);
    if (!pCtl || nLines <= 0)
        return;
    size_t nEnd = 0;
    for (int i = 0; i < nLines && nEnd < pCtl->strText.size(); ++i) {
        size_t nBreak = pCtl->strText.find('\n', nEnd);
        nEnd = nBreak == std::string::npos ? pCtl->strText.size() : nBreak + 1;
    }
    pCtl->strText.erase(0, nEnd);
    pCtl->nSelStart = pCtl->nSelEnd = pCtl->strText.size();
}

void CMemoryView::SetEditKeepsText(int nId, bool bKeep) {
    if (Control* pCtl = Find(nId)) {
        pCtl->bKeepText = bKeep;
        if (!bKeep) {
            pCtl->strText.clear();
            pCtl->strText.shrink_to_fit();
            pCtl->nSelStart = pCtl->nSelEnd = 0;
        }
    }
}

bool CMemoryView::HasSystemMenu() const {
    return (m_Template.nFrameStyle & DLG_FRAME_SYSMENU) != 0;
}

void CMemoryView::AppendSystemMenuItem(UINT /*nCmd*/, const std::string& strText) {
    CheckThread();
    m_SystemMenu.push_back(std::string());
    m_SystemMenu.push_back(strText);
}

void CMemoryView::SetIcon(HICON hIcon, bool bBigIcon) {
    (bBigIcon ? m_hBigIcon : m_hSmallIcon) = hIcon;
}

bool CMemoryView::PostMessage(UINT nMsg, WPARAM wParam, LPARAM lParam) {
    {
        std::lock_guard<std::mutex> guard(m_QueueLock);
        if (m_bClosing)
            return false;
        m_Queue.push_back(MakeDialogMessage(nMsg, wParam, lParam));
    }
    ++m_nPosts;
    m_QueueCond.notify_one();
    return true;
}

void CMemoryView::EndDialog(int nResult) {
    CheckThread();
    m_bEnded = true;
    m_nEndResult = nResult;
}
