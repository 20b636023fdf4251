// Corvane_Server: the window by default, or headless with --headless.
#include "Corvane_Server.h"
#include "EnumLibrary.h"
#include "Headless.h"
#include "Resources.h"
#include "TAVRO_SDK.h"

#include <platform/console.h>

#include <atomic>
#include <cstdio>
#include <string>

#ifdef CORVANE_WITH_GUI
int RunWindow(int argc, char** argv, CCorvane_ServerApp& app); // GuiMain.cpp
#endif

namespace {

std::atomic<bool> g_bStopRequest{false};

int RunHeadless(const HEADLESS_OPTIONS& opts, CCorvane_ServerApp& app) {
    // The pane owns standard output; the server's own trace lines (printf) go
    // to standard error with --trace=raw or =all, else nowhere (and the server
    // does not even write them).
    std::fflush(stdout);
    FILE* pPane = DuplicateStandardStream(1);
    if (!pPane || !RedirectStandardOutput(opts.bTrace)) {
        std::perror("Corvane_Server: standard output");
        if (pPane)
            std::fclose(pPane);
        return HEADLESS_EXIT_USAGE;
    }
    // Traces are written per packet: buffered, they cost a write per 64 KiB
    // rather than per line; the server flushes them when idle and at the end
    // of each run.
    static char s_TraceBuffer[1 << 16];
    setvbuf(stdout, s_TraceBuffer, _IOFBF, sizeof s_TraceBuffer);
    FILE* pPacketTrace = nullptr;
    if (opts.bPacketTrace) {
        pPacketTrace = DuplicateStandardStream(2);
        if (!pPacketTrace) {
            std::perror("Corvane_Server: standard error");
            std::fclose(pPane);
            return HEADLESS_EXIT_USAGE;
        }
        static char s_PacketBuffer[1 << 16];
        setvbuf(pPacketTrace, s_PacketBuffer, _IOFBF, sizeof s_PacketBuffer);
    }

    InstallConsoleStopHandler(&g_bStopRequest);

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
    HEADLESS_OPTIONS opts;
    std::string strError;
    if (!ParseHeadlessOptions(argc, argv, 1, opts, strError)) {
        std::fprintf(stderr, "Corvane_Server: %s\nTry 'Corvane_Server --help'.\n", strError.c_str());
        return HEADLESS_EXIT_USAGE;
    }
    if (opts.nExitNow >= 0)
        return opts.nExitNow;
    if (!opts.bHeadless && opts.bHeadlessOption) {
        std::fprintf(stderr,
                     "Corvane_Server: --board, --design, --port, --port-file, --repeat and --trace go with "
                     "--headless; the window takes its settings in the dialog\n"
                     "Try 'Corvane_Server --help'.\n");
        return HEADLESS_EXIT_USAGE;
    }
    // An installed server finds its board library beside itself when the
    // working directory has no SDK_DLLs/.
    CTAVRO_SDK::SearchBesideProgram(true);
    SetResourceTable(&g_CorvaneResources);
    CCorvane_ServerApp app;
    int nExit = 0;
    if (opts.bHeadless) {
        nExit = RunHeadless(opts, app);
    } else {
#ifdef CORVANE_WITH_GUI
        // The server's trace lines, buffered as in the headless mode: a
        // terminal would otherwise cost a write per line, many per packet.
        static char s_TraceBuffer[1 << 16];
        setvbuf(stdout, s_TraceBuffer, _IOFBF, sizeof s_TraceBuffer);
        nExit = RunWindow(argc, argv, app);
#else
        std::fprintf(stderr, "Corvane_Server: built without the window; use --headless\nTry 'Corvane_Server --help'.\n");
        nExit = HEADLESS_EXIT_USAGE;
#endif
    }
    FreeEnumLibrary();
    ConsoleStopHandled(); // the board is closed: a console that is closing may end the program now
    return nExit;
}
