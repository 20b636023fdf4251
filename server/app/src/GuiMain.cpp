// The window: wx initialised by hand (the dialog runs its own modal loop, the
// application has none), the dialog run through the wx view.
#include "Corvane_Server.h"

#include <platform/dialog_wx.h>

#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>

int RunWindow(int argc, char** argv, CCorvane_ServerApp& app) {
    wxApp::SetInstance(new wxApp());
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "Corvane_Server: cannot open the window (no display?); try --headless\n");
        return 1;
    }
    wxTheApp->SetAppName("Corvane_Server");
    wxTheApp->SetAppDisplayName("Corvane_Server");
    {
        CWxDialogBackend backend;
        SetDialogBackend(&backend);
        app.InitInstance();
        SetDialogBackend(nullptr);
    }
    wxEntryCleanup();
    return 0;
}
