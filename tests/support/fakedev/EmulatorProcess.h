// Starts the board-emulator program as one attached board of a device folder,
// in a process group of its own (the test's job control never reaches it),
// and ends it by PID: SIGTERM in the destructor (SIGKILL if it does not end
// within a bound), SIGKILL at once by Kill() for tests of a dying board.
#ifndef TAVRO_TEST_EMULATORPROCESS_H
#define TAVRO_TEST_EMULATORPROCESS_H

#include <string>
#include <sys/types.h>
#include <vector>

namespace tavro::test {

class EmulatorProcess {
public:
    // Runs board-emulator --device-dir=<deviceFolder> --slot=<slot> <extraArgs...>
    // and waits (at most about ten seconds) until the board is present.
    explicit EmulatorProcess(const std::string& deviceFolder, std::vector<std::string> extraArgs = {}, int slot = 0);
    ~EmulatorProcess();
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    bool Started() const { return m_bStarted; } // present in time
    const std::string& Error() const { return m_sError; }
    pid_t Pid() const { return m_pid; }
    std::string DevicePath() const { return m_sPath; }

    void Kill();   // SIGKILL and reap: the board dies without cleaning up
    // SIGSTOP, returning once the process is stopped (a silent board that is
    // still there); Thaw() lets it run on. False if it could not be stopped.
    bool Freeze();
    void Thaw();
    int Stop();    // SIGTERM, reap (SIGKILL after a bound); the exit status
    // Waits for the process to end by itself; its exit status, or -1 at the time-out.
    int WaitExit(int timeoutMs);
    bool Running();

    static std::string ProgramPath(); // the board-emulator of this build

private:
    bool Reap(int timeoutMs);
    pid_t m_pid = -1;
    int m_nStatus = -1;
    bool m_bStarted = false;
    std::string m_sError;
    std::string m_sPath;
};

} // namespace tavro::test

#endif
