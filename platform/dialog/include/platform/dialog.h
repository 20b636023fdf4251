// A small dialog framework of our own, shaped like the classic one the server
// dialog was designed against: a dialog object with hooks (OnInitDialog,
// DoDataExchange, PreTranslateMessage, WindowProc, OnCommand...), controls
// addressed by id, messages posted to the dialog's own thread, message boxes
// and the open-file dialog.
//
// The dialog object holds behaviour only. What the user sees is an
// IDialogView made by an IDialogBackend from a dialog template: a wx window,
// or an in-memory view (headless mode and tests, dialog_memory.h).
//
// Threads: everything here runs on the dialog's thread (the thread that runs
// the backend's loop), except IDialogView::PostMessage and
// CDialog::PostMessage, which any thread may call.
#ifndef TAVRO_PLATFORM_DIALOG_H
#define TAVRO_PLATFORM_DIALOG_H

#include <platform/wintypes.h>

#include <string>

#ifdef _WIN32
// On Windows the message types, the message and key codes and the word
// macros are the system's own (<windows.h>, via wintypes.h), so the dialog
// and the system's headers meet in one unit. The system's A/W macros of the
// same names as the framework's members (MessageBox, PostMessage, ...) would
// rename those members in some units and not others: they go.
#undef MessageBox
#undef PostMessage
#undef SetWindowText
#undef GetWindowText
#undef LoadIcon
#undef GetOpenFileName
#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
#else
typedef unsigned int UINT;
typedef UINT_PTR WPARAM;
typedef INT_PTR LPARAM;
typedef INT_PTR LRESULT;
typedef const void* HICON; // an icon resource (ICON_RESOURCE*), never owned

#define WM_INITDIALOG 0x0110u
#define WM_COMMAND 0x0111u
#define WM_SYSCOMMAND 0x0112u
#define WM_PAINT 0x000Fu
#define WM_KEYDOWN 0x0100u
#define WM_TIMER 0x0113u // wParam: the timer's id
#define WM_USER 0x0400u

#define IDOK 1
#define IDCANCEL 2
#define IDC_STATIC (-1)

#define VK_RETURN 0x0Du
#define VK_ESCAPE 0x1Bu

#define BN_CLICKED 0u
#define CBN_SELCHANGE 1u
#define CB_ERR (-1)

#define MAKEWPARAM(lo, hi) ((WPARAM)(((UINT)(lo)&0xFFFFu) | (((UINT)(hi)&0xFFFFu) << 16)))
#define LOWORD(v) ((WORD)((UINT_PTR)(v)&0xFFFFu))
#define HIWORD(v) ((WORD)(((UINT_PTR)(v) >> 16) & 0xFFFFu))

struct MSG {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
#endif

#define ID_HELP 0xE146u

// A message as the dialog's own thread routes it (Windows' MSG has a window
// handle and more in front of and after these three; they stay empty).
inline MSG MakeDialogMessage(UINT nMsg, WPARAM wParam, LPARAM lParam) {
    MSG msg{};
    msg.message = nMsg;
    msg.wParam = wParam;
    msg.lParam = lParam;
    return msg;
}

// ---- Resources: dialog templates in dialog units, strings, icons ----

enum class DlgCtlKind { GroupBox, Label, ComboBox, Edit, Button };

enum : unsigned {
    DLG_STYLE_NONE = 0,
    DLG_COMBO_DROPLIST = 1u << 0, // a list to choose from, no typing
    DLG_COMBO_SORT = 1u << 1,     // entries kept sorted by text
    DLG_VSCROLL = 1u << 2,
    DLG_HSCROLL = 1u << 3,
    DLG_AUTOHSCROLL = 1u << 4,
    DLG_AUTOVSCROLL = 1u << 5,
    DLG_MULTILINE = 1u << 6,
    DLG_READONLY = 1u << 7,
    DLG_DEFPUSHBUTTON = 1u << 8,
};

enum : unsigned {
    DLG_FRAME_MODAL = 1u << 0,
    DLG_FRAME_CAPTION = 1u << 1,
    DLG_FRAME_SYSMENU = 1u << 2,
    DLG_FRAME_APPWINDOW = 1u << 3, // shown in the task bar
};

// One control; position and size in dialog units (x: 1/4 of the font's
// average character width, y: 1/8 of its height). Controls are listed in tab
// order.
struct DLG_CONTROL {
    DlgCtlKind kind;
    int nId; // IDC_STATIC for labels and group boxes
    const char* szText;
    int x, y, cx, cy;
    unsigned nStyle;
};

struct DLG_TEMPLATE {
    UINT nId;
    int cx, cy; // client area, dialog units
    const char* szCaption;
    const char* szFaceName;
    int nPointSize;
    unsigned nFrameStyle;
    const DLG_CONTROL* pControls;
    int nControls;
};

struct ICON_RESOURCE {
    UINT nId;
    const char* const* ppXpm; // XPM rows
};

struct STRING_RESOURCE {
    UINT nId;
    const char* szText;
};

// The program's resources; registered once at start-up by the application
// (the table must outlive every dialog).
struct RESOURCE_TABLE {
    const DLG_TEMPLATE* const* ppTemplates;
    int nTemplates;
    const STRING_RESOURCE* pStrings;
    int nStrings;
    const ICON_RESOURCE* pIcons;
    int nIcons;
};

void SetResourceTable(const RESOURCE_TABLE* pTable);
const DLG_TEMPLATE* FindDialogTemplate(UINT nId);
std::string LoadResourceString(UINT nId); // empty when absent
HICON LoadIconResource(UINT nId);         // null when absent

class CDialog;

// The window of one open dialog. All calls on the dialog's thread except
// PostMessage. Unknown ids are ignored (getters return empty/false/CB_ERR).
class IDialogView {
  public:
    virtual ~IDialogView() = default;

