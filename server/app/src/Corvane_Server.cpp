#include "Corvane_Server.h"

#include "Corvane_ServerDlg.h"

BOOL CCorvane_ServerApp::InitInstance() {
    CCorvane_ServerDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
    // No message loop of our own: the program ends with the dialog.
    return FALSE;
}
