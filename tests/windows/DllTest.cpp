// The Windows build's own checks: the kit's headers stand beside the
// system's in one unit, and the two DLLs are bound and called the way the
// server binds them (board library from .\SDK_DLLs below the working
// directory, enumeration library by bare name beside the program). Under
// Wine no board's driver is installed, so every board operation meets the
// real "no such device" path of the Win32 calls.
#include <platform/devio.h>
#include <platform/dravik.h>
#include <platform/dynload.h>
#include <platform/winsock.h>
#include <platform/winthread.h>
#include <platform/wintypes.h>

#include <ESLPacket.h>
#include <QDNBOARD8.h>
#include <TAVRO_types.h>

#include <setupapi.h>
#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>

// One set of names: the packet's and the library's DWORD is the system's.
static_assert(std::is_same<DWORD, ::DWORD>::value, "one DWORD");
static_assert(sizeof(DWORD) == 4 && sizeof(WORD) == 2 && sizeof(BYTE) == 1, "Windows widths");
static_assert(sizeof(tavro::DWORD) == 4, "the kit's own DWORD keeps 32 bits");
static_assert(sizeof(TAVRO_ESL_PKT_HEADER) + TAVRO_ESL_PAYLOAD_WIRE_BYTES == 36, "wire layout");
static_assert(sizeof(BOARD_INFO) == 68, "enumeration record");

namespace {

// Binds a DLL for one test and resolves its exports as the server does:
// through the generic function type, so no FARPROC cast warns.
class Library {
  public:
    explicit Library(const char* szPath) : m_h(LoadLibraryA(szPath)) {}
    ~Library() {
        if (m_h != nullptr)
            FreeLibrary(m_h);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    bool Loaded() const { return m_h != nullptr; }
    template <class Fn> Fn Get(const char* szName) const {
        return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(m_h, szName)));
    }

  private:
    HMODULE m_h;
};

constexpr const char* kBoardLibrary = ".\\SDK_DLLs\\QDNBOARD8.dll";

TEST(BoardLibrary, BindsFromSdkDllsAndAnswersWithoutABoard) {
    Library lib(kBoardLibrary);
    ASSERT_TRUE(lib.Loaded()) << kBoardLibrary << ": " << LoadLibraryErrorText();
    auto open = lib.Get<bool (*)(int)>("TAVRO_QDN8_AppOpen");
    auto close = lib.Get<bool (*)(int)>("TAVRO_QDN8_AppClose");
    auto cancel = lib.Get<bool (*)(int)>("TAVRO_QDN8_CancelTransfer");
    auto lastError = lib.Get<const char* (*)(int)>("TAVRO_QDN8_GetLastErrorMsg");
    auto program = lib.Get<bool (*)(int, const char*)>("TAVRO_QDN8_ProgramFPGA");
    ASSERT_TRUE(open && close && cancel && lastError && program);
    for (const char* szName : {"TAVRO_QDN8_ESLReadData", "TAVRO_QDN8_ESLWriteData", "TAVRO_QDN8_AppReset",
                               "TAVRO_QDN8_AppChannelSelector", "TAVRO_QDN8_WaitInterrupt"})
        EXPECT_NE(lib.Get<void (*)()>(szName), nullptr) << szName;
    EXPECT_EQ(lib.Get<void (*)()>("_ZN4qdn89PipeWriteEPNS_7UsbPipeEPKvm"), nullptr) << "internals stay inside";

    EXPECT_STREQ(lastError(0), "");
    EXPECT_STREQ(lastError(5), "Exceed max board count.");
    // SetupAPI lists no interface of the board's class: the first pipe fails.
    EXPECT_FALSE(open(0));
    EXPECT_STREQ(lastError(0), "Can not open this board for write!");
    EXPECT_FALSE(open(1));
    EXPECT_STREQ(lastError(1), "Can not open this board for write!");
    EXPECT_TRUE(close(0)) << "closing a board that is not open";
    EXPECT_FALSE(cancel(0)) << "no call in progress: nothing to end";
    EXPECT_FALSE(cancel(2));
    EXPECT_FALSE(program(0, "no-such-design.bit"));
    EXPECT_NE(std::string(lastError(0)), "Can not open this board for write!") << "the file is checked first";
}

