// The board library's exports over USB: libusb against the emulator's
// engine presented as a USB device by umockdev. Open, programming, ESL,
// FIFO and non-blocking transfers up to the largest size, interrupts,
// cancel from another thread, time-outs on a silent board, a board unplugged
// during a transfer, and one plugged in again.
#include "UsbTestBed.h"
#include "../boardlib/CancelledTraffic.h"

#include <Board.h>
#include <QDNBOARD8.h>
#include <bitgen/BitFile.h>
#include <emulator/EngineBackend.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tavro::test;
using tavro::emu::EngineBackend;
using tavro::emu::EngineConfig;

namespace {

EngineConfig Configured() {
    EngineConfig c;
    c.preConfigured = true;
    return c;
}

class UsbBoardLib : public ::testing::Test {
protected:
    void TearDown() override {
        TAVRO_QDN8_AppClose(0);
        m_usb.reset();
        m_engine.reset();
    }
    // Plugs in a board running cfg.
    PluggedBoard& Board(EngineConfig cfg, tavro::emu::UsbStandInOptions o = {}) {
        // The old board must go before its engine is replaced on the next line. Its destructor
        // also waits until the list drops it, so the new board's own wait can't be satisfied by
        // the old entry.
        m_usb.reset();
        m_engine = std::make_unique<EngineBackend>(std::move(cfg));
        m_usb = std::make_unique<PluggedBoard>(*m_engine, o);
        EXPECT_TRUE(m_usb->Plugged());
        return *m_usb;
    }
    std::string Last() const { return TAVRO_QDN8_GetLastErrorMsg(0); }

    // Declared before m_usb, so it is destroyed after the board that refers to it.
    std::unique_ptr<EngineBackend> m_engine;
    std::unique_ptr<PluggedBoard> m_usb;
};

TEST_F(UsbBoardLib, OpenTransferAndClose) {
    Board(Configured());
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> src(4096), dest(4096, 0);
    // Word i holds 0x100 + i, up to 0x10FF for the last, so no word equals the zeros that dest
    // starts with.
    std::iota(src.begin(), src.end(), WORD(0x100));
    DWORD lat[3] = {};
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), 4096, 0, lat)) << Last();
    // A write reports 5 more than its word count in lat[0], here 4101; the read below reports 6
    // more in lat[1], here 4102.
    EXPECT_EQ(lat[0], 5u + 4096u);
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 4096, 0, lat)) << Last();
    EXPECT_EQ(dest, src);
    EXPECT_EQ(lat[1], 6u + 4096u);
    EXPECT_TRUE(TAVRO_QDN8_AppReset(0));
    EXPECT_TRUE(TAVRO_QDN8_AppChannelSelector(0, 0x1234));
    // Just the low byte of the selector is kept: 0x1234 becomes 0x34.
    EXPECT_EQ(qdn8::g_Boards[0].Channel, 0x34u);
    WORD back = 0;
    // Reads one word from address 0x10, expected to be 0x110, to show that the memory keeps its
    // contents across AppReset and the channel change.
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, &back, 1, 0x10, lat)) << Last();
    EXPECT_EQ(back, src[0x10]);
    EXPECT_TRUE(TAVRO_QDN8_AppClose(0));
}

TEST_F(UsbBoardLib, OpenChecksFirmwareAndProduct) {
    struct Case {
        const char* what;
        std::uint16_t firmware, product;
        bool opens;
    } cases[] = {{"supported", 0x0300, 0x0003, true},
                 {"other firmware", 0x0301, 0x0003, false},
                 {"second product", 0x0300, 0x0004, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineConfig cfg = Configured();
        cfg.firmwareVersion = c.firmware;
        cfg.productId = c.product;
        // Each case gets a fresh engine and a fresh plug, so the versions seen by AppOpen come
        // from this case's configuration.
        Board(cfg);
        EXPECT_EQ(TAVRO_QDN8_AppOpen(0), c.opens) << Last();
        TAVRO_QDN8_AppClose(0);
    }
}

TEST_F(UsbBoardLib, LargestRunIsCarriedOverUsb) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an instrumented engine needs about the reply time-out for 32 Mi words; "
                    "the optimised build runs this";
#endif
    Board(Configured());
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    // This is 2^25 - 6 words, so the read figure of word count plus 6 comes to exactly 2^25. At
    // two bytes a word, one run carries 67,108,852 bytes, 12 short of 64 MiB.
    constexpr unsigned kMost = 33554426;
    std::vector<WORD> src(kMost), dest(kMost, 0);
    for (unsigned i = 0; i < kMost; ++i)
        src[i] = WORD(i % 4096);
    DWORD lat[3];
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), kMost, 0, lat)) << Last();
    EXPECT_EQ(lat[0], 5u + kMost);
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), kMost, 0, lat)) << Last();
    EXPECT_TRUE(dest == src);
}

