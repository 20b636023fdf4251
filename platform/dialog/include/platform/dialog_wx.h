// The wx view of the dialog layer: one wxDialog per dialog template, laid out
// in dialog units converted with the template's font, events routed to the
// CDialog as the classic messages. Needs a wx application initialised on the
// calling thread (wxEntryStart) before RunModal.
#ifndef TAVRO_PLATFORM_DIALOG_WX_H
#define TAVRO_PLATFORM_DIALOG_WX_H

#include <platform/dialog.h>

#include <functional>

class wxDialog;
class wxWindow;

class CWxDialogBackend : public IDialogBackend {
  public:
    INT_PTR RunModal(CDialog& dlg) override;
    int MessageBox(CDialog* pOwner, const std::string& strText, const std::string& strCaption) override;
    bool GetOpenFileName(const std::string& strFilter, std::string& strPath) override;

    // Called with every dialog window after WM_INITDIALOG, just before its
    // modal loop starts; tests script the window from here.
    std::function<void(CDialog&, wxDialog&)> m_OnShow;
};

// Dialog units to pixels for the font of wnd: x in quarters of the average
// width of the 52 Latin letters (rounded), y in eighths of the text height.
void DialogUnitsToPixels(const wxWindow& wnd, int nDluX, int nDluY, int& nPixX, int& nPixY);

// "Title|patterns|...||" to wx's "Title|patterns|..." (the same syntax
// without the closing pair).
std::string ConvertFileFilter(const std::string& strFilter);

#endif
