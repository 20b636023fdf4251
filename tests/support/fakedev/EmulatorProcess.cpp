#include "EmulatorProcess.h"

#include <platform/devio.h>
#include <platform/devio_host.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <spawn.h>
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
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        m_pid = -1;
        m_sError = std::string("can not start ") + argv[0] + ": " + std::strerror(rc);
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (DevioBoardPresent(m_sPath.c_str())) {
            m_bStarted = true;
            return;
        }
        if (!Running()) {
            m_sError = "board-emulator ended before its board was present, status " + std::to_string(m_nStatus);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_sError = "board-emulator's board not present within " + std::to_string(kStartMs) + " ms";
}

EmulatorProcess::~EmulatorProcess() { Stop(); }

bool EmulatorProcess::Running() {
    if (m_pid <= 0)
        return false;
    int st = 0;
    pid_t r = ::waitpid(m_pid, &st, WNOHANG);
    if (r == m_pid || (r < 0 && errno == ECHILD)) {
        m_nStatus = r == m_pid ? st : -1;
        m_pid = -1;
        return false;
    }
    return true;
}

bool EmulatorProcess::Reap(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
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

int EmulatorProcess::Stop() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        if (!Reap(kTermMs)) {
            ::kill(m_pid, SIGKILL);
            Reap(kTermMs);
        }
    }
    return m_nStatus;
}

int EmulatorProcess::WaitExit(int timeoutMs) { return Reap(timeoutMs) ? m_nStatus : -1; }

} // namespace tavro::test
