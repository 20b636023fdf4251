// The real window under a private Xvfb display: it opens with the board list
// and the controls where the template puts them (a screenshot is saved under
// the build tree), and Start and Stop work by clicking the button.
#include "Corvane_Server.h"
#include "Corvane_ServerDlg.h"
#include "EnumLibrary.h"
#include "Resources.h"

#include <platform/dialog_wx.h>

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Xvfb on a display number it picks itself, ended by PID.
class CXvfb {
  public:
    // Forks Xvfb and blocks until it has written its display number to the pipe, so a true result
    // means the server has chosen a display. False comes from a failed pipe or fork, or from a
    // child that ended without writing anything. In that last case m_nPid stays set, so Stop still
    // reaps the child.
    bool Start() {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        m_nPid = fork();
        if (m_nPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives the test
            close(fds[0]);
            std::string strFd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", strFd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
                   "tcp", "-noreset", static_cast<char*>(nullptr));
            // Reached only when exec fails. _exit skips the exit handlers and buffered output
            // copied from the parent, and ending the child closes its pipe end.
            _exit(127);
        }
        // The parent must drop its own write end: while it stays open, read would never report end
        // of file for a child that failed to start.
        close(fds[1]);
        if (m_nPid < 0) {
            close(fds[0]);
            return false;
        }
        char szBuf[32] = {};
        size_t nLen = 0;
        ssize_t n;
        // The number may arrive in pieces, so reading goes on to the newline, end of file or 31
        // bytes.
        while (nLen < sizeof szBuf - 1 && (n = read(fds[0], szBuf + nLen, sizeof szBuf - 1 - nLen)) > 0) {
            nLen += static_cast<size_t>(n);
            if (szBuf[nLen - 1] == '\n')
                break;
        }
        close(fds[0]);
        if (nLen == 0)
            return false;
        // Drops the newline: "99\n" has nLen 3 and gives ":99".
        m_strDisplay = ":" + std::string(szBuf, szBuf + nLen - (szBuf[nLen - 1] == '\n' ? 1 : 0));
        return true;
    }
    // Can be called repeatedly: after the first call m_nPid is -1 and the guard skips the rest.
    // The guard matters, because kill with -1 would signal every process this user may signal.
    // waitpid leaves no zombie behind.
    void Stop() {
        if (m_nPid > 0) {
            kill(m_nPid, SIGTERM);
            waitpid(m_nPid, nullptr, 0);
            m_nPid = -1;
        }
    }
    ~CXvfb() { Stop(); }
    pid_t Pid() const { return m_nPid; }
    const std::string& Display() const { return m_strDisplay; }

  private:
    pid_t m_nPid = -1;
    std::string m_strDisplay;
};

// At file scope so the watchdog thread can stop it before _exit, which runs no destructors.
CXvfb g_Xvfb;
std::atomic<bool> g_bDone{false};

// Steps run one after the other inside the dialog's modal loop; each is
// polled until it reports done.
class CScript : public wxTimer {
  public:
    void Add(std::function<bool()> step) { m_Steps.push_back(std::move(step)); }
    // Runs as many steps as will complete in one tick. A step returning false keeps its place and
    // is called again on the next tick, so steps must return quickly and not wait themselves.
    void Notify() override {
        while (m_nStep < m_Steps.size() && m_Steps[m_nStep]())
            ++m_nStep;
        if (m_nStep == m_Steps.size())
            Stop();
    }
    bool Finished() const { return m_nStep == m_Steps.size(); }
    // Zero-based index of the step still pending; equals the number of steps once the script has
    // finished.
    size_t StepReached() const { return m_nStep; }

  private:
    std::vector<std::function<bool()>> m_Steps;
    size_t m_nStep = 0;
};

// Forces a repaint, then copies the client area from the screen into a bitmap. The PNG handler
// must already be registered for the save to work.
bool SaveScreenshot(wxWindow& wnd, const std::string& strPath) {
    wnd.Refresh();
    wnd.Update();
    wxSize size = wnd.GetClientSize();
    wxBitmap bitmap(size.x, size.y, 24);
    wxMemoryDC mem(bitmap);
    wxClientDC source(&wnd);
    mem.Blit(0, 0, size.x, size.y, &source, 0, 0);
    // The bitmap has to be released from the memory DC before it is used elsewhere.
    mem.SelectObject(wxNullBitmap);
    return bitmap.SaveFile(wxString::FromUTF8(strPath), wxBITMAP_TYPE_PNG);
}

