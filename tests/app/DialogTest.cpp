/*
 * Drives the server dialog through an in-memory view and a board library that logs its calls, then
 * checks pane lines, message boxes, button text, enabled controls and the board log. A test opens
 * the dialog on a text list of boards, types, chooses and clicks as a user would, and starts a run
 * that listens on a real local port. The server's worker runs on its own thread and only queues
 * its messages; they reach the pane when the test dispatches, so pane checks come after
 * DispatchPending or DispatchUntil. A run is over for the dialog only once its end message has
 * been dispatched, not when the worker thread stops. The pane and the board log both accumulate
 * over a test, so counts after a second run include the first.
 */
#include "DialogFixture.h"
#include "RunSummary.h"

#include <ESLPacket.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// An entry is name|model|type. The model's last digit, here 0, is the index the loader opens,
// which is why the logs below show calls such as AppOpen(0).
const char kOneBoard[] = "Alpha|QDN8-B0|2200";

// Joins n entries with semicolons and puts none before the first. Repeat("B", 2) gives
// "B0|M0|2200;B1|M1|2200". The model number is i % 10, so it stays one digit: entry 11 is
// "B11|M1|2200".
std::string Repeat(const char* szEntry, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s +=
            std::string(i ? ";" : "") + szEntry + std::to_string(i) + "|M" + std::to_string(i % 10) + "|2200";
    return s;
}

// The 36-byte request for a read of nWords at word address nAddr.
std::vector<BYTE> ReadRequest(DWORD nWords, DWORD nAddr) {
    // The zero fill covers each field not set below. The tag is copied as five bytes without its
    // terminator, and the address and count go in as four bytes each in the host's byte order.
    std::vector<BYTE> req(TAVRO_ESL_FIXED_BYTES, 0);
    std::memcpy(req.data(), "TAVRO", 5);
    req[TAVRO_ESL_OFS_PKTTYPE] = TAVRO_PKT_DATA;
    req[TAVRO_ESL_OFS_TYPE] = TAVRO_ESL_TYPE_READ;
    std::memcpy(&req[TAVRO_ESL_OFS_ADDR], &nAddr, 4);
    std::memcpy(&req[TAVRO_ESL_OFS_DATACNT], &nWords, 4);
    return req;
}

// Reads exactly n bytes. A stream socket may deliver a reply in pieces, so one recv is not enough.
// Returns false if the peer closes or an error comes first, and true at once for n of 0.
bool ReadAll(int s, BYTE* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(s, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

} // namespace

// One board list and what the combo box must show for it. strBoards holds the entries separated by
// semicolons; an empty string means no board attached.
struct ListCase {
    const char* szName;
    std::string strBoards;
    std::vector<std::string> entries;
    bool bListEnabled;
};

class BoardListTest : public DialogTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(BoardListTest, OffersBoardsOfTheUsbTypeInEnumerationOrder) {
    const ListCase& c = GetParam();
    OpenDialog(c.strBoards);
    EXPECT_EQ(ListEntries(), c.entries);
    // Position 0 is selected even when the only entry is "No Board", so the selection alone does
    // not tell that a board exists.
    EXPECT_EQ(m_pView->ComboGetCurSel(IDC_COMBO_BOARD), 0);
    // The list is enabled only where there is a choice: with one board, or none, it stays
    // disabled.
    EXPECT_EQ(Enabled(IDC_COMBO_BOARD), c.bListEnabled);
    EXPECT_TRUE(m_Backend.m_Boxes.empty());
    EXPECT_EQ(m_pView->GetItemText(IDC_EDIT_PORT), "2009");
    EXPECT_EQ(m_pView->GetItemText(IDC_BUTTON_START_STOP), "Start");
}

// The list takes type 2200 only and stops at ten entries, so B10 and B11 of the twelve boards are
// left out. The function at the end turns szName into the test's name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lists, BoardListTest,
    ::testing::Values(ListCase{"one", kOneBoard, {"[0] Alpha"}, false},
                      ListCase{"three", "A|m0|2200;B|m1|2200;C|m2|2200", {"[0] A", "[1] B", "[2] C"}, true},
                      // Sorted by text, yet position p still shows number p.
                      ListCase{"sorted", "Zulu|m0|2200;Alpha|m1|2200", {"[0] Zulu", "[1] Alpha"}, true},
                      ListCase{"none", "", {"No Board"}, false},
                      ListCase{"no_usb_type", "X|m0|2100;Y|m1|0", {"No Board"}, false},
                      ListCase{"more_than_ten",
                               Repeat("B", 12),
                               {"[0] B0", "[1] B1", "[2] B2", "[3] B3", "[4] B4", "[5] B5", "[6] B6",
                                "[7] B7", "[8] B8", "[9] B9"},
                               true}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return info.param.szName; });

