#include "Headless.h"

#include "Corvane_ServerDlg.h"
#include "resource.h"

#include <platform/console.h>
#include <platform/dialog_memory.h>
#include <tavro/CommandLine.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

const int kPollMs = 100; // how often the loop looks at the stop request
// How often, once a stop is requested, an Open under way (programming,
// opening: the dialog's thread is inside the board library) is told to end.
const int kCancelOpenMs = 20;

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
    // Every pane line is written out as it comes; the pane keeps none of them.
    view.SetEditKeepsText(IDC_EDIT_MESSAGE, false);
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
    server.m_Server.SetTraceLines(m_Options.bTrace);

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
    // With --repeat the port stays across runs, and clients that connect
    // while the board is reprogrammed wait in the listening socket's backlog.
    server.m_Server.SetKeepListening(m_Options.bRepeat);

    // A stop must not wait for a start: the dialog's thread may be in the
    // board library (programming a board that does not answer), so another
    // thread tells the loader to end it, again and again until this loop is
    // done, so that a request landing between two steps is not lost.
    std::atomic<bool> bLoopDone{false};
    std::thread stopWatch([&] {
        while (!bLoopDone) {
            if (m_bStopRequest)
                server.m_SDK.CancelOpen();
            std::this_thread::sleep_for(std::chrono::milliseconds(kCancelOpenMs));
        }
    });

    bool bServedOnce = false;
    bool bRetrying = false;
    unsigned short nPortShown = 0;
    for (;;) {
        if (m_bStopRequest)
            break;
        view.Click(IDC_BUTTON_START_STOP);
        if (!ButtonReads(view, "Stop")) {
            if (m_bStopRequest)
                break; // stopped while starting: a stop, not a failed start
            if (!bServedOnce || !m_Options.bRepeat) {
                m_nExitCode = HEADLESS_EXIT_START_FAILED;
                break;
            }
            // The board went away (or failed) between runs: the lab machine
            // keeps trying until it is back, and a stop still ends it.
            if (!bRetrying) {
                std::fprintf(m_pPane, "Board Not Ready: Retrying Every Second\n");
                bRetrying = true;
            }
            WaitRetry(view, server);
            continue;
        }
        bRetrying = false;
        bServedOnce = true;
        const unsigned short nPort = server.m_Server.GetBoundPort();
        if (nPort != nPortShown) {
            // Beside the pane, not in it: the pane is the dialog's own lines.
            std::fprintf(m_pBoxes, "Corvane_Server: listening on port %u\n", nPort);
            std::fflush(m_pBoxes);
            nPortShown = nPort;
        }
        bool bStopPressed = false;
        if (!WritePortFile(nPort)) {
            m_nExitCode = HEADLESS_EXIT_START_FAILED;
            view.Click(IDC_BUTTON_START_STOP);
            bStopPressed = true;
        }
        while (server.IsServing()) {
            DispatchFlushed(view);
            // Only a run still on is stopped: once it has ended by itself the
            // button would read "Start" again and a click would start a new run.
            if (m_bStopRequest && !bStopPressed && server.m_Server.IsRunning()) {
                view.Click(IDC_BUTTON_START_STOP);
                bStopPressed = true;
            }
        }
        std::fflush(m_pPane); // the end of the run shows before the next one is prepared
        if (bStopPressed || !m_Options.bRepeat || m_bStopRequest)
            break;
    }
    bLoopDone = true;
    stopWatch.join();
    server.m_Server.CloseListening();
    closeDialog();
}

void CHeadlessBackend::WaitRetry(CMemoryView& view, CCorvane_ServerDlg& server) {
    const int kRetryMs = 1000;
    // Clients that connect meanwhile learn at once why they are not served.
    const std::string strReason = std::string("Board Not Ready: ") + server.m_SDK.GetOpenFailure();
    for (int nWaited = 0; nWaited < kRetryMs && !m_bStopRequest; nWaited += kPollMs) {
        server.m_Server.TurnAway(strReason.c_str(), kPollMs);
        while (view.DispatchOne(0)) {
        }
        std::fflush(m_pPane);
    }
}

void CHeadlessBackend::DispatchFlushed(CMemoryView& view) {
    if (view.DispatchOne(0))
        return;
    std::fflush(m_pPane);
    view.DispatchOne(kPollMs);
}

