// A program run as a child process for the end-to-end tests: standard output
// and error into files, ended by PID (SIGKILL in the destructor if still
// running), every wait bounded.
#ifndef CORVANE_TEST_CHILDPROCESS_H
#define CORVANE_TEST_CHILDPROCESS_H

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Forks in the constructor and runs the program in the child, while the parent keeps only the PID
// and the two output file names. Every wait is a loop that polls Reap every 20 ms up to a
// deadline. Once Reap has collected the child it records the exit status, which WaitExit then
// returns on later calls too. The output is read back from the files, so Out and Err still work
// after the child has ended. Copying is deleted because two owners would signal and reap the same
// PID.
class CChildProcess {
  public:
    CChildProcess(const std::vector<std::string>& args, const std::string& strCwd,
                  const std::string& strOutFile, const std::string& strErrFile)
        : m_strOut(strOutFile), m_strErr(strErrFile) {
        m_nPid = fork();
        if (m_nPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); // a crashed test leaves nothing behind
            int fdOut = open(strOutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int fdErr = open(strErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Exit code 126 marks a failed set-up (files, redirection or directory), 127 below a
            // program that could not be executed.
            if (fdOut < 0 || fdErr < 0 || dup2(fdOut, 1) < 0 || dup2(fdErr, 2) < 0 ||
                (!strCwd.empty() && chdir(strCwd.c_str()) != 0))
                _exit(126);
            std::vector<char*> argv;
            for (const auto& s : args)
                argv.push_back(const_cast<char*>(s.c_str()));
            // execv finds the end of the arguments by this null pointer. It does no PATH search,
            // so args[0] must be a usable path.
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~CChildProcess() {
        if (Running()) {
            kill(m_nPid, SIGKILL);
            WaitExit(10000);
        }
    }
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    pid_t Pid() const { return m_nPid; }
    // m_bReaped is tested before Reap because the system may give a collected PID to another
    // process.
    bool Running() { return m_nPid > 0 && !m_bReaped && !Reap(0); }
    void Signal(int nSignal) {
        if (Running())
            kill(m_nPid, nSignal);
    }
    // The exit status (a signal's death: 128 + signal), or -1 at the time-out.
    int WaitExit(int nTimeoutMs) {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        while (!m_bReaped && !Reap(0)) {
            if (std::chrono::steady_clock::now() > tEnd)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return m_nStatus;
    }
    std::string Out() const { return Slurp(m_strOut); }
    std::string Err() const { return Slurp(m_strErr); }
    // Waits until the output holds strText; false at the time-out or when the
    // process ended without it.
    bool WaitForOutput(const std::string& strText, int nTimeoutMs) {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        for (;;) {
            if (Out().find(strText) != std::string::npos)
                return true;
            // Looks once more after the process has ended, since it may have written the text
            // between the first look and its exit.
            if (!Running() || std::chrono::steady_clock::now() > tEnd)
                return Out().find(strText) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

  private:
    static std::string Slurp(const std::string& strPath) {
        std::ifstream in(strPath);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool Reap(int nOptions) {
        int nStatus = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs, so the callers' deadlines
        // hold.
        pid_t r = waitpid(m_nPid, &nStatus, nOptions | WNOHANG);
        if (r != m_nPid)
            return false;
        m_bReaped = true;
        // Example: exit(3) gives 3, death by SIGKILL (9) gives 137.
        m_nStatus = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
        return true;
    }

    pid_t m_nPid = -1;
    bool m_bReaped = false;
    int m_nStatus = -1;
    std::string m_strOut, m_strErr;
};

#endif
