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
                      "                      [--port-file F] [--repeat] [--trace]\n"
                      "  --board N      list position of the board (as the list shows it, [N]); default 0\n"
                      "  --design FILE  design file to program (.bit or .rbf); none: program by hand\n"
                      "  --port P       TCP port, default 2009; 0 lets the system pick one\n"
                      "  --port-file F  write the listening port to F once serving\n"
                      "  --repeat       start again after each simulation that disconnected\n"
                      "  --trace        the server's trace lines on standard error (else dropped)\n"
                      "Run from the folder that holds SDK_DLLs/. Stop with Ctrl-C or SIGTERM.\n";

int RunHeadless(int argc, char** argv, int nFirst, CCorvane_ServerApp& app) {
    bool bTrace = false;
    std::vector<char*> args(argv, argv + argc);
    for (auto it = args.begin() + nFirst; it != args.end();)
        if (std::strcmp(*it, "--trace") == 0) {
            bTrace = true;
            it = args.erase(it);
        } else {
            ++it;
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

    struct sigaction act {};
    act.sa_handler = OnStopSignal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    sigaction(SIGINT, &act, nullptr);
    sigaction(SIGTERM, &act, nullptr);
    // A reader of the pane that went away (a closed pipe) must not end the
    // program with the board open: its writes just fail.
    signal(SIGPIPE, SIG_IGN);

    CHeadlessBackend backend(opts, pPane, stderr, g_bStopRequest);
    SetDialogBackend(&backend);
    app.InitInstance();
    SetDialogBackend(nullptr);
    std::fclose(pPane);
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
        nExit = RunWindow(argc, argv, app);
#else
        std::fprintf(stderr, "Corvane_Server: built without the window; use --headless\n%s", kUsage);
        nExit = HEADLESS_EXIT_USAGE;
#endif
    }
    FreeEnumLibrary();
    return nExit;
}