bool CHeadlessBackend::WritePortFile(unsigned short nPort) {
    if (m_Options.strPortFile.empty())
        return true;
    // Written whole under another name, then renamed: a reader never sees half.
    std::string strTemp = m_Options.strPortFile + ".tmp";
    FILE* pFile = std::fopen(strTemp.c_str(), "w");
    bool bOk = pFile != nullptr;
    if (pFile) {
        bOk = std::fprintf(pFile, "%u\n", nPort) > 0;
        bOk = std::fclose(pFile) == 0 && bOk;
    }
    bOk = bOk && std::rename(strTemp.c_str(), m_Options.strPortFile.c_str()) == 0;
    if (!bOk) {
        const int nErr = errno;
        std::remove(strTemp.c_str());
        std::fprintf(m_pBoxes, "Corvane_Server: cannot write the port file %s: %s\n",
                     m_Options.strPortFile.c_str(), std::strerror(nErr));
        std::fflush(m_pBoxes);
    }
    return bOk;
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

const char g_szServerUsage[] =
    "usage: Corvane_Server                      open the window\n"
    "       Corvane_Server --headless [--board N] [--design FILE] [--port P]\n"
    "                      [--port-file F] [--repeat] [--trace[=packets|raw|all]]\n"
    "  --board N      list position of the board (as the list shows it, [N]), 0 to 9; default 0\n"
    "  --design FILE  design file to program (.bit or .rbf); none: program by hand\n"
    "  --port P       TCP port, default 2009; 0 lets the system pick one\n"
    "  --port-file F  write the listening port to F once serving\n"
    "  --repeat       start again after each simulation that disconnected\n"
    "  --trace        one line per packet on standard error (=packets, the default);\n"
    "                 =raw: the server's own trace lines there instead (else not written); =all: both\n"
    "  --help         this text\n"
    "  --version      the kit's version\n"
    "The board library is SDK_DLLs/QDNBOARD8.dll below the working directory, else\n"
    "below the program's folder. Stop with " CONSOLE_STOP_KEYS ".\n";

bool ParseHeadlessOptions(int argc, char** argv, int nFirst, HEADLESS_OPTIONS& opts, std::string& strError) {
    namespace cli = tavro::cli;
    enum { kHeadless = 1, kBoard, kDesign, kPort, kPortFile, kRepeat, kTrace };
    static const cli::Option kOptions[] = {
        {"headless", cli::Arg::kNone, kHeadless}, {"board", cli::Arg::kRequired, kBoard},
        {"design", cli::Arg::kRequired, kDesign},  {"port", cli::Arg::kRequired, kPort},
        {"port-file", cli::Arg::kRequired, kPortFile}, {"repeat", cli::Arg::kNone, kRepeat},
        {"trace", cli::Arg::kOptional, kTrace}};
    // The parser reads from its argv[1]: hand it the line from nFirst on.
    cli::Parser cmd("Corvane_Server", g_szServerUsage, argc - nFirst + 1, argv + nFirst - 1, kOptions);
    strError.clear();
    cmd.SetErrorSink(&strError);
    for (int id; (id = cmd.Next()) != cli::kEnd;) {
        if (id != kHeadless && id != cli::kStop)
            opts.bHeadlessOption = true;
        switch (id) {
        case kHeadless: opts.bHeadless = true; break;
        case kBoard:
            if (!cmd.Number(0, CORVANE_MAX_BOARDS - 1, opts.nBoardPosition))
                return false;
            break;
        case kDesign:
            opts.strDesignFile = cmd.Value();
            opts.bDesignGiven = true;
            break;
        case kPort: {
            int nPort = 0;
            // As the port field reads it (blanks around the digits are fine),
            // but a port the field would cut to its low 16 bits is refused:
            // on the command line nobody sees what was made of it.
            if (!ParseDialogInteger(cmd.Value(), nPort) || nPort < 0 || nPort > 65535) {
                strError = "--port takes a TCP port 0 to 65535 (0: the system picks one), not '" +
                           std::string(cmd.Value()) + "'";
                return false;
            }
            opts.strPort = cmd.Value();
            break;
        }
        case kPortFile: opts.strPortFile = cmd.Value(); break;
        case kRepeat: opts.bRepeat = true; break;
        case kTrace: {
            int nWhich = 0; // packets (also --trace alone), raw, all
            if (cmd.Value() != nullptr && !cmd.Choice({"packets", "raw", "all"}, nWhich))
                return false;
            opts.bPacketTrace = opts.bPacketTrace || nWhich != 1;
            opts.bTrace = opts.bTrace || nWhich != 0;
            break;
        }
        default: // kStop
            if (!strError.empty())
                return false;
            opts.nExitNow = cmd.ExitCode();
            return true;
        }
    }
    return cmd.PositionalCount(0, 0);
}
