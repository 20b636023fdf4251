// The headless front end: runs the same dialog in an in-memory view, fills
// its fields from the command line, presses Start at launch and Stop on
// SIGINT/SIGTERM, and writes every line of the message pane to a stream.
#ifndef CORVANE_HEADLESS_H
#define CORVANE_HEADLESS_H

#include <platform/dialog.h>

#include <atomic>
#include <cstdio>
#include <string>

struct HEADLESS_OPTIONS {
    int nBoardPosition = 0; // list position, as the list shows it ("[n] ...")
    bool bDesignGiven = false;
    std::string strDesignFile;
    std::string strPort = "2009"; // typed into the port field as it is
    std::string strPortFile;      // when set: the listening port is written there once serving
    bool bRepeat = false;         // start again after each run that ended by itself
    bool bTrace = false;          // the server's own trace lines on standard error (--trace=raw, =all)
    bool bPacketTrace = false;    // one line per packet on standard error (--trace, =packets, =all)
    bool bHeadless = false;       // --headless given (anywhere on the line)
    bool bHeadlessOption = false; // an option that only --headless takes was given
    int nExitNow = -1;            // >= 0: --help or --version answered, end with this
};

// Exit codes of the headless mode.
#define HEADLESS_EXIT_OK 0           // served, then stopped or the client left
#define HEADLESS_EXIT_START_FAILED 1 // Start did not reach serving, or the port file can't be written
#define HEADLESS_EXIT_USAGE 2        // bad command line or no such board position

class CHeadlessBackend : public IDialogBackend {
  public:
    // Pane lines go to pPane, message boxes to pBoxes, one per line.
    CHeadlessBackend(const HEADLESS_OPTIONS& opts, FILE* pPane, FILE* pBoxes,
                     const std::atomic<bool>& bStopRequest);

    INT_PTR RunModal(CDialog& dlg) override;
    int MessageBox(CDialog* pOwner, const std::string& strText, const std::string& strCaption) override;
    bool GetOpenFileName(const std::string& strFilter, std::string& strPath) override;

    int GetExitCode() const { return m_nExitCode; }
    // The server's protocol trace goes to pTrace (null: none); not owned.
    void SetPacketTrace(FILE* pTrace) { m_pPacketTrace = pTrace; }

  private:
    void RunMainDialog(CDialog& dlg, class CMemoryView& view);
    // False (reported on the message-box stream) when the file can't be written.
    bool WritePortFile(unsigned short nPort);
    void DispatchFlushed(class CMemoryView& view);
    // About a second, or until a stop request; clients that connect meanwhile
    // are answered at once that the board is not ready.
    void WaitRetry(class CMemoryView& view, class CCorvane_ServerDlg& server);

    HEADLESS_OPTIONS m_Options;
    FILE* m_pPane;
    FILE* m_pBoxes;
    FILE* m_pPacketTrace = nullptr;
    const std::atomic<bool>& m_bStopRequest;
    std::string m_strPartialLine;
    int m_nExitCode = HEADLESS_EXIT_OK;
};

// Parses the program's options from argv[nFirst] on: "--headless", "--board N
// --design FILE --port P [--port-file F] [--repeat] [--trace]", "--help",
// "--version"; "--opt V" and "--opt=V" alike. False with what is wrong in
// strError (without the program's name).
bool ParseHeadlessOptions(int argc, char** argv, int nFirst, HEADLESS_OPTIONS& opts, std::string& strError);

// The program's usage text (--help).
extern const char g_szServerUsage[];

#endif
