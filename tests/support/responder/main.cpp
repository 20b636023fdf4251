// esl-responder: the test stand-in server as a program, for scripts and for
// tests of other programs. Runs until SIGINT or SIGTERM.
//
//   esl-responder [--port N] [--port-file FILE] [--latency REQ,RESP,OP]
//                 [--split BYTES] [--pause-ms MS] [--delay-ms MS]
//
// Prints "listening on 127.0.0.1:PORT" once it accepts connections; with
// --port-file also writes the port number (and a line end) to FILE.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "EslResponder.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: esl-responder [--port N] [--port-file FILE] [--latency REQ,RESP,OP]\n"
                 "                     [--split BYTES] [--pause-ms MS] [--delay-ms MS]\n");
    return 2;
}

bool ParseUnsigned(const char* s, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoul(s, &end, 10);
    return errno == 0 && end != s && *end == '\0' && out <= max && s[0] != '-';
}

} // namespace

int main(int argc, char** argv) {
    unsigned long port = 0, split = 0, pauseMs = 0, delayMs = 0;
    const char* portFile = nullptr;
    tavro_test::EslLatencies lat;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return Usage();
        const char* v = argv[++i];
        bool ok = true;
        if (a == "--port")
            ok = ParseUnsigned(v, 65535, port);
        else if (a == "--port-file")
            portFile = v;
        else if (a == "--split")
            ok = ParseUnsigned(v, 1UL << 20, split);
        else if (a == "--pause-ms")
            ok = ParseUnsigned(v, 60000, pauseMs);
        else if (a == "--delay-ms")
            ok = ParseUnsigned(v, 60000, delayMs);
        else if (a == "--latency")
            ok = std::sscanf(v, "%u,%u,%u", &lat.req, &lat.resp, &lat.op) == 3;
        else
            ok = false;
        if (!ok)
            return Usage();
    }

    // Block the stop signals before the responder's thread exists, so that
    // only sigwait below receives them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        tavro_test::EslResponder responder(static_cast<std::uint16_t>(port));
        responder.SetLatencies(lat);
        responder.SetSplit(split, static_cast<int>(pauseMs));
        responder.SetReplyDelay(static_cast<int>(delayMs));
        if (portFile != nullptr) {
            // Written whole under a temporary name, so a reader never sees half a number.
            std::string tmp = std::string(portFile) + ".tmp";
            FILE* f = std::fopen(tmp.c_str(), "w");
            if (f == nullptr || std::fprintf(f, "%u\n", responder.Port()) < 0 || std::fclose(f) != 0 ||
                std::rename(tmp.c_str(), portFile) != 0) {
                std::fprintf(stderr, "esl-responder: cannot write %s\n", portFile);
                return 1;
            }
        }
        std::printf("listening on 127.0.0.1:%u\n", responder.Port());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stop, &sig);
        std::printf("esl-responder: %zu packets over %d connections\n", responder.RequestCount(),
                    responder.Connections());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "esl-responder: %s\n", e.what());
        return 1;
    }
    return 0;
}
