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
    const std::pair<const char*, int> cases[] = {
        {"QDN8 Board 1", 1}, {"QDN8 Board 0", 0}, {"QDN8-A", 0}, {"", 0}, {"QDN8 Board 10", 0}, {"7", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        sdk.SelectBoard(c.first);
        EXPECT_EQ(sdk.m_nBoardIdx, c.second);
        EXPECT_STREQ(sdk.m_szDllName, "QDNBOARD8.dll");
    }
    sdk.SelectBoard(nullptr);
    EXPECT_EQ(sdk.m_nBoardIdx, 0);
}

TEST_F(Loader, CloseReportsAlwaysAndDetachesAll) {
    sdk.Attach(&obs);
    sdk.Close(); // idle
    EXPECT_EQ(obs.Texts(), (Texts{"FPGA is closed!"}));
    EXPECT_TRUE(sdk.m_Observers.empty());

    OpenBoard();
    fake.Fail(FAKE_FAIL_CLOSE, "pipe stuck");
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
    EXPECT_EQ(fake.Log(), "program(1,design.bit) open(1) close(1)");
}

TEST_F(Loader, TransfersCarryLatenciesAndFailuresReportTheLibraryText) {
    OpenBoard();
    std::vector<WORD> out = {1, 2, 3, 4}, in(4, 0xFFFF);
    ASSERT_TRUE(sdk.ESLWriteData(out.data(), 4, 0x10));
    EXPECT_EQ(std::vector<DWORD>(sdk.m_dwLatency, sdk.m_dwLatency + 3), (std::vector<DWORD>{21, 22, 23}));
    ASSERT_TRUE(sdk.ESLReadData(in.data(), 4, 0x10));
    EXPECT_EQ(in, out);
    EXPECT_EQ(std::vector<DWORD>(sdk.m_dwLatency, sdk.m_dwLatency + 3), (std::vector<DWORD>{11, 12, 13}));

    fake.Fail(FAKE_FAIL_READ | FAKE_FAIL_WRITE, "time-out");
    std::vector<WORD> untouched(4, 0xAAAA);
    EXPECT_FALSE(sdk.ESLReadData(untouched.data(), 4, 0x10));
    EXPECT_EQ(std::vector<DWORD>(sdk.m_dwLatency, sdk.m_dwLatency + 3), (std::vector<DWORD>{0, 0, 0}));
    EXPECT_FALSE(sdk.ESLWriteData(out.data(), 4, 0x10));
    EXPECT_EQ(obs.Texts(), (Texts{"FPGA Read Error time-out", "FPGA Write Error time-out"}));
    EXPECT_EQ(fake.Log(), "program(1,design.bit) open(1) write(1,0x10,4) read(1,0x10,4) read(1,0x10,4) "
                          "write(1,0x10,4)");
}

TEST_F(Loader, TransferOnClosedLoaderFailsWithoutTheLibrary) {
    OpenBoard();
    sdk.Close();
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
    fake.Hold(true);
    std::vector<WORD> data(8, 0x1234);
    bool bWriteOk = false;
    std::thread worker([&] { bWriteOk = sdk.ESLWriteData(data.data(), 8, 0x20); });
    fake.WaitHeld();
    std::thread closer([&] { sdk.Close(); });
    // Give Close every chance to overtake the held transfer; the check below
    // is on the order of calls, never on time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fake.Hold(false);
    worker.join();
    closer.join();
    EXPECT_TRUE(bWriteOk);
    EXPECT_EQ(fake.Log(), "program(1,design.bit) open(1) write-begin(1,0x20,8) write(1,0x20,8) close(1)");
}

} // namespace
