#include <platform/dialog.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// All three are borrowed pointers: nothing here frees them, and each may be null.
const RESOURCE_TABLE* g_pResources = nullptr;
IDialogBackend* g_pBackend = nullptr;
CWinApp* g_pApp = nullptr;

} // namespace

void SetResourceTable(const RESOURCE_TABLE* pTable) {
    g_pResources = pTable;
}

const DLG_TEMPLATE* FindDialogTemplate(UINT nId) {
    if (!g_pResources)
        return nullptr;
    // The first entry with the id wins, so a duplicate later in the table is never found.
    for (int i = 0; i < g_pResources->nTemplates; ++i)
        if (g_pResources->ppTemplates[i]->nId == nId)
            return g_pResources->ppTemplates[i];
    return nullptr;
}

std::string LoadResourceString(UINT nId) {
    if (!g_pResources)
        return std::string();
    for (int i = 0; i < g_pResources->nStrings; ++i)
        if (g_pResources->pStrings[i].nId == nId)
            return g_pResources->pStrings[i].szText;
    return std::string();
}

HICON LoadIconResource(UINT nId) {
    if (!g_pResources)
        return nullptr;
    for (int i = 0; i < g_pResources->nIcons; ++i)
        if (g_pResources->pIcons[i].nId == nId)
#ifdef _WIN32
            // The system's HICON type; only the framework's views read it back.
            return reinterpret_cast<HICON>(const_cast<ICON_RESOURCE*>(&g_pResources->pIcons[i]));
#else
            return &g_pResources->pIcons[i];
#endif
    return nullptr;
}

void SetDialogBackend(IDialogBackend* pBackend) {
    g_pBackend = pBackend;
}
IDialogBackend* GetDialogBackend() {
    return g_pBackend;
}

// ---- controls ----

IDialogView* CDlgItem::View() const {
    // Looked up on every call rather than stored, so an item bound before the window exists starts
    // working once a view is attached and goes quiet after DetachView.
    return m_pDlg ? m_pDlg->GetView() : nullptr;
}

void CDlgItem::EnableWindow(BOOL bEnable) {
    if (IDialogView* pView = View())
        pView->EnableItem(m_nId, bEnable != FALSE);
}

BOOL CDlgItem::IsWindowEnabled() const {
    IDialogView* pView = View();
    return pView && pView->IsItemEnabled(m_nId) ? TRUE : FALSE;
}

void CDlgItem::SetWindowText(const std::string& strText) {
    if (IDialogView* pView = View())
        pView->SetItemText(m_nId, strText);
}

std::string CDlgItem::GetWindowText() const {
    IDialogView* pView = View();
    return pView ? pView->GetItemText(m_nId) : std::string();
}

int CComboBox::AddString(const std::string& strText) {
    IDialogView* pView = View();
    return pView ? pView->ComboAddString(m_nId, strText) : CB_ERR;
}

int CComboBox::GetCount() const {
    IDialogView* pView = View();
    return pView ? pView->ComboGetCount(m_nId) : 0;
}

int CComboBox::GetCurSel() const {
    IDialogView* pView = View();
    return pView ? pView->ComboGetCurSel(m_nId) : CB_ERR;
}

int CComboBox::SetCurSel(int nIndex) {
    IDialogView* pView = View();
    // With three entries only 0 to 2 are accepted. Passing -1 returns CB_ERR and leaves the
    // selection as it was; it does not clear it.
    if (!pView || nIndex < 0 || nIndex >= pView->ComboGetCount(m_nId))
        return CB_ERR;
    pView->ComboSetCurSel(m_nId, nIndex);
    return nIndex;
}

std::string CComboBox::GetLBText(int nIndex) const {
    IDialogView* pView = View();
    return pView ? pView->ComboGetLBText(m_nId, nIndex) : std::string();
}

void CEdit::ReplaceSel(const std::string& strText, BOOL /*bCanUndo: views keep no undo*/) {
    if (IDialogView* pView = View())
        pView->EditReplaceSel(m_nId, strText);
}

void CEdit::DeleteLeadingLines(int nLines) {
    if (IDialogView* pView = View())
        pView->EditDeleteLeadingLines(m_nId, nLines);
}

