#include <platform/console.h>
#include <platform/wintypes.h>

#include <fcntl.h>
#include <io.h>

namespace {

std::atomic<bool>* g_pStop = nullptr;
HANDLE g_hHandled = nullptr; // manual-reset: set once the program has stopped

BOOL WINAPI OnConsoleControl(DWORD dwCtrlType) {
    switch (dwCtrlType) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        g_pStop->store(true);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        g_pStop->store(true);
        WaitForSingleObject(g_hHandled, CONSOLE_CLOSE_WAIT_MS);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void InstallConsoleStopHandler(std::atomic<bool>* pStop) {
    g_pStop = pStop;
    if (!g_hHandled)
        g_hHandled = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void ConsoleStopHandled() {
    // The event stays: a handler thread may still be waiting on it, and the
    // process ends with it.
    if (g_hHandled)
        SetEvent(g_hHandled);
}

FILE* DuplicateStandardStream(int nStream) {
    if (nStream != 1 && nStream != 2)
        return nullptr;
    const int fd = _dup(nStream);
    if (fd < 0)
        return nullptr;
    FILE* pFile = _fdopen(fd, "w");
    if (!pFile)
        _close(fd);
    return pFile;
}

bool RedirectStandardOutput(bool bToStandardError) {
    const int fd = bToStandardError ? _dup(2) : _open("NUL", _O_WRONLY);
    if (fd < 0)
        return false;
    const bool bOk = _dup2(fd, 1) == 0;
    _close(fd);
    return bOk;
}
