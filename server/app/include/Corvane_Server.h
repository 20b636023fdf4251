// CCorvane_ServerApp: runs the dialog modally; the program ends when it closes.
#ifndef CORVANE_SERVER_H
#define CORVANE_SERVER_H

#include <platform/dialog.h>

class CCorvane_ServerApp : public CWinApp {
  public:
    BOOL InitInstance() override;
};

#endif
