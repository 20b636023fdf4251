// The open-file dialog's header first: platform/dialog.h takes back the A/W
// macros of the framework's member names, GetOpenFileName among them.
#include <platform/wintypes.h>

#include <commctrl.h>
#include <commdlg.h>

#include <platform/dialog_win32.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Messages the dialog posts itself in the WM_USER range travel in the WM_APP
// range: the system gives WM_USER + 0 to + 2 to dialogs (DM_GETDEFID,
// DM_SETDEFID, DM_REPOSITION), and IsDialogMessage sends the first of them.
constexpr UINT kPostedUserBase = WM_APP;
constexpr UINT kPostedUserEnd = 0xC000; // WM_APP's range ends where registered messages begin

constexpr int kRightMarginDlu = 10; // from the dialog's edge: its group boxes end 10 units before it

// Edits show a line break only as CR LF; a lone LF would be lost.
std::string EditText(const std::string& strText) {
    std::string out;
    out.reserve(strText.size());
    for (size_t i = 0; i < strText.size(); ++i) {
        if (strText[i] == '\n' && (i == 0 || strText[i - 1] != '\r'))
            out += '\r';
        out += strText[i];
    }
    return out;
}

std::wstring WindowText(HWND hWnd) {
    int nLen = GetWindowTextLengthW(hWnd);
    std::wstring strText(static_cast<size_t>(nLen) + 1, L'\0');
    nLen = GetWindowTextW(hWnd, &strText[0], nLen + 1);
    strText.resize(static_cast<size_t>(std::max(nLen, 0)));
    return strText;
}

int TextWidth(HWND hCtl, const std::wstring& strText) {
    HDC hDC = GetDC(hCtl);
    if (!hDC)
        return 0;
    HGDIOBJ hOld = SelectObject(hDC, reinterpret_cast<HGDIOBJ>(SendMessageW(hCtl, WM_GETFONT, 0, 0)));
    SIZE size{};
    GetTextExtentPoint32W(hDC, strText.c_str(), static_cast<int>(strText.size()), &size);
    SelectObject(hDC, hOld);
    ReleaseDC(hCtl, hDC);
    return size.cx;
}