TEST_F(DialogTest, EveryPositionReachesItsOwnBoard) {
    // Boards of other types at enumeration indexes 0 and 2.
    OpenDialog("Other0|X5|1000;First|QDN8-B2|2200;Other2|X6|1000;Third|QDN8-B1|2200");
    EXPECT_EQ(ListEntries(), (std::vector<std::string>{"[0] First", "[1] Third"}));
    // Position 1 is the second board shown, at enumeration index 3. If the position were used as
    // an enumeration index it would reach First instead, whose model ends in 2, and the log would
    // show 2.
    m_pView->Choose(IDC_COMBO_BOARD, 1);
    m_pView->Type(IDC_EDIT_DESIGN_FILE, "top.bit");
    unsigned short nPort = 0;
    ASSERT_TRUE(StartOnFreePort(nPort));
    // Board 3's model text ends in 1: the loader opens board index 1.
    EXPECT_EQ(BoardLog(), "ProgramFPGA(1,top.bit);AppOpen(1);");
}

TEST_F(DialogTest, HwkBoardDisablesDesignFileAndIsNotProgrammed) {
    // "HWK" in the board's name makes the difference: such a board is programmed by hand, so the
    // design file field and the browse button are disabled while it is chosen.
    OpenDialog("Lab HWK-3|QDN8-B0|2200;Plain|QDN8-B1|2200");
    EXPECT_FALSE(Enabled(IDC_EDIT_DESIGN_FILE));
    EXPECT_FALSE(Enabled(IDC_BUTTON_BROWSE));
    m_pView->Choose(IDC_COMBO_BOARD, 1);
    EXPECT_TRUE(Enabled(IDC_EDIT_DESIGN_FILE));
    EXPECT_TRUE(Enabled(IDC_BUTTON_BROWSE));
    // This path stays behind in the field when the HWK board is chosen again. The start must
    // ignore it, which the board log shows by having no ProgramFPGA call.
    m_pView->Type(IDC_EDIT_DESIGN_FILE, "entered-before.bit");
    m_pView->Choose(IDC_COMBO_BOARD, 0);
    EXPECT_FALSE(Enabled(IDC_EDIT_DESIGN_FILE));
    EXPECT_FALSE(Enabled(IDC_BUTTON_BROWSE));

    unsigned short nPort = 0;
    ASSERT_TRUE(StartOnFreePort(nPort));
    EXPECT_EQ(BoardLog(), "AppOpen(0);");
    ASSERT_TRUE(WaitForPaneLine("Server Start..."));
    EXPECT_EQ(PaneLines(), (std::vector<std::string>{"Warning: User Program FPGA MANUALLY!",
                                                     "FPGA initialization is done...", "Server Start..."}));
    // Serving locks everything; the run's end restores the HWK state.
    EXPECT_FALSE(Enabled(IDC_EDIT_PORT));
    EXPECT_FALSE(Enabled(IDC_COMBO_BOARD));
    // The click only asks the worker to stop. The controls come back when the end of the run is
    // dispatched, hence the wait before they are checked.
    m_pView->Click(IDC_BUTTON_START_STOP);
    ASSERT_TRUE(m_pView->DispatchUntil([this] { return !m_pDlg->IsServing(); }, kWaitMs));
    EXPECT_TRUE(Enabled(IDC_EDIT_PORT));
    EXPECT_TRUE(Enabled(IDC_COMBO_BOARD));
    EXPECT_FALSE(Enabled(IDC_EDIT_DESIGN_FILE));
    EXPECT_FALSE(Enabled(IDC_BUTTON_BROWSE));
}