TEST_F(UsbBoardLib, ProgramsTheFpga) {
    char dirTemplate[] = "/tmp/tavro-usbbit-XXXXXX";
    // mkdtemp replaces the X characters in place, so the array must be writable and holds the real
    // folder name from here on.
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string file = std::string(dirTemplate) + "/d.bit";
    tavro::bitgen::BitFileOptions o;
    o.bitstreamBytes = 8193; // one full chunk and a last odd byte
    ASSERT_TRUE(tavro::bitgen::WriteBitFile(file, o));
    Board(EngineConfig{});
    EXPECT_FALSE(TAVRO_QDN8_AppOpen(0)); // not configured yet
    // The failed open is closed before programming, so ProgramFPGA is called on a closed board.
    // The open after it then succeeds on the same engine without replugging.
    TAVRO_QDN8_AppClose(0);
    EXPECT_TRUE(TAVRO_QDN8_ProgramFPGA(0, file.c_str())) << Last();
    EXPECT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    ::unlink(file.c_str());
    ::rmdir(dirTemplate);
}

// The FPGA running the kit's Verilog ESL engine (a compiled design) behind USB.
TEST_F(UsbBoardLib, VerilogDesignServesEslTransfers) {
#ifndef TAVRO_DESIGN_DIR
    GTEST_SKIP() << "built without the Verilog designs";
#else
    EngineConfig cfg = Configured();
    cfg.designs = std::make_shared<tavro::emu::DesignFolder>(TAVRO_DESIGN_DIR, "");
    cfg.startDesign = "tavro_esl_memory";
    Board(cfg);
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> src(1000), dest(1000, 0);
    std::iota(src.begin(), src.end(), WORD(0x3000));
    DWORD lat[3];
    // Starts at address 16 rather than 0, so the write and the read both have to honour the start
    // address.
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, src.data(), 1000, 16, lat)) << Last();
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 1000, 16, lat)) << Last();
    EXPECT_EQ(dest, src);
    // Matching data alone would not tell which engine answered; a non-null Rtl() shows that the
    // compiled design was loaded.
    EXPECT_TRUE(m_engine->With([](tavro::emu::BoardEngine& e) { return e.Rtl() != nullptr; }));
#endif
}

TEST_F(UsbBoardLib, FifoAndNonBlockingTransfersThroughTheLoopbackDesign) {
    EngineConfig cfg = Configured();
    cfg.design = tavro::emu::Design::Loopback;
    Board(cfg);
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> src(300), dest(300, 0);
    // Values run from 7 to 306, none of them zero.
    std::iota(src.begin(), src.end(), WORD(7));
    ASSERT_TRUE(TAVRO_QDN8_AppFIFOWriteData(0, src.data(), 300)) << Last();
    ASSERT_TRUE(TAVRO_QDN8_AppFIFOReadData(0, dest.data(), 300)) << Last();
    EXPECT_EQ(dest, src);
    // dest already equals src after the FIFO read, so it is cleared; otherwise the comparison at
    // the end would pass even if the non-blocking read delivered nothing.
    std::fill(dest.begin(), dest.end(), 0);
    ASSERT_TRUE(TAVRO_QDN8_NBWriteData(0, src.data(), 50));
    // The write is waited for before the read starts, so the 50 words are on their way through the
    // loopback and src is no longer in use by the transfer.
    ASSERT_TRUE(TAVRO_QDN8_WaitWriteComplete(0, 5000)) << Last();
    ASSERT_TRUE(TAVRO_QDN8_NBReadData(0, dest.data(), 50));
    ASSERT_TRUE(TAVRO_QDN8_WaitReadComplete(0, 5000)) << Last();
    EXPECT_TRUE(std::equal(src.begin(), src.begin() + 50, dest.begin()));
}

TEST_F(UsbBoardLib, InterruptWriteAndWait) {
    EngineConfig cfg = Configured();
    cfg.design = tavro::emu::Design::Loopback;
    cfg.interruptStatus = 5;
    Board(cfg);
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    // With a time-out of 0 this just polls: nothing has raised an interrupt yet, so it fails at
    // once.
    EXPECT_FALSE(TAVRO_QDN8_WaitInterrupt(0, 0));
    std::vector<WORD> src(100, 0x55);
    ASSERT_TRUE(TAVRO_QDN8_InterruptWriteData(0, src.data(), 100));
    EXPECT_TRUE(TAVRO_QDN8_WaitInterrupt(0, 5000));
    std::vector<WORD> dest(100);
    // The interrupt does not use up the data: the 100 words are still in the loopback and come
    // back through an ordinary FIFO read.
    ASSERT_TRUE(TAVRO_QDN8_AppFIFOReadData(0, dest.data(), 100)) << Last();
    EXPECT_EQ(dest, src);
}

