// The server's window on Windows, run under Wine on a private X display
// (run-on-xvfb.sh): the system's dialog made from the program's resources
// has every control with the id, class, styles, text and place of the
// layout table; the board list shows its wide entry whole; the about box
// opens from the system menu with the icon; Start serves on a fake board
// library, the pane keeps its bounded history of texts queued by another
// thread, the close guard holds while serving, Enter never closes, and Stop
// returns the window to its start state. Screenshots go to the artifacts
// folder as BMP files.
#include "Corvane_Server.h"
#include "Corvane_ServerDlg.h"
#include "EnumLibrary.h"
#include "Resources.h"

#include <platform/wintypes.h>

#include <platform/dialog_win32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Steps run one after the other from a thread timer of the dialog's thread
// (which fires in every message loop of the thread, also a message box's);
// each is polled until it reports done.
class CScript {
  public:
    void Add(std::function<bool()> step) { m_Steps.push_back(std::move(step)); }
    void Tick() {
        if (m_bInTick)
            return; // a step's own message box loop runs the timer too
        m_bInTick = true;
        while (m_nStep < m_Steps.size() && m_Steps[m_nStep]())
            ++m_nStep;
        m_bInTick = false;
    }
    bool Finished() const { return m_nStep == m_Steps.size(); }
    size_t StepReached() const { return m_nStep; }

  private:
    std::vector<std::function<bool()>> m_Steps;
    size_t m_nStep = 0;
    bool m_bInTick = false;
};

CScript* g_pScript = nullptr;

void CALLBACK OnScriptTimer(HWND, UINT, UINT_PTR, DWORD) {
    if (g_pScript)
        g_pScript->Tick();
}

std::string Text(HWND hWnd) {
    int nLen = GetWindowTextLengthW(hWnd);
    std::wstring str(static_cast<size_t>(nLen) + 1, L'\0');
    nLen = GetWindowTextW(hWnd, &str[0], nLen + 1);
    str.resize(static_cast<size_t>(nLen > 0 ? nLen : 0));
    return Utf8FromWide(str);
}

std::string ClassOf(HWND hWnd) {
    wchar_t szClass[64] = {};
    GetClassNameW(hWnd, szClass, 64);
    return Utf8FromWide(szClass);
}

std::vector<std::string> Lines(const std::string& strText) {
    std::vector<std::string> lines;
    size_t nStart = 0;
    for (size_t nEnd; (nEnd = strText.find("\r\n", nStart)) != std::string::npos; nStart = nEnd + 2)
        lines.push_back(strText.substr(nStart, nEnd - nStart));
    return lines;
}

int Count(const std::vector<std::string>& lines, const std::string& strLine) {
    int n = 0;
    for (const std::string& s : lines)
        n += s == strLine;
    return n;
}

// As the system places a control: its position and its size are each
// converted from dialog units, not its far edges.
RECT DialogUnits(HWND hDlg, int x, int y, int cx, int cy) {
    RECT r{x, y, cx, cy};
    MapDialogRect(hDlg, &r);
    return RECT{r.left, r.top, r.left + r.right, r.top + r.bottom};
}