void ClickCentre(wxWindow& wnd) {
    wxUIActionSimulator sim;
    wxRect rect = wnd.GetScreenRect();
    sim.MouseMove(rect.x + rect.width / 2, rect.y + rect.height / 2);
    // Lets the pointer move be handled before the click, so the button under it is the one that
    // receives the press.
    wxYield();
    sim.MouseClick();
}

// Looks the box up by title among the shown top-level windows. The script uses it both ways:
// non-null means the box has opened, null that it has closed.
wxWindow* FindAboutBox() {
    for (wxWindow* pTop : wxTopLevelWindows)
        if (pTop->GetLabel() == wxString::FromUTF8("關於 Corvane_Server") && pTop->IsShownOnScreen())
            return pTop;
    return nullptr;
}

// Counts whole-line matches, so a line with extra text around the words is not counted. The '\0'
// argument turns off wxSplit's backslash escaping.
int CountLines(const wxString& strText, const wxString& strLine) {
    int n = 0;
    for (const wxString& s : wxSplit(strText, '\n', '\0'))
        n += s == strLine;
    return n;
}

} // namespace

TEST(CorvaneWindow, OpensWithTheTemplateLayoutAndStartsAndStopsByClicking) {
    ASSERT_TRUE(g_Xvfb.Start()) << "Xvfb could not start";
    // The environment must be complete before wxEntryStart, when GTK connects to the display.
    setenv("DISPLAY", g_Xvfb.Display().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1); // no accessibility bus: nothing to talk to on a private display
    setenv("GTK_A11Y", "none", 1);
    // The first board as the emulator names it by default: a name wider than
    // the template's list in the stand-in face.
    setenv("TAVRO_FAKE_BOARDS", "QDN8 USB Board|QDN8-USB-0|2200;Beta|QDN8-B1|2200;Gamma|QDN8-B1|2200", 1);
    unsetenv("TAVRO_RECORDING_BOARD_LIBRARY_FAIL");
    // Allows 900 waits of 100 ms, about 90 seconds. The main thread may be stuck in a modal loop,
    // so a hang ends the whole process with code 3.
    std::thread watchdog([] {
        for (int i = 0; i < 900 && !g_bDone; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!g_bDone) {
            std::fprintf(stderr, "watchdog: the window test hung\n");
            g_Xvfb.Stop();
            _exit(3);
        }
    });

    int argc = 1;
    char szName[] = "corvane_gui_test";
    char* argv[] = {szName, nullptr};
    // Set before wxEntryStart so that this object is used as the application; wxEntryCleanup
    // deletes it.
    wxApp::SetInstance(new wxApp());
    ASSERT_TRUE(wxEntryStart(argc, argv));
    wxInitAllImageHandlers();
    SetResourceTable(&g_CorvaneResources);

    CWxDialogBackend backend;
    CScript script;
    std::string strArtifacts = CORVANE_ARTIFACT_DIR;
    // Mismatches are collected here and reported after the window has closed, so one run lists
    // them all.
    std::vector<std::string> layoutErrors;
    bool bShotSaved = false;
    auto tDeadline = std::chrono::steady_clock::now();

    // The window's parts, for the steps (which outlive the hook's frame).
    wxDialog* pWnd = nullptr;
    CDialog* pDlg = nullptr;
    bool bAboutShotSaved = false;
    wxChoice* pList = nullptr;
    wxButton* pButton = nullptr;
    wxTextCtrl* pPane = nullptr;
    backend.m_OnShow = [&](CDialog& dlg, wxDialog& dialogWindow) {
        // Only the main dialog fills and starts the script; any other template leaves it
        // untouched.
        if (dlg.GetTemplateId() != IDD_CORVANE_SERVER_DIALOG)
            return;
        pWnd = &dialogWindow;
        pDlg = &dlg;
        wxDialog& wnd = *pWnd;
        pList = dynamic_cast<wxChoice*>(wnd.FindWindow(IDC_COMBO_BOARD));
        pButton = dynamic_cast<wxButton*>(wnd.FindWindow(IDC_BUTTON_START_STOP));
        pPane = dynamic_cast<wxTextCtrl*>(wnd.FindWindow(IDC_EDIT_MESSAGE));
        ASSERT_TRUE(pList && pButton && pPane);
        // Turns a condition into a step. The condition is copied because the step runs after this
        // hook has returned; the deadline is held by reference, so the latest arm step applies.
        auto waitFor = [&tDeadline](std::function<bool()> cond) {
            return [&tDeadline, cond] {
                if (cond())
                    return true;
                if (std::chrono::steady_clock::now() > tDeadline) {
                    ADD_FAILURE() << "the window did not get there in time";
                    return true; // go on, so the dialog closes
                }
                return false;
            };
        };
        // A step of its own because the 15 seconds must count from when the script gets here, not
        // from when it is built.
        auto arm = [&tDeadline] {
            tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            return true;
        };
        // A few timer ticks for GTK to paint before the screen is read.
        auto settle = [](int nTicks) {
            // The counter is shared because std::function copies the lambda. settle(6) returns
            // false six times and true on the seventh call, about 300 ms at the 50 ms tick.
            auto pLeft = std::make_shared<int>(nTicks);
            return [pLeft] { return (*pLeft)-- <= 0; };
        };
        script.Add(arm);
        script.Add(waitFor([&] { return pWnd->IsShownOnScreen(); }));
        script.Add(settle(6));
        script.Add([&] {
            // Positions and sizes from the template, in dialog units.
            int nCx = 0, nCy = 0;
            DialogUnitsToPixels(*pWnd, g_MainDialogTemplate.cx, g_MainDialogTemplate.cy, nCx, nCy);
            if (pWnd->GetClientSize() != wxSize(nCx, nCy))
                layoutErrors.push_back("client size");
            for (int i = 0; i < g_MainDialogTemplate.nControls; ++i) {
                const DLG_CONTROL& c = g_MainDialogTemplate.pControls[i];
                // Labels share this id by convention, so a lookup by id could not tell them apart.
                if (c.nId == IDC_STATIC)
                    continue;
                int nX = 0, nY = 0, nW = 0, nH = 0;
                DialogUnitsToPixels(*pWnd, c.x, c.y, nX, nY);
                DialogUnitsToPixels(*pWnd, c.cx, c.cy, nW, nH);
                wxWindow* pCtl = pWnd->FindWindow(c.nId);
                if (!pCtl) {
                    layoutErrors.push_back("missing " + std::to_string(c.nId));
                    continue;
                }
                wxRect r = pCtl->GetRect();
                bool bHeightFree = c.kind == DlgCtlKind::ComboBox; // the template's is the open list's
                // A list grows to the right to show its longest entry whole.
                bool bWidthOk = c.kind == DlgCtlKind::ComboBox ? r.width >= nW : r.width == nW;
                if (r.x != nX || r.y != nY || !bWidthOk || (!bHeightFree && r.height != nH))
                    layoutErrors.push_back("control " + std::to_string(c.nId) + " at " + std::to_string(r.x) +
                                           "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
                                           std::to_string(r.height) + ", wanted " + std::to_string(nX) + "," +
                                           std::to_string(nY) + " " + std::to_string(nW) + "x" +
                                           std::to_string(nH));
            }
            EXPECT_EQ(pList->GetCount(), 3u);
            EXPECT_EQ(pList->GetStringSelection(), "[0] QDN8 USB Board");
            {
                // The whole name fits: the closed list is at least as wide as
                // its longest entry, and ends inside the dialog.
                wxClientDC dc(pList);
                dc.SetFont(pList->GetFont());
                int nText = dc.GetTextExtent(pList->GetString(0)).x;
                EXPECT_GE(pList->GetRect().width, nText) << "the board name is cut";
                EXPECT_GE(pList->GetRect().width, pList->GetBestSize().x) << "the board name is cut";
                EXPECT_LE(pList->GetRect().GetRight(), pWnd->GetClientSize().x);
            }
            EXPECT_TRUE(pList->IsEnabled());
            EXPECT_EQ(pButton->GetLabel(), "Start");
            EXPECT_EQ(pWnd->GetTitle(), "TAVRO - Corvane Server Beta v0.1");
            wxYield();
            bShotSaved = SaveScreenshot(*pWnd, strArtifacts + "/corvane_window.png");
            return true;
        });
        // The about box, as its menu entry would open it: nested modal, closed by its OK button.
        script.Add([&] {
            // Posted rather than called directly: the step must return before the nested modal
            // loop begins, or the script could not advance while the box is open.
            pDlg->PostMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
            return true;
        });
        script.Add(arm);
        script.Add(waitFor([&] { return FindAboutBox() != nullptr; }));
        script.Add(settle(6));
        script.Add([&] {
            wxWindow* pAbout = FindAboutBox();
            // The preceding wait also moves on after a timeout, so the box may not exist.
            // bAboutShotSaved then stays false and fails the test at the end.
            if (!pAbout)
                return true;
            EXPECT_NE(pAbout->FindWindow(IDOK), nullptr);
            bAboutShotSaved = SaveScreenshot(*pAbout, strArtifacts + "/corvane_about.png");
            if (wxWindow* pOk = pAbout->FindWindow(IDOK))
                ClickCentre(*pOk);
            return true;
        });
        // Has no arm step before it, so it shares the 15 seconds granted for opening the box.
        script.Add(waitFor([&] { return FindAboutBox() == nullptr; }));
        script.Add([&] {
            dynamic_cast<wxTextCtrl*>(pWnd->FindWindow(IDC_EDIT_PORT))
                ->ChangeValue("0"); // the system picks the port
            ClickCentre(*pButton);
            return true;
        });
        script.Add(arm);
        script.Add(waitFor([&] {
            return pButton->GetLabel() == "Stop" && CountLines(pPane->GetValue(), "Server Start...") == 1;
        }));
        script.Add(settle(6));
        script.Add([&] {
            EXPECT_FALSE(pList->IsEnabled());
            EXPECT_FALSE(pWnd->FindWindow(IDC_EDIT_PORT)->IsEnabled());
            SaveScreenshot(*pWnd, strArtifacts + "/corvane_window_serving.png");
            ClickCentre(*pButton);
            return true;
        });
        script.Add(arm);
        // The pane is counted from its beginning, not from this click, and the total must be
        // exactly two.
        script.Add(waitFor([&] {
            return pButton->GetLabel() == "Start" && CountLines(pPane->GetValue(), "Server Stop!") == 2;
        }));
        script.Add([&] {
            EXPECT_EQ(CountLines(pPane->GetValue(), "FPGA is closed!"), 1);
            EXPECT_TRUE(pList->IsEnabled());
            pWnd->Close(); // the close button: idle, so the dialog ends
            return true;
        });
        // Started last, once every step is queued.
        script.Start(50);
    };

    // Installed before InitInstance, which shows the dialog through it. The timer runs the script
    // while that call is in progress.
    SetDialogBackend(&backend);
    {
        CCorvane_ServerApp app;
        app.InitInstance();
    }
    // The backend is a local object, so its pointer is withdrawn before it goes out of scope.
    SetDialogBackend(nullptr);
    script.Stop();
    FreeEnumLibrary();
    wxEntryCleanup();
    // Set only after cleanup, so a hang during teardown is caught too.
    g_bDone = true;
    watchdog.join();
    // Comes after the join, so the two threads cannot both be in Stop, and after wxEntryCleanup,
    // so the toolkit does not lose its display while still running.
    g_Xvfb.Stop();

    EXPECT_TRUE(script.Finished()) << "stopped at step " << script.StepReached();
    EXPECT_TRUE(bShotSaved);
    EXPECT_TRUE(bAboutShotSaved);
    for (const auto& s : layoutErrors)
        ADD_FAILURE() << s;
}