// A control's rectangle in its dialog's client coordinates.
RECT ChildRect(HWND hDlg, HWND hCtl) {
    RECT r{};
    GetWindowRect(hCtl, &r);
    MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

class CWin32View : public IDialogView {
  public:
    CWin32View(CDialog& dlg, const DLG_TEMPLATE& templ) : m_Dlg(dlg), m_Template(templ) {}
    ~CWin32View() override { Close(); }
    CWin32View(const CWin32View&) = delete;
    CWin32View& operator=(const CWin32View&) = delete;

    bool Create(HWND hOwner) {
        return CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m_Template.nId), hOwner, DialogProc,
                                  reinterpret_cast<LPARAM>(this)) != nullptr;
    }

    HWND Window() const { return m_hWnd; }
    bool IsEnded() const { return m_bEnded; }
    int EndResult() const { return m_nEndResult; }

    // Keys first pass the dialog's PreTranslateMessage (which may swallow
    // them: Enter, Escape while serving), then the system's dialog keys.
    // True when the message was taken.
    bool PreTranslate(MSG& msg) {
        if (msg.hwnd != m_hWnd && !IsChild(m_hWnd, msg.hwnd))
            return false;
        if (msg.message == WM_KEYDOWN && m_Dlg.PreTranslateMessage(&msg))
            return true;
        return IsDialogMessageW(m_hWnd, &msg) != FALSE;
    }

    void Close() {
        {
            std::lock_guard<std::mutex> guard(m_PostLock);
            m_bClosing = true;
        }
        if (m_hWnd) {
            for (UINT nId : m_Timers)
                ::KillTimer(m_hWnd, nId);
            m_Timers.clear();
            DestroyWindow(m_hWnd); // what it still had posted goes with it
            m_hWnd = nullptr;
        }
        for (HICON& hIcon : m_Icons) {
            if (hIcon)
                DestroyIcon(hIcon);
            hIcon = nullptr;
        }
    }

    void Route(UINT nMsg, WPARAM wParam, LPARAM lParam) { m_Dlg.RouteMessage(MakeDialogMessage(nMsg, wParam, lParam)); }

    // IDialogView
    void SetItemText(int nId, const std::string& strText) override {
        if (HWND hCtl = Item(nId))
            SetWindowTextW(hCtl, WideFromUtf8(IsEdit(nId) ? EditText(strText) : strText).c_str());
    }
    std::string GetItemText(int nId) const override {
        HWND hCtl = Item(nId);
        if (!hCtl)
            return std::string();
        if (Kind(nId) == DlgCtlKind::ComboBox)
            return ComboGetLBText(nId, ComboGetCurSel(nId));
        return Utf8FromWide(WindowText(hCtl));
    }
    void EnableItem(int nId, bool bEnable) override {
        if (HWND hCtl = Item(nId))
            EnableWindow(hCtl, bEnable ? TRUE : FALSE);
    }
    bool IsItemEnabled(int nId) const override {
        HWND hCtl = Item(nId);
        return hCtl && IsWindowEnabled(hCtl);
    }
    int ComboAddString(int nId, const std::string& strText) override {
        HWND hCtl = Item(nId);
        if (!hCtl)
            return CB_ERR;
        std::wstring strWide = WideFromUtf8(strText);
        int nIndex = static_cast<int>(SendMessageW(hCtl, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(strWide.c_str())));
        FitCombo(hCtl, strWide);
        return nIndex < 0 ? CB_ERR : nIndex;
    }
    int ComboGetCount(int nId) const override {
        HWND hCtl = Item(nId);
        return hCtl ? std::max(0, static_cast<int>(SendMessageW(hCtl, CB_GETCOUNT, 0, 0))) : 0;
    }
    int ComboGetCurSel(int nId) const override {
        HWND hCtl = Item(nId);
        return hCtl ? static_cast<int>(SendMessageW(hCtl, CB_GETCURSEL, 0, 0)) : CB_ERR;
    }
    void ComboSetCurSel(int nId, int nIndex) override {
        if (HWND hCtl = Item(nId))
            SendMessageW(hCtl, CB_SETCURSEL, static_cast<WPARAM>(nIndex), 0);
    }
    std::string ComboGetLBText(int nId, int nIndex) const override {
        HWND hCtl = Item(nId);
        if (!hCtl || nIndex < 0)
            return std::string();
        LRESULT nLen = SendMessageW(hCtl, CB_GETLBTEXTLEN, static_cast<WPARAM>(nIndex), 0);
        if (nLen < 0)
            return std::string();
        std::wstring strText(static_cast<size_t>(nLen) + 1, L'\0');
        nLen = SendMessageW(hCtl, CB_GETLBTEXT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(&strText[0]));
        strText.resize(static_cast<size_t>(std::max<LRESULT>(nLen, 0)));
        return Utf8FromWide(strText);
    }
    void EditReplaceSel(int nId, const std::string& strText) override {
        HWND hCtl = Item(nId);
        if (!hCtl)
            return;
        std::wstring strWide = WideFromUtf8(EditText(strText));
        SendMessageW(hCtl, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(strWide.c_str()));
        SendMessageW(hCtl, EM_SCROLLCARET, 0, 0);
    }
    void EditDeleteLeadingLines(int nId, int nLines) override {
        HWND hCtl = Item(nId);
        if (!hCtl || nLines <= 0)
            return;
        LRESULT nEnd = SendMessageW(hCtl, EM_LINEINDEX, static_cast<WPARAM>(nLines), 0);
        LRESULT nAll = GetWindowTextLengthW(hCtl);
        if (nEnd < 0 || nEnd > nAll)
            nEnd = nAll;
        SendMessageW(hCtl, EM_SETSEL, 0, nEnd);
        SendMessageW(hCtl, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
        nAll = GetWindowTextLengthW(hCtl);
        SendMessageW(hCtl, EM_SETSEL, static_cast<WPARAM>(nAll), nAll);
        SendMessageW(hCtl, EM_SCROLLCARET, 0, 0);
    }
    bool HasSystemMenu() const override {
        return m_hWnd && (GetWindowLongPtrW(m_hWnd, GWL_STYLE) & WS_SYSMENU) != 0;
    }
    void AppendSystemMenuItem(UINT nCmd, const std::string& strText) override {
        HMENU hMenu = m_hWnd ? GetSystemMenu(m_hWnd, FALSE) : nullptr;
        if (!hMenu)
            return;
        AppendMenuW(hMenu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(hMenu, MF_STRING, nCmd, WideFromUtf8(strText).c_str());
    }
    void SetIcon(HICON hIcon, bool bBigIcon) override {
        // The framework's icon is its resource record; the image is the
        // program's icon resource of the same id, at the system's size.
        const auto* pRes = reinterpret_cast<const ICON_RESOURCE*>(hIcon);
        if (!m_hWnd || !pRes)
            return;
        int nSize = GetSystemMetrics(bBigIcon ? SM_CXICON : SM_CXSMICON);
        HICON hImage = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(pRes->nId),
                                                     IMAGE_ICON, nSize, nSize, LR_DEFAULTCOLOR));
        if (!hImage)
            return;
        HICON& hKept = m_Icons[bBigIcon ? 0 : 1];
        SendMessageW(m_hWnd, WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hImage));
        if (hKept)
            DestroyIcon(hKept);
        hKept = hImage;
    }
    bool IsIconic() const override { return m_hWnd && ::IsIconic(m_hWnd); }
    bool PostMessage(UINT nMsg, WPARAM wParam, LPARAM lParam) override {
        std::lock_guard<std::mutex> guard(m_PostLock);
        if (m_bClosing || !m_hWnd)
            return false;
        if (nMsg >= WM_USER && nMsg < WM_APP) {
            if (nMsg - WM_USER >= kPostedUserEnd - kPostedUserBase)
                return false;
            nMsg = nMsg - WM_USER + kPostedUserBase;
        }
        return PostMessageW(m_hWnd, nMsg, wParam, lParam) != FALSE;
    }
    void SetTimer(UINT nIDEvent, UINT nElapseMs) override {
        if (!m_hWnd)
            return;
        if (::SetTimer(m_hWnd, nIDEvent, nElapseMs, nullptr) &&
            std::find(m_Timers.begin(), m_Timers.end(), nIDEvent) == m_Timers.end())
            m_Timers.push_back(nIDEvent);
    }
    void KillTimer(UINT nIDEvent) override {
        if (m_hWnd)
            ::KillTimer(m_hWnd, nIDEvent);
        m_Timers.erase(std::remove(m_Timers.begin(), m_Timers.end(), nIDEvent), m_Timers.end());
    }
    void EndDialog(int nResult) override {
        m_bEnded = true;
        m_nEndResult = nResult;
        if (m_hWnd)
            PostMessageW(m_hWnd, WM_NULL, 0, 0); // the loop looks at m_bEnded after each message
    }

  private:
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam) {
        if (nMsg == WM_INITDIALOG) {
            auto* pView = reinterpret_cast<CWin32View*>(lParam);
            SetWindowLongPtrW(hWnd, DWLP_USER, lParam);
            pView->m_hWnd = hWnd;
            pView->PrepareControls();
            pView->Route(WM_INITDIALOG, 0, 0);
            return TRUE; // the system sets the focus
        }
        auto* pView = reinterpret_cast<CWin32View*>(GetWindowLongPtrW(hWnd, DWLP_USER));
        if (!pView)
            return FALSE;
        switch (nMsg) {
        case WM_COMMAND:
        case WM_TIMER:
            pView->Route(nMsg, wParam, lParam);
            return TRUE;
        case WM_SYSCOMMAND:
            // The program's own entries (below the system's SC_ range) go to
            // the dialog; the system's keep their default meaning.
            if ((wParam & 0xFFF0u) < 0xF000u) {
                pView->Route(nMsg, wParam, lParam);
                return TRUE;
            }
            return FALSE;
        case WM_CLOSE:
            // The close button is the cancel command; the dialog decides.
            pView->Route(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            return TRUE;
        default:
            if (nMsg >= kPostedUserBase && nMsg < kPostedUserEnd) {
                pView->Route(nMsg - kPostedUserBase + WM_USER, wParam, lParam);
                return TRUE;
            }
            return FALSE;
        }
    }

    // The controls in template order (the system creates them in that order,
    // so they are its children in that order).
    std::vector<HWND> Controls() const {
        std::vector<HWND> controls;
        for (HWND h = GetWindow(m_hWnd, GW_CHILD); h && controls.size() < static_cast<size_t>(m_Template.nControls);
             h = GetWindow(h, GW_HWNDNEXT))
            controls.push_back(h);
        return controls;
    }

    // What the wx view does to fit its stand-in face, done here for a face
    // that the system substitutes: a label that would be cut grows to the
    // left, keeping its right edge next to its field. Multi-line edits take
    // any length of text (the pane bounds itself by lines).
    void PrepareControls() {
        std::vector<HWND> controls = Controls();
        for (size_t i = 0; i < controls.size(); ++i) {
            const DLG_CONTROL& c = m_Template.pControls[i];
            if (c.kind == DlgCtlKind::Edit && (c.nStyle & DLG_MULTILINE))
                SendMessageW(controls[i], EM_SETLIMITTEXT, 0, 0);
            if (c.kind != DlgCtlKind::Label)
                continue;
            RECT r = ChildRect(m_hWnd, controls[i]);
            int nText = TextWidth(controls[i], WindowText(controls[i]));
            if (nText > r.right - r.left) {
                int nLeft = std::max<int>(0, r.right - nText);
                SetWindowPos(controls[i], nullptr, nLeft, r.top, r.right - nLeft, r.bottom - r.top,
                             SWP_NOZORDER | SWP_NOACTIVATE);
            }
        }
    }

    // The templates' list widths were made for the designed face; another
    // one may be wider. A list whose longest entry would be cut grows to the
    // right (its left edge stays next to its label), up to the dialog's right
    // margin, and never shrinks below the template's width.
    void FitCombo(HWND hCombo, const std::wstring& strEntry) {
        COMBOBOXINFO info{};
        info.cbSize = sizeof info;
        if (!GetComboBoxInfo(hCombo, &info))
            return;
        RECT r = ChildRect(m_hWnd, hCombo);
        int nChrome = (r.right - r.left) - (info.rcItem.right - info.rcItem.left);
        RECT margin{0, 0, kRightMarginDlu, 0};
        MapDialogRect(m_hWnd, &margin);
        RECT client{};
        GetClientRect(m_hWnd, &client);
        int nMost = client.right - margin.right - r.left;
        int nWanted = std::min(TextWidth(hCombo, strEntry) + nChrome + 4, nMost);
        if (nWanted > r.right - r.left) {
            RECT dropped{};
            SendMessageW(hCombo, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
            SetWindowPos(hCombo, nullptr, 0, 0, nWanted, dropped.bottom - dropped.top, SWP_NOMOVE | SWP_NOZORDER |
                         SWP_NOACTIVATE);
        }
    }

    const DLG_CONTROL* Find(int nId) const {
        for (int i = 0; i < m_Template.nControls; ++i)
            if (m_Template.pControls[i].nId == nId)
                return &m_Template.pControls[i];
        return nullptr;
    }
    HWND Item(int nId) const { return m_hWnd && nId != IDC_STATIC && Find(nId) ? GetDlgItem(m_hWnd, nId) : nullptr; }
    DlgCtlKind Kind(int nId) const {
        const DLG_CONTROL* pCtl = Find(nId);
        return pCtl ? pCtl->kind : DlgCtlKind::Label;
    }
    bool IsEdit(int nId) const { return Kind(nId) == DlgCtlKind::Edit; }

    CDialog& m_Dlg;
    const DLG_TEMPLATE& m_Template;
    HWND m_hWnd = nullptr;
    HICON m_Icons[2] = {nullptr, nullptr}; // big, small; ours to destroy
    std::vector<UINT> m_Timers;
    bool m_bEnded = false;
    int m_nEndResult = 0;
    std::mutex m_PostLock; // guards m_bClosing against posting threads
    bool m_bClosing = false;
};

} // namespace

