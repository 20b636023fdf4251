// The exports end to end against the board emulator: open and its checks,
// ESL transfers with the emulator's cycle model, FIFO and interrupt
// transfers, and FPGA configuration from generated design files. The cases
// the Windows build runs too are in ExportSuite.h; the ones here read the
// library's insides or the device layer's board list.
#include "EmulatorRig.h"

#include <Board.h>
#include <EmulatorProcess.h>
#include <QDNBOARD8.h>
#include <bitgen/BitFile.h>
#include <platform/devio.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using qdn8test::Last;
using tavro::test::EmulatorProcess;
namespace cases = qdn8test::cases;

namespace {

class Emulated : public ::testing::Test {
  protected:
    void TearDown() override {
        TAVRO_QDN8_AppClose(0);
        TAVRO_QDN8_AppClose(1);
    }
    // Starts a board in the given slot with the given emulator options.
    EmulatorProcess& Board(const qdn8test::Args& args, int slot = 0) {
        m_rig.Start(args, slot);
        return m_rig.Process(slot);
    }

    qdn8test::EmulatorRig m_rig;
    const qdn8test::DeviceFolder& m_dev = m_rig.Folder();
};

// One line a binding where it fits, as a table of the shared cases and
// the names they run under here.
// clang-format off
TEST_F(Emulated, OpenTransferAndClose) { cases::OpenTransferResetChannelSelectAndClose(m_rig); }
TEST_F(Emulated, OpenChecksFirmwareProductAndConfiguration) { cases::OpenChecksFirmwareProductAndConfiguration(m_rig); }
TEST_F(Emulated, ZeroWordCountsAreServedOrRefusedUpFront) { cases::ZeroWordCountsAreServedOrRefusedUpFront(m_rig); }
TEST_F(Emulated, LargestRunIsCarriedByEveryLayer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an instrumented emulator needs about the reply time-out for 32 Mi words; "
                    "the optimised build runs this";
#endif
    cases::LargestEslRunIsCarriedByEveryLayer(m_rig);
}
TEST_F(Emulated, BoardThatDiesMakesCallsFailInsteadOfHanging) {
    cases::BoardThatDiesMakesCallsFailInsteadOfHanging(m_rig);
}
TEST_F(Emulated, FrozenBoardThatAnswersAgainServesTheNextTransfer) {
    cases::FrozenBoardThatAnswersAgainServesTheNextTransfer(m_rig);
}
TEST_F(Emulated, GoneBoardFailsEveryLaterTransferAtOnce) { cases::GoneBoardFailsEveryLaterTransferAtOnce(m_rig); }
TEST_F(Emulated, TransfersCancelledAtAnyStepNeverReturnWrongData) {
    cases::TransfersCancelledAtAnyStepNeverReturnWrongData(m_rig, {1}, 3000);
}
TEST_F(Emulated, EslReplyThatNeverComesTimesOut) { cases::EslReplyThatNeverComesTimesOut(m_rig); }
TEST_F(Emulated, LateReplyIsDroppedAndTheNextTransferGetsItsOwn) {
    cases::LateReplyIsDroppedAndTheNextTransferGetsItsOwn(m_rig);
}
TEST_F(Emulated, FifoTransfersThroughTheLoopbackDesign) {
    cases::FifoAndNonBlockingTransfersThroughTheLoopbackDesign(m_rig);
}
TEST_F(Emulated, InterruptWriteAndWait) { cases::InterruptWriteAndWait(m_rig); }
TEST_F(Emulated, InterruptWriteComesAfterTheFifoWordsWrittenBeforeIt) {
    cases::InterruptWriteComesAfterTheFifoWordsWrittenBeforeIt(m_rig);
}
TEST_F(Emulated, ProgramsEachSupportedPart) { cases::ProgramsEachSupportedPart(m_rig); }
TEST_F(Emulated, ProgrammingFailuresAfterTheFileChecks) { cases::ProgrammingFailuresAfterTheFileChecks(m_rig); }
TEST_F(Emulated, ProgrammingBoardOneLeavesBoardZeroAlone) { cases::ProgrammingBoardOneLeavesBoardZeroAlone(m_rig); }
// clang-format on

TEST_F(Emulated, EslReadBufferIsReusedGrownAndReleasedByClose) {
    Board({"--configured"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0));
    std::vector<WORD> dest(101);
    DWORD lat[3];
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 100, 0, lat));
    EXPECT_EQ(qdn8::g_nEslReadBufferWords, 106u);
    WORD* pBuffer = qdn8::g_pEslReadBuffer;
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 10, 0, lat));
    EXPECT_EQ(qdn8::g_pEslReadBuffer, pBuffer);
    EXPECT_EQ(qdn8::g_nEslReadBufferWords, 106u);
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 101, 0, lat));
    EXPECT_EQ(qdn8::g_nEslReadBufferWords, 107u);
    // The buffer is the library's, not the board's: closing board 0 releases
    // it, and board 1's next read allocates a fresh one.
    Board({"--configured"}, 1);
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(1)) << Last(1);
    EXPECT_TRUE(TAVRO_QDN8_AppClose(0));
    EXPECT_EQ(qdn8::g_pEslReadBuffer, nullptr);
    EXPECT_EQ(qdn8::g_nEslReadBufferWords, 0u);
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(1, dest.data(), 10, 0, lat)) << Last(1);
    EXPECT_EQ(qdn8::g_nEslReadBufferWords, 16u);
}

