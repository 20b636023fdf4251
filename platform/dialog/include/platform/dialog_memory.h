// A dialog view without a display: controls kept in memory, posted messages
// in a locked queue that the dialog's thread empties. The headless front end
// runs dialogs in it, and tests drive a dialog through it as a user would
// (click, choose, type, press keys) and look at what the window would show.
#ifndef TAVRO_PLATFORM_DIALOG_MEMORY_H
#define TAVRO_PLATFORM_DIALOG_MEMORY_H

#include <platform/dialog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CMemoryView : public IDialogView {
  public:
    explicit CMemoryView(const DLG_TEMPLATE& templ);
    ~CMemoryView() override;
    CMemoryView(const CMemoryView&) = delete;
    CMemoryView& operator=(const CMemoryView&) = delete;

    // Attaches the view to dlg and sends WM_INITDIALOG.
    void Open(CDialog& dlg);
    // Refuses further posts, drops queued messages and detaches the dialog.
    void Close();

    // The user's input, on the dialog's thread. Input to a disabled control
    // is ignored as a window would; Type sets the text regardless (scripts
    // fill fields before the dialog disables them).
    void Click(int nId);
    void Choose(int nId, int nIndex); // selection plus CBN_SELCHANGE
    void Type(int nId, const std::string& strText);
    void PressKey(UINT nVirtualKey);
    void PressCloseButton();
    void SysCommand(UINT nCmd);

    // Routes one posted message, or WM_TIMER of a timer that is due, waiting
    // up to nTimeoutMs for one; false when none came.
    bool DispatchOne(int nTimeoutMs);
    // Routes posted messages until pred() holds or nTimeoutMs passed without
    // it; pred is checked before each wait. True when pred() held.
    bool DispatchUntil(const std::function<bool()>& pred, int nTimeoutMs);

    bool IsEnded() const { return m_bEnded; }
    int GetEndResult() const { return m_nEndResult; }
    HICON GetIcon(bool bBigIcon) const { return bBigIcon ? m_hBigIcon : m_hSmallIcon; }
    const std::vector<std::string>& GetSystemMenuItems() const { return m_SystemMenu; }
    const DLG_TEMPLATE& GetTemplate() const { return m_Template; }
    // Calls that touched a control from a thread other than the one that
    // opened the view (only PostMessage may come from elsewhere).
    int GetForeignThreadCalls() const { return m_nForeignThreadCalls; }
    // Messages posted so far (each one wakes the dialog's thread once).
    int GetPostCount() const { return m_nPosts; }
    // Called on the dialog's thread after every EditReplaceSel.
    void SetReplaceSelSink(std::function<void(int nId, const std::string& strText)> sink) {
        m_ReplaceSelSink = std::move(sink);
    }
    // An edit whose text only passes to the sink and is not kept (a pane that
    // is written out as it grows need not grow in memory too).
    void SetEditKeepsText(int nId, bool bKeep);

    // IDialogView
    void SetItemText(int nId, const std::string& strText) override;
    std::string GetItemText(int nId) const override;
    void EnableItem(int nId, bool bEnable) override;
    bool IsItemEnabled(int nId) const override;
    int ComboAddString(int nId, const std::string& strText) override;
    int ComboGetCount(int nId) const override;
    int ComboGetCurSel(int nId) const override;
    void ComboSetCurSel(int nId, int nIndex) override;
    std::string ComboGetLBText(int nId, int nIndex) const override;
    void EditReplaceSel(int nId, const std::string& strText) override;
    void EditDeleteLeadingLines(int nId, int nLines) override;
    bool HasSystemMenu() const override;
    void AppendSystemMenuItem(UINT nCmd, const std::string& strText) override;
    void SetIcon(HICON hIcon, bool bBigIcon) override;
    bool IsIconic() const override { return false; }
    bool PostMessage(UINT nMsg, WPARAM wParam, LPARAM lParam) override;
    void SetTimer(UINT nIDEvent, UINT nElapseMs) override;
    void KillTimer(UINT nIDEvent) override;
    void EndDialog(int nResult) override;

  private:
    struct Control {
        DlgCtlKind kind;
        unsigned nStyle;
        std::string strText;
        bool bEnabled = true;
        std::vector<std::string> items;
        int nCurSel = CB_ERR;
        size_t nSelStart = 0, nSelEnd = 0;
        bool bKeepText = true;
    };
    Control* Find(int nId);
    const Control* Find(int nId) const;
    void Route(UINT nMsg, WPARAM wParam, LPARAM lParam);
    void CheckThread() const;

    const DLG_TEMPLATE& m_Template;
    std::map<int, Control> m_Controls;
    CDialog* m_pDlg = nullptr;
    bool m_bEnded = false;
    int m_nEndResult = 0;
    HICON m_hBigIcon = nullptr;
    HICON m_hSmallIcon = nullptr;
    std::vector<std::string> m_SystemMenu;
    std::function<void(int, const std::string&)> m_ReplaceSelSink;
    std::thread::id m_OwnerThread; // the dialog's thread: the one that opened the view
    mutable std::atomic<int> m_nForeignThreadCalls{0};
    std::atomic<int> m_nPosts{0};

    struct Timer {
        std::chrono::milliseconds tPeriod;
        std::chrono::steady_clock::time_point tDue;
    };
    std::map<UINT, Timer> m_Timers; // dialog's thread only

    std::mutex m_QueueLock; // guards m_Queue and m_bClosing
    std::condition_variable m_QueueCond;
    std::deque<MSG> m_Queue;
    bool m_bClosing = false;
};

#endif