TEST_F(DialogTest, StopShowsBoardClosedAtOnceThenTheServerEnd) {
    OpenDialog(kOneBoard);
    m_pView->Type(IDC_EDIT_DESIGN_FILE, "d.bit");
    unsigned short nPort = 0;
    ASSERT_TRUE(StartOnFreePort(nPort));
    EXPECT_FALSE(Enabled(IDC_EDIT_PORT));
    EXPECT_FALSE(Enabled(IDC_EDIT_DESIGN_FILE));
    EXPECT_FALSE(Enabled(IDC_BUTTON_BROWSE));
    DispatchPending();
    // No warning about manual programming here, unlike in a run without a design file.
    EXPECT_EQ(PaneLines(), (std::vector<std::string>{"FPGA initialization is done...", "Server Start..."}));

    // Nothing may be dispatched between this click and the look into the queue, or the message
    // would already have moved to the pane.
    m_pView->Click(IDC_BUTTON_START_STOP);
    {
        // Queued by the click itself, before anything the worker reports.
        CCriticalSectionLock lock(m_pDlg->m_csMsg);
        // The worker may be adding messages at the same moment, so the queue is read under its
        // lock. The braces release the lock before dispatching goes on.
        ASSERT_FALSE(m_pDlg->m_MsgQueue.empty());
        EXPECT_NE(std::find(m_pDlg->m_MsgQueue.begin(), m_pDlg->m_MsgQueue.end(), "FPGA is closed!"),
                  m_pDlg->m_MsgQueue.end());
    }
    EXPECT_EQ(m_pView->GetItemText(IDC_BUTTON_START_STOP), "Stop"); // until the worker has ended

    ASSERT_TRUE(m_pView->DispatchUntil([this] { return !m_pDlg->IsServing(); }, kWaitMs));
    // A worker that was between two passes may report its stop before the
    // board's close is reported; the run always ends with the empty line.
    std::vector<std::string> lines = PaneLines();
    // Two lines from the start, three from the stop, the run summary and the closing empty line.
    // TakeRunSummary removes the summary from the vector, which leaves six for the checks below.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_THAT(TakeRunSummary(lines),
                ::testing::HasSubstr("Run Summary: 0 packets, 0 words read, 0 words written, 0 failed"));
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2),
              (std::vector<std::string>{"FPGA initialization is done...", "Server Start..."}));
    // The three stop lines can arrive in more than one order, so they are sorted before the
    // comparison. The first two lines and the last one have fixed places and are left out of the
    // sort.
    std::vector<std::string> tail(lines.begin() + 2, lines.end() - 1);
    std::sort(tail.begin(), tail.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"FPGA is closed!", "Server Stop!", "Server Stop!"}));
    EXPECT_EQ(lines.back(), "");
    EXPECT_EQ(m_pView->GetItemText(IDC_BUTTON_START_STOP), "Start");
    EXPECT_TRUE(Enabled(IDC_EDIT_PORT));
    EXPECT_TRUE(Enabled(IDC_EDIT_DESIGN_FILE));
    EXPECT_FALSE(Enabled(IDC_COMBO_BOARD)); // one board: nothing to choose
    EXPECT_EQ(BoardLog(), "ProgramFPGA(0,d.bit);AppOpen(0);AppClose(0);");

    // Detached after the run: a second run shows each message once.
    ASSERT_TRUE(StartOnFreePort(nPort));
    DispatchPending();
    // Seven lines of the first run plus the two of the new start. If the dialog were still
    // attached from the first run, the new messages would appear twice and the count would pass 9.
    EXPECT_EQ(PaneLines().size(), 9u);
}

