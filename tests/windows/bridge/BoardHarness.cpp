// Runs a Windows test program of the Windows build under Wine against
// emulated boards reached through the bridge driver, and serves the
// program's requests to start, kill, freeze and thaw those boards
// (BoardControl.h describes the channel):
//
//   windows_board_harness --program=NAME.exe [--timeout-s=N] [program arguments...]
//
// Its exit status is the program's (1 when the install or the program could
// not run, or when the program did not end within N seconds: it is killed
// then, so that the clean-up below still runs inside CTest's own time-out).
// Without TAVRO_WINDOWS_BUILD it says so and ends with 0 (the test is
// skipped). Every path ends the program, the boards, the install and the
// prefix's wineserver.
#include "BoardControl.h"
#include "WineBridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using tavro::test::WineBridge;

namespace {

std::atomic<bool> g_bSignalled{false};

void OnSignal(int) { g_bSignalled = true; }

std::vector<std::string> Words(const std::string& strLine) {
    std::vector<std::string> words;
    std::istringstream in(strLine);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// One request of the channel, done; its answer line.
std::string Serve(WineBridge& bridge, const std::string& strLine) {
    std::vector<std::string> w = Words(strLine);
    if (w.empty())
        return "error empty request";
    if (w[0] == "bit" && w.size() >= 2) {
        if (w[1].find('/') != std::string::npos)
            return "error a file name of the work folder, not a path";
        std::vector<std::string> args = {TAVRO_MAKE_BITFILE, "-o", bridge.Work() + "/" + w[1]};
        args.insert(args.end(), w.begin() + 2, w.end());
        CChildProcess maker(args, "", bridge.Work() + "/make-bitfile.out", bridge.Work() + "/make-bitfile.err");
        const int nStatus = maker.WaitExit(20000);
        return nStatus == 0 ? "ok" : "error make-bitfile ended with " + std::to_string(nStatus) + ": " + maker.Err();
    }
    if (w.size() < 2)
        return "error no slot";
    const int nSlot = std::atoi(w[1].c_str());
    if (w[1] != std::to_string(nSlot) || nSlot < 0 || nSlot >= WineBridge::kSlots)
        return "error no slot " + w[1];
    if (w[0] == "start") {
        std::string strWhy = bridge.StartBoard(nSlot, std::vector<std::string>(w.begin() + 2, w.end()));
        return strWhy.empty() ? "ok" : "error " + strWhy;
    }
    if (w[0] == "stop") {
        bridge.StopBoard(nSlot);
        return "ok";
    }
    tavro::test::EmulatorProcess* pBoard = bridge.Board(nSlot);
    if (pBoard == nullptr)
        return "error no board runs on slot " + w[1];
    if (w[0] == "kill")
        bridge.KillBoard(nSlot);
    else if (w[0] == "freeze") {
        if (!pBoard->Freeze())
            return "error the board could not be stopped";
    } else if (w[0] == "thaw")
        pBoard->Thaw();
    else
        return "error unknown request " + w[0];
    return "ok";
}

// The listening end of the channel on 127.0.0.1, a port the system chose.
int Listen(int* pPort) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof addr;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &n) != 0) {
        if (s >= 0)
            ::close(s);
        return -1;
    }
    *pPort = ntohs(addr.sin_port);
    return s;
}

