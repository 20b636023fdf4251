// The board library loader against the fake board library: messages and
// states of open, close and transfers, and the lock that keeps Close away from
// a transfer in progress.
#include "TestSupport.h"

#include <TAVRO_SDK.h>

#include <gtest/gtest.h>

#include <platform/dynload.h>
#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <chrono>
#include <future>

#include <string>
#include <thread>
#include <vector>

using namespace corvane_test;

namespace {

using Texts = std::vector<std::string>;

bool FakeLibraryStillLoaded(const char* szSdkDir) {
    const std::string path = std::string(szSdkDir) + "/SDK_DLLs/QDNBOARD8.dll";
#ifdef _WIN32
    // Without taking a reference: the module of that path, if any is mapped.
    return GetModuleHandleA(path.c_str()) != nullptr;
#else
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr)
        dlclose(h);
    return h != nullptr;
#endif
}

// The working directory as the loader names it in its messages.
std::string WorkingDirectoryText() {
    char szDir[1024];
    return GetCurrentDirectoryA(sizeof szDir, szDir) ? szDir : "?";
}

// The system's reason for a board library that is not there.
std::string MissingLibraryReason() {
#ifdef _WIN32
    if (HMODULE h = LoadLibraryFromWorkingDirectory(".\\SDK_DLLs\\QDNBOARD8.dll")) {
        FreeLibrary(h);
        return "(the library is there)";
    }
    return LoadLibraryErrorText();
#else
    return "./SDK_DLLs/QDNBOARD8.dll: cannot open shared object file: No such file or directory";
#endif
}

class Loader : public ::testing::Test {
  protected:
    // Attaches obs before Open so that a failed open prints what was reported, then clears it so
    // that a test compares only its own messages. A failed ASSERT_TRUE in this helper returns from
    // the helper alone; the calling test goes on.
    void OpenBoard(const char* szModel = "QDN8 Board 1", const char* szDesign = "design.bit") {
        sdk.SelectBoard(szModel);
        std::snprintf(sdk.m_szDesignFile, sizeof(sdk.m_szDesignFile), "%s", szDesign);
        sdk.Attach(&obs);
        ASSERT_TRUE(sdk.Open()) << testing::PrintToString(obs.Texts());
        obs.Clear();
    }

    CurrentDir cwd{CORVANE_FAKE_SDK_DIR};
    FakeBoardLibrary fake;
    RecordingObserver obs;
    CTAVRO_SDK sdk;
};

