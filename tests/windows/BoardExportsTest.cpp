// The board library's exports through the Windows build's QDNBOARD8.dll
// under Wine, against board-emulator processes on Linux: the library's
// SetupAPI enumeration, pipe opens, overlapped reads and writes,
// device-control requests and CancelIoEx reach the boards through the
// bridge driver (tests/windows/bridge). The cases are the board library's
// Linux ones (tests/boardlib/ExportSuite.h), with the same sizes and
// expectations: open and its checks, ESL transfers with the emulator's cycle
// model up to the largest run, FIFO and non-blocking transfers, interrupts,
// reset and channel select, programming, a board that dies, freezes or stays
// silent, and cancels from another thread.
//
// Run by windows_board_harness (the Linux build), which starts and signals
// the boards on request (bridge/BoardControl.h). What the Linux tests read
// from the library's insides (its buffers, its board table) is not visible
// through the DLL and is left to them; so is the board list's order (the
// installer registers both boards whether an emulator serves them or not).
#include "bridge/BoardControl.h"

#include <ExportSuite.h>
#include <QDNBOARD8.h>

#include <gtest/gtest.h>

#include <string>

using qdn8test::Args;
using tavro::test::BoardControl;
namespace cases = qdn8test::cases;

namespace {

BoardControl& Control() {
    static BoardControl control;
    return control;
}

// The boards the harness serves on request; the files are in its work folder.
class ControlRig : public qdn8test::BoardRig {
  public:
    bool Start(const Args& args, int nSlot = 0) override {
        const std::string strWhy = Control().Start(nSlot, args);
        EXPECT_EQ(strWhy, "") << "board " << nSlot << " not started";
        return strWhy.empty();
    }
    bool Kill(int nSlot = 0) override { return Tell("kill", nSlot); }
    bool Freeze(int nSlot = 0) override { return Tell("freeze", nSlot); }
    bool Thaw(int nSlot = 0) override { return Tell("thaw", nSlot); }
    bool Stop(int nSlot = 0) override { return Tell("stop", nSlot); }
    // Written by make-bitfile on the Linux side.
    std::string DesignFile(const std::string& strName, const qdn8test::DesignOptions& options = {}) override {
        std::string strRequest = "bit " + strName;
        if (!options.part.empty())
            strRequest += " --part=" + options.part;
        if (options.bytes != 0)
            strRequest += " --bytes=" + std::to_string(options.bytes);
        if (options.bNoSync)
            strRequest += " --no-sync";
        const std::string strWhy = Control().Ask(strRequest);
        EXPECT_EQ(strWhy, "") << strRequest;
        return strWhy.empty() ? Control().WindowsPath(strName) : "";
    }
    std::string BoardPath(const std::string& strName) const override { return Control().LinuxPath(strName); }
    std::string OwnPath(const std::string& strName) const override { return Control().WindowsPath(strName); }
    bool ClearLastError(int) override { return false; } // the DLL exports no way to

  private:
    static bool Tell(const char* szWhat, int nSlot) {
        const std::string strWhy = Control().Signal(szWhat, nSlot);
        EXPECT_EQ(strWhy, "") << szWhat << " " << nSlot;
        return strWhy.empty();
    }
};

class Bridged : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(Control().Connected()) << Control().Error(); }
    void TearDown() override {
        TAVRO_QDN8_AppClose(0);
        TAVRO_QDN8_AppClose(1);
        for (int nSlot : {0, 1})
            Control().Signal("stop", nSlot);
    }

    ControlRig m_rig;
};

// One line a binding where it fits, as a table of the shared cases and
// the names they run under here.
// clang-format off
TEST_F(Bridged, OpenTransferResetChannelSelectAndClose) { cases::OpenTransferResetChannelSelectAndClose(m_rig); }
TEST_F(Bridged, OpenChecksFirmwareProductAndConfiguration) { cases::OpenChecksFirmwareProductAndConfiguration(m_rig); }
TEST_F(Bridged, ZeroWordCountsAreServedOrRefusedUpFront) { cases::ZeroWordCountsAreServedOrRefusedUpFront(m_rig); }
TEST_F(Bridged, LargestEslRunIsCarriedByEveryLayer) { cases::LargestEslRunIsCarriedByEveryLayer(m_rig); }
TEST_F(Bridged, FifoAndNonBlockingTransfersThroughTheLoopbackDesign) {
    cases::FifoAndNonBlockingTransfersThroughTheLoopbackDesign(m_rig);
}
TEST_F(Bridged, InterruptWriteAndWait) { cases::InterruptWriteAndWait(m_rig); }
TEST_F(Bridged, InterruptWriteComesAfterTheFifoWordsWrittenBeforeIt) {
    cases::InterruptWriteComesAfterTheFifoWordsWrittenBeforeIt(m_rig);
}
TEST_F(Bridged, ProgramsEachSupportedPartFromAMadeDesignFile) { cases::ProgramsEachSupportedPart(m_rig); }
TEST_F(Bridged, ProgrammingFailuresAfterTheFileChecks) { cases::ProgrammingFailuresAfterTheFileChecks(m_rig); }
TEST_F(Bridged, ProgrammingBoardOneLeavesBoardZeroAlone) { cases::ProgrammingBoardOneLeavesBoardZeroAlone(m_rig); }
TEST_F(Bridged, BoardThatDiesMakesCallsFailInsteadOfHanging) {
    cases::BoardThatDiesMakesCallsFailInsteadOfHanging(m_rig);
}
TEST_F(Bridged, GoneBoardFailsEveryLaterTransferAtOnce) { cases::GoneBoardFailsEveryLaterTransferAtOnce(m_rig); }
TEST_F(Bridged, FrozenBoardThatAnswersAgainServesTheNextTransfer) {
    cases::FrozenBoardThatAnswersAgainServesTheNextTransfer(m_rig);
}
TEST_F(Bridged, EslReplyThatNeverComesTimesOut) { cases::EslReplyThatNeverComesTimesOut(m_rig); }
TEST_F(Bridged, LateReplyIsDroppedAndTheNextTransferGetsItsOwn) {
    cases::LateReplyIsDroppedAndTheNextTransferGetsItsOwn(m_rig);
}
TEST_F(Bridged, ShortRepliesAreUsbErrors) { cases::ShortRepliesAreUsbErrors(m_rig); }
// clang-format on

// TAVRO_QDN8_CancelTransfer from another thread, carried to the driver's
// cancel routine by CancelIoEx.
class Cancelling : public Bridged {};

// clang-format off
TEST_F(Cancelling, CancelDuringTheStreamRestartEndsTheTransfer) {
    cases::CancelDuringTheStreamRestartEndsTheTransfer(m_rig);
}
TEST_F(Cancelling, EveryWaitEndsSoonAfterACancelAndSaysSo) { cases::EveryWaitEndsSoonAfterACancelAndSaysSo(m_rig); }
TEST_F(Cancelling, ACancelAtAnyStepOfACallIsNotLost) { cases::ACancelAtAnyStepOfACallIsNotLost(m_rig); }
TEST_F(Cancelling, CancelWithNothingInProgressEndsNothing) { cases::CancelWithNothingInProgressEndsNothing(m_rig); }
// Besides the Linux tests' beat, slower ones: a transfer takes longer
// through Wine, so at 1 ms nearly every transfer ends in its first steps.
TEST_F(Cancelling, TransfersCancelledAtAnyStepNeverReturnWrongData) {
    cases::TransfersCancelledAtAnyStepNeverReturnWrongData(m_rig, {1, 4, 10}, 1000);
}
// clang-format on

} // namespace
