#include "Corvane_ServerDlg.h"

#include <platform/winsock.h>

#include <cstdio>
#include <cstring>

namespace {

const char kFileFilter[] = "FPGA File (*.bit;*.rbf)|*.bit;*.rbf|all files (*.*)|*.*||";

bool NameIsHwk(const BOARD_INFO& info) {
    return std::strstr(info.BoardName, "HWK") != nullptr;
}

// Why the server could not listen on nPort: bind and listen a probe socket
// the way the server does and report what fails. The server's own error is
// gone by the time Start returns (its socket is closed, Winsock released).
std::string DescribeStartFailure(unsigned short nPort) {
    char szText[TAVRO_MSG_TEXT_CHARS];
    WSADATA wsaData;
    if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0) {
        std::snprintf(szText, sizeof szText, "Server Could Not Start on Port %u!", nPort);
        return szText;
    }
    SOCKET hProbe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (hProbe == INVALID_SOCKET) {
        std::snprintf(szText, sizeof szText, "Port %u Could Not Be Opened - %s", nPort, SocketErrorText());
        WSACleanup();
        return szText;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(nPort);
    std::string strWhy;
    if (::bind(hProbe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR ||
        ::listen(hProbe, SOMAXCONN) == SOCKET_ERROR)
        strWhy = SocketErrorText();
    closesocket(hProbe);
    WSACleanup();
    if (!strWhy.empty())
        std::snprintf(szText, sizeof szText, "Port %u Could Not Be Opened - %s", nPort, strWhy.c_str());
    else
        std::snprintf(szText, sizeof szText, "Server Could Not Start on Port %u!", nPort);
    return szText;
}

} // namespace

CCorvane_ServerDlg::CCorvane_ServerDlg(CDialog* /*pParent: the dialog has none*/)
    : CDialog(IDD_CORVANE_SERVER_DIALOG), m_nBoardCount(0), m_nBoardIndex{}, m_nServerPort(2009),
      m_hIcon(AfxGetApp() ? AfxGetApp()->LoadIcon(IDR_MAINFRAME) : LoadIconResource(IDR_MAINFRAME)),
      m_csMsg{} {}

CCorvane_ServerDlg::~CCorvane_ServerDlg() {
    // No message may reach the dialog once its queue or lock is gone. The close
    // guard keeps the dialog open until the worker's last message was handled.
    m_SDK.Detach(this);
    m_Server.Detach(this);
    if (m_bMsgLockCreated)
        DeleteCriticalSection(&m_csMsg);
}

void CCorvane_ServerDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_EDIT_MESSAGE, m_MessagePane);
    DDX_Control(pDX, IDC_COMBO_BOARD, m_BoardList);
    DDX_Text(pDX, IDC_EDIT_DESIGN_FILE, m_strDesignFile);
    DDX_Text(pDX, IDC_EDIT_PORT, m_nServerPort);
}

BOOL CCorvane_ServerDlg::OnInitDialog() {
    CDialog::OnInitDialog();

    std::string strAboutMenu = LoadResourceString(IDS_ABOUTBOX);
    if (GetView() && GetView()->HasSystemMenu() && !strAboutMenu.empty())
        GetView()->AppendSystemMenuItem(IDM_ABOUTBOX, strAboutMenu);

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    m_Server.SetSDK(&m_SDK);

    m_nBoardCount = 0;
    if (!LoadEnumLibrary(CORVANE_ENUM_LIBRARY)) {
        // The message, then where the library was looked for.
        MessageBox(std::string("Miss DLL File!\n") + EnumLibraryFailure());
        m_BoardList.EnableWindow(FALSE);
    } else {
        int nBoards = g_pfnEnumUSBBoard(0, 0);
        for (int i = 0; i < nBoards && m_nBoardCount < CORVANE_MAX_BOARDS; ++i) {
            BOARD_INFO info{};
            g_pfnGetBoardInfo(i, &info);
            if (info.BoardType == DRAVIK_BOARD_TYPE_USB)
                m_nBoardIndex[m_nBoardCount++] = i;
        }

        if (m_nBoardCount == 0) {
            m_BoardList.AddString("No Board");
            m_BoardList.SetCurSel(0);
            m_BoardList.EnableWindow(FALSE);
        } else {
            BOARD_INFO first{};
            for (int j = 0; j < m_nBoardCount; ++j) {
                BOARD_INFO info{};
                g_pfnGetBoardInfo(m_nBoardIndex[j], &info);
                info.BoardName[sizeof info.BoardName - 1] = '\0';
                if (j == 0)
                    first = info;
                char szEntry[64];
                std::snprintf(szEntry, sizeof szEntry, "[%d] %s", j, info.BoardName);
                m_BoardList.AddString(szEntry);
            }
            m_BoardList.SetCurSel(0);
            m_BoardList.EnableWindow(m_nBoardCount > 1 ? TRUE : FALSE);
            if (NameIsHwk(first)) {
                GetDlgItem(IDC_EDIT_DESIGN_FILE).EnableWindow(FALSE);
                GetDlgItem(IDC_BUTTON_BROWSE).EnableWindow(FALSE);
            }
        }
    }

    m_MessagePane.SetWindowText("");
    m_nPaneLines = 0;
    if (!m_bMsgLockCreated) {
        InitializeCriticalSection(&m_csMsg);
        m_bMsgLockCreated = true;
    }
    CCriticalSectionLock lock(m_csMsg);
    m_MsgQueue.clear();
    return TRUE;
}