// ---- field exchange ----

void DDX_Control(CDataExchange* pDX, int nId, CDlgItem& control) {
    // Runs the same way in both exchange directions. Only the CDlgItem part is assigned, which is
    // enough for CComboBox and CEdit because they add no fields of their own.
    control = CDlgItem(pDX->m_pDlgWnd, nId);
}

void DDX_Text(CDataExchange* pDX, int nId, std::string& strValue) {
    CDlgItem item = pDX->m_pDlgWnd->GetDlgItem(nId);
    if (pDX->m_bSaveAndValidate)
        strValue = item.GetWindowText();
    else
        item.SetWindowText(strValue);
}

// Writes nValue only on success. " -12 " gives -12, while "12a" is refused because text remains
// after the number, and a blank string is refused before strtol sees it.
bool ParseDialogInteger(const std::string& strText, int& nValue) {
    const char* p = strText.c_str();
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p == '\0')
        return false;
    char* pEnd = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would make
    // a good number fail.
    errno = 0;
    long lValue = std::strtol(p, &pEnd, 10);
    // pEnd == p means no digits were found, as in "abc" or a lone "-". Where long is 64 bits,
    // 2147483648 converts without ERANGE and it is the INT_MAX comparison that refuses it.
    if (pEnd == p || errno == ERANGE || lValue < INT_MIN || lValue > INT_MAX)
        return false;
    while (*pEnd == ' ' || *pEnd == '\t')
        ++pEnd;
    if (*pEnd != '\0')
        return false;
    nValue = static_cast<int>(lValue);
    return true;
}

void DDX_Text(CDataExchange* pDX, int nId, int& nValue) {
    CDlgItem item = pDX->m_pDlgWnd->GetDlgItem(nId);
    if (!pDX->m_bSaveAndValidate) {
        item.SetWindowText(std::to_string(nValue));
        return;
    }
    // Parsed into a local so that the caller's member keeps its old value when the text is
    // refused.
    int nParsed = 0;
    if (!ParseDialogInteger(item.GetWindowText(), nParsed)) {
        pDX->m_pDlgWnd->MessageBox("Please enter an integer.");
        pDX->m_bFailed = true;
        return;
    }
    nValue = nParsed;
}

// ---- dialog ----

CDialog::CDialog(UINT nIDTemplate) : m_nIDTemplate(nIDTemplate) {}

CDialog::~CDialog() = default;

INT_PTR CDialog::DoModal() {
    IDialogBackend* pBackend = GetDialogBackend();
    return pBackend ? pBackend->RunModal(*this) : -1;
}

void CDialog::EndDialog(int nResult) {
    if (m_pView)
        m_pView->EndDialog(nResult);
}

// FALSE means at least one field failed. There is no rollback: fields that were exchanged
// successfully already hold their new values.
BOOL CDialog::UpdateData(BOOL bSaveAndValidate) {
    CDataExchange dx(this, bSaveAndValidate != FALSE);
    DoDataExchange(&dx);
    return dx.m_bFailed ? FALSE : TRUE;
}

BOOL CDialog::PostMessage(UINT nMsg, WPARAM wParam, LPARAM lParam) {
    // m_pView is set and cleared on the dialog's thread while no other thread
    // posts (the server's worker posts only between attach and its last
    // message); the view itself refuses posts once it is closing.
    IDialogView* pView = m_pView;
    return pView && pView->PostMessage(nMsg, wParam, lParam) ? TRUE : FALSE;
}

void CDialog::SetTimer(UINT nIDEvent, UINT nElapseMs) {
    if (m_pView)
        m_pView->SetTimer(nIDEvent, nElapseMs);
}

void CDialog::KillTimer(UINT nIDEvent) {
    if (m_pView)
        m_pView->KillTimer(nIDEvent);
}

int CDialog::MessageBox(const std::string& strText, const std::string& strCaption) {
    IDialogBackend* pBackend = GetDialogBackend();
    // With no backend the answer is IDOK, so callers go on as if the user had confirmed the box.
    return pBackend ? pBackend->MessageBox(this, strText, strCaption) : IDOK;
}

