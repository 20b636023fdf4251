#include "WineBridge.h"

#include <EmulatorArgs.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tavro::test {

namespace {

constexpr int kInstallMs = 60000; // a cold prefix takes some seconds to start its services
constexpr int kWineServerMs = 20000;

std::string Env(const char* szName) {
    const char* sz = std::getenv(szName);
    return sz ? sz : "";
}

} // namespace

std::string WineBridge::WindowsBuild() { return Env("TAVRO_WINDOWS_BUILD"); }

std::string WineBridge::WindowsPath(const std::string& strLinuxPath) {
    std::string s = "Z:" + strLinuxPath;
    for (char& c : s)
        if (c == '/')
            c = '\\';
    return s;
}

WineBridge::WineBridge() {
    std::string strTemplate = (std::filesystem::temp_directory_path() / "tavro-wine-bridge-XXXXXX").string();
    if (mkdtemp(strTemplate.data()) != nullptr)
        m_strWork = strTemplate;
    m_strDevices = m_strWork + "/devices";
    std::error_code ec;
    std::filesystem::create_directories(m_strDevices, ec);
    if (Env("WINEPREFIX").empty())
        setenv("WINEPREFIX", (WindowsBuild() + "/wine-prefix").c_str(), 1);
    setenv("WINEDEBUG", "-all", 0); // a caller's WINEDEBUG (say +relay) wins
}

WineBridge::~WineBridge() {
    if (m_bInstalled) {
        std::string strWhy = Uninstall();
        if (!strWhy.empty())
            std::fprintf(stderr, "wine bridge: %s\n", strWhy.c_str());
    }
    StopBoards();
    EndWineServer();
    std::error_code ec;
    if (!m_strWork.empty())
        std::filesystem::remove_all(m_strWork, ec);
}

std::string WineBridge::PortFile(int nSlot) const { return m_strWork + "/board" + std::to_string(nSlot) + ".ports"; }

std::unique_ptr<CChildProcess> WineBridge::RunWindows(const std::vector<std::string>& args, const std::string& strTag) {
    std::vector<std::string> argv = {TAVRO_WINE};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<CChildProcess>(argv, Bin(), m_strWork + "/" + strTag + ".out",
                                           m_strWork + "/" + strTag + ".err");
}

int WineBridge::RunWindowsToEnd(const std::vector<std::string>& args, const std::string& strTag, int nTimeoutMs,
                                std::string* pOutput) {
    std::unique_ptr<CChildProcess> p = RunWindows(args, strTag);
    const int nStatus = p->WaitExit(nTimeoutMs);
    if (pOutput)
        *pOutput = p->Out() + p->Err();
    return nStatus; // a program still running is killed by its destructor
}

std::string WineBridge::Install() {
    if (m_strWork.empty())
        return "no work folder";
    const std::string strInstaller = Bin() + "/tavro_bridge_install.exe";
    if (!std::filesystem::exists(strInstaller))
        return strInstaller + " not built";
    std::vector<std::string> args = {strInstaller, "install"};
    for (int i = 0; i < kSlots; ++i)
        args.push_back(WindowsPath(PortFile(i)));
    std::string strOut;
    m_bInstalled = true; // a half-done install is removed too
    const int nStatus = RunWindowsToEnd(args, "install", kInstallMs, &strOut);
    return nStatus == 0 ? "" : "installer ended with " + std::to_string(nStatus) + ": " + strOut;
}

std::string WineBridge::Uninstall() {
    m_bInstalled = false;
    std::string strOut;
    const int nStatus =
        RunWindowsToEnd({Bin() + "/tavro_bridge_install.exe", "remove"}, "remove", kInstallMs, &strOut);
    return nStatus == 0 ? "" : "removing the install ended with " + std::to_string(nStatus) + ": " + strOut;
}

std::string WineBridge::StartBoard(int nSlot, std::vector<std::string> args) {
    if (nSlot < 0 || nSlot >= kSlots)
        return "no slot " + std::to_string(nSlot);
    m_boards[nSlot].reset();
    args.push_back("--tcp-port-file=" + PortFile(nSlot));
    m_boards[nSlot] = std::make_unique<EmulatorProcess>(m_strDevices, qdn8test::BoardArgs(std::move(args)), nSlot);
    if (m_boards[nSlot]->Started())
        return "";
    std::string strWhy = m_boards[nSlot]->Error();
    m_boards[nSlot].reset();
    return strWhy.empty() ? "board not started" : strWhy;
}

EmulatorProcess* WineBridge::Board(int nSlot) {
    return nSlot >= 0 && nSlot < kSlots ? m_boards[nSlot].get() : nullptr;
}

void WineBridge::KillBoard(int nSlot) {
    if (EmulatorProcess* p = Board(nSlot)) {
        p->Kill();
        // Its ports are closed now, but a later process could get one of
        // them: the driver must find no file, as for a board never there.
        std::remove(PortFile(nSlot).c_str());
    }
}

void WineBridge::StopBoard(int nSlot) {
    if (nSlot >= 0 && nSlot < kSlots)
        m_boards[nSlot].reset(); // SIGCONT, SIGTERM, reaped
}

void WineBridge::StopBoards() {
    for (int i = 0; i < kSlots; ++i)
        StopBoard(i);
}

void WineBridge::EndWineServer() {
    for (const char* szHow : {"-k", "-w"}) {
        CChildProcess server({TAVRO_WINESERVER, szHow}, "", "/dev/null", "/dev/null");
        server.WaitExit(kWineServerMs);
    }
}

} // namespace tavro::test
