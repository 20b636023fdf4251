// Corvane_Server: the window by default, or headless with --headless.
#include "Corvane_Server.h"
#include "EnumLibrary.h"
#include "Headless.h"
#include "Resources.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#ifdef CORVANE_WITH_GUI
int RunWindow(int argc, char** argv, CCorvane_ServerApp& app); // GuiMain.cpp
#endif

namespace {

std::atomic<bool> g_bStopRequest{false};

extern "C" void OnStopSignal(int) {
    g_bStopRequest = true;
}

const char kUsage[] = "usage: Corvane_Server                      open the window\n"
                      "       Corvane_Server --headless [--board N] [--design FILE] [--port P]\n"
                      "                      [--port-file F] [--repeat] [--trace[=packets|raw|all]]\n"
                      "  --board N      list position of the board (as the list shows it, [N]); default 0\n"
                      "  --design FILE  design file to program (.bit or .rbf); none: program by hand\n"
                      "  --port P       TCP port, default 2009; 0 lets the system pick one\n"
                      "  --port-file F  write the listening port to F once serving\n"
                      "  --repeat       start again after each simulation that disconnected\n"
                      "  --trace        one line per packet on standard error (=packets, the default);\n"
                      "                 =raw: the server's own trace lines there instead; =all: both\n"
                      "Run from the folder that holds SDK_DLLs/. Stop with Ctrl-C or SIGTERM.\n";

int RunHeadless(int argc, char** argv, int nFirst, CCorvane_ServerApp& app) {
    bool bTrace = false;       // the server's own trace lines (printf)
    bool bPacketTrace = false; // one line per packet
    std::vector<char*> args(argv, argv + argc);
    for (auto it = args.begin() + nFirst; it != args.end();) {
        const char* szArg = *it;
        if (std::strcmp(szArg, "--trace") == 0 || std::strcmp(szArg, "--trace=packets") == 0) {
            bPacketTrace = true;
        } else if (std::strcmp(szArg, "--trace=raw") == 0) {
            bTrace = true;
        } else if (std::strcmp(szArg, "--trace=all") == 0) {
            bTrace = bPacketTrace = true;
        } else if (std::strncmp(szArg, "--trace=", 8) == 0) {
            std::fprintf(stderr, "Corvane_Server: --trace takes packets, raw or all\n%s", kUsage);
            return HEADLESS_EXIT_USAGE;
        } else {
            ++it;
            continue;
        }
        it = args.erase(it);
    }
    HEADLESS_OPTIONS opts;
    std::string strError;
    if (!ParseHeadlessOptions(static_cast<int>(args.size()), args.data(), nFirst, opts, strError)) {
        std::fprintf(stderr, "Corvane_Server: %s\n%s", strError.c_str(), kUsage);
        return HEADLESS_EXIT_USAGE;
    }

    // The pane owns standard output; the server's trace lines (printf) go to
    // standard error with --trace, else nowhere.
    std::fflush(stdout);
    int fdPane = dup(STDOUT_FILENO);
    int fdTrace = bTrace ? dup(STDERR_FILENO) : open("/dev/null", O_WRONLY | O_CLOEXEC);
    FILE* pPane = fdPane >= 0 ? fdopen(fdPane, "w") : nullptr;
    if (!pPane || fdTrace < 0 || dup2(fdTrace, STDOUT_FILENO) < 0) {
        std::perror("Corvane_Server: standard output");
        return HEADLESS_EXIT_USAGE;
    }
    close(fdTrace);
    // Traces are written per packet: buffered, they cost a write per 64 KiB
    // rather than per line; the server flushes them when idle and at the end
    // of each run.
    static char s_TraceBuffer[1 << 16];
    setvbuf(stdout, s_TraceBuffer, _IOFBF, sizeof s_TraceBuffer);
    FILE* pPacketTrace = nullptr;
    if (bPacketTrace) {
        int fdPackets = dup(STDERR_FILENO);
        pPacketTrace = fdPackets >= 0 ? fdopen(fdPackets, "w") : nullptr;
        if (!pPacketTrace) {
            std::perror("Corvane_Server: standard error");
            if (fdPackets >= 0)
                close(fdPackets);
            std::fclose(pPane);
            return HEADLESS_EXIT_USAGE;
        }
        static char s_PacketBuffer[1 << 16];
        setvbuf(pPacketTrace, s_PacketBuffer, _IOFBF, sizeof s_PacketBuffer);
    }

    struct sigaction act {};
    act.sa_handler = OnStopSignal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    sigaction(SIGINT, &act, nullptr);
    sigaction(SIGTERM, &act, nullptr);
    // A reader of the pane that went away (a closed pipe) must not end the
    // program with the board open: its writes just fail.
    signal(SIGPIPE, SIG_IGN);

    opts.bTraceLines = bTrace;
    CHeadlessBackend backend(opts, pPane, stderr, g_bStopRequest);
    backend.SetPacketTrace(pPacketTrace);
    SetDialogBackend(&backend);
    app.InitInstance();
    SetDialogBackend(nullptr);
    std::fclose(pPane);
    if (pPacketTrace)
        std::fclose(pPacketTrace);
    return backend.GetExitCode();
}

} // namespace

int main(int argc, char** argv) {
    SetResourceTable(&g_CorvaneResources);
    CCorvane_ServerApp app;
    int nExit = 0;
    if (argc >= 2 && std::strcmp(argv[1], "--headless") == 0) {
        nExit = RunHeadless(argc, argv, 2, app);
    } else if (argc >= 2) {
        std::fputs(kUsage, std::strcmp(argv[1], "--help") == 0 ? stdout : stderr);
        nExit = std::strcmp(argv[1], "--help") == 0 ? 0 : HEADLESS_EXIT_USAGE;
    } else {
#ifdef CORVANE_WITH_GUI
        // The server's trace lines, buffered as in the headless mode: a
        // terminal would otherwise cost a write per line, many per packet.
        static char s_TraceBuffer[1 << 16];
        setvbuf(stdout, s_TraceBuffer, _IOFBF, sizeof s_TraceBuffer);
        nExit = RunWindow(argc, argv, app);
#else
        std::fprintf(stderr, "Corvane_Server: built without the window; use --headless\n%s", kUsage);
        nExit = HEADLESS_EXIT_USAGE;
#endif
    }
    FreeEnumLibrary();
    return nExit;
}
