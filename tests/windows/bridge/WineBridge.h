// The Linux side of the tests that reach emulated boards from Windows
// programs under Wine: a work folder of its own (a private device folder,
// one port file per board slot), the bridge driver installed in the Wine
// prefix for those slots, the boards as board-emulator processes serving
// also over TCP (--tcp-port-file), and Windows programs run under Wine.
//
// The Windows build is the one TAVRO_WINDOWS_BUILD names (its bin/ holds the
// driver, its installer and the programs); Wine runs in WINEPREFIX, else the
// Windows build's wine-prefix, whose services must have been started by a
// wineserver other than the one that set the prefix up (see README.md).
//
// Everything is ended by its owner on every path: the destructor stops the
// boards by PID, removes the install and ends the prefix's wineserver (and
// with it every Wine process still running there).
#ifndef TAVRO_TEST_WINEBRIDGE_H
#define TAVRO_TEST_WINEBRIDGE_H

#include "ChildProcess.h"

#include <EmulatorProcess.h>

#include <memory>
#include <string>
#include <vector>

namespace tavro::test {

class WineBridge {
  public:
    static constexpr int kSlots = 2; // boards 0 and 1 of the board library

    // "" when no Windows build is named (the tests are skipped then).
    static std::string WindowsBuild();
    static std::string WindowsPath(const std::string& strLinuxPath); // Z:\...

    // Makes the work folder and sets Wine's environment for every program
    // started from here on (WINEPREFIX, WINEDEBUG unless given).
    WineBridge();
    ~WineBridge();
    WineBridge(const WineBridge&) = delete;
    WineBridge& operator=(const WineBridge&) = delete;

    // Registers the kSlots boards and starts the driver: "" or the reason.
    std::string Install();
    std::string Uninstall();

    // A board on the slot, ending the one that ran there: "" or the reason.
    std::string StartBoard(int nSlot, std::vector<std::string> args);
    EmulatorProcess* Board(int nSlot); // nullptr when none runs there
    void KillBoard(int nSlot);         // SIGKILL; its stale port file goes too
    void StopBoard(int nSlot);         // SIGTERM (its trace is complete then)
    void StopBoards();

    // A Windows program of the Windows build's bin/ (or a path) under Wine,
    // in bin/, its output into the work folder's <tag>.out and <tag>.err.
    std::unique_ptr<CChildProcess> RunWindows(const std::vector<std::string>& args, const std::string& strTag);
    // Runs one to its end (bounded); its exit status, -1 at the time-out.
    int RunWindowsToEnd(const std::vector<std::string>& args, const std::string& strTag, int nTimeoutMs,
                        std::string* pOutput);

    const std::string& Work() const { return m_strWork; }
    std::string Bin() const { return WindowsBuild() + "/bin"; }
    std::string PortFile(int nSlot) const;

  private:
    void EndWineServer();
    std::string m_strWork;
    std::string m_strDevices;
    std::unique_ptr<EmulatorProcess> m_boards[kSlots];
    bool m_bInstalled = false;
};

} // namespace tavro::test

#endif
