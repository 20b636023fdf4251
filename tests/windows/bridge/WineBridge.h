// The Linux side's handle on the Windows build under Wine, for tests that run
// its programs against the emulated board through the test bridge: where the
// Windows build and the prefix are (TAVRO_WINDOWS_BUILD, WINEPREFIX), Linux
// paths as Wine names them, a Wine program run to its end, and the bridge
// installed for the boards of given port files and removed again.
#ifndef TAVRO_TEST_WINEBRIDGE_H
#define TAVRO_TEST_WINEBRIDGE_H

#include "ChildProcess.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace tavro::test::wine {

inline std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The Windows build's folder; empty when the run names none (the tests skip).
inline std::string WindowsBuild() {
    return Env("TAVRO_WINDOWS_BUILD");
}

inline std::string WindowsBin() {
    return WindowsBuild() + "/bin";
}

// /a/b as Wine's drive Z: names it, Z:\a\b.
inline std::string WindowsPath(const std::string& linuxPath) {
    std::string w = "Z:" + linuxPath;
    for (char& c : w)
        if (c == '/')
            c = '\\';
    return w;
}

// The command line of a Wine program in the Windows build's bin folder.
inline std::vector<std::string> Command(const std::string& program, std::vector<std::string> args = {}) {
    std::vector<std::string> all{TAVRO_WINE, program};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// Runs a program of the Windows build's bin folder to its end (bounded);
// its exit status, -1 at the time-out. Its output in outBase.out / .err.
inline int Run(const std::string& program, const std::vector<std::string>& args, const std::string& outBase,
               int timeoutMs = 60000) {
    CChildProcess p(Command(program, args), WindowsBin(), outBase + ".out", outBase + ".err");
    return p.WaitExit(timeoutMs);
}

// The bridge for the life of the object: boards 0.. are the emulators that
// write the given port files (they may start, die and start again meanwhile).
class Bridge {
  public:
    Bridge(const std::vector<std::string>& portFiles, const std::string& outBase) : m_out(outBase) {
        std::vector<std::string> args{"install"};
        for (const auto& f : portFiles)
            args.push_back(WindowsPath(f));
        m_ok = Run("tavro_bridge_install.exe", args, m_out + ".install") == 0;
    }
    ~Bridge() { Run("tavro_bridge_install.exe", {"remove"}, m_out + ".remove"); }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;
    bool Installed() const { return m_ok; }
    std::string Log() const { return m_out + ".install.err"; }

  private:
    std::string m_out;
    bool m_ok = false;
};

} // namespace tavro::test::wine

#endif
