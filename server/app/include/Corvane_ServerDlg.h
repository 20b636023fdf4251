// CCorvane_ServerDlg: the server's one dialog. The user picks the board, the
// design file and the port and starts and stops the server; every message of
// the loader and the server is queued here and shown in the message pane.
//
// Threads: everything runs on the dialog's thread except Update, which the
// server's worker calls too. Update only queues the text under m_csMsg and,
// when the dialog is not already due to look at the queue, posts a message to
// the dialog's own thread; the controls are touched on the dialog's thread
// alone. While the server runs, texts wait for the pane timer (every
// CORVANE_PANE_TIMER_MS) instead, so that a busy run wakes the dialog a few
// times a second rather than once per packet; every text is still shown once
// and in the order of queueing.
#ifndef CORVANE_SERVERDLG_H
#define CORVANE_SERVERDLG_H

#include "EnumLibrary.h"
#include "TextQueue.h"
#include "resource.h"

#include <ESLServer.h>
#include <Subject.h>
#include <TAVRO_SDK.h>
#include <platform/dialog.h>
#include <platform/winthread.h>

#include <string>

#define WM_SERVER_MESSAGE (WM_USER + 1) // texts have been queued
#define CORVANE_PANE_TIMER 1            // timer id: queued texts to the pane while serving
#define CORVANE_PANE_TIMER_MS 50
#define WM_SERVER_ENDED (WM_USER + 2)   // the server's worker has ended

#define CORVANE_MAX_BOARDS 10       // list positions; further boards are not offered
#define CORVANE_MAX_DESIGN_PATH 259 // characters; the loader's path buffer is 260 bytes
// The message pane keeps the newest lines only: beyond CORVANE_PANE_MAX_LINES
// the oldest CORVANE_PANE_TRIM_LINES go, so it holds 900 to 1000 lines and a
// long run's memory stays flat.
#define CORVANE_PANE_MAX_LINES 1000
#define CORVANE_PANE_TRIM_LINES 100

class CAboutDlg : public CDialog {
  public:
    CAboutDlg() : CDialog(IDD_ABOUTBOX) {}
};

class CCorvane_ServerDlg : public CDialog, public IObserver {
  public:
    explicit CCorvane_ServerDlg(CDialog* pParent = nullptr);
    ~CCorvane_ServerDlg() override;

    // Observer call, any thread: queue the text, post the window message.
    void Update(int nCode, const char* szText) override;

    // Between a Start that succeeded and the processing of WM_SERVER_ENDED.
    bool IsServing() const { return m_bServing; }

    int m_nBoardCount;
    int m_nBoardIndex[CORVANE_MAX_BOARDS]; // list position -> enumeration index
    CComboBox m_BoardList;
    std::string m_strDesignFile;
    CEdit m_MessagePane;
    int m_nServerPort;
    HICON m_hIcon;
    CTAVRO_SDK m_SDK;
    CESLServer m_Server;
    CTextQueue m_MsgQueue;  // guarded by m_csMsg
    CTextQueue m_ShowQueue; // dialog thread only: the batch being shown
    CRITICAL_SECTION m_csMsg;

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL PreTranslateMessage(MSG* pMsg) override;
    LRESULT WindowProc(UINT nMsg, WPARAM wParam, LPARAM lParam) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnSysCommand(UINT nID, LPARAM lParam) override;
    void OnPaint() override;
    HICON OnQueryDragIcon() { return m_hIcon; }

    void OnBrowse();
    void OnStartStop();
    void OnBoardSelChange();

  private:
    bool SelectedBoardInfo(BOARD_INFO& info);
    bool SelectedBoardIsHwk();
    void EnableSettings(BOOL bEnable);
    void AppendMessage(const char* szText);
    void StartServer();
    // Shows every queued text, in order. The texts are taken out under
    // m_csMsg and shown after it is let go, so that a worker queueing
    // meanwhile never waits for the pane.
    void ShowQueued();

    bool m_bMsgLockCreated = false;
    bool m_bServing = false; // dialog thread only
    bool m_bPostPending = false; // guarded by m_csMsg: a WM_SERVER_MESSAGE is on its way
    bool m_bBatching = false;    // guarded by m_csMsg: texts wait for the pane timer
    int m_nPaneLines = 0;    // lines appended to the pane and not yet trimmed; dialog thread only
};

#endif
