// The headless server's console on Windows: a console control handler for
// the stop requests, and the C runtime's descriptors of the standard streams.
// The calls and their contract are those of the POSIX layer's header; here a
// stop request is Ctrl-C, Ctrl-Break, closing the console window, logging
// off or shutting down.
//
// For the last three Windows ends the process as soon as the handler
// returns (and after some 5 s regardless), so the handler sets the stop
// flag and then waits, at most CONSOLE_CLOSE_WAIT_MS, for
// ConsoleStopHandled: the server stops and releases the board first, as it
// does on Ctrl-C. Ctrl-C and Ctrl-Break return at once.
#ifndef TAVRO_PLATFORM_CONSOLE_H
#define TAVRO_PLATFORM_CONSOLE_H

#include <atomic>
#include <cstdio>

#define CONSOLE_STOP_KEYS "Ctrl-C, Ctrl-Break or by closing the console window"
#define CONSOLE_CLOSE_WAIT_MS 4500

void InstallConsoleStopHandler(std::atomic<bool>* pStop);
void ConsoleStopHandled();
FILE* DuplicateStandardStream(int nStream);
bool RedirectStandardOutput(bool bToStandardError);

#endif