RECT ChildRect(HWND hDlg, HWND hCtl) {
    RECT r{};
    GetWindowRect(hCtl, &r);
    MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

std::string Describe(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
           std::to_string(r.bottom - r.top);
}

// What the resource script turns each of the framework's flags into.
struct STYLE_OF_FLAG {
    unsigned nFlag;
    LONG_PTR nStyle;
};
const STYLE_OF_FLAG kStyles[] = {
    {DLG_COMBO_DROPLIST, CBS_DROPDOWNLIST}, {DLG_COMBO_SORT, CBS_SORT},       {DLG_VSCROLL, WS_VSCROLL},
    {DLG_HSCROLL, WS_HSCROLL},              {DLG_AUTOHSCROLL, ES_AUTOHSCROLL}, {DLG_AUTOVSCROLL, ES_AUTOVSCROLL},
    {DLG_MULTILINE, ES_MULTILINE},          {DLG_READONLY, ES_READONLY},       {DLG_DEFPUSHBUTTON, BS_DEFPUSHBUTTON},
};

const char* ClassOfKind(DlgCtlKind kind) {
    switch (kind) {
    case DlgCtlKind::GroupBox:
    case DlgCtlKind::Button:
        return "Button";
    case DlgCtlKind::Label:
        return "Static";
    case DlgCtlKind::ComboBox:
        return "ComboBox";
    case DlgCtlKind::Edit:
        return "Edit";
    }
    return "";
}

// The template against the window: frame, client size, and each control in
// tab order. Returns the differences.
std::vector<std::string> CheckLayout(HWND hDlg, const DLG_TEMPLATE& templ) {
    std::vector<std::string> errors;
    LONG_PTR nStyle = GetWindowLongPtrW(hDlg, GWL_STYLE);
    LONG_PTR nExStyle = GetWindowLongPtrW(hDlg, GWL_EXSTYLE);
    auto frame = [&](unsigned nFlag, bool bHas, const char* szName) {
        if (((templ.nFrameStyle & nFlag) != 0) != bHas)
            errors.push_back(std::string("frame ") + szName);
    };
    frame(DLG_FRAME_MODAL, (nExStyle & WS_EX_DLGMODALFRAME) != 0, "modal");
    frame(DLG_FRAME_CAPTION, (nStyle & WS_CAPTION) == WS_CAPTION, "caption");
    frame(DLG_FRAME_SYSMENU, (nStyle & WS_SYSMENU) != 0, "system menu");
    frame(DLG_FRAME_APPWINDOW, (nExStyle & WS_EX_APPWINDOW) != 0, "task bar");
    if (Text(hDlg) != templ.szCaption)
        errors.push_back("caption " + Text(hDlg));

    RECT client{};
    GetClientRect(hDlg, &client);
    RECT want = DialogUnits(hDlg, 0, 0, templ.cx, templ.cy);
    if (client.right != want.right || client.bottom != want.bottom)
        errors.push_back("client " + Describe(client) + ", wanted " + Describe(want));

    HWND hCtl = GetWindow(hDlg, GW_CHILD);
    for (int i = 0; i < templ.nControls; ++i, hCtl = hCtl ? GetWindow(hCtl, GW_HWNDNEXT) : nullptr) {
        const DLG_CONTROL& c = templ.pControls[i];
        std::string strWhich = "control " + std::to_string(i) + " (" + c.szText + "/" + std::to_string(c.nId) + ")";
        if (!hCtl) {
            errors.push_back(strWhich + " missing");
            break;
        }
        if (GetDlgCtrlID(hCtl) != c.nId)
            errors.push_back(strWhich + " has id " + std::to_string(GetDlgCtrlID(hCtl)));
        if (ClassOf(hCtl) != ClassOfKind(c.kind))
            errors.push_back(strWhich + " is a " + ClassOf(hCtl));
        LONG_PTR nCtlStyle = GetWindowLongPtrW(hCtl, GWL_STYLE);
        if (c.kind == DlgCtlKind::ComboBox) {
            // A combo box hands its scroll bar to its list.
            COMBOBOXINFO info{};
            info.cbSize = sizeof info;
            if (GetComboBoxInfo(hCtl, &info) && info.hwndList)
                nCtlStyle |= GetWindowLongPtrW(info.hwndList, GWL_STYLE) & (WS_VSCROLL | WS_HSCROLL);
        }
        for (const STYLE_OF_FLAG& s : kStyles) {
            bool bApplies = (s.nFlag & (DLG_COMBO_DROPLIST | DLG_COMBO_SORT)) ? c.kind == DlgCtlKind::ComboBox
                            : (s.nFlag == DLG_DEFPUSHBUTTON) ? c.kind == DlgCtlKind::Button
                            : (s.nFlag & (DLG_VSCROLL | DLG_HSCROLL)) ? true
                                                                       : c.kind == DlgCtlKind::Edit;
            if (bApplies && ((c.nStyle & s.nFlag) != 0) != ((nCtlStyle & s.nStyle) == s.nStyle))
                errors.push_back(strWhich + " style flag " + std::to_string(s.nFlag));
        }
        if (c.kind == DlgCtlKind::GroupBox && (nCtlStyle & BS_TYPEMASK) != BS_GROUPBOX)
            errors.push_back(strWhich + " is no group box");
        if ((c.kind == DlgCtlKind::Label || c.kind == DlgCtlKind::Button || c.kind == DlgCtlKind::GroupBox) &&
            Text(hCtl) != c.szText)
            errors.push_back(strWhich + " reads \"" + Text(hCtl) + "\"");

        RECT r = ChildRect(hDlg, hCtl);
        RECT w = DialogUnits(hDlg, c.x, c.y, c.cx, c.cy);
        bool bOk = r.top == w.top;
        switch (c.kind) {
        case DlgCtlKind::ComboBox: // the closed box's height is the system's; the list may grow to the right
            bOk = bOk && r.left == w.left && r.right >= w.right;
            break;
        case DlgCtlKind::Label: // a label may grow to the left, its right edge stays
            bOk = bOk && r.right == w.right && r.left <= w.left && r.bottom == w.bottom;
            break;
        default:
            bOk = bOk && r.left == w.left && r.right == w.right && r.bottom == w.bottom;
            break;
        }
        if (!bOk)
            errors.push_back(strWhich + " at " + Describe(r) + ", wanted " + Describe(w));
    }
    if (hCtl)
        errors.push_back("more controls than the template's");
    return errors;
}

// The window as the X display shows it, read back from the screen.
bool SaveScreenshot(HWND hWnd, const std::string& strPath) {
    RedrawWindow(hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
    RECT r{};
    GetWindowRect(hWnd, &r);
    int nW = r.right - r.left, nH = r.bottom - r.top;
    if (nW <= 0 || nH <= 0)
        return false;
    HDC hScreen = GetDC(nullptr);
    HDC hMem = CreateCompatibleDC(hScreen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = nW;
    info.bmiHeader.biHeight = nH;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* pBits = nullptr;
    HBITMAP hBitmap = CreateDIBSection(hScreen, &info, DIB_RGB_COLORS, &pBits, nullptr, 0);
    bool bOk = false;
    if (hBitmap && pBits) {
        HGDIOBJ hOld = SelectObject(hMem, hBitmap);
        BitBlt(hMem, 0, 0, nW, nH, hScreen, r.left, r.top, SRCCOPY);
        GdiFlush();
        SelectObject(hMem, hOld);
        DWORD nStride = (static_cast<DWORD>(nW) * 3 + 3) & ~3u;
        DWORD nImage = nStride * static_cast<DWORD>(nH);
        BITMAPFILEHEADER file{};
        file.bfType = 0x4D42;
        file.bfOffBits = sizeof file + sizeof info.bmiHeader;
        file.bfSize = file.bfOffBits + nImage;
        if (FILE* pFile = std::fopen(strPath.c_str(), "wb")) {
            bOk = std::fwrite(&file, sizeof file, 1, pFile) == 1 &&
                  std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, pFile) == 1 &&
                  std::fwrite(pBits, nImage, 1, pFile) == 1;
            bOk = std::fclose(pFile) == 0 && bOk;
        }
    }
    if (hBitmap)
        DeleteObject(hBitmap);
    DeleteDC(hMem);
    ReleaseDC(nullptr, hScreen);
    return bOk;
}

std::string QueuedText(int n) {
    return "[" + std::to_string(n) + "] Read Data: 4096 Words, a text of the length a run's texts have";
}

HWND FindTopWindow(const std::string& strCaption) {
    HWND hWnd = FindWindowW(nullptr, WideFromUtf8(strCaption).c_str());
    return hWnd && IsWindowVisible(hWnd) ? hWnd : nullptr;
}

} // namespace

TEST(CorvaneWin32Window, MadeFromTheLayoutTableAndServesByItsButton) {
    // The window must be on the X display, not on Wine's display-less driver.
    if (const char* szWidth = std::getenv("CORVANE_SCREEN_WIDTH")) {
        ASSERT_EQ(GetSystemMetrics(SM_CXSCREEN), std::atoi(szWidth)) << "the window is not on the test's display";
    }
    // The first board as the emulator names it by default: wider than the
    // template's list in the substitute face.
    _putenv_s("TAVRO_FAKE_BOARDS", "QDN8 USB Board Of A Long Name|QDN8-USB-0|2200;Beta|QDN8-B1|2200;Gamma|QDN8-B1|2200");
    SetResourceTable(&g_CorvaneResources);
    std::string strArtifacts = CORVANE_ARTIFACT_DIR;

    CWin32DialogBackend backend("Corvane_Server");
    CScript script;
    g_pScript = &script;
    auto tDeadline = std::chrono::steady_clock::now();
    HWND hDlg = nullptr, hList = nullptr, hButton = nullptr, hPane = nullptr, hPort = nullptr;
    CCorvane_ServerDlg* pDlg = nullptr;
    std::thread worker;
    bool bShown = false;

    auto pane = [&] { return Lines(Text(hPane)); };
    auto waitFor = [&tDeadline](const char* szWhat, std::function<bool()> cond) {
        return [&tDeadline, szWhat, cond] {
            if (cond())
                return true;
            if (std::chrono::steady_clock::now() > tDeadline) {
                ADD_FAILURE() << "the window did not get there in time: " << szWhat;
                return true; // go on, so the dialog closes
            }
            return false;
        };
    };
    auto arm = [&tDeadline] {
        tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        return true;
    };
    auto settle = [](int nTicks) {
        auto pLeft = std::make_shared<int>(nTicks);
        return [pLeft] { return (*pLeft)-- <= 0; };
    };

    backend.m_OnShow = [&](CDialog& dlg, HWND hWnd) {
        if (dlg.GetTemplateId() != IDD_CORVANE_SERVER_DIALOG || bShown)
            return;
        bShown = true;
        hDlg = hWnd;
        pDlg = static_cast<CCorvane_ServerDlg*>(&dlg);
        hList = GetDlgItem(hWnd, IDC_COMBO_BOARD);
        hButton = GetDlgItem(hWnd, IDC_BUTTON_START_STOP);
        hPane = GetDlgItem(hWnd, IDC_EDIT_MESSAGE);
        hPort = GetDlgItem(hWnd, IDC_EDIT_PORT);
        SetTimer(nullptr, 0, 50, OnScriptTimer);
    };

    script.Add(arm);
    script.Add(waitFor("shown", [&] { return hDlg && IsWindowVisible(hDlg); }));
    script.Add(settle(4));
    script.Add([&] {
        for (const std::string& strError : CheckLayout(hDlg, g_MainDialogTemplate))
            ADD_FAILURE() << strError;
        EXPECT_EQ(SendMessageW(hList, CB_GETCOUNT, 0, 0), 3);
        EXPECT_EQ(Text(hList), "[0] QDN8 USB Board Of A Long Name");
        EXPECT_TRUE(IsWindowEnabled(hList));
        // The whole name fits the closed list, which ends inside the dialog.
        COMBOBOXINFO info{};
        info.cbSize = sizeof info;
        EXPECT_TRUE(GetComboBoxInfo(hList, &info));
        HDC hDC = GetDC(hList);
        HGDIOBJ hOld = SelectObject(hDC, reinterpret_cast<HGDIOBJ>(SendMessageW(hList, WM_GETFONT, 0, 0)));
        std::wstring strEntry = WideFromUtf8(Text(hList));
        SIZE size{};
        GetTextExtentPoint32W(hDC, strEntry.c_str(), static_cast<int>(strEntry.size()), &size);
        SelectObject(hDC, hOld);
        ReleaseDC(hList, hDC);
        EXPECT_GE(info.rcItem.right - info.rcItem.left, size.cx) << "the board name is cut";
        RECT client{};
        GetClientRect(hDlg, &client);
        EXPECT_LE(ChildRect(hDlg, hList).right, client.right);
        EXPECT_EQ(Text(hButton), "Start");
        EXPECT_EQ(Text(hPort), "2009");
        EXPECT_NE(SendMessageW(hDlg, WM_GETICON, ICON_BIG, 0), 0) << "no icon";
        EXPECT_NE(SendMessageW(hDlg, WM_GETICON, ICON_SMALL, 0), 0) << "no small icon";
        wchar_t szEntry[128] = {};
        GetMenuStringW(GetSystemMenu(hDlg, FALSE), IDM_ABOUTBOX, szEntry, 128, MF_BYCOMMAND);
        EXPECT_EQ(Utf8FromWide(szEntry), CORVANE_ABOUT_MENU_TEXT);
        EXPECT_TRUE(SaveScreenshot(hDlg, strArtifacts + "/corvane_win32_window.bmp"));
        // The about box, as its system menu entry opens it.
        PostMessageW(hDlg, WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
        return true;
    });
    script.Add(arm);
    script.Add(waitFor("about box", [&] { return FindTopWindow("關於 Corvane_Server") != nullptr; }));
    script.Add(settle(4));
    script.Add([&] {
        HWND hAbout = FindTopWindow("關於 Corvane_Server");
        if (!hAbout)
            return true;
        for (const std::string& strError : CheckLayout(hAbout, g_AboutDialogTemplate))
            ADD_FAILURE() << "about box: " << strError;
        EXPECT_FALSE(IsWindowEnabled(hDlg)) << "the about box is not modal";
        EXPECT_TRUE(SaveScreenshot(hAbout, strArtifacts + "/corvane_win32_about.bmp"));
        SendMessageW(GetDlgItem(hAbout, IDOK), BM_CLICK, 0, 0);
        return true;
    });
    script.Add(waitFor("about box closed", [&] { return FindTopWindow("關於 Corvane_Server") == nullptr; }));
    script.Add([&] {
        EXPECT_TRUE(IsWindowEnabled(hDlg));
        SetWindowTextW(hPort, L"0"); // the system picks the port
        SendMessageW(hButton, BM_CLICK, 0, 0);
        return true;
    });
    script.Add(arm);
    script.Add(waitFor("serving", [&] { return Text(hButton) == "Stop" && Count(pane(), "Server Start...") == 1; }));
    script.Add([&] {
        EXPECT_FALSE(IsWindowEnabled(hList));
        EXPECT_FALSE(IsWindowEnabled(hPort));
        // Texts from another thread, as the server's worker sends them: more
        // than the pane keeps, and together longer than an edit takes
        // unless told otherwise (32767 characters).
        worker = std::thread([&] {
            for (int i = 0; i < 1500; ++i)
                pDlg->Update(MSG_SERVER_INFO, QueuedText(i).c_str());
        });
        return true;
    });
    script.Add(waitFor("queued texts shown", [&] {
        std::vector<std::string> lines = pane();
        return !lines.empty() && lines.back() == QueuedText(1499);
    }));
    script.Add([&] {
        worker.join();
        std::vector<std::string> lines = pane();
        EXPECT_GE(lines.size(), 900u);
        EXPECT_LE(lines.size(), 1000u);
        // The newest lines, in order, each once.
        for (size_t i = 0; i < 800 && i < lines.size(); ++i) {
            if (lines[lines.size() - 1 - i] != QueuedText(static_cast<int>(1499 - i))) {
                ADD_FAILURE() << "newest line " << i << " reads \"" << lines[lines.size() - 1 - i] << "\"";
                break;
            }
        }
        EXPECT_EQ(Count(lines, QueuedText(0)), 0);
        EXPECT_TRUE(SaveScreenshot(hDlg, strArtifacts + "/corvane_win32_serving.bmp"));
        // The close button while serving: the guard's message box.
        PostMessageW(hDlg, WM_CLOSE, 0, 0);
        return true;
    });
    script.Add(waitFor("close guard", [&] {
        HWND hBox = FindWindowW(L"#32770", L"Corvane_Server");
        return hBox && IsWindowVisible(hBox);
    }));
    script.Add([&] {
        HWND hBox = FindWindowW(L"#32770", L"Corvane_Server");
        bool bGuard = false;
        for (HWND h = GetWindow(hBox, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT))
            bGuard = bGuard || Text(h) == "Please Stop Server Before Closing the Program!";
        EXPECT_TRUE(bGuard) << "not the close guard's message box";
        PostMessageW(hBox, WM_COMMAND, IDOK, 0);
        return true;
    });
    script.Add(waitFor("message box closed", [&] { return FindWindowW(L"#32770", L"Corvane_Server") == nullptr; }));
    script.Add([&] {
        EXPECT_TRUE(IsWindow(hDlg)) << "closed while serving";
        SendMessageW(hButton, BM_CLICK, 0, 0);
        return true;
    });
    script.Add(arm);
    script.Add(waitFor("stopped", [&] { return Text(hButton) == "Start" && Count(pane(), "Server Stop!") == 2; }));
    script.Add([&] {
        EXPECT_EQ(Count(pane(), "FPGA is closed!"), 1);
        EXPECT_TRUE(IsWindowEnabled(hList));
        EXPECT_TRUE(IsWindowEnabled(hPort));
        // Enter on a field goes through the message loop and never closes.
        SetFocus(hPort);
        PostMessageW(hPort, WM_KEYDOWN, VK_RETURN, 0);
        return true;
    });
    script.Add(settle(4));
    script.Add([&] {
        EXPECT_TRUE(IsWindow(hDlg)) << "Enter closed the dialog";
        PostMessageW(hDlg, WM_CLOSE, 0, 0); // idle: the dialog ends
        return true;
    });

    SetDialogBackend(&backend);
    {
        CCorvane_ServerApp app;
        app.InitInstance();
    }
    SetDialogBackend(nullptr);
    g_pScript = nullptr;
    if (worker.joinable())
        worker.join();
    FreeEnumLibrary();
    EXPECT_TRUE(script.Finished()) << "the dialog closed at step " << script.StepReached();
}
