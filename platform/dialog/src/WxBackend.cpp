#include <platform/dialog_wx.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dcclient.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/icon.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace {

wxDEFINE_EVENT(EVT_DIALOG_POSTED, wxThreadEvent);

int WxId(int nId) {
    return nId == IDC_STATIC ? wxID_ANY : nId;
}

std::string PaneText(const std::string& strText) {
    // GTK text views end lines at "\n"; a "\r" would show as a glyph.
    std::string out;
    out.reserve(strText.size());
    for (size_t i = 0; i < strText.size(); ++i)
        if (!(strText[i] == '\r' && i + 1 < strText.size() && strText[i + 1] == '\n'))
            out += strText[i];
    return out;
}

class CWxView : public IDialogView {
  public:
    CWxView(CDialog& dlg, const DLG_TEMPLATE& templ) : m_Dlg(dlg), m_Template(templ) {}

    ~CWxView() override { Close(); }

    bool Create() {
        long nStyle = 0;
        if (m_Template.nFrameStyle & DLG_FRAME_CAPTION)
            nStyle |= wxCAPTION;
        if (m_Template.nFrameStyle & DLG_FRAME_SYSMENU)
            nStyle |= wxSYSTEM_MENU | wxCLOSE_BOX;
        if (m_Template.nFrameStyle & DLG_FRAME_APPWINDOW)
            nStyle |= wxDIALOG_NO_PARENT;
        m_pWnd = new wxDialog();
        if (!m_pWnd->Create(nullptr, wxID_ANY, wxString::FromUTF8(m_Template.szCaption), wxDefaultPosition,
                            wxDefaultSize, nStyle)) {
            delete m_pWnd;
            m_pWnd = nullptr;
            return false;
        }
        wxFont font(wxFontInfo(m_Template.nPointSize).FaceName(wxString::FromUTF8(m_Template.szFaceName)));
        m_pWnd->SetFont(font);
        int nCx = 0, nCy = 0;
        DialogUnitsToPixels(*m_pWnd, m_Template.cx, m_Template.cy, nCx, nCy);
        m_pWnd->SetClientSize(nCx, nCy);

        for (int i = 0; i < m_Template.nControls; ++i)
            CreateControl(m_Template.pControls[i], font);

        m_pWnd->Bind(wxEVT_BUTTON,
                     [this](wxCommandEvent& e) { Route(WM_COMMAND, MAKEWPARAM(e.GetId(), BN_CLICKED), 0); });
        m_pWnd->Bind(wxEVT_CHOICE, [this](wxCommandEvent& e) {
            Route(WM_COMMAND, MAKEWPARAM(e.GetId(), CBN_SELCHANGE), 0);
        });
        m_pWnd->Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
            if (e.GetKeyCode() == WXK_ESCAPE)
                Route(WM_KEYDOWN, VK_ESCAPE, 0);
            else if (e.GetKeyCode() == WXK_RETURN || e.GetKeyCode() == WXK_NUMPAD_ENTER)
                Route(WM_KEYDOWN, VK_RETURN, 0);
            else
                e.Skip();
        });
        m_pWnd->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
            // The close button is the cancel command; the dialog decides.
            if (e.CanVeto())
                e.Veto();
            Route(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        });
        // GTK windows have no system menu: its entries open from the
        // window's context menu instead.
        m_pWnd->Bind(wxEVT_CONTEXT_MENU, [this](wxContextMenuEvent&) { ShowSystemMenu(); });
        m_pWnd->Bind(EVT_DIALOG_POSTED, [this](wxThreadEvent& e) {
            MSG msg = e.GetPayload<MSG>();
            Route(msg.message, msg.wParam, msg.lParam);
        });
        return true;
    }

    wxDialog* Window() const { return m_pWnd; }
    bool IsEnded() const { return m_bEnded; }
    int EndResult() const { return m_nEndResult; }

    void Close() {
        {
            std::lock_guard<std::mutex> guard(m_PostLock);
            m_bClosing = true;
        }
        m_Timers.clear(); // stopped before the window they report to goes
        if (m_pWnd) {
            delete m_pWnd; // no longer shown: safe to delete at once, no event can reach it
            m_pWnd = nullptr;
        }
    }

    void Route(UINT nMsg, WPARAM wParam, LPARAM lParam) { m_Dlg.RouteMessage(MakeDialogMessage(nMsg, wParam, lParam)); }

    // IDialogView
    void SetItemText(int nId, const std::string& strText) override {
        wxWindow* pCtl = Item(nId);
        if (auto* pText = dynamic_cast<wxTextCtrl*>(pCtl))
            pText->ChangeValue(wxString::FromUTF8(PaneText(strText)));
        else if (pCtl)
            pCtl->SetLabel(wxString::FromUTF8(strText));
    }
    std::string GetItemText(int nId) const override {
        wxWindow* pCtl = Item(nId);
        if (auto* pText = dynamic_cast<wxTextCtrl*>(pCtl))
            return pText->GetValue().utf8_string();
        if (auto* pChoice = dynamic_cast<wxChoice*>(pCtl))
            return pChoice->GetStringSelection().utf8_string();
        return pCtl ? pCtl->GetLabel().utf8_string() : std::string();
    }
    void EnableItem(int nId, bool bEnable) override {
        if (wxWindow* pCtl = Item(nId))
            pCtl->Enable(bEnable);
    }
    bool IsItemEnabled(int nId) const override {
        wxWindow* pCtl = Item(nId);
        return pCtl && pCtl->IsThisEnabled();
    }
    int ComboAddString(int nId, const std::string& strText) override {
        wxChoice* pChoice = Choice(nId);
        if (!pChoice)
            return CB_ERR;
        int nIndex = pChoice->Append(wxString::FromUTF8(strText));
        FitChoice(*pChoice);
        return nIndex;
    }
    int ComboGetCount(int nId) const override {
        wxChoice* pChoice = Choice(nId);
        return pChoice ? static_cast<int>(pChoice->GetCount()) : 0;
    }
    int ComboGetCurSel(int nId) const override {
        wxChoice* pChoice = Choice(nId);
        return pChoice ? pChoice->GetSelection() : CB_ERR;
    }
    void ComboSetCurSel(int nId, int nIndex) override {
        if (wxChoice* pChoice = Choice(nId))
            pChoice->SetSelection(nIndex);
    }
    std::string ComboGetLBText(int nId, int nIndex) const override {
        wxChoice* pChoice = Choice(nId);
        if (!pChoice || nIndex < 0 || nIndex >= static_cast<int>(pChoice->GetCount()))
            return std::string();
        return pChoice->GetString(nIndex).utf8_string();
    }
    void EditReplaceSel(int nId, const std::string& strText) override {
        auto* pText = dynamic_cast<wxTextCtrl*>(Item(nId));
        if (!pText)
            return;
        long nFrom = 0, nTo = 0;
        pText->GetSelection(&nFrom, &nTo);
        pText->Replace(nFrom, nTo, wxString::FromUTF8(PaneText(strText)));
        pText->ShowPosition(pText->GetInsertionPoint());
    }
    void EditDeleteLeadingLines(int nId, int nLines) override {
        auto* pText = dynamic_cast<wxTextCtrl*>(Item(nId));
        if (!pText || nLines <= 0)
            return;
        long nEnd = pText->XYToPosition(0, nLines);
        if (nEnd < 0)
            nEnd = pText->GetLastPosition();
        pText->Remove(0, nEnd);
        pText->SetInsertionPointEnd();
    }
    bool HasSystemMenu() const override { return (m_Template.nFrameStyle & DLG_FRAME_SYSMENU) != 0; }
    void AppendSystemMenuItem(UINT nCmd, const std::string& strText) override {
        m_SystemMenu.emplace_back(nCmd, strText);
    }
    void SetIcon(HICON hIcon, bool /*bBigIcon: one icon serves both on GTK*/) override {
        const auto* pRes = static_cast<const ICON_RESOURCE*>(hIcon);
        if (pRes && pRes->ppXpm)
            m_pWnd->SetIcon(wxIcon(pRes->ppXpm));
    }
    bool IsIconic() const override { return m_pWnd && m_pWnd->IsIconized(); }
    bool PostMessage(UINT nMsg, WPARAM wParam, LPARAM lParam) override {
        std::lock_guard<std::mutex> guard(m_PostLock);
        if (m_bClosing || !m_pWnd)
            return false;
        auto* pEvent = new wxThreadEvent(EVT_DIALOG_POSTED);
        pEvent->SetPayload(MakeDialogMessage(nMsg, wParam, lParam));
        wxQueueEvent(m_pWnd, pEvent); // thread-safe, takes ownership
        return true;
    }
    void SetTimer(UINT nIDEvent, UINT nElapseMs) override {
        if (!m_pWnd)
            return;
        std::unique_ptr<wxTimer>& pTimer = m_Timers[nIDEvent];
        if (!pTimer) {
            pTimer = std::make_unique<wxTimer>(m_pWnd, static_cast<int>(nIDEvent));
            m_pWnd->Bind(
                wxEVT_TIMER, [this, nIDEvent](wxTimerEvent&) { Route(WM_TIMER, nIDEvent, 0); },
                static_cast<int>(nIDEvent));
        }
        pTimer->Start(static_cast<int>(nElapseMs));
    }
    void KillTimer(UINT nIDEvent) override {
        auto it = m_Timers.find(nIDEvent);
        if (it != m_Timers.end() && it->second)
            it->second->Stop();
    }
    void EndDialog(int nResult) override {
        m_bEnded = true;
        m_nEndResult = nResult;
        if (m_pWnd && m_pWnd->IsModal())
            m_pWnd->EndModal(nResult);
    }

  private:
    wxWindow* Item(int nId) const {
        auto it = m_Items.find(nId);
        return it == m_Items.end() ? nullptr : it->second;
    }
    wxChoice* Choice(int nId) const { return dynamic_cast<wxChoice*>(Item(nId)); }

    // The templates' list widths were made for a face with proportional Latin
    // letters; the stand-in's are wider. A list whose longest entry would be
    // cut grows to the right (its left edge stays next to its label), up to
    // the dialog's right margin, and never shrinks below the template's width.
    void FitChoice(wxChoice& choice) {
        choice.InvalidateBestSize();
        int nMarginX = 0, nMarginY = 0;
        DialogUnitsToPixels(*m_pWnd, kRightMarginDlu, 0, nMarginX, nMarginY);
        const wxRect r = choice.GetRect();
        const int nMost = m_pWnd->GetClientSize().x - nMarginX - r.x;
        const int nWanted = std::min(choice.GetBestSize().x, nMost);
        if (nWanted > r.width)
            choice.SetSize(nWanted, -1);
    }
    static constexpr int kRightMarginDlu = 10; // from the dialog's edge: its group boxes end 10 units before it

    void CreateControl(const DLG_CONTROL& c, const wxFont& font) {
        int nX = 0, nY = 0, nCx = 0, nCy = 0;
        DialogUnitsToPixels(*m_pWnd, c.x, c.y, nX, nY);
        DialogUnitsToPixels(*m_pWnd, c.cx, c.cy, nCx, nCy);
        wxPoint pos(nX, nY);
        wxSize size(nCx, nCy);
        wxString strText = wxString::FromUTF8(c.szText ? c.szText : "");
        wxWindow* pCtl = nullptr;
        switch (c.kind) {
        case DlgCtlKind::GroupBox:
            pCtl = new wxStaticBox(m_pWnd, WxId(c.nId), strText, pos, size);
            break;
        case DlgCtlKind::Label: {
            // The templates were laid out for a face with proportional Latin
            // letters; the stand-in's are wider. A label that would be cut
            // grows to the left, keeping its right edge next to its field.
            wxClientDC dc(m_pWnd);
            dc.SetFont(font);
            wxSize extent = dc.GetTextExtent(strText);
            if (extent.x > size.x) {
                pos.x = std::max(0, pos.x + size.x - extent.x);
                size.x = extent.x;
            }
            pCtl = new wxStaticText(m_pWnd, WxId(c.nId), strText, pos, size, wxST_NO_AUTORESIZE);
            break;
        }
        case DlgCtlKind::ComboBox: {
            // The template's height is that of the open list; the closed box
            // takes the toolkit's height.
            long nStyle = (c.nStyle & DLG_COMBO_SORT) ? wxCB_SORT : 0;
            pCtl = new wxChoice(m_pWnd, WxId(c.nId), pos, wxSize(nCx, -1), 0, nullptr, nStyle);
            break;
        }
        case DlgCtlKind::Edit: {
            long nStyle = 0;
            if (c.nStyle & DLG_MULTILINE)
                nStyle |= wxTE_MULTILINE;
            if (c.nStyle & DLG_READONLY)
                nStyle |= wxTE_READONLY;
            if (c.nStyle & (DLG_HSCROLL | DLG_AUTOHSCROLL))
                nStyle |= wxHSCROLL | wxTE_DONTWRAP;
            if (c.nStyle & DLG_VSCROLL)
                nStyle |= wxVSCROLL;
            pCtl = new wxTextCtrl(m_pWnd, WxId(c.nId), strText, pos, size, nStyle);
            break;
        }
        case DlgCtlKind::Button: {
            auto* pButton = new wxButton(m_pWnd, WxId(c.nId), strText, pos, size);
            if (c.nStyle & DLG_DEFPUSHBUTTON)
                pButton->SetDefault();
            pCtl = pButton;
            break;
        }
        }
        pCtl->SetFont(font);
        if (c.nId != IDC_STATIC)
            m_Items[c.nId] = pCtl;
    }

    void ShowSystemMenu() {
        if (m_SystemMenu.empty())
            return;
        wxMenu menu;
        for (const auto& item : m_SystemMenu)
            menu.Append(static_cast<int>(item.first), wxString::FromUTF8(item.second));
        int nChosen = m_pWnd->GetPopupMenuSelectionFromUser(menu);
        if (nChosen != wxID_NONE)
            Route(WM_SYSCOMMAND, static_cast<WPARAM>(nChosen), 0);
    }

    CDialog& m_Dlg;
    const DLG_TEMPLATE& m_Template;
    wxDialog* m_pWnd = nullptr;
    std::map<int, wxWindow*> m_Items; // owned by m_pWnd
    std::map<UINT, std::unique_ptr<wxTimer>> m_Timers;
    std::vector<std::pair<UINT, std::string>> m_SystemMenu;
    bool m_bEnded = false;
    int m_nEndResult = 0;
    std::mutex m_PostLock; // guards m_bClosing against posting threads
    bool m_bClosing = false;
};

} // namespace

