// TAVRO_QDN8_CancelTransfer from another thread, against the board emulator:
// every call that can wait (a transfer and the stream restart before it, the
// waits, the open's status query, programming) ends soon after a cancel,
// whichever of its steps the cancel lands in, and says that it was
// cancelled; the board serves the next call as after any failed transfer.
// The cases are in ExportSuite.h, which the Windows build runs too.
#include "EmulatorRig.h"

#include <QDNBOARD8.h>

#include <gtest/gtest.h>

namespace cases = qdn8test::cases;

namespace {

class Cancelling : public ::testing::Test {
  protected:
    void TearDown() override {
        m_rig.ThawAll();
        TAVRO_QDN8_AppClose(0);
    }

    qdn8test::EmulatorRig m_rig;
};

// One line a binding where it fits, as a table of the shared cases and
// the names they run under here.
// clang-format off
TEST_F(Cancelling, CancelDuringTheStreamRestartEndsTheTransfer) {
    cases::CancelDuringTheStreamRestartEndsTheTransfer(m_rig);
}
TEST_F(Cancelling, EveryWaitEndsSoonAfterACancelAndSaysSo) { cases::EveryWaitEndsSoonAfterACancelAndSaysSo(m_rig); }
TEST_F(Cancelling, ACancelAtAnyStepOfACallIsNotLost) { cases::ACancelAtAnyStepOfACallIsNotLost(m_rig); }
TEST_F(Cancelling, CancelWithNothingInProgressEndsNothing) { cases::CancelWithNothingInProgressEndsNothing(m_rig); }
TEST_F(Cancelling, UsbErrorsKeepTheirTexts) { cases::ShortRepliesAreUsbErrors(m_rig); }
// clang-format on

} // namespace
