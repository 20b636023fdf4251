// The window on Windows: the dialog run as the system's own dialog, made
// from the program's dialog resources (res/Corvane_Server.rc).
#include "Corvane_Server.h"

#include <platform/dialog_win32.h>

int RunWindow(int /*argc*/, char** /*argv*/, CCorvane_ServerApp& app) {
    // The program is a console program for its headless mode; started as a
    // window from the desktop it needs no console window beside it.
    ReleaseOwnConsole();
    CWin32DialogBackend backend("Corvane_Server");
    SetDialogBackend(&backend);
    app.InitInstance();
    SetDialogBackend(nullptr);
    return 0;
}
