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
    bool bTraceLines = false;     // the server's own trace lines on standard output (else not written)
};

// Exit codes of the headless mode.
#define HEADLESS_EXIT_OK 0           // served, then stopped or the client left
#define HEADLESS_EXIT_START_FAILED 1 // Start did not reach serving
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
    void WritePortFile(CDialog& dlg);
    void DispatchFlushed(class CMemoryView& view);

    HEADLESS_OPTIONS m_Options;
    FILE* m_pPane;
    FILE* m_pBoxes;
    FILE* m_pPacketTrace = nullptr;
    const std::atomic<bool>& m_bStopRequest;
    std::string m_strPartialLine;
    int m_nExitCode = HEADLESS_EXIT_OK;
};

// Parses "--board N --design FILE --port P [--port-file F] [--repeat]"
// (after --headless). False with a reason in strError.
bool ParseHeadlessOptions(int argc, char** argv, int nFirst, HEADLESS_OPTIONS& opts, std::string& strError);

#endif
