/*
 * Turns SIGINT and SIGTERM into a store to the caller's stop flag, and duplicates or redirects the
 * standard streams at descriptor level.
 */
#include <platform/console.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<bool>* g_pStop = nullptr;

extern "C" void OnStopSignal(int) {
    g_pStop->store(true);
}

} // namespace

void InstallConsoleStopHandler(std::atomic<bool>* pStop) {
    // Set before the handlers go in: a signal may arrive straight after sigaction, and the handler
    // dereferences this pointer.
    g_pStop = pStop;
    struct sigaction act {};
    act.sa_handler = OnStopSignal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    sigaction(SIGINT, &act, nullptr);
    sigaction(SIGTERM, &act, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void ConsoleStopHandled() {}

FILE* DuplicateStandardStream(int nStream) {
    if (nStream != STDOUT_FILENO && nStream != STDERR_FILENO)
        return nullptr;
    // Takes the lowest free number from 3 up, so the copy never occupies a standard stream's slot.
    const int fd = fcntl(nStream, F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
        return nullptr;
    FILE* pFile = fdopen(fd, "w");
    if (!pFile)
        close(fd);
    return pFile;
}

bool RedirectStandardOutput(bool bToStandardError) {
    const int fd = bToStandardError ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool bOk = dup2(fd, STDOUT_FILENO) >= 0;
    close(fd);
    return bOk;
}