// The OUT URBs in flight together served newest first, and cancels from
// another thread at any step: no transfer returns wrong data, and the
// board serves every transfer once the cancels stop.
TEST_F(UsbBoardLib, TransfersCancelledFromAnotherThreadNeverReturnWrongData) {
    EngineConfig cfg = Configured();
    // Equal to kWords below, so one transfer of that length spans the whole memory.
    cfg.memoryWords = 512;
    cfg.replyDelayMs = 1; // each reply is on its way long enough for cancels to land
    tavro::emu::UsbStandInOptions o;
    o.reverseOutOrder = true;
    Board(cfg, o);
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    constexpr unsigned kWords = 512;
    tavro::test::RunCancelledTraffic(kWords, 600, 100, std::chrono::microseconds(300), "cancelled at random over USB");
}

TEST_F(UsbBoardLib, SilentBoardTimesOut) {
    EngineConfig cfg = Configured();
    // Just the FIFO replies are dropped, so the open still succeeds and the read is the first call
    // to miss its answer.
    cfg.dropReplies = tavro::emu::kFaultFifoReplies;
    Board(cfg);
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    WORD dest[4];
    DWORD lat[3] = {7, 7, 7};
    // Blocks for the library's full reply time-out of five seconds before it fails. The close
    // afterwards must still succeed.
    EXPECT_FALSE(TAVRO_QDN8_ESLReadData(0, dest, 4, 0, lat));
    EXPECT_EQ(Last(), "ESLReadData time out(5 sec.)!");
    EXPECT_TRUE(TAVRO_QDN8_AppClose(0));
}

// Unplugged in the middle of the traffic (the board dies after a number of
// transfers): the calls fail instead of hanging, each later one at once;
// plugged in again, the board opens and works.
TEST_F(UsbBoardLib, UnpluggedDuringATransferThenPluggedInAgain) {
    tavro::emu::UsbStandInOptions o;
    o.dieAfterTransfers = 40;
    Board(Configured(), o);
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> w(4096, 0x1234);
    DWORD lat[3];
    int i = 0;
    // Stops at the first failed write. The bound of 100 keeps the test from looping for ever if
    // the board outlives its 40 transfers.
    while (i < 100 && TAVRO_QDN8_ESLWriteData(0, w.data(), 4096, 0, lat))
        ++i;
    EXPECT_LT(i, 100) << "the board never died";
    EXPECT_FALSE(Last().empty());
    for (int k = 0; k < 10; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        // Resets the last error each round, so the check below sees a message set by this call and
        // not one left by an earlier failure.
        qdn8::SetLastErrorMsg(0, "");
        // Even rounds write and odd rounds read, so both directions are tried on the dead board.
        EXPECT_FALSE(k % 2 ? TAVRO_QDN8_ESLReadData(0, w.data(), 4096, 0, lat)
                           : TAVRO_QDN8_ESLWriteData(0, w.data(), 4096, 0, lat));
        EXPECT_NE(Last(), "");
        // Two seconds is well under the five-second reply time-out, so a call that waited for a
        // reply would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << k; // no reply time-out
    }
    EXPECT_TRUE(TAVRO_QDN8_AppClose(0));
    // The list drops the board some time after it dies, so the test waits for that before
    // expecting the open to fail.
    EXPECT_TRUE(WaitListed("usb:1-4", false));
    EXPECT_FALSE(TAVRO_QDN8_AppOpen(0));

    // Replaces the dead board and its engine with new ones, this time without a transfer limit.
    Board(Configured());
    ASSERT_TRUE(TAVRO_QDN8_AppOpen(0)) << Last();
    std::vector<WORD> dest(4096, 0);
    // w was also the target of the failed reads above. Whatever they left in it is written here
    // first and then compared with what comes back.
    ASSERT_TRUE(TAVRO_QDN8_ESLWriteData(0, w.data(), 4096, 0, lat)) << Last();
    ASSERT_TRUE(TAVRO_QDN8_ESLReadData(0, dest.data(), 4096, 0, lat)) << Last();
    EXPECT_EQ(dest, w);
}

} // namespace