    virtual void SetItemText(int nId, const std::string& strText) = 0;
    virtual std::string GetItemText(int nId) const = 0;
    virtual void EnableItem(int nId, bool bEnable) = 0;
    virtual bool IsItemEnabled(int nId) const = 0;

    // Combo boxes; a sorted one inserts by text and returns the new position.
    virtual int ComboAddString(int nId, const std::string& strText) = 0;
    virtual int ComboGetCount(int nId) const = 0;
    virtual int ComboGetCurSel(int nId) const = 0;
    virtual void ComboSetCurSel(int nId, int nIndex) = 0;
    virtual std::string ComboGetLBText(int nId, int nIndex) const = 0;

    // Edits: replace the selection (the caret when nothing is selected).
    virtual void EditReplaceSel(int nId, const std::string& strText) = 0;
    // Removes the first nLines lines (all when it holds fewer) and leaves the
    // caret at the end of the text: what SetSel(0, LineIndex(nLines)) and
    // ReplaceSel("") followed by SetSel(-1) do in the classic framework.
    virtual void EditDeleteLeadingLines(int nId, int nLines) = 0;

    virtual bool HasSystemMenu() const = 0;
    virtual void AppendSystemMenuItem(UINT nCmd, const std::string& strText) = 0; // after a separator
    virtual void SetIcon(HICON hIcon, bool bBigIcon) = 0;
    virtual bool IsIconic() const = 0;

    // Queue a message for the dialog's thread, which routes it through
    // CDialog::RouteMessage. Any thread; false once the view is closing.
    virtual bool PostMessage(UINT nMsg, WPARAM wParam, LPARAM lParam) = 0;

    // A timer of the dialog's thread: WM_TIMER with wParam nIDEvent every
    // nElapseMs milliseconds (setting an id again restarts it) until
    // KillTimer. No other thread is woken for it.
    virtual void SetTimer(UINT nIDEvent, UINT nElapseMs) = 0;
    virtual void KillTimer(UINT nIDEvent) = 0;

    virtual void EndDialog(int nResult) = 0;
};

// Makes views. One backend per program, set before the first DoModal.
class IDialogBackend {
  public:
    virtual ~IDialogBackend() = default;
    // Opens a window for dlg's template, sends WM_INITDIALOG, runs until
    // EndDialog; returns the EndDialog result, or -1 when no window could be
    // made (no template, no display).
    virtual INT_PTR RunModal(CDialog& dlg) = 0;
    virtual int MessageBox(CDialog* pOwner, const std::string& strText, const std::string& strCaption) = 0;
    // Filter as "Title|patterns|Title|patterns||". True with the chosen full
    // path when the user confirmed.
    virtual bool GetOpenFileName(const std::string& strFilter, std::string& strPath) = 0;
};

void SetDialogBackend(IDialogBackend* pBackend);
IDialogBackend* GetDialogBackend();

// Field exchange between controls and members. Saving (controls to members)
// stops at nothing: a field that fails keeps its member and marks the
// exchange failed.
class CDataExchange {
  public:
    CDataExchange(CDialog* pDlg, bool bSaveAndValidate)
        : m_pDlgWnd(pDlg), m_bSaveAndValidate(bSaveAndValidate) {}
    CDialog* m_pDlgWnd;
    bool m_bSaveAndValidate;
    bool m_bFailed = false;
};

// A control of a dialog, by id. Cheap to copy; valid while the dialog's view is.
class CDlgItem {
  public:
    CDlgItem() = default;
    CDlgItem(CDialog* pDlg, int nId) : m_pDlg(pDlg), m_nId(nId) {}
    void EnableWindow(BOOL bEnable);
    BOOL IsWindowEnabled() const;
    void SetWindowText(const std::string& strText);
    std::string GetWindowText() const;
    int GetDlgCtrlID() const { return m_nId; }