bool CCorvane_ServerDlg::SelectedBoardInfo(BOARD_INFO& info) {
    info = BOARD_INFO{};
    int nSel = m_BoardList.GetCurSel();
    // "No Board", or no enumeration library: nothing is selected.
    if (m_nBoardCount == 0 || nSel < 0 || nSel >= m_nBoardCount || !g_pfnGetBoardInfo)
        return false;
    g_pfnGetBoardInfo(m_nBoardIndex[nSel], &info);
    info.BoardName[sizeof info.BoardName - 1] = '\0';
    info.BoardModel[sizeof info.BoardModel - 1] = '\0';
    return true;
}

bool CCorvane_ServerDlg::SelectedBoardIsHwk() {
    BOARD_INFO info;
    return SelectedBoardInfo(info) && NameIsHwk(info);
}

void CCorvane_ServerDlg::EnableSettings(BOOL bEnable) {
    GetDlgItem(IDC_EDIT_PORT).EnableWindow(bEnable);
    if (m_BoardList.GetCount() > 1)
        m_BoardList.EnableWindow(bEnable);
    BOOL bDesign = SelectedBoardIsHwk() ? FALSE : bEnable;
    GetDlgItem(IDC_EDIT_DESIGN_FILE).EnableWindow(bDesign);
    GetDlgItem(IDC_BUTTON_BROWSE).EnableWindow(bDesign);
    GetDlgItem(IDC_BUTTON_START_STOP).SetWindowText(bEnable ? "Start" : "Stop");
}

void CCorvane_ServerDlg::OnBoardSelChange() {
    BOOL bDesign = SelectedBoardIsHwk() ? FALSE : TRUE;
    GetDlgItem(IDC_EDIT_DESIGN_FILE).EnableWindow(bDesign);
    GetDlgItem(IDC_BUTTON_BROWSE).EnableWindow(bDesign);
}

void CCorvane_ServerDlg::OnBrowse() {
    UpdateData(TRUE);
    CFileDialog dlg(TRUE, nullptr, nullptr, 0, kFileFilter, nullptr);
    if (dlg.DoModal() == IDOK) {
        m_strDesignFile = dlg.GetPathName();
        UpdateData(FALSE);
    }
}

void CCorvane_ServerDlg::OnStartStop() {
    // A port that is not an integer is refused by the field exchange; the
    // start goes on with the previous port.
    UpdateData(TRUE);
    if (m_Server.IsRunning()) {
        // The loader serialises Close with the worker's transfers, so the
        // board is never closed under a transfer in flight, and a transfer
        // that would begin once Close has begun is not run at all (the worker
        // then ends the connection without an answer).
        // The worker is woken only after Close has queued "FPGA is closed!", so
        // that the message comes before those of the worker's end; Close queues
        // it before it waits for a transfer in flight.
        m_Server.SetStopRequest();
        m_SDK.Close();
        m_Server.RequestStop();
        return;
    }
    // The worker has ended but its last message is still on its way: that
    // message returns the dialog to its start state and detaches it from both
    // subjects, which would cut a run started now off its messages.
    if (m_bServing)
        return;
    StartServer();
}

void CCorvane_ServerDlg::StartServer() {
    BOARD_INFO info;
    if (!SelectedBoardInfo(info)) {
        std::string strText = "No FPGA Board to Start: attach a board, then restart the program!";
        if (*EnumLibraryBoardPlace() != '\0')
            strText += std::string("\nBoards are looked for in ") + EnumLibraryBoardPlace();
        MessageBox(strText.c_str());
        return;
    }
    bool bHwk = NameIsHwk(info);
    if (!bHwk && m_strDesignFile.size() > CORVANE_MAX_DESIGN_PATH) {
        char szText[128];
        std::snprintf(szText, sizeof szText, "Design File Path Too Long! (at most %d characters)",
                      CORVANE_MAX_DESIGN_PATH);
        MessageBox(szText);
        return;
    }

    m_SDK.SelectBoard(info.BoardModel);
    if (bHwk)
        m_strDesignFile.clear(); // the loader skips programming and warns
    std::snprintf(m_SDK.m_szDesignFile, sizeof m_SDK.m_szDesignFile, "%s", m_strDesignFile.c_str());
    m_SDK.Attach(this);
    if (!m_SDK.Open()) {
        m_SDK.Close(); // its messages say what failed; the dialog stays idle
        return;
    }

    m_Server.SetPort(static_cast<unsigned short>(m_nServerPort & 0xFFFF));
    m_Server.Attach(this);
    if (!m_Server.Start()) {
        // Nothing listens: say why, close the board, stay idle.
        std::string strWhy = DescribeStartFailure(m_Server.GetPort());
        Update(MSG_SERVER_ERROR, strWhy.c_str());
        m_Server.DetachAll();
        m_SDK.Close();
        return;
    }
    m_bServing = true;
    {
        CCriticalSectionLock lock(m_csMsg);
        m_bBatching = true;
    }
    SetTimer(CORVANE_PANE_TIMER, CORVANE_PANE_TIMER_MS);
    EnableSettings(FALSE);
}