// Files written by make-bitfile.exe (run before this test) pass or fail the
// design-file checks, which come before the board.
TEST(BoardLibrary, ReadsTheDesignFilesTheWindowsToolWrites) {
    Library lib(kBoardLibrary);
    ASSERT_TRUE(lib.Loaded()) << LoadLibraryErrorText();
    auto program = lib.Get<bool (*)(int, const char*)>("TAVRO_QDN8_ProgramFPGA");
    auto lastError = lib.Get<const char* (*)(int)>("TAVRO_QDN8_GetLastErrorMsg");
    ASSERT_TRUE(program && lastError);
    EXPECT_FALSE(program(0, WINDOWS_BIT_DIR "/valid.bit"));
    EXPECT_STREQ(lastError(0), "USB Driver Can NOT be open") << "a valid file gets as far as the board";
    EXPECT_FALSE(program(0, WINDOWS_BIT_DIR "/clock.bit"));
    EXPECT_STREQ(lastError(0), "Clock Type Error");
}

// ".\SDK_DLLs" is below the working directory, as on Linux, although the
// system's own search for a relative path tries the program's folder first.
TEST(BoardLibrary, SdkDllsIsTakenFromTheWorkingDirectory) {
    char szBin[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryA(sizeof szBin, szBin), 0u);
    const std::string strEmpty = std::string(szBin) + "\\empty-working-directory";
    CreateDirectoryA(strEmpty.c_str(), nullptr);
    ASSERT_TRUE(SetCurrentDirectoryA(strEmpty.c_str()));
    HMODULE hSystem = LoadLibraryA(kBoardLibrary);
    HMODULE hOurs = LoadLibraryFromWorkingDirectory(kBoardLibrary);
    EXPECT_NE(hSystem, nullptr) << "the system finds the program's copy";
    EXPECT_EQ(hOurs, nullptr) << "nothing below this working directory";
    EXPECT_TRUE(SetCurrentDirectoryA(szBin));
    HMODULE hBack = LoadLibraryFromWorkingDirectory(kBoardLibrary);
    EXPECT_EQ(hBack, hSystem) << "back in bin/ it is the same module";
    for (HMODULE h : {hSystem, hOurs, hBack})
        if (h != nullptr)
            FreeLibrary(h);
    RemoveDirectoryA(strEmpty.c_str());
}

TEST(BoardLibrary, MissingLibraryIsReportedWithTheSystemsReason) {
    Library lib(".\\SDK_DLLs\\NoSuchBoard.dll");
    EXPECT_FALSE(lib.Loaded());
    EXPECT_STRNE(LoadLibraryErrorText(), "");
}

TEST(Enumeration, FindsNoBoardAndSaysWhereItLooked) {
    Library lib("Dravik.dll");
    ASSERT_TRUE(lib.Loaded()) << LoadLibraryErrorText();
    auto enumBoards = lib.Get<PFN_EnumUSBBoard>("EnumUSBBoard");
    auto info = lib.Get<PFN_GetBoardInfo>("GetBoardInfo");
    auto lastErr = lib.Get<PFN_GetLastErrCode>("GetLastErrCode");
    auto count = lib.Get<PFN_GetBoardCnt>("GetBoardCnt");
    auto place = lib.Get<PFN_DravikBoardPlace>(DRAVIK_BOARD_PLACE_EXPORT);
    ASSERT_TRUE(enumBoards && info && lastErr && count && place);
    EXPECT_EQ(enumBoards(0, 0), 0);
    EXPECT_EQ(count(), 0);
    BOARD_INFO board;
    std::memset(&board, 0x5A, sizeof board);
    EXPECT_EQ(info(0, &board), 0);
    EXPECT_EQ(lastErr(), DRAVIK_ERR_BAD_INDEX);
    EXPECT_EQ(board.BoardName[0], 0x5A) << "untouched";
    EXPECT_NE(std::string(place()).find("{8ADBB509-5F2B-431B-B9B6-C8A83157A271}"), std::string::npos) << place();
    EXPECT_EQ(DevioEnumBoards(nullptr, 0), 0) << "the device layer agrees";
}

TEST(Winsock, StartsVersionTwoTwo) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(s, INVALID_SOCKET);
    if (s != INVALID_SOCKET) {
        EXPECT_EQ(closesocket(s), 0);
    }
    EXPECT_EQ(WSACleanup(), 0);
}

} // namespace