  protected:
    IDialogView* View() const;
    CDialog* m_pDlg = nullptr;
    int m_nId = 0;
};

class CComboBox : public CDlgItem {
  public:
    int AddString(const std::string& strText);
    int GetCount() const;
    int GetCurSel() const;
    int SetCurSel(int nIndex);
    std::string GetLBText(int nIndex) const;
};

class CEdit : public CDlgItem {
  public:
    void ReplaceSel(const std::string& strText, BOOL bCanUndo = FALSE);
    void DeleteLeadingLines(int nLines); // see IDialogView::EditDeleteLeadingLines
};

void DDX_Control(CDataExchange* pDX, int nId, CDlgItem& control);
void DDX_Text(CDataExchange* pDX, int nId, std::string& strValue);
// Decimal integer with optional sign and surrounding blanks; anything else is
// refused with the framework's message box "Please enter an integer.".
void DDX_Text(CDataExchange* pDX, int nId, int& nValue);

// Parses what DDX_Text(int) accepts; false for anything else or overflow.
bool ParseDialogInteger(const std::string& strText, int& nValue);

class CDialog {
  public:
    explicit CDialog(UINT nIDTemplate);
    virtual ~CDialog();
    CDialog(const CDialog&) = delete;
    CDialog& operator=(const CDialog&) = delete;

    INT_PTR DoModal();
    void EndDialog(int nResult);
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

    UINT GetTemplateId() const { return m_nIDTemplate; }
    CDlgItem GetDlgItem(int nId) { return CDlgItem(this, nId); }
    IDialogView* GetView() const { return m_pView; }
    BOOL PostMessage(UINT nMsg, WPARAM wParam = 0, LPARAM lParam = 0);
    void SetTimer(UINT nIDEvent, UINT nElapseMs); // dialog's thread; see IDialogView
    void KillTimer(UINT nIDEvent);
    int MessageBox(const std::string& strText, const std::string& strCaption = std::string());
    HICON SetIcon(HICON hIcon, BOOL bBigIcon);
    BOOL IsIconic() const;

    // Backend side: a view is attached while the window exists.
    void AttachView(IDialogView* pView) { m_pView = pView; }
    void DetachView() { m_pView = nullptr; }
    // Every message goes through here: PreTranslateMessage first, then (when
    // not swallowed) the keys' default meaning or WindowProc.
    LRESULT RouteMessage(const MSG& msg);

    // Hooks.
    virtual BOOL OnInitDialog();
    virtual void DoDataExchange(CDataExchange* pDX);
    virtual BOOL PreTranslateMessage(MSG* pMsg);
    virtual LRESULT WindowProc(UINT nMsg, WPARAM wParam, LPARAM lParam);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual void OnSysCommand(UINT nID, LPARAM lParam);
    virtual void OnPaint();
    virtual void OnOK();
    virtual void OnCancel();

  protected:
    UINT m_nIDTemplate;
    IDialogView* m_pView = nullptr;
    HICON m_hDlgIcon = nullptr;
};

class CFileDialog {
  public:
    // Open-file dialog; default extension, file name, flags and owner are
    // accepted for the classic signature and not used.
    CFileDialog(BOOL bOpenFileDialog, const char* szDefExt, const char* szFileName, DWORD dwFlags,
                const char* szFilter, CDialog* pParent);
    INT_PTR DoModal();
    std::string GetPathName() const { return m_strPath; }

  private:
    std::string m_strFilter;
    std::string m_strPath;
};

class CWinApp {
  public:
    CWinApp();
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;
    virtual BOOL InitInstance() { return FALSE; }
    // The framework's default help command handler: this kit has no help.
    virtual void OnHelp() {}
    HICON LoadIcon(UINT nId) const { return LoadIconResource(nId); }
    CDialog* m_pMainWnd = nullptr;
};

CWinApp* AfxGetApp();

#endif