void CCorvane_ServerDlg::Update(int nCode, const char* szText) {
    CCriticalSectionLock lock(m_csMsg);
    m_MsgQueue.push_back(szText ? szText : "");
    if (nCode == MSG_SERVER_ENDED) {
        PostMessage(WM_SERVER_ENDED);
    } else if (!m_bBatching && !m_bPostPending) {
        m_bPostPending = true;
        PostMessage(WM_SERVER_MESSAGE);
    }
}

void CCorvane_ServerDlg::ShowQueued() {
    {
        CCriticalSectionLock lock(m_csMsg);
        m_bPostPending = false;
        m_ShowQueue.swap(m_MsgQueue); // m_ShowQueue was empty: its storage goes to the queue
    }
    while (!m_ShowQueue.empty()) {
        AppendMessage(m_ShowQueue.front().c_str());
        m_ShowQueue.pop_front();
    }
}

void CCorvane_ServerDlg::AppendMessage(const char* szText) {
    std::string strLine(szText);
    strLine += "\r\n";
    m_MessagePane.ReplaceSel(strLine, FALSE);
    if (++m_nPaneLines > CORVANE_PANE_MAX_LINES) {
        m_MessagePane.DeleteLeadingLines(CORVANE_PANE_TRIM_LINES);
        m_nPaneLines -= CORVANE_PANE_TRIM_LINES;
    }
}

LRESULT CCorvane_ServerDlg::WindowProc(UINT nMsg, WPARAM wParam, LPARAM lParam) {
    if (nMsg == WM_SERVER_MESSAGE || (nMsg == WM_TIMER && wParam == CORVANE_PANE_TIMER)) {
        ShowQueued();
    } else if (nMsg == WM_SERVER_ENDED) {
        KillTimer(CORVANE_PANE_TIMER);
        {
            CCriticalSectionLock lock(m_csMsg);
            EnableSettings(TRUE);
            Sleep(100);
            ShowQueued();
            m_bBatching = false;
        }
        // Detached outside m_csMsg: a subject holds its observer lock while it
        // calls Update (which takes m_csMsg), so taking them the other way
        // round here could deadlock.
        m_SDK.DetachAll();
        m_Server.DetachAll();
        m_bServing = false;
    }
    return CDialog::WindowProc(nMsg, wParam, lParam);
}

BOOL CCorvane_ServerDlg::PreTranslateMessage(MSG* pMsg) {
    bool bCancel = pMsg->message == WM_COMMAND && LOWORD(pMsg->wParam) == IDCANCEL;
    bool bEscape = pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_ESCAPE;
    if (bCancel || bEscape) {
        // Also while the worker's last message is still on its way.
        if (m_Server.IsRunning() || m_bServing) {
            MessageBox("Please Stop Server Before Closing the Program!");
            return TRUE;
        }
        return FALSE;
    }
    if (pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_RETURN)
        return TRUE; // Enter never closes the dialog
    return CDialog::PreTranslateMessage(pMsg);
}

BOOL CCorvane_ServerDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
    switch (LOWORD(wParam)) {
    case IDC_BUTTON_BROWSE:
        if (HIWORD(wParam) == BN_CLICKED) {
            OnBrowse();
            return TRUE;
        }
        break;
    case IDC_BUTTON_START_STOP:
        if (HIWORD(wParam) == BN_CLICKED) {
            OnStartStop();
            return TRUE;
        }
        break;
    case IDC_COMBO_BOARD:
        if (HIWORD(wParam) == CBN_SELCHANGE) {
            OnBoardSelChange();
            return TRUE;
        }
        break;
    default:
        break;
    }
    return CDialog::OnCommand(wParam, lParam);
}

void CCorvane_ServerDlg::OnSysCommand(UINT nID, LPARAM lParam) {
    if ((nID & 0xFFF0u) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout;
        dlgAbout.DoModal();
    } else {
        CDialog::OnSysCommand(nID, lParam);
    }
}

void CCorvane_ServerDlg::OnPaint() {
    // A minimised window shows m_hIcon: the toolkits we run on draw it
    // themselves from SetIcon, so there is nothing to paint here.
    CDialog::OnPaint();
}