// A stopped board process in the device folder: it never accepts a
// connection, so every probe of it would wait, and once its backlog is full a
// plain connect would block for ever. Enumerations (far more than its
// backlog holds), the programming and the open of another board all finish,
// and the stopped board is listed again once it answers.
TEST_F(Emulated, FrozenBoardInTheFolderHoldsUpNeitherEnumerationNorStart) {
    EmulatorProcess& frozen = Board({"--configured"}, 0);
    Board({}, 1);
    ASSERT_TRUE(tavro::bitgen::WriteBitFile(m_dev.File("d.bit"), tavro::bitgen::BitFileOptions{}));
    ASSERT_TRUE(frozen.Freeze());
    DEVIO_BOARD_IDENTITY ids[4];
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(DevioEnumBoards(ids, 4), 1) << i;
    EXPECT_EQ(std::string(ids[0].szPath), m_dev.Path() + "/board1");
    auto tEnum = std::chrono::steady_clock::now();
    ASSERT_TRUE(TAVRO_QDN8_ProgramFPGA(0, m_dev.File("d.bit").c_str())) << Last();
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    auto tStart = std::chrono::steady_clock::now();
    WORD w[4] = {1, 2, 3, 4};
    DWORD lat[3];
    EXPECT_TRUE(TAVRO_QDN8_ESLWriteData(0, w, 4, 0, lat)) << Last();
    std::printf("frozen board in the folder: 100 enumerations %lld ms, programming and open %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(tEnum - t0).count()),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(tStart - tEnum).count()));
    // Bounds far above what is expected, far below a wait per probe.
    EXPECT_LT(tEnum - t0, std::chrono::seconds(5));
    EXPECT_LT(tStart - tEnum, std::chrono::seconds(5));
    TAVRO_QDN8_AppClose(0);

    frozen.Thaw();
    int n = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         n != 2 && std::chrono::steady_clock::now() < until;)
        n = DevioEnumBoards(ids, 4);
    EXPECT_EQ(n, 2);
}

TEST_F(Emulated, ShortReplyIsAUsbError) {
    Board({"--configured", "--short-replies=fifo"});
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    WORD dest[4];
    DWORD lat[3];
    EXPECT_FALSE(TAVRO_QDN8_ESLWriteData(0, dest, 4, 0, lat));
    EXPECT_EQ(Last(), "ESLWriteData USB error!");
}

// The board list's model text ends in the index the library opens the board
// by (its place among the present boards on the interface), not in its slot,
// unless the board was given its model text or index digit.
TEST_F(Emulated, BoardListShowsTheIndexTheLibraryOpensEachBoardBy) {
    struct Layout {
        const char* what;
        std::vector<std::pair<int, std::vector<std::string>>> boards; // slot, options
        std::vector<std::string> models;                              // as listed, in slot order
    };
    const Layout layouts[] = {
        {"lone board on slot 1", {{1, {}}}, {"QDN8-USB-0"}},
        {"gap in the slots", {{0, {}}, {2, {}}}, {"QDN8-USB-0", "QDN8-USB-1"}},
        {"a board off the interface first", {{0, {"--off-interface"}}, {3, {}}}, {"QDN8-USB-0", "QDN8-USB-0"}},
        {"given texts stay", {{1, {"--index=7"}}, {2, {"--model=Lab Board"}}, {4, {}}},
         {"QDN8-USB-7", "Lab Board", "QDN8-USB-2"}},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.what);
        qdn8test::DeviceFolder dev;
        std::vector<std::unique_ptr<EmulatorProcess>> boards;
        for (const auto& b : l.boards) {
            std::vector<std::string> args = b.second;
            args.push_back("--configured");
            boards.push_back(std::make_unique<EmulatorProcess>(dev.Path(), qdn8test::BoardArgs(args), b.first));
            ASSERT_TRUE(boards.back()->Started()) << boards.back()->Error();
        }
        DEVIO_BOARD_IDENTITY ids[8];
        ASSERT_EQ(DevioEnumBoards(ids, 8), int(l.models.size()));
        for (std::size_t i = 0; i < l.models.size(); ++i) {
            EXPECT_EQ(std::string(ids[i].szModel), l.models[i]);
            std::string model = ids[i].szModel;
            if (!ids[i].bOnInterface || model.rfind("QDN8-USB-", 0) != 0 || model == "QDN8-USB-7")
                continue;
            // What the server does with the text: the last digit is the board index.
            int nBoard = model.back() - '0';
            auto path = qdn8::FindDevicePath(qdn8::BoardInterfaceGuid, DWORD(nBoard));
            ASSERT_TRUE(path != nullptr);
            EXPECT_EQ(std::string(path.get()), std::string(ids[i].szPath));
            if (nBoard < qdn8::kBoardCount) {
                EXPECT_TRUE(TAVRO_QDN8_AppOpen(nBoard)) << Last(nBoard);
                EXPECT_TRUE(TAVRO_QDN8_AppClose(nBoard));
            }
        }
    }
}

} // namespace