void DialogUnitsToPixels(const wxWindow& wnd, int nDluX, int nDluY, int& nPixX, int& nPixY) {
    wxClientDC dc(const_cast<wxWindow*>(&wnd));
    dc.SetFont(wnd.GetFont());
    wxCoord nWidth = 0, nHeight = 0;
    dc.GetTextExtent("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", &nWidth, &nHeight);
    int nBaseX = (nWidth / 26 + 1) / 2;
    int nBaseY = nHeight;
    nPixX = (nDluX * nBaseX + 2) / 4;
    nPixY = (nDluY * nBaseY + 4) / 8;
}

std::string ConvertFileFilter(const std::string& strFilter) {
    std::string out = strFilter;
    while (!out.empty() && out.back() == '|')
        out.pop_back();
    return out;
}

INT_PTR CWxDialogBackend::RunModal(CDialog& dlg) {
    const DLG_TEMPLATE* pTemplate = FindDialogTemplate(dlg.GetTemplateId());
    if (!pTemplate || !wxTheApp)
        return -1;
    CWxView view(dlg, *pTemplate);
    if (!view.Create())
        return -1;
    dlg.AttachView(&view);
    view.Route(WM_INITDIALOG, 0, 0);
    int nResult = view.EndResult();
    if (!view.IsEnded()) {
        view.Window()->CentreOnScreen();
        if (m_OnShow)
            m_OnShow(dlg, *view.Window());
        nResult = view.Window()->ShowModal();
        if (view.IsEnded())
            nResult = view.EndResult();
    }
    view.Close();
    dlg.DetachView();
    return nResult;
}

int CWxDialogBackend::MessageBox(CDialog* pOwner, const std::string& strText, const std::string& strCaption) {
    wxWindow* pParent = nullptr;
    (void)pOwner;
    wxString strTitle = strCaption.empty() ? wxTheApp->GetAppDisplayName() : wxString::FromUTF8(strCaption);
    wxMessageDialog box(pParent, wxString::FromUTF8(strText), strTitle, wxOK);
    box.ShowModal();
    return IDOK;
}

bool CWxDialogBackend::GetOpenFileName(const std::string& strFilter, std::string& strPath) {
    wxFileDialog dlg(nullptr, wxFileSelectorPromptStr, wxEmptyString, wxEmptyString,
                     wxString::FromUTF8(ConvertFileFilter(strFilter)), wxFD_OPEN);
    if (dlg.ShowModal() != wxID_OK)
        return false;
    strPath = dlg.GetPath().utf8_string();
    return true;
}
