#include "Headless.h"

#include "Corvane_ServerDlg.h"
#include "resource.h"

#include <platform/dialog_memory.h>

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

namespace {

const int kPollMs = 100; // how often the loop looks at the stop request

bool ButtonReads(CMemoryView& view, const char* szText) {
    return view.GetItemText(IDC_BUTTON_START_STOP) == szText;
}

} // namespace

CHeadlessBackend::CHeadlessBackend(const HEADLESS_OPTIONS& opts, FILE* pPane, FILE* pBoxes,
                                   const std::atomic<bool>& bStopRequest)
    : m_Options(opts), m_pPane(pPane), m_pBoxes(pBoxes), m_bStopRequest(bStopRequest) {}

INT_PTR CHeadlessBackend::RunModal(CDialog& dlg) {
    const DLG_TEMPLATE* pTemplate = FindDialogTemplate(dlg.GetTemplateId());
    if (!pTemplate)
        return -1;
    CMemoryView view(*pTemplate);
    if (dlg.GetTemplateId() != IDD_CORVANE_SERVER_DIALOG) {
        // Nobody to read another dialog (the about box): it closes at once.
        view.Open(dlg);
        view.Close();
        return IDOK;
    }
    view.SetReplaceSelSink([this](int nId, const std::string& strText) {
        if (nId != IDC_EDIT_MESSAGE)
            return;
        m_strPartialLine += strText;
        size_t nEnd;
        while ((nEnd = m_strPartialLine.find("\r\n")) != std::string::npos) {
            std::fprintf(m_pPane, "%s\n", m_strPartialLine.substr(0, nEnd).c_str());
            m_strPartialLine.erase(0, nEnd + 2);
        }
        // Flushed when the queue runs dry (see DispatchFlushed), not per
        // line: a busy run must not cost the dialog thread a write per packet.
    });
    view.Open(dlg);
    RunMainDialog(dlg, view);
    // Whatever is still queued was sent before the end; show it.
    while (view.DispatchOne(0)) {
    }
    std::fflush(m_pPane);
    int nResult = view.GetEndResult();
    view.Close();
    return nResult;
}

void CHeadlessBackend::RunMainDialog(CDialog& dlg, CMemoryView& view) {
    auto& server = static_cast<CCorvane_ServerDlg&>(dlg);
    auto closeDialog = [&view] { view.PressCloseButton(); };
    server.m_Server.SetPacketTrace(m_pPacketTrace);
    server.m_Server.SetTraceLines(m_Options.bTraceLines);

    int nCount = view.ComboGetCount(IDC_COMBO_BOARD);
    if (server.m_nBoardCount > 0 && (m_Options.nBoardPosition < 0 || m_Options.nBoardPosition >= nCount)) {
        std::fprintf(m_pBoxes, "Corvane_Server: no board at list position %d (the list holds %d)\n",
                     m_Options.nBoardPosition, nCount);
        m_nExitCode = HEADLESS_EXIT_USAGE;
        closeDialog();
        return;
    }
    if (m_Options.nBoardPosition != view.ComboGetCurSel(IDC_COMBO_BOARD))
        view.Choose(IDC_COMBO_BOARD, m_Options.nBoardPosition);
    if (m_Options.bDesignGiven)
        view.Type(IDC_EDIT_DESIGN_FILE, m_Options.strDesignFile);
    view.Type(IDC_EDIT_PORT, m_Options.strPort);

    bool bStopPressed = false;
    for (;;) {
        view.Click(IDC_BUTTON_START_STOP);
        if (!ButtonReads(view, "Stop")) {
            m_nExitCode = HEADLESS_EXIT_START_FAILED;
            break;
        }
        WritePortFile(dlg);
        while (server.IsServing()) {
            DispatchFlushed(view);
            if (m_bStopRequest && !bStopPressed) {
                view.Click(IDC_BUTTON_START_STOP);
                bStopPressed = true;
            }
        }
        if (bStopPressed || !m_Options.bRepeat || m_bStopRequest)
            break;
    }
    closeDialog();
}

void CHeadlessBackend::DispatchFlushed(CMemoryView& view) {
    if (view.DispatchOne(0))
        return;
    std::fflush(m_pPane);
    view.DispatchOne(kPollMs);
}

void CHeadlessBackend::WritePortFile(CDialog& dlg) {
    if (m_Options.strPortFile.empty())
        return;
    auto& server = static_cast<CCorvane_ServerDlg&>(dlg);
    sockaddr_in addr{};
    socklen_t nLen = sizeof addr;
    if (getsockname(server.m_Server.m_hListenSocket, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0)
        return;
    // Written whole under another name, then renamed: a reader never sees half.
    std::string strTemp = m_Options.strPortFile + ".tmp";
    FILE* pFile = std::fopen(strTemp.c_str(), "w");
    if (!pFile)
        return;
    std::fprintf(pFile, "%u\n", ntohs(addr.sin_port));
    bool bOk = std::fclose(pFile) == 0;
    if (bOk)
        std::rename(strTemp.c_str(), m_Options.strPortFile.c_str());
}

int CHeadlessBackend::MessageBox(CDialog* /*pOwner*/, const std::string& strText,
                                 const std::string& /*strCaption*/) {
    std::fprintf(m_pBoxes, "Corvane_Server: %s\n", strText.c_str());
    std::fflush(m_pBoxes);
    return IDOK;
}

bool CHeadlessBackend::GetOpenFileName(const std::string& /*strFilter*/, std::string& /*strPath*/) {
    return false; // nobody to choose: cancelled
}

bool ParseHeadlessOptions(int argc, char** argv, int nFirst, HEADLESS_OPTIONS& opts, std::string& strError) {
    for (int i = nFirst; i < argc; ++i) {
        std::string strArg = argv[i];
        auto value = [&](const char* szName) -> const char* {
            if (i + 1 >= argc) {
                strError = std::string(szName) + " needs a value";
                return nullptr;
            }
            return argv[++i];
        };
        if (strArg == "--board") {
            const char* szValue = value("--board");
            if (!szValue || !ParseDialogInteger(szValue, opts.nBoardPosition) || opts.nBoardPosition < 0) {
                if (strError.empty())
                    strError = "--board takes a list position 0, 1, ...";
                return false;
            }
        } else if (strArg == "--design") {
            const char* szValue = value("--design");
            if (!szValue)
                return false;
            opts.strDesignFile = szValue;
            opts.bDesignGiven = true;
        } else if (strArg == "--port") {
            const char* szValue = value("--port");
            int nPort = 0;
            if (!szValue || !ParseDialogInteger(szValue, nPort)) {
                if (strError.empty())
                    strError = "--port takes an integer";
                return false;
            }
            opts.strPort = szValue;
        } else if (strArg == "--port-file") {
            const char* szValue = value("--port-file");
            if (!szValue)
                return false;
            opts.strPortFile = szValue;
        } else if (strArg == "--repeat") {
            opts.bRepeat = true;
        } else {
            strError = "unknown option " + strArg;
            return false;
        }
    }
    return true;
}
