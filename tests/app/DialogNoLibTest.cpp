// Runs where no enumeration library can be found (no Dravik.dll beside the
// program, in the working directory or on the loader's path).
#include "Corvane_ServerDlg.h"
#include "EnumLibrary.h"
#include "Headless.h"
#include "Resources.h"

#include <platform/dialog_memory.h>

#include <gtest/gtest.h>

namespace {

class CBoxRecorder : public IDialogBackend {
  public:
    INT_PTR RunModal(CDialog&) override { return IDOK; }
    int MessageBox(CDialog*, const std::string& strText, const std::string&) override {
        m_Boxes.push_back(strText);
        return IDOK;
    }
    bool GetOpenFileName(const std::string&, std::string&) override { return false; }
    std::vector<std::string> m_Boxes;
};

} // namespace

TEST(DialogWithoutEnumLibrary, SaysMissDllFileAndDisablesAnEmptyList) {
    SetResourceTable(&g_CorvaneResources);
    CBoxRecorder backend;
    SetDialogBackend(&backend);
    {
        CCorvane_ServerDlg dlg;
        CMemoryView view(g_MainDialogTemplate);
        view.Open(dlg);
        // The message, then on its own line where the library was looked for.
        ASSERT_EQ(backend.m_Boxes.size(), 1u);
        EXPECT_EQ(backend.m_Boxes[0].substr(0, backend.m_Boxes[0].find('\n')), "Miss DLL File!");
        EXPECT_NE(backend.m_Boxes[0].find("\nDravik.dll was looked for beside the program ("), std::string::npos);
        EXPECT_NE(backend.m_Boxes[0].find("), in the working directory ("), std::string::npos);
#ifdef _WIN32
        EXPECT_NE(backend.m_Boxes[0].find(") and on the system's library path: "), std::string::npos);
#else
        EXPECT_NE(backend.m_Boxes[0].find("cannot open shared object file"), std::string::npos);
#endif
        EXPECT_EQ(view.ComboGetCount(IDC_COMBO_BOARD), 0);
        EXPECT_FALSE(view.IsItemEnabled(IDC_COMBO_BOARD));
        // A start has no board to use: refused, nothing opened.
        view.Click(IDC_BUTTON_START_STOP);
        EXPECT_EQ(backend.m_Boxes.size(), 2u);
        EXPECT_EQ(view.GetItemText(IDC_BUTTON_START_STOP), "Start");
        EXPECT_FALSE(dlg.m_SDK.m_bLibLoaded);
        view.Close();
    }
    SetDialogBackend(nullptr);
}

// Headless, the pane's lines only pass through to standard output: the view
// keeps none of them, so a long run does not grow in memory.
TEST(DialogWithoutEnumLibrary, PaneThatKeepsNoTextStillHandsEveryLineOn) {
    SetResourceTable(&g_CorvaneResources);
    CBoxRecorder backend;
    SetDialogBackend(&backend);
    {
        CCorvane_ServerDlg dlg;
        CMemoryView view(g_MainDialogTemplate);
        view.Open(dlg);
        std::string strSeen;
        view.SetReplaceSelSink([&](int nId, const std::string& strText) {
            if (nId == IDC_EDIT_MESSAGE)
                strSeen += strText;
        });
        view.SetEditKeepsText(IDC_EDIT_MESSAGE, false);
        for (int i = 0; i < 1500; ++i) {
            dlg.Update(MSG_SERVER_INFO, "a line");
            view.DispatchOne(0);
        }
        EXPECT_EQ(view.GetItemText(IDC_EDIT_MESSAGE), "");
        EXPECT_EQ(strSeen.size(), 1500u * std::string("a line\r\n").size());
        view.Close();
    }
    SetDialogBackend(nullptr);
}

TEST(EnumLibraryBinding, MissingExportReleasesTheLibraryAndBindingHoldsOnceMade) {
    EXPECT_FALSE(LoadEnumLibrary(FAKE_DRAVIK_NO_BOARD_CNT));
    EXPECT_EQ(g_pfnEnumUSBBoard, nullptr);
    EXPECT_FALSE(LoadEnumLibrary("Dravik.dll"));
    ASSERT_TRUE(LoadEnumLibrary(FAKE_DRAVIK_FULL));
    EXPECT_NE(g_pfnGetBoardInfo, nullptr);
    EXPECT_TRUE(LoadEnumLibrary("no-such-library.dll")); // bound already
    FreeEnumLibrary();
    EXPECT_EQ(g_pfnGetBoardInfo, nullptr);
}

struct OptionCase {
    std::vector<const char*> args;
    bool bOk;
};

TEST(HeadlessOptions, RefusesWhatIsNotAValidCommandLine) {
    const OptionCase cases[] = {
        {{"--board", "2", "--design", "/d/top.bit", "--port", "65535", "--port-file", "/tmp/p", "--repeat"},
         true},
        {{"--port", "0"}, true},
        // A port the dialog's field would cut to its low 16 bits is refused
        // on the command line, where nobody sees what was made of it.
        {{"--port", "67545"}, false},
        {{"--port", "65536"}, false},
        {{"--port", "-1"}, false},
        {{}, true},
        {{"--board", "x"}, false},
        {{"--board", "-1"}, false},
        {{"--board"}, false},
        {{"--port", "20x9"}, false},
        {{"--port"}, false},
        {{"--design"}, false},
        {{"--verbose"}, false},
    };
    for (const OptionCase& c : cases) {
        std::vector<char*> argv{const_cast<char*>("Corvane_Server"), const_cast<char*>("--headless")};
        for (const char* s : c.args)
            argv.push_back(const_cast<char*>(s));
        HEADLESS_OPTIONS opts;
        std::string strError;
        EXPECT_EQ(ParseHeadlessOptions(static_cast<int>(argv.size()), argv.data(), 2, opts, strError), c.bOk)
            << (c.args.empty() ? "(none)" : c.args[0]);
        EXPECT_EQ(strError.empty(), c.bOk);
    }
    std::vector<char*> argv{const_cast<char*>("Corvane_Server"), const_cast<char*>("--headless"),
                            const_cast<char*>("--board"),        const_cast<char*>("3"),
                            const_cast<char*>("--port"),         const_cast<char*>(" 2009 ")};
    HEADLESS_OPTIONS opts;
    std::string strError;
    ASSERT_TRUE(ParseHeadlessOptions(static_cast<int>(argv.size()), argv.data(), 2, opts, strError));
    EXPECT_EQ(opts.nBoardPosition, 3);
    EXPECT_EQ(opts.strPort, " 2009 "); // typed into the port field as given
    EXPECT_FALSE(opts.bDesignGiven);
}
