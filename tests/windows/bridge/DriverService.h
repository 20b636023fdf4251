// A kernel driver's service in the Wine prefix, as the bridge's installer and
// the probe driver's test handle it: the image beside the running program,
// a bounded wait for a service state, and the service stopped and deleted.
#ifndef TAVRO_TEST_DRIVERSERVICE_H
#define TAVRO_TEST_DRIVERSERVICE_H

#include <windows.h>

#include <string>

namespace tavro::test {

// <folder of this program>\<name>
inline std::string ImageBesideProgram(const char* name) {
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string p(self, n);
    return p.substr(0, p.find_last_of("\\/") + 1) + name;
}

// Waits at most ms until the service reports state; false if it did not.
inline bool WaitForServiceState(SC_HANDLE svc, DWORD state, DWORD ms) {
    SERVICE_STATUS ss{};
    for (DWORD waited = 0; waited < ms; waited += 20) {
        if (QueryServiceStatus(svc, &ss) && ss.dwCurrentState == state)
            return true;
        Sleep(20);
    }
    return false;
}

// Stops (waiting at most stopMs) and deletes the service, if it is there.
inline void RemoveDriverService(SC_HANDLE scm, const char* name, DWORD stopMs) {
    SC_HANDLE svc = OpenServiceA(scm, name, SERVICE_ALL_ACCESS);
    if (!svc)
        return;
    SERVICE_STATUS ss{};
    if (ControlService(svc, SERVICE_CONTROL_STOP, &ss))
        WaitForServiceState(svc, SERVICE_STOPPED, stopMs);
    DeleteService(svc);
    CloseServiceHandle(svc);
}

} // namespace tavro::test

#endif
