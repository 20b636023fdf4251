// The Windows view of the dialog layer: each dialog is the system's own,
// made from the program's dialog resource of the template's id (compiled
// from the same layout table as the framework's template), run in a message
// loop of ours with IsDialogMessage, its messages routed to the CDialog.
// Texts cross as UTF-8; the controls hold UTF-16.
#ifndef TAVRO_PLATFORM_DIALOG_WIN32_H
#define TAVRO_PLATFORM_DIALOG_WIN32_H

#include <platform/dialog.h>

#include <functional>
#include <string>
#include <vector>

class CWin32DialogBackend : public IDialogBackend {
  public:
    // strAppName: the caption of a message box given none.
    explicit CWin32DialogBackend(std::string strAppName);
    INT_PTR RunModal(CDialog& dlg) override;
    int MessageBox(CDialog* pOwner, const std::string& strText, const std::string& strCaption) override;
    bool GetOpenFileName(const std::string& strFilter, std::string& strPath) override;

    // Called with every dialog window after WM_INITDIALOG, once it is shown
    // and just before its message loop starts; tests script the window from
    // here.
    std::function<void(CDialog&, HWND)> m_OnShow;

  private:
    std::string m_strAppName;
    std::vector<HWND> m_Open; // the dialogs running, innermost last; the dialog's thread only
};

// A window program started from the desktop gets a console of its own,
// which the window does not use: that console goes (one the program shares
// with the command prompt it was started from stays).
void ReleaseOwnConsole();

// "Title|patterns|...||" to the open-file dialog's "Title\0patterns\0...\0\0".
std::string ConvertFileFilterWin32(const std::string& strFilter);

std::wstring WideFromUtf8(const std::string& strText);
std::string Utf8FromWide(const std::wstring& strText);

#endif
