// Drives CCorvane_ServerDlg through the in-memory view, with the scripted
// enumeration library (Dravik.dll beside the test) and the fake board
// library (SDK_DLLs/QDNBOARD8.dll below the working directory).
#ifndef CORVANE_TEST_DIALOGFIXTURE_H
#define CORVANE_TEST_DIALOGFIXTURE_H

#include "Corvane_ServerDlg.h"
#include "EnumLibrary.h"
#include "Resources.h"

#include <platform/dialog_memory.h>
#include <platform/dynload.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

class CFakeBackend : public IDialogBackend {
  public:
    INT_PTR RunModal(CDialog& dlg) override {
        m_ModalTemplates.push_back(dlg.GetTemplateId());
        return IDOK;
    }
    int MessageBox(CDialog*, const std::string& strText, const std::string&) override {
        m_Boxes.push_back(strText);
        return IDOK;
    }
    bool GetOpenFileName(const std::string& strFilter, std::string& strPath) override {
        m_strLastFilter = strFilter;
        if (!m_bConfirmFile)
            return false;
        strPath = m_strFile;
        return true;
    }

    std::vector<UINT> m_ModalTemplates;
    std::vector<std::string> m_Boxes;
    std::string m_strLastFilter;
    bool m_bConfirmFile = false;
    std::string m_strFile;
};

// A port that was free a moment ago (the system picked it).
inline unsigned short PickFreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof addr;
    unsigned short nPort = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &nLen) == 0)
        nPort = ntohs(addr.sin_port);
    ::close(s);
    return nPort;
}

// A connected loopback client; -1 when nobody listens.
inline int ConnectLoopback(unsigned short nPort) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0}; // a reply that never comes fails the read instead of hanging
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(nPort);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

class DialogTest : public ::testing::Test {
  protected:
    static constexpr int kWaitMs = 15000; // a stop takes up to one 3-second select time-out

    void SetUp() override {
        SetResourceTable(&g_CorvaneResources);
        SetDialogBackend(&m_Backend);
        unsetenv("TAVRO_RECORDING_BOARD_LIBRARY_FAIL");
        m_hBoardLib = LoadLibraryA(".\\SDK_DLLs\\QDNBOARD8.dll");
        ASSERT_NE(m_hBoardLib, nullptr) << "run from the folder holding SDK_DLLs/";
        m_pfnLog = reinterpret_cast<const char* (*)()>(GetProcAddress(m_hBoardLib, "RecordingBoardLibrary_Log"));
        auto pfnClear = reinterpret_cast<void (*)()>(GetProcAddress(m_hBoardLib, "RecordingBoardLibrary_ClearLog"));
        ASSERT_TRUE(m_pfnLog && pfnClear);
        pfnClear();
    }

    void TearDown() override {
        if (m_pDlg && m_pDlg->IsServing()) {
            m_pView->Click(IDC_BUTTON_START_STOP);
            m_pView->DispatchUntil([this] { return !m_pDlg->IsServing(); }, kWaitMs);
        }
        if (m_pView) {
            // The worker posts; it never touches a control.
            EXPECT_EQ(m_pView->GetForeignThreadCalls(), 0);
            m_pView->Close();
        }
        m_pDlg.reset();
        m_pView.reset();
        SetDialogBackend(nullptr);
        FreeEnumLibrary();
        if (m_hBoardLib)
            FreeLibrary(m_hBoardLib);
    }

    // Boards as "name|model|type;..." (see FakeDravik.cpp).
    void OpenDialog(const std::string& strBoards) {
        setenv("TAVRO_FAKE_BOARDS", strBoards.c_str(), 1);
        m_pDlg = std::make_unique<CCorvane_ServerDlg>();
        m_pView = std::make_unique<CMemoryView>(g_MainDialogTemplate);
        m_pView->Open(*m_pDlg);
    }

    std::vector<std::string> ListEntries() const {
        std::vector<std::string> entries;
        for (int i = 0; i < m_pView->ComboGetCount(IDC_COMBO_BOARD); ++i)
            entries.push_back(m_pView->ComboGetLBText(IDC_COMBO_BOARD, i));
        return entries;
    }

    // The pane's lines; the text after the last CR LF is not a line yet.
    std::vector<std::string> PaneLines() const {
        std::vector<std::string> lines;
        std::string strText = m_pView->GetItemText(IDC_EDIT_MESSAGE);
        size_t nPos = 0, nEnd;
        while ((nEnd = strText.find("\r\n", nPos)) != std::string::npos) {
            lines.push_back(strText.substr(nPos, nEnd - nPos));
            nPos = nEnd + 2;
        }
        return lines;
    }

    bool PaneHas(const std::string& strLine) const {
        for (const auto& s : PaneLines())
            if (s == strLine)
                return true;
        return false;
    }

    bool WaitForPaneLine(const std::string& strLine) {
        return m_pView->DispatchUntil([&] { return PaneHas(strLine); }, kWaitMs);
    }

    void DispatchPending() {
        while (m_pView->DispatchOne(0)) {
        }
    }

    bool Enabled(int nId) const { return m_pView->IsItemEnabled(nId); }
    std::string BoardLog() const { return m_pfnLog(); }

    // Start on port 0, so the system picks the port; true when the dialog
    // serves, with the port it listens on.
    bool StartOnFreePort(unsigned short& nPort) {
        nPort = 0;
        m_pView->Type(IDC_EDIT_PORT, "0");
        m_pView->Click(IDC_BUTTON_START_STOP);
        if (m_pView->GetItemText(IDC_BUTTON_START_STOP) != "Stop")
            return false;
        nPort = m_pDlg->m_Server.GetBoundPort();
        return nPort != 0;
    }

    CFakeBackend m_Backend;
    std::unique_ptr<CCorvane_ServerDlg> m_pDlg;
    std::unique_ptr<CMemoryView> m_pView;
    HMODULE m_hBoardLib = nullptr;
    const char* (*m_pfnLog)() = nullptr;
};

#endif
