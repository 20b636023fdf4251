// The line protocol by which a Windows test program under Wine has the Linux
// harness that runs it (BoardHarness.cpp) start, kill, freeze and thaw the
// emulated boards it talks to through the bridge driver: a Windows process
// can not signal a Linux one.
//
// The harness listens on 127.0.0.1 (a port the system chose) and names the
// port in the environment variable TAVRO_BOARD_CONTROL, and its work folder
// (a Linux path; Wine sees it below Z:) in TAVRO_BOARD_WORK. The program
// connects once. Each request is one line of words separated by single
// spaces, ended by '\n'; each is answered by one line, "ok" or
// "error <reason>", once it is done:
//
//   start <slot> [<board-emulator option>...]
//       ends the board on slot 0 or 1 if there is one, then runs
//       board-emulator on that slot with these options (no option holds a
//       space) and answers once the board is present, reachable through the
//       driver by the library's board index <slot>
//   kill <slot>     SIGKILL: the board dies without cleaning up
//   freeze <slot>   SIGSTOP, answered once the process is stopped
//   thaw <slot>     SIGCONT
//   stop <slot>     SIGTERM, answered once it ended (its trace is complete);
//                   "ok" also when no board runs there
//   bit <name> [<make-bitfile option>...]
//       writes the design file <work folder>/<name> with the build's make-bitfile
//
// When the connection ends, every board still running is stopped.
#ifndef TAVRO_TEST_BOARDCONTROL_H
#define TAVRO_TEST_BOARDCONTROL_H

#define TAVRO_BOARD_CONTROL_ENV "TAVRO_BOARD_CONTROL"
#define TAVRO_BOARD_WORK_ENV "TAVRO_BOARD_WORK"

#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tavro::test {

// The program's end of the channel. Every call waits at most
// kAnswerMs for the harness (a board's start takes well under that).
class BoardControl {
  public:
    static constexpr DWORD kAnswerMs = 30000;

    BoardControl() {
        WSADATA wsa;
        m_bWsa = WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
        const char* szPort = std::getenv(TAVRO_BOARD_CONTROL_ENV);
        const char* szWork = std::getenv(TAVRO_BOARD_WORK_ENV);
        if (!m_bWsa || szPort == nullptr || szWork == nullptr) {
            m_strError = "not run by the board harness (" TAVRO_BOARD_CONTROL_ENV " not set)";
            return;
        }
        m_strWork = szWork;
        m_s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<u_short>(std::atoi(szPort)));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        DWORD ms = kAnswerMs;
        setsockopt(m_s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
        if (m_s == INVALID_SOCKET || connect(m_s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            m_strError = "can not reach the board harness on port " + std::string(szPort);
            Close();
        }
    }
    ~BoardControl() {
        Close();
        if (m_bWsa)
            WSACleanup();
    }
    BoardControl(const BoardControl&) = delete;
    BoardControl& operator=(const BoardControl&) = delete;

    bool Connected() const { return m_s != INVALID_SOCKET; }
    const std::string& Error() const { return m_strError; }

    // Sends one request; "" when it was done, else the reason.
    std::string Ask(const std::string& strRequest) {
        if (!Connected())
            return m_strError.empty() ? "no channel" : m_strError;
        const std::string strLine = strRequest + "\n";
        for (size_t nSent = 0; nSent < strLine.size();) {
            int n = send(m_s, strLine.data() + nSent, static_cast<int>(strLine.size() - nSent), 0);
            if (n <= 0)
                return "the board harness went away";
            nSent += static_cast<size_t>(n);
        }
        std::string strAnswer;
        char c = 0;
        while (c != '\n') {
            if (recv(m_s, &c, 1, 0) != 1)
                return "no answer from the board harness to \"" + strRequest + "\"";
            if (c != '\n')
                strAnswer += c;
        }
        return strAnswer == "ok" ? "" : strAnswer;
    }

    std::string Start(int nSlot, const std::vector<std::string>& args) {
        std::string strRequest = "start " + std::to_string(nSlot);
        for (const std::string& a : args)
            strRequest += " " + a;
        return Ask(strRequest);
    }
    std::string Signal(const char* szWhat, int nSlot) { return Ask(std::string(szWhat) + " " + std::to_string(nSlot)); }

    // A file of the work folder, as Linux names it and as the program opens it.
    std::string LinuxPath(const std::string& strName) const { return m_strWork + "/" + strName; }
    std::string WindowsPath(const std::string& strName) const {
        std::string s = "Z:" + LinuxPath(strName);
        for (char& c : s)
            if (c == '/')
                c = '\\';
        return s;
    }

  private:
    void Close() {
        if (m_s != INVALID_SOCKET)
            closesocket(m_s);
        m_s = INVALID_SOCKET;
    }
    bool m_bWsa = false;
    SOCKET m_s = INVALID_SOCKET;
    std::string m_strWork;
    std::string m_strError;
};

} // namespace tavro::test

#endif // _WIN32

#endif