TEST_F(Loader, OpenProgramsThenOpensAndReportsEachOutcome) {
    struct Case {
        const char* szDesign;
        unsigned nFailures;
        bool bOpened;
        Texts texts;
        std::string log;
    } cases[] = {
        {"a.bit", 0, true, {"FPGA initialization is done..."}, "program(1,a.bit) open(1)"},
        {"", 0, true, {"Warning: User Program FPGA MANUALLY!", "FPGA initialization is done..."}, "open(1)"},
        {"a.bit", FAKE_FAIL_PROGRAM, false,
         {"Program FPGA Error - no DONE",
          "Design file: a.bit (in " + WorkingDirectoryText() +
              "); the board takes .bit designs for the part 3s500epq208 or 3s250epq208"},
         "program(1,a.bit)"},
        {"a.bit", FAKE_FAIL_OPEN, false, {"FPGA Open Error - no DONE"}, "program(1,a.bit) open(1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.szDesign) + " failures " + std::to_string(c.nFailures));
        FakeBoardLibrary again; // fresh fake state per case
        again.Fail(c.nFailures, "no DONE");
        sdk.SelectBoard("QDN8 Board 1");
        std::snprintf(sdk.m_szDesignFile, sizeof(sdk.m_szDesignFile), "%s", c.szDesign);
        sdk.Attach(&obs);
        obs.Clear();
        EXPECT_EQ(sdk.Open(), c.bOpened);
        EXPECT_EQ(obs.Texts(), c.texts);
        EXPECT_EQ(again.Log(), c.log);
        EXPECT_TRUE(sdk.m_bLibLoaded) << "a failed program or open leaves the library bound";
        EXPECT_EQ(sdk.m_bOpened, c.bOpened);
        sdk.Close();
        EXPECT_FALSE(sdk.m_bLibLoaded);
    }
}

TEST_F(Loader, MissingOrIncompleteLibraryIsNotFoundAndNotKept) {
    sdk.Attach(&obs);
    {
        CurrentDir empty(CORVANE_FAKE_SDK_EMPTY_DIR);
        sdk.SelectBoard("QDN8 Board 0");
        EXPECT_FALSE(sdk.Open());
        // The message, then where it looked and the system's reason.
        EXPECT_EQ(obs.Texts(), (Texts{"Warning: User Program FPGA MANUALLY!", "DLL Not Found!",
                                      "Looked for .\\SDK_DLLs\\QDNBOARD8.dll in " + WorkingDirectoryText() +
                                          ": " + MissingLibraryReason()}));
    }
    obs.Clear();
    {
        CurrentDir noExport(CORVANE_FAKE_SDK_NOEXPORT_DIR);
        std::snprintf(sdk.m_szDesignFile, sizeof(sdk.m_szDesignFile), "a.bit");
        EXPECT_FALSE(sdk.Open());
        EXPECT_EQ(obs.Texts(), (Texts{"DLL Not Found!", "Looked for .\\SDK_DLLs\\QDNBOARD8.dll in " + WorkingDirectoryText() +
                                                        ": the library lacks one of the six exports"}));
        EXPECT_FALSE(sdk.m_bLibLoaded);
        EXPECT_FALSE(FakeLibraryStillLoaded(CORVANE_FAKE_SDK_NOEXPORT_DIR));
        EXPECT_TRUE(FakeLibraryStillLoaded(CORVANE_FAKE_SDK_DIR)) << "the fixture's own reference is seen";
    }
    // A library of no known model is refused even though it loads (a link to the fake).
    EXPECT_FALSE(sdk.LoadBoardLibrary(".\\SDK_DLLs\\OTHERBOARD.dll"));
    EXPECT_TRUE(sdk.LoadBoardLibrary(".\\SDK_DLLs\\QDNBOARD8.dll"));
    sdk.FreeBoardLibrary();
}

TEST_F(Loader, BoardIndexIsTheLastCharacterOfTheModel) {
    // A last character that is no digit, or an empty model, gives index 0. "QDN8 Board 10" also
    // gives 0, because just its final '0' counts, not the number 10.
    const std::pair<const char*, int> cases[] = {
        {"QDN8 Board 1", 1}, {"QDN8 Board 0", 0}, {"QDN8-A", 0}, {"", 0}, {"QDN8 Board 10", 0}, {"7", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        sdk.SelectBoard(c.first);
        EXPECT_EQ(sdk.m_nBoardIdx, c.second);
        EXPECT_STREQ(sdk.m_szDllName, "QDNBOARD8.dll");
    }
    // The last case left index 7, so the 0 expected here shows that a null model resets the index
    // instead of keeping the old one.
    sdk.SelectBoard(nullptr);
    EXPECT_EQ(sdk.m_nBoardIdx, 0);
}

TEST_F(Loader, CloseReportsAlwaysAndDetachesAll) {
    sdk.Attach(&obs);
    // Close on a loader that never opened still reports, and it empties the observer list after
    // reporting. OpenBoard below attaches obs anew.
    sdk.Close(); // idle
    EXPECT_EQ(obs.Texts(), (Texts{"FPGA is closed!"}));
    EXPECT_TRUE(sdk.m_Observers.empty());

    OpenBoard();
    fake.Fail(FAKE_FAIL_CLOSE, "pipe stuck");
    // A failing close in the library doesn't stop the teardown: Close returns true, and the loader
    // ends up closed and unbound.
    EXPECT_TRUE(sdk.Close());
    EXPECT_EQ(obs.Texts(), (Texts{"FPGA Close Error pipe stuck", "FPGA is closed!"}));
    EXPECT_FALSE(sdk.m_bOpened);
    EXPECT_FALSE(sdk.m_bLibLoaded);
}

TEST_F(Loader, SelectBoardClosesSilentlyAndKeepsObservers) {
    OpenBoard("QDN8 Board 1");
    sdk.SelectBoard("QDN8 Board 0");
    EXPECT_TRUE(obs.Texts().empty());
    EXPECT_EQ(sdk.m_Observers.size(), 1u);
    EXPECT_FALSE(sdk.m_bOpened);
    // The log ends with close(1) and has no open(0): selecting a board closes the old one, and
    // opening the new one takes a separate Open.
    EXPECT_EQ(fake.Log(), "program(1,design.bit) open(1) close(1)");
}

TEST_F(Loader, TransfersCarryLatenciesAndFailuresReportTheLibraryText) {
    OpenBoard();
    // in starts as 0xFFFF so that its later equality with out can come only from the read.
    std::vector<WORD> out = {1, 2, 3, 4}, in(4, 0xFFFF);
    ASSERT_TRUE(sdk.ESLWriteData(out.data(), 4, 0x10));
    EXPECT_EQ(std::vector<DWORD>(sdk.m_dwLatency, sdk.m_dwLatency + 3), (std::vector<DWORD>{21, 22, 23}));
    ASSERT_TRUE(sdk.ESLReadData(in.data(), 4, 0x10));
    EXPECT_EQ(in, out);
    EXPECT_EQ(std::vector<DWORD>(sdk.m_dwLatency, sdk.m_dwLatency + 3), (std::vector<DWORD>{11, 12, 13}));

    fake.Fail(FAKE_FAIL_READ | FAKE_FAIL_WRITE, "time-out");
    std::vector<WORD> untouched(4, 0xAAAA);
    EXPECT_FALSE(sdk.ESLReadData(untouched.data(), 4, 0x10));
    // The successful read before left 11, 12, 13 here, so the zeros show that a failed transfer
    // clears the latencies.
    EXPECT_EQ(std::vector<DWORD>(sdk.m_dwLatency, sdk.m_dwLatency + 3), (std::vector<DWORD>{0, 0, 0}));
    EXPECT_FALSE(sdk.ESLWriteData(out.data(), 4, 0x10));
    EXPECT_EQ(obs.Texts(), (Texts{"FPGA Read Error time-out", "FPGA Write Error time-out"}));
    // Both failed transfers appear in the log too, so they got as far as the library, unlike
    // transfers on a closed loader.
    EXPECT_EQ(fake.Log(), "program(1,design.bit) open(1) write(1,0x10,4) read(1,0x10,4) read(1,0x10,4) "
                          "write(1,0x10,4)");
}

TEST_F(Loader, TransferOnClosedLoaderFailsWithoutTheLibrary) {
    OpenBoard();
    sdk.Close();
    // Close detached obs, so it has to be attached again to hear the two failures.
    sdk.Attach(&obs);
    obs.Clear();
    const std::string logBefore = fake.Log();
    WORD w[2] = {7, 7};
    EXPECT_FALSE(sdk.ESLWriteData(w, 2, 0));
    EXPECT_FALSE(sdk.ESLReadData(w, 2, 0));
    EXPECT_EQ(obs.Texts(), (Texts{"FPGA Write Error Board is closed", "FPGA Read Error Board is closed"}));
    EXPECT_EQ(fake.Log(), logBefore) << "no call may reach a released library";
    EXPECT_EQ(w[0], 7);
}

// Close from the owner's thread while the worker's transfer is still inside
// the library: the board is closed only after the transfer has returned.
TEST_F(Loader, CloseWaitsForTheTransferInProgress) {
    OpenBoard();
    // The hold must be in place before the worker starts, or the write could finish before Close
    // is called.
    fake.Hold(true);
    std::vector<WORD> data(8, 0x1234);
    bool bWriteOk = false;
    std::thread worker([&] { bWriteOk = sdk.ESLWriteData(data.data(), 8, 0x20); });
    // Without this wait, Close could run before the write has entered the library, and the write
    // would then fail on a closed board.
    fake.WaitHeld();
    std::thread closer([&] { sdk.Close(); });
    // Give Close every chance to overtake the held transfer; the check below
    // is on the order of calls, never on time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Has to come before the joins: the worker is held inside the library and the closer waits for
    // the worker, so neither join could return.
    fake.Hold(false);
    worker.join();
    closer.join();
    // bWriteOk is a plain bool written by the worker; reading it is free of a race because the
    // join has already happened.
    EXPECT_TRUE(bWriteOk);
    EXPECT_EQ(fake.Log(), "program(1,design.bit) open(1) write-begin(1,0x20,8) write(1,0x20,8) close(1)");
}

} // namespace

namespace {

// Close while the transfer it must cancel has not begun its wait yet: the
// first cancel finds nothing to end, so Close repeats it until the transfer
// has returned instead of waiting out the board.
TEST_F(Loader, CloseRepeatsItsCancelUntilTheTransferHasEnded) {
    OpenBoard();
    fake.SetCancel("ESLWriteData: can not send the data (cancelled)!", 200);
    fake.Hold(true);
    std::vector<WORD> data(8, 0x1234);
    bool bWriteOk = true;
    std::thread worker([&] { bWriteOk = sdk.ESLWriteData(data.data(), 8, 0x20); });
    for (int i = 0; i < 1000 && fake.Log().find("write-begin") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::promise<void> closed;
    std::thread closer([&] {
        sdk.Close();
        closed.set_value();
    });
    const bool bClosedInTime = closed.get_future().wait_for(kWatchdog / 3) == std::future_status::ready;
    fake.Hold(false); // lets a Close that lost its cancel end the test
    worker.join();
    closer.join();
    EXPECT_TRUE(bClosedInTime) << "the cancel was lost: " << fake.Log();
    EXPECT_FALSE(bWriteOk);
    EXPECT_EQ(fake.Log(), "program(1,design.bit) open(1) write-begin(1,0x20,8) write-cancelled(1) close(1)");
}

// A transfer that Close cancelled says so, also when the library calls the
// cancel a USB error; a failure of the board itself keeps the library's text.
TEST_F(Loader, ATransferCancelledByCloseSaysItWasCancelled) {
    struct Case {
        const char* szLibraryText;
        const char* szMessage;
    } cases[] = {
        {"ESLReadData USB error!", "FPGA Read Error Transfer cancelled: the board is being closed"},
        {"ESLReadData: reply (cancelled)!", "FPGA Read Error ESLReadData: reply (cancelled)!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szLibraryText);
        OpenBoard();
        fake.SetCancel(c.szLibraryText);
        fake.Hold(true);
        std::vector<WORD> data(4);
        std::thread worker([&] { sdk.ESLReadData(data.data(), 4, 0); });
        fake.WaitHeld();
        sdk.Close();
        worker.join();
        fake.Hold(false);
        const Texts texts = obs.Texts();
        EXPECT_EQ(texts, (Texts{"FPGA is closed!", c.szMessage})) << testing::PrintToString(texts);
    }
    OpenBoard();
    fake.Fail(FAKE_FAIL_READ, "ESLReadData USB error!");
    std::vector<WORD> data(4);
    EXPECT_FALSE(sdk.ESLReadData(data.data(), 4, 0));
    EXPECT_EQ(obs.Texts(), (Texts{"FPGA Read Error ESLReadData USB error!"}));
}

// A board that was gone is closed, programmed with the run's design and opened
// again before the next transfer, as often as it takes; a board that only did
// not answer in time is left to the library.
TEST_F(Loader, AGoneBoardIsOpenedAgainBeforeTheNextTransfer) {
    OpenBoard();
    std::vector<WORD> data(2, 0x55);
    fake.Fail(FAKE_FAIL_READ, "ESLReadData time out(5 sec.)!");
    EXPECT_FALSE(sdk.ESLReadData(data.data(), 2, 0));
    fake.Fail(FAKE_FAIL_READ, "ESLReadData: can not send the request (board is gone)!");
    EXPECT_FALSE(sdk.ESLReadData(data.data(), 2, 0));
    fake.Fail(FAKE_FAIL_PROGRAM, "no board");
    EXPECT_FALSE(sdk.ESLWriteData(data.data(), 2, 0));
    fake.Fail(0, "");
    EXPECT_TRUE(sdk.ESLWriteData(data.data(), 2, 4));
    EXPECT_EQ(std::vector<DWORD>(sdk.m_dwLatency, sdk.m_dwLatency + 3), (std::vector<DWORD>{21, 22, 23}));
    EXPECT_TRUE(sdk.ESLReadData(data.data(), 2, 4));
    EXPECT_EQ(obs.Texts(), (Texts{"FPGA Read Error ESLReadData time out(5 sec.)!",
                                  "FPGA Read Error ESLReadData: can not send the request (board is gone)!",
                                  "FPGA Write Error Program FPGA Error - no board",
                                  "FPGA Reopened: Board Answers Again"}));
    EXPECT_EQ(fake.Log(), "program(1,design.bit) open(1) read(1,0x0,2) read(1,0x0,2) close(1) program(1,design.bit) "
                          "program(1,design.bit) open(1) write(1,0x4,2) read(1,0x4,2)");
    sdk.Close();
    EXPECT_EQ(fake.Log().substr(fake.Log().size() - 8), "close(1)");

    // Without a design file (a board programmed by hand) it is only opened.
    OpenBoard("QDN8 Board 0", "");
    fake.Fail(FAKE_FAIL_WRITE, "ESLWriteData: can not send the data (board is gone)!");
    EXPECT_FALSE(sdk.ESLWriteData(data.data(), 2, 0));
    fake.Fail(0, "");
    EXPECT_TRUE(sdk.ESLWriteData(data.data(), 2, 0));
    const std::string log = fake.Log();
    EXPECT_EQ(log.substr(log.rfind("open(0)") - 9), "close(0) open(0) write(0,0x0,2)");
}

// CancelOpen from another thread ends the programming in progress: Open
// fails, and nothing is opened.
TEST_F(Loader, CancelOpenEndsTheProgrammingInProgress) {
    sdk.SelectBoard("QDN8 Board 1");
    std::snprintf(sdk.m_szDesignFile, sizeof(sdk.m_szDesignFile), "design.bit");
    sdk.Attach(&obs);
    fake.SetCancel("ProgramFPGA: cancelled!");
    fake.Hold(true);
    bool bOpened = true;
    std::thread opener([&] { bOpened = sdk.Open(); });
    fake.WaitHeld();
    sdk.CancelOpen();
    opener.join();
    fake.Hold(false);
    EXPECT_FALSE(bOpened);
    EXPECT_FALSE(sdk.IsOpen());
    EXPECT_EQ(obs.Texts().front(), "Program FPGA Error - ProgramFPGA: cancelled!");
    EXPECT_EQ(fake.Log(), "program-begin(1) program-cancelled(1)");
    sdk.CancelOpen(); // no Open under way: nothing
    sdk.Close();
}

} // namespace
