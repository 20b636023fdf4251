// The headless server's console: how a stop is asked for from outside, and
// the standard streams it writes its pane and traces to. On POSIX: SIGINT and
// SIGTERM, file descriptors 1 and 2.
//
// Contract (the Windows layer's header has the same calls):
// - InstallConsoleStopHandler(pStop): from now on each stop request sets
//   *pStop (it must outlive the program's use of the handler); nothing else
//   happens in the handler. SIGPIPE is ignored, so a reader of the pane that
//   went away makes writes fail instead of ending the program with the board
//   open. Call once, before other threads start.
// - ConsoleStopHandled(): the program has stopped serving and released the
//   board. Nothing to do on POSIX (the signal's handler returned long ago).
// - DuplicateStandardStream(n): a stream of its own (fully buffered by the
//   caller as it likes) on a duplicate of standard output (1) or standard
//   error (2); null when the descriptor can't be duplicated. fclose it.
// - RedirectStandardOutput(bToStandardError): standard output (what printf
//   writes) goes to standard error from now on, or with false to the null
//   device. False when that fails (standard output then is as before).
// - CONSOLE_STOP_KEYS: how the usage text tells a user to stop the server.
#ifndef TAVRO_PLATFORM_CONSOLE_H
#define TAVRO_PLATFORM_CONSOLE_H

#include <atomic>
#include <cstdio>

#define CONSOLE_STOP_KEYS "Ctrl-C or SIGTERM"

void InstallConsoleStopHandler(std::atomic<bool>* pStop);
void ConsoleStopHandled();
FILE* DuplicateStandardStream(int nStream);
bool RedirectStandardOutput(bool bToStandardError);

#endif
