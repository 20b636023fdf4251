/*
 * Spawns the emulator as a child process, waits for its readiness message on a pipe and steers it
 * by signals until it is reaped. A failed pipe or spawn is not thrown but leaves its reason in
 * m_sError. While m_pid is above zero the child counts as not yet reaped; Running collects an
 * ended child, clears m_pid and keeps the status, and Reap, Kill, Stop and WaitExit build on it.
 * Nothing here locks, so calls on one object must not overlap.
 */
#include "EmulatorProcess.h"

#include <platform/devio.h>
#include <platform/devio_host.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace tavro::test {

namespace {
constexpr int kStartMs = 10000;
constexpr int kTermMs = 5000;
} // namespace

std::string EmulatorProcess::ProgramPath() { return TAVRO_BOARD_EMULATOR_PATH; }

EmulatorProcess::EmulatorProcess(const std::string& deviceFolder, std::vector<std::string> extraArgs, int slot)
    : m_sPath(devio::BoardHost::PathOf(deviceFolder, slot)) {
    std::vector<std::string> args = {ProgramPath(), "--device-dir=" + deviceFolder, "--slot=" + std::to_string(slot)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // These pointers lead into the strings of args, so args must not change between here and the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The emulator says on stdout when its board is present; reading that
    // line (rather than probing the folder) cannot mistake another board on
    // the same slot for ours.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) < 0) {
        m_sError = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy on stdout loses the close-on-exec flag, so the child keeps just that one end of the
    // pipe.
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    // A process group of its own: a board the test has stopped (Freeze)
    // must stay stopped when the job that started the test run ends, and a
    // stopped member of a group that is left orphaned gets SIGHUP and SIGCONT.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawn(&m_pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // posix_spawn returns the error number itself, so the message is built from rc and not from
    // errno.
    if (rc != 0) {
        ::close(out[0]);
        m_pid = -1;
        m_sError = std::string("can not start ") + argv[0] + ": " + std::strerror(rc);
        return;
    }
    std::string said;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
    for (;;) {
        // Recomputed on each pass, so output that arrives in small pieces does not extend the
        // total wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            m_sError = "board-emulator's board not present within " + std::to_string(kStartMs) + " ms";
            break;
        }
        pollfd pfd{out[0], POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        char buf[256];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // End of file can show up only because the parent closed its own write end above. Reaping
        // comes first so that the message carries the real status.
        if (n <= 0) {
            Reap(kTermMs);
            m_sError = "board-emulator ended before its board was present, status " + std::to_string(m_nStatus);
            break;
        }
        said.append(buf, static_cast<std::size_t>(n));
        if (said.find(" present at ") != std::string::npos && said.find('\n') != std::string::npos) {
            m_bStarted = true;
            break;
        }
    }
    ::close(out[0]);
}

EmulatorProcess::~EmulatorProcess() { Stop(); }

bool EmulatorProcess::Running() {
    if (m_pid <= 0)
        return false;
    int st = 0;
    pid_t r = ::waitpid(m_pid, &st, WNOHANG);
    if (r == m_pid || (r < 0 && errno == ECHILD)) {
        // This is the raw wait status: an exit code of 1 reads as 256, death by SIGKILL as 9.
        // Clearing m_pid keeps later signals from hitting a process that reuses the number.
        m_nStatus = r == m_pid ? st : -1;
        m_pid = -1;
        return false;
    }
    return true;
}

bool EmulatorProcess::Reap(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Running does the collecting, so even a time-out of 0 checks the child once.
    while (Running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void EmulatorProcess::Kill() {
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    Reap(kTermMs);
}

bool EmulatorProcess::Freeze() {
    if (m_pid <= 0 || ::kill(m_pid, SIGSTOP) != 0)
        return false;
    int st = 0;
    pid_t r;
    do {
        // SIGSTOP takes effect asynchronously; WUNTRACED makes waitpid report the stop. It also
        // returns if the process ended instead, hence the WIFSTOPPED test.
        r = ::waitpid(m_pid, &st, WUNTRACED);
    } while (r < 0 && errno == EINTR);
    return r == m_pid && WIFSTOPPED(st);
}

void EmulatorProcess::Thaw() {
    if (m_pid > 0)
        ::kill(m_pid, SIGCONT);
}

int EmulatorProcess::Stop() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGCONT); // a frozen board could not take its SIGTERM
        ::kill(m_pid, SIGTERM);
        // Each Reap has its own bound, so Stop can take about twice kTermMs.
        if (!Reap(kTermMs)) {
            ::kill(m_pid, SIGKILL);
            Reap(kTermMs);
        }
    }
    return m_nStatus;
}

int EmulatorProcess::WaitExit(int timeoutMs) { return Reap(timeoutMs) ? m_nStatus : -1; }

} // namespace tavro::test