std::wstring WideFromUtf8(const std::string& strText) {
    if (strText.empty())
        return std::wstring();
    int nLen = MultiByteToWideChar(CP_UTF8, 0, strText.data(), static_cast<int>(strText.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(std::max(nLen, 0)), L'\0');
    if (nLen > 0)
        MultiByteToWideChar(CP_UTF8, 0, strText.data(), static_cast<int>(strText.size()), &out[0], nLen);
    return out;
}

std::string Utf8FromWide(const std::wstring& strText) {
    if (strText.empty())
        return std::string();
    int nLen = WideCharToMultiByte(CP_UTF8, 0, strText.data(), static_cast<int>(strText.size()), nullptr, 0, nullptr,
                                   nullptr);
    std::string out(static_cast<size_t>(std::max(nLen, 0)), '\0');
    if (nLen > 0)
        WideCharToMultiByte(CP_UTF8, 0, strText.data(), static_cast<int>(strText.size()), &out[0], nLen, nullptr,
                            nullptr);
    return out;
}

void ReleaseOwnConsole() {
    DWORD aProcesses[2] = {};
    if (GetConsoleProcessList(aProcesses, 2) == 1)
        FreeConsole();
}

std::string ConvertFileFilterWin32(const std::string& strFilter) {
    std::string out = strFilter;
    while (!out.empty() && out.back() == '|')
        out.pop_back();
    std::replace(out.begin(), out.end(), '|', '\0');
    out.append(2, '\0');
    return out;
}

CWin32DialogBackend::CWin32DialogBackend(std::string strAppName) : m_strAppName(std::move(strAppName)) {
    // The controls of common controls 6 (the program's manifest asks for
    // them) are there once the library is initialised.
    INITCOMMONCONTROLSEX init{};
    init.dwSize = sizeof init;
    init.dwICC = ICC_STANDARD_CLASSES;
    InitCommonControlsEx(&init);
}

INT_PTR CWin32DialogBackend::RunModal(CDialog& dlg) {
    const DLG_TEMPLATE* pTemplate = FindDialogTemplate(dlg.GetTemplateId());
    if (!pTemplate)
        return -1;
    HWND hOwner = m_Open.empty() ? nullptr : m_Open.back();
    CWin32View view(dlg, *pTemplate);
    dlg.AttachView(&view);
    if (!view.Create(hOwner)) {
        dlg.DetachView();
        return -1;
    }
    if (!view.IsEnded()) {
        // Modal: the owner takes no input until this dialog has ended.
        if (hOwner)
            EnableWindow(hOwner, FALSE);
        m_Open.push_back(view.Window());
        ShowWindow(view.Window(), SW_SHOW);
        if (m_OnShow)
            m_OnShow(dlg, view.Window());
        MSG msg;
        while (!view.IsEnded()) {
            BOOL bGot = GetMessageW(&msg, nullptr, 0, 0);
            if (bGot == 0) {
                PostQuitMessage(static_cast<int>(msg.wParam)); // for the loop outside
                break;
            }
            if (bGot < 0)
                break;
            if (view.PreTranslate(msg))
                continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        m_Open.pop_back();
        // Before this window goes, so that the owner becomes active again.
        if (hOwner) {
            EnableWindow(hOwner, TRUE);
            SetActiveWindow(hOwner);
        }
    }
    int nResult = view.EndResult();
    view.Close();
    dlg.DetachView();
    return nResult;
}

int CWin32DialogBackend::MessageBox(CDialog* /*pOwner: the innermost dialog owns it*/, const std::string& strText,
                                    const std::string& strCaption) {
    HWND hOwner = m_Open.empty() ? nullptr : m_Open.back();
    MessageBoxW(hOwner, WideFromUtf8(EditText(strText)).c_str(),
                WideFromUtf8(strCaption.empty() ? m_strAppName : strCaption).c_str(), MB_OK);
    return IDOK;
}

bool CWin32DialogBackend::GetOpenFileName(const std::string& strFilter, std::string& strPath) {
    std::string strSystemFilter = ConvertFileFilterWin32(strFilter);
    // Room for paths longer than the loader takes, so that the dialog's own
    // check can refuse them with its message.
    std::vector<char> path(32768, '\0');
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = m_Open.empty() ? nullptr : m_Open.back();
    ofn.lpstrFilter = strSystemFilter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = path.data();
    ofn.nMaxFile = static_cast<DWORD>(path.size());
    // The board library is looked for below the working directory: browsing
    // must not change it.
    ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST;
    if (!GetOpenFileNameA(&ofn))
        return false;
    // The dialog answers in the ANSI code page; the framework's texts are UTF-8.
    std::string strAnsi(path.data());
    int nLen = MultiByteToWideChar(CP_ACP, 0, strAnsi.data(), static_cast<int>(strAnsi.size()), nullptr, 0);
    std::wstring strWide(static_cast<size_t>(std::max(nLen, 0)), L'\0');
    if (nLen > 0)
        MultiByteToWideChar(CP_ACP, 0, strAnsi.data(), static_cast<int>(strAnsi.size()), &strWide[0], nLen);
    strPath = Utf8FromWide(strWide);
    return true;
}
