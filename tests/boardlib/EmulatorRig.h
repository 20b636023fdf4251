// The shared export cases' boards on Linux: board-emulator processes in a
// device folder of the test's own, signalled by PID, with design files
// written there by the generator.
#ifndef TAVRO_TESTS_BOARDLIB_EMULATORRIG_H
#define TAVRO_TESTS_BOARDLIB_EMULATORRIG_H

#include "EmulatorArgs.h"
#include "ExportSuite.h"
#include "TempDir.h"

#include <Board.h>
#include <EmulatorProcess.h>
#include <bitgen/BitFile.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace qdn8test {

// Each slot number maps to one emulator process, and all of them share one device folder, which
// also holds the design files. Start must fill a slot before the per-slot controls can act on it;
// those go through With, which turns an empty slot into a test failure and a false result.
class EmulatorRig : public BoardRig {
  public:
    bool Start(const Args& args, int nSlot = 0) override {
        m_boards.erase(nSlot); // the board there before is gone first
        auto board = std::make_unique<tavro::test::EmulatorProcess>(m_dev.Path(), BoardArgs(args), nSlot);
        const bool bStarted = board->Started();
        EXPECT_TRUE(bStarted) << "board " << nSlot << ": " << board->Error();
        // Kept even when the start failed, so Process(nSlot) still finds an entry instead of
        // throwing from at().
        m_boards[nSlot] = std::move(board);
        return bStarted;
    }
    bool Kill(int nSlot = 0) override {
        return With(nSlot, [](tavro::test::EmulatorProcess& b) { b.Kill(); });
    }
    bool Freeze(int nSlot = 0) override {
        bool bFrozen = false;
        // With only tells whether the slot has a board, so the outcome of the freeze itself comes
        // back through bFrozen, read after the lambda has run.
        return With(nSlot, [&](tavro::test::EmulatorProcess& b) { bFrozen = b.Freeze(); }) && bFrozen;
    }
    bool Thaw(int nSlot = 0) override {
        return With(nSlot, [](tavro::test::EmulatorProcess& b) { b.Thaw(); });
    }
    bool Stop(int nSlot = 0) override {
        return With(nSlot, [](tavro::test::EmulatorProcess& b) { b.Stop(); });
    }
    // Walks the map directly, so a teardown with no boards started adds no failure.
    void ThawAll() {
        for (auto& [nSlot, board] : m_boards)
            board->Thaw();
    }
    std::string DesignFile(const std::string& strName, const DesignOptions& options = {}) override {
        tavro::bitgen::BitFileOptions bit;
        // An empty part or a zero byte count leaves the generator's default in place.
        if (!options.part.empty())
            bit.partName = options.part;
        if (options.bytes != 0)
            bit.bitstreamBytes = options.bytes;
        bit.missingSync = options.bNoSync;
        const bool bWritten = tavro::bitgen::WriteBitFile(m_dev.File(strName), bit);
        EXPECT_TRUE(bWritten) << strName;
        return bWritten ? m_dev.File(strName) : "";
    }
    std::string BoardPath(const std::string& strName) const override { return m_dev.File(strName); }
    std::string OwnPath(const std::string& strName) const override { return m_dev.File(strName); }
    bool ClearLastError(int nBoard) override {
        qdn8::SetLastErrorMsg(nBoard, "");
        return true;
    }
    std::optional<unsigned> Channel(int nBoard) const override { return qdn8::g_Boards[nBoard].Channel; }

    // For the cases only this path runs.
    tavro::test::EmulatorProcess& Process(int nSlot) { return *m_boards.at(nSlot); }
    const DeviceFolder& Folder() const { return m_dev; }

  private:
    // True means only that f ran, not that what it did succeeded.
    template <class F> bool With(int nSlot, F&& f) {
        auto it = m_boards.find(nSlot);
        EXPECT_TRUE(it != m_boards.end()) << "no board on slot " << nSlot;
        if (it == m_boards.end())
            return false;
        f(*it->second);
        return true;
    }

    // Declared before m_boards, hence destroyed after it: the process objects go while their
    // folder object still exists.
    DeviceFolder m_dev;
    std::map<int, std::unique_ptr<tavro::test::EmulatorProcess>> m_boards;
};

} // namespace qdn8test

#endif