TEST_F(DialogTest, DisconnectingClientEndsTheRunWithTheBoardStillOpen) {
    OpenDialog(kOneBoard);
    unsigned short nPort = 0;
    ASSERT_TRUE(StartOnFreePort(nPort));
    int s = ConnectLoopback(nPort);
    ASSERT_GE(s, 0);
    // Four words of two bytes each, so the reply is the fixed part plus 8 bytes.
    std::vector<BYTE> req = ReadRequest(4, 0x80);
    ASSERT_EQ(::send(s, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    BYTE reply[TAVRO_ESL_FIXED_BYTES + 8];
    // The whole reply is read before the socket is closed, so the read is complete and must be
    // counted in the summary.
    EXPECT_TRUE(ReadAll(s, reply, sizeof reply));
    ::close(s);

    ASSERT_TRUE(m_pView->DispatchUntil([this] { return !m_pDlg->IsServing(); }, kWaitMs));
    std::vector<std::string> lines = PaneLines();
    EXPECT_THAT(TakeRunSummary(lines),
                ::testing::HasSubstr("Run Summary: 1 packets, 4 words read, 0 words written, 0 failed"));
    EXPECT_EQ(lines,
              (std::vector<std::string>{"Warning: User Program FPGA MANUALLY!",
                                        "FPGA initialization is done...", "Server Start...", "Client Connect",
                                        "[1] Read Data: 4 Words", "Peer Disconnect!", "Server Stop!", ""}));
    EXPECT_EQ(m_pView->GetItemText(IDC_BUTTON_START_STOP), "Start");
    // A stop by the button logs AppClose; the client's leaving does not, and the pane shows no
    // "FPGA is closed!" line either.
    EXPECT_EQ(BoardLog(), "AppOpen(0);Read(4);"); // not closed
    EXPECT_TRUE(m_pDlg->m_SDK.m_bOpened);
}

TEST_F(DialogTest, ButtonDoesNothingWhileTheEndOfARunIsOnItsWay) {
    OpenDialog(kOneBoard);
    unsigned short nPort = 0;
    ASSERT_TRUE(StartOnFreePort(nPort));
    int s = ConnectLoopback(nPort);
    ASSERT_GE(s, 0);
    ::close(s);
    // The worker ends; nothing is dispatched, so its last message waits.
    for (int i = 0; i < 1000 && m_pDlg->m_Server.IsRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above waits with plain sleeps, up to 1000 times 10 ms. DispatchUntil would also
    // deliver the end message, and the state under test, worker gone but dialog not yet told,
    // would be over.
    ASSERT_FALSE(m_pDlg->m_Server.IsRunning());
    // The log is compared with itself across the click, because a second start would add at least
    // an AppOpen call.
    std::string strLog = BoardLog();
    m_pView->Click(IDC_BUTTON_START_STOP);
    EXPECT_EQ(BoardLog(), strLog); // no new start
    ASSERT_TRUE(m_pView->DispatchUntil([this] { return !m_pDlg->IsServing(); }, kWaitMs));
    EXPECT_EQ(m_pView->GetItemText(IDC_BUTTON_START_STOP), "Start");
    ASSERT_TRUE(StartOnFreePort(nPort)); // and then a new run starts as usual
}

TEST_F(DialogTest, ClosingIsRefusedWhileServingAndEnterNeverCloses) {
    const std::string kRefusal = "Please Stop Server Before Closing the Program!";
    OpenDialog(kOneBoard);
    m_pView->PressKey(VK_RETURN);
    EXPECT_FALSE(m_pView->IsEnded());

    unsigned short nPort = 0;
    ASSERT_TRUE(StartOnFreePort(nPort));
    // Three attempts but two boxes: the close button and Escape are each refused with a message,
    // while Enter is ignored silently.
    m_pView->PressCloseButton();
    m_pView->PressKey(VK_ESCAPE);
    m_pView->PressKey(VK_RETURN);
    EXPECT_FALSE(m_pView->IsEnded());
    EXPECT_EQ(m_Backend.m_Boxes, (std::vector<std::string>{kRefusal, kRefusal}));

    m_pView->Click(IDC_BUTTON_START_STOP);
    ASSERT_TRUE(m_pView->DispatchUntil([this] { return !m_pDlg->IsServing(); }, kWaitMs));
    m_pView->PressKey(VK_RETURN);
    EXPECT_FALSE(m_pView->IsEnded());
    // Once the run is over Escape closes the dialog, and the box count below stays at 2 because
    // nothing was refused.
    m_pView->PressKey(VK_ESCAPE);
    EXPECT_TRUE(m_pView->IsEnded());
    EXPECT_EQ(m_pView->GetEndResult(), IDCANCEL);
    EXPECT_EQ(m_Backend.m_Boxes.size(), 2u);
}

TEST_F(DialogTest, CloseButtonClosesAnIdleDialog) {
    OpenDialog(kOneBoard);
    m_pView->PressCloseButton();
    EXPECT_TRUE(m_pView->IsEnded());
    EXPECT_EQ(m_pView->GetEndResult(), IDCANCEL);
}

TEST_F(DialogTest, PortIsTakenModulo65536) {
    OpenDialog(kOneBoard);
    unsigned short nPort = PickFreePort();
    // Port 40000, for example, is typed as 105536, and its low 16 bits are 40000 again. The sum is
    // computed as int, so it does not wrap before it becomes text.
    m_pView->Type(IDC_EDIT_PORT, std::to_string(nPort + 65536));
    m_pView->Click(IDC_BUTTON_START_STOP);
    ASSERT_EQ(m_pView->GetItemText(IDC_BUTTON_START_STOP), "Stop");
    EXPECT_EQ(m_pDlg->m_Server.GetPort(), nPort);
    // Connecting shows that the server really listens on the reduced port, not merely that it
    // stored the number.
    int s = ConnectLoopback(nPort);
    EXPECT_GE(s, 0);
    if (s >= 0)
        ::close(s);
}

TEST_F(DialogTest, PortInUseReturnsToIdleClosesTheBoardAndSaysWhy) {
    OpenDialog(kOneBoard);
    int hBusy = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at 0, so the system picks a free one; getsockname then tells which, and the
    // socket keeps it occupied while the dialog tries to start.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t nLen = sizeof addr;
    ASSERT_EQ(::bind(hBusy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(hBusy, 1), 0);
    ASSERT_EQ(::getsockname(hBusy, reinterpret_cast<sockaddr*>(&addr), &nLen), 0);
    unsigned nPort = ntohs(addr.sin_port);

    m_pView->Type(IDC_EDIT_PORT, std::to_string(nPort));
    // Clicked directly instead of through StartOnFreePort, since the start must run into this one
    // occupied port.
    m_pView->Click(IDC_BUTTON_START_STOP);
    DispatchPending();
    ::close(hBusy);
    EXPECT_EQ(m_pView->GetItemText(IDC_BUTTON_START_STOP), "Start");
    EXPECT_TRUE(Enabled(IDC_EDIT_PORT));
    EXPECT_FALSE(m_pDlg->IsServing());
    std::vector<std::string> lines = PaneLines();
    // No design file was typed, so the first two lines are the manual programming warning and the
    // initialization message. The reason and the close follow at 2 and 3.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "Port " + std::to_string(nPort) + " Could Not Be Opened - Address already in use");
    EXPECT_EQ(lines[3], "FPGA is closed!");
    EXPECT_EQ(BoardLog(), "AppOpen(0);AppClose(0);");
    // A failed start must detach the dialog from the server again, or the next run would report
    // each message twice.
    EXPECT_TRUE(m_pDlg->m_Server.m_Observers.empty());
}

// One start attempt: a board list, the length of the design path to type, and the box expected in
// answer.
struct RefusalCase {
    const char* szName;
    std::string strBoards;
    size_t nPathChars;
    const char* szBox; // null: the start goes ahead
};

class StartRefusalTest : public DialogTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(StartRefusalTest, RefusesWhatCannotStart) {
    const RefusalCase& c = GetParam();
    OpenDialog(c.strBoards);
    m_pView->Type(IDC_EDIT_DESIGN_FILE, std::string(c.nPathChars, 'p'));
    unsigned short nPort = 0;
    // The result tells whether the dialog is serving, so both outcomes go through the same call.
    bool bServing = StartOnFreePort(nPort);
    if (c.szBox) {
        EXPECT_FALSE(bServing);
        EXPECT_EQ(m_Backend.m_Boxes, std::vector<std::string>{c.szBox});
        // An empty log means the refusal comes before any call to the board.
        EXPECT_EQ(BoardLog(), "");
    } else {
        EXPECT_TRUE(bServing);
        EXPECT_TRUE(m_Backend.m_Boxes.empty());
        EXPECT_EQ(BoardLog(), "ProgramFPGA(0," + std::string(c.nPathChars, 'p') + ");AppOpen(0);");
    }
}

// 259 and 260 characters sit on either side of the limit: the longest accepted path must reach
// ProgramFPGA uncut, and one character more is refused.
INSTANTIATE_TEST_SUITE_P(
    Starts, StartRefusalTest,
    ::testing::Values(
        RefusalCase{"no_board", "", 5, "No FPGA Board to Start: attach a board, then restart the program!"},
        RefusalCase{"path_259", kOneBoard, 259, nullptr},
        RefusalCase{"path_260", kOneBoard, 260, "Design File Path Too Long! (at most 259 characters)"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.szName; });

TEST_F(DialogTest, FailedProgrammingLeavesTheDialogIdle) {
    // Makes the recording library fail its ProgramFPGA call with the reason "fake failure", which
    // the pane must repeat.
    setenv("TAVRO_RECORDING_BOARD_LIBRARY_FAIL", "ProgramFPGA", 1);
    OpenDialog(kOneBoard);
    m_pView->Type(IDC_EDIT_DESIGN_FILE, "bad.bit");
    unsigned short nPort = 0;
    EXPECT_FALSE(StartOnFreePort(nPort));
    DispatchPending();
    // After the library's reason: which file, seen from where, and what the board takes.
    char szCwd[1024];
    // The design file is given as a relative name, so the message adds the working directory it
    // was looked up in; the expected text needs the real one.
    ASSERT_NE(getcwd(szCwd, sizeof szCwd), nullptr);
    EXPECT_EQ(PaneLines(),
              (std::vector<std::string>{"Program FPGA Error - fake failure",
                                        std::string("Design file: bad.bit (in ") + szCwd +
                                            "); the board takes .bit designs for the part 3s500epq208 or "
                                            "3s250epq208",
                                        "FPGA is closed!"}));
    // After the failed programming the board is never opened, so there is no AppClose in the log
    // although the pane says the board is closed.
    EXPECT_EQ(BoardLog(), "ProgramFPGA(0,bad.bit);");
}

TEST_F(DialogTest, NonIntegerPortIsRefusedAndThePreviousPortKept) {
    OpenDialog(kOneBoard);
    unsigned short nPort = 0;
    ASSERT_TRUE(StartOnFreePort(nPort));
    m_pView->Click(IDC_BUTTON_START_STOP);
    ASSERT_TRUE(m_pView->DispatchUntil([this] { return !m_pDlg->IsServing(); }, kWaitMs));
    m_pView->Type(IDC_EDIT_PORT, "20x9");
    m_pView->Click(IDC_BUTTON_START_STOP);
    EXPECT_EQ(m_Backend.m_Boxes, std::vector<std::string>{"Please enter an integer."});
    // The entry is refused as a whole: the leading 20 of "20x9" is not taken as a port.
    EXPECT_EQ(m_pDlg->m_nServerPort, 0); // the previous entry
    EXPECT_EQ(m_pView->GetItemText(IDC_BUTTON_START_STOP), "Stop");
}

TEST_F(DialogTest, BrowseTakesTheChosenPathAndCancelKeepsTheOld) {
    OpenDialog(kOneBoard);
    m_pView->Type(IDC_EDIT_DESIGN_FILE, "old.bit");
    // The backend confirms no file until m_bConfirmFile is set, so this first click acts as a
    // cancelled file box. It still records the filter it was given.
    m_pView->Click(IDC_BUTTON_BROWSE);
    EXPECT_EQ(m_Backend.m_strLastFilter, "FPGA File (*.bit;*.rbf)|*.bit;*.rbf|all files (*.*)|*.*||");
    EXPECT_EQ(m_pView->GetItemText(IDC_EDIT_DESIGN_FILE), "old.bit");
    m_Backend.m_bConfirmFile = true;
    m_Backend.m_strFile = "/designs/new top.bit";
    m_pView->Click(IDC_BUTTON_BROWSE);
    EXPECT_EQ(m_pView->GetItemText(IDC_EDIT_DESIGN_FILE), "/designs/new top.bit");
    // The chosen path must reach the dialog's member as well as the visible field.
    EXPECT_EQ(m_pDlg->m_strDesignFile, "/designs/new top.bit");
}

TEST_F(DialogTest, SystemMenuOpensTheAboutBox) {
    OpenDialog(kOneBoard);
    EXPECT_EQ(m_pView->GetSystemMenuItems(), (std::vector<std::string>{"", "關於 Corvane_Server(&A)..."}));
    EXPECT_EQ(m_pView->GetIcon(true), LoadIconResource(IDR_MAINFRAME));
    EXPECT_EQ(m_pView->GetIcon(false), LoadIconResource(IDR_MAINFRAME));
    m_pView->SysCommand(IDM_ABOUTBOX | 0x3); // the low four bits do not count
    m_pView->SysCommand(0xF060);             // another command: default processing
    // One entry for two commands: the first opened the box in spite of its low bits, and the
    // second opened none.
    EXPECT_EQ(m_Backend.m_ModalTemplates, std::vector<UINT>{IDD_ABOUTBOX});
}

// While serving, a busy worker wakes the dialog for none of its messages: the
// pane timer shows them, all of them, in order.
TEST_F(DialogTest, ServingWorkerMessagesWaitForThePaneTimer) {
    OpenDialog(kOneBoard);
    unsigned short nPort = 0;
    ASSERT_TRUE(StartOnFreePort(nPort));
    // Clears the messages of the start first, so that the line and post counts taken next change
    // only through the worker below.
    DispatchPending();
    const size_t nBefore = PaneLines().size();
    const int nPostsBefore = m_pView->GetPostCount();
    constexpr int kTexts = 300; // within the pane's history
    std::thread worker([this] {
        for (int i = 0; i < kTexts; ++i)
            m_pDlg->Update(MSG_SERVER_INFO, ("[" + std::to_string(i) + "] Read Data: 2 Words").c_str());
    });
    // Joined before the count is read, so all 300 updates have been made. This thread dispatches
    // nothing meanwhile.
    worker.join();
    EXPECT_EQ(m_pView->GetPostCount(), nPostsBefore);
    // No message was posted for these lines, so only the timer can bring them to the pane while
    // this loop dispatches.
    ASSERT_TRUE(m_pView->DispatchUntil([&] { return PaneLines().size() == nBefore + kTexts; }, kWaitMs));
    std::vector<std::string> lines = PaneLines();
    for (int i = 0; i < kTexts; ++i)
        ASSERT_EQ(lines[nBefore + static_cast<size_t>(i)], "[" + std::to_string(i) + "] Read Data: 2 Words");

    // The end of the run is still posted, and after it messages are posted again.
    m_pView->Click(IDC_BUTTON_START_STOP);
    ASSERT_TRUE(m_pView->DispatchUntil([this] { return !m_pDlg->IsServing(); }, kWaitMs));
    const int nPostsIdle = m_pView->GetPostCount();
    m_pDlg->Update(MSG_BOARD, "idle");
    EXPECT_EQ(m_pView->GetPostCount(), nPostsIdle + 1);
}

TEST_F(DialogTest, QueuedTextsAreShownOnceAndInOrderAcrossThreads) {
    OpenDialog(kOneBoard);
    constexpr int kTexts = 500;
    // The dialog is idle here, so updates are posted, and this thread dispatches while the worker
    // is still adding to the queue.
    std::thread worker([this] {
        for (int i = 0; i < kTexts; ++i)
            m_pDlg->Update(MSG_SERVER_INFO, std::to_string(i).c_str());
        m_pDlg->Update(MSG_SERVER_ENDED, "");
    });
    // WM_SERVER_ENDED empties the queue; later WM_SERVER_MESSAGEs find it empty.
    m_pView->DispatchUntil([this] { return PaneLines().size() == kTexts + 1; }, kWaitMs);
    worker.join();
    // Picks up what is left after the worker has ended. The result of the wait above is not
    // checked; the line count below decides, 500 texts plus the empty line of the end.
    DispatchPending();
    std::vector<std::string> lines = PaneLines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kTexts + 1));
    for (int i = 0; i < kTexts; ++i)
        ASSERT_EQ(lines[static_cast<size_t>(i)], std::to_string(i));
    EXPECT_EQ(lines.back(), "");
}

// The pane keeps the newest lines only: past CORVANE_PANE_MAX_LINES the
// oldest CORVANE_PANE_TRIM_LINES go, so a long run's memory stays flat, and
// what it shows ends with the newest message.
TEST_F(DialogTest, PaneKeepsABoundedHistoryOfTheNewestLines) {
    OpenDialog(kOneBoard);
    constexpr int kTexts = 2550;
    // Dispatching after each text lets the pane grow line by line and trim as it goes, as in a
    // long run.
    for (int i = 0; i < kTexts; ++i) {
        m_pDlg->Update(MSG_SERVER_INFO, std::to_string(i).c_str());
        DispatchPending();
    }
    std::vector<std::string> lines = PaneLines();
    ASSERT_LE(lines.size(), static_cast<size_t>(CORVANE_PANE_MAX_LINES));
    // A trim from one line over the maximum leaves MAX + 1 - TRIM lines, so the count stays
    // strictly above MAX - TRIM.
    ASSERT_GT(lines.size(), static_cast<size_t>(CORVANE_PANE_MAX_LINES - CORVANE_PANE_TRIM_LINES));
    // The lines kept must be the newest, without a gap. If 2000 were left, the first would be 550
    // and the last 2549.
    for (size_t i = 0; i < lines.size(); ++i)
        ASSERT_EQ(lines[i], std::to_string(kTexts - static_cast<int>(lines.size()) + static_cast<int>(i)));
    // A new line still lands behind the newest one.
    m_pDlg->Update(MSG_SERVER_INFO, "last");
    DispatchPending();
    EXPECT_EQ(PaneLines().back(), "last");
}