// Copies what the program wrote since the last look to our standard output,
// so a hanging test shows how far it got.
class Follow {
  public:
    explicit Follow(std::string strFile) : m_strFile(std::move(strFile)) {}
    void Pass(FILE* to) {
        std::ifstream in(m_strFile, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(m_nDone));
        std::string strNew((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        m_nDone += strNew.size();
        std::fwrite(strNew.data(), 1, strNew.size(), to);
        std::fflush(to);
    }

  private:
    std::string m_strFile;
    size_t m_nDone = 0;
};

int Run(WineBridge& bridge, const std::string& strProgram, int nTimeoutS, const std::vector<std::string>& args) {
    std::string strWhy = bridge.Install();
    if (!strWhy.empty()) {
        std::fprintf(stderr, "windows_board_harness: %s\n", strWhy.c_str());
        return 1;
    }
    int nPort = 0;
    const int nListen = Listen(&nPort);
    if (nListen < 0) {
        std::perror("windows_board_harness: listen on 127.0.0.1");
        return 1;
    }
    setenv(TAVRO_BOARD_CONTROL_ENV, std::to_string(nPort).c_str(), 1);
    setenv(TAVRO_BOARD_WORK_ENV, bridge.Work().c_str(), 1);
    // The program links QDNBOARD8.dll: the loader finds the one in SDK_DLLs/.
    setenv("WINEPATH", WineBridge::WindowsPath(bridge.Bin() + "/SDK_DLLs").c_str(), 1);

    std::vector<std::string> argv = {bridge.Bin() + "/" + strProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    std::unique_ptr<CChildProcess> pProgram = bridge.RunWindows(argv, "program");
    Follow out(bridge.Work() + "/program.out"), err(bridge.Work() + "/program.err");

    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(nTimeoutS);
    int nClient = -1;
    std::string strPending;
    int nStatus = -1;
    for (;;) {
        if (!pProgram->Running()) {
            nStatus = pProgram->WaitExit(0);
            break;
        }
        if (g_bSignalled || std::chrono::steady_clock::now() > tEnd) {
            std::fprintf(stderr, "windows_board_harness: %s; ending %s\n",
                         g_bSignalled ? "told to stop" : "time-out", strProgram.c_str());
            break;
        }
        pollfd fds[2] = {{nListen, POLLIN, 0}, {nClient, POLLIN, 0}};
        if (::poll(fds, nClient >= 0 ? 2 : 1, 100) > 0) {
            if (fds[0].revents & POLLIN) {
                int s = ::accept4(nListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (s >= 0 && nClient >= 0)
                    ::close(s); // one program, one channel
                else if (s >= 0)
                    nClient = s;
            }
            if (nClient >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[512];
                ssize_t n = ::recv(nClient, buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(nClient);
                    nClient = -1;
                    bridge.StopBoards();
                } else {
                    strPending.append(buf, static_cast<size_t>(n));
                    for (size_t nl; (nl = strPending.find('\n')) != std::string::npos;) {
                        std::string strAnswer = Serve(bridge, strPending.substr(0, nl)) + "\n";
                        strPending.erase(0, nl + 1);
                        ::send(nClient, strAnswer.data(), strAnswer.size(), MSG_NOSIGNAL);
                    }
                }
            }
        }
        out.Pass(stdout);
        err.Pass(stderr);
    }
    pProgram.reset(); // SIGKILL if still running, reaped
    out.Pass(stdout);
    err.Pass(stderr);
    if (nClient >= 0)
        ::close(nClient);
    ::close(nListen);
    return nStatus == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::string strProgram;
    int nTimeoutS = 240;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--program=", 0) == 0)
            strProgram = a.substr(10);
        else if (a.rfind("--timeout-s=", 0) == 0)
            nTimeoutS = std::atoi(a.c_str() + 12);
        else
            args.push_back(a);
    }
    if (strProgram.empty() || nTimeoutS <= 0) {
        std::fprintf(stderr, "usage: windows_board_harness --program=NAME.exe [--timeout-s=N] [arguments...]\n");
        return 2;
    }
    if (WineBridge::WindowsBuild().empty()) {
        std::printf("TAVRO_WINDOWS_BUILD not given: no Windows build to run %s in\n", strProgram.c_str());
        return 0;
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);
    int nStatus;
    {
        WineBridge bridge; // its end removes the install and ends the boards and the wineserver
        nStatus = Run(bridge, strProgram, nTimeoutS, args);
    }
    return nStatus;
}