HICON CDialog::SetIcon(HICON hIcon, BOOL bBigIcon) {
    HICON hOld = m_hDlgIcon;
    m_hDlgIcon = hIcon;
    if (m_pView)
        m_pView->SetIcon(hIcon, bBigIcon != FALSE);
    return hOld;
}

BOOL CDialog::IsIconic() const {
    return m_pView && m_pView->IsIconic() ? TRUE : FALSE;
}

// Works on a copy because PreTranslateMessage may change the message; what it leaves there is what
// gets dispatched. A TRUE from it ends the routing with result 0.
LRESULT CDialog::RouteMessage(const MSG& msg) {
    MSG copy = msg;
    if (PreTranslateMessage(&copy))
        return 0;
    if (copy.message == WM_KEYDOWN) {
        // A dialog's keys: Escape cancels, Enter is OK.
        if (copy.wParam == VK_ESCAPE)
            return WindowProc(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        if (copy.wParam == VK_RETURN)
            return WindowProc(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        // Other keys stop here and do not reach WindowProc; a dialog that wants them must catch
        // them in PreTranslateMessage.
        return 0;
    }
    return WindowProc(copy.message, copy.wParam, copy.lParam);
}

BOOL CDialog::OnInitDialog() {
    // Copies members to controls and also binds DDX_Control members, so an override that needs
    // either must call this base version first.
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange* /*pDX*/) {}

BOOL CDialog::PreTranslateMessage(MSG* /*pMsg*/) {
    return FALSE;
}

LRESULT CDialog::WindowProc(UINT nMsg, WPARAM wParam, LPARAM lParam) {
    switch (nMsg) {
    case WM_INITDIALOG:
        return OnInitDialog();
    case WM_COMMAND:
        return OnCommand(wParam, lParam);
    case WM_SYSCOMMAND:
        OnSysCommand(static_cast<UINT>(wParam), lParam);
        return 0;
    case WM_PAINT:
        OnPaint();
        return 0;
    // WM_TIMER and WM_USER messages end up here with no effect unless a derived dialog overrides
    // WindowProc.
    default:
        return 0;
    }
}

BOOL CDialog::OnCommand(WPARAM wParam, LPARAM /*lParam*/) {
    // Only the id in the low word is examined, not the notification code in the high word. FALSE
    // tells an override that the command was not handled here.
    switch (LOWORD(wParam)) {
    case IDOK:
        OnOK();
        return TRUE;
    case IDCANCEL:
        OnCancel();
        return TRUE;
    case ID_HELP:
        if (CWinApp* pApp = AfxGetApp())
            pApp->OnHelp();
        return TRUE;
    default:
        return FALSE;
    }
}

void CDialog::OnSysCommand(UINT /*nID*/, LPARAM /*lParam*/) {}

void CDialog::OnPaint() {}

void CDialog::OnOK() {
    // A refused field keeps the dialog open so the user can correct it.
    if (UpdateData(TRUE))
        EndDialog(IDOK);
}

void CDialog::OnCancel() {
    // Ends without UpdateData, so what the user typed is not copied to the members.
    EndDialog(IDCANCEL);
}

// ---- open-file dialog ----

CFileDialog::CFileDialog(BOOL /*bOpenFileDialog*/, const char* /*szDefExt*/, const char* /*szFileName*/,
                         DWORD /*dwFlags*/, const char* szFilter, CDialog* /*pParent*/)
    : m_strFilter(szFilter ? szFilter : "") {}

INT_PTR CFileDialog::DoModal() {
    IDialogBackend* pBackend = GetDialogBackend();
    std::string strPath;
    // On cancel m_strPath is untouched, so after an earlier confirmed run GetPathName still
    // returns that earlier path.
    if (!pBackend || !pBackend->GetOpenFileName(m_strFilter, strPath))
        return IDCANCEL;
    m_strPath = strPath;
    return IDOK;
}

// ---- application ----

CWinApp::CWinApp() {
    // The most recently constructed application becomes the current one.
    g_pApp = this;
}

CWinApp::~CWinApp() {
    // Clears the global only if it still points here, so destroying an older object does not
    // unregister a newer one.
    if (g_pApp == this)
        g_pApp = nullptr;
}

CWinApp* AfxGetApp() {
    return g_pApp;
}
