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
#include <tavro/CommandLine.h>

namespace {

const char kUsage[] =
    "usage: esl-responder [--port N] [--port-file FILE] [--latency REQ,RESP,OP]\n"
    "                     [--split BYTES] [--pause-ms MS] [--delay-ms MS]\n"
    "  --port N            port on 127.0.0.1, 0 to 65535 (0: the system picks)\n"
    "  --port-file FILE    write the port there once listening\n"
    "  --latency R,S,O     latencies put into every reply\n"
    "  --split BYTES       send replies in pieces of this many bytes (0 to 1048576)\n"
    "  --pause-ms MS       pause between the pieces (0 to 60000)\n"
    "  --delay-ms MS       delay before each reply (0 to 60000)\n"
    "  --help, --version\n";

} // namespace

int main(int argc, char** argv) {
    namespace cli = tavro::cli;
    enum { kPort = 1, kPortFile, kSplit, kPause, kDelay, kLatency };
    static const cli::Option kOptions[] = {
        {"port", cli::Arg::kRequired, kPort},       {"port-file", cli::Arg::kRequired, kPortFile},
        {"split", cli::Arg::kRequired, kSplit},     {"pause-ms", cli::Arg::kRequired, kPause},
        {"delay-ms", cli::Arg::kRequired, kDelay},  {"latency", cli::Arg::kRequired, kLatency}};
    unsigned long port = 0, split = 0, pauseMs = 0, delayMs = 0;
    const char* portFile = nullptr;
    tavro_test::EslLatencies lat;
    cli::Parser cmd("esl-responder", kUsage, argc, argv, kOptions);
    for (int id; (id = cmd.Next()) != cli::kEnd;) {
        bool ok = true;
        switch (id) {
        case kPort: ok = cmd.Number(0, 65535, port); break;
        case kPortFile: portFile = cmd.Value(); break;
        case kSplit: ok = cmd.Number(0, 1 << 20, split); break;
        case kPause: ok = cmd.Number(0, 60000, pauseMs); break;
        case kDelay: ok = cmd.Number(0, 60000, delayMs); break;
        case kLatency:
            if (std::sscanf(cmd.Value(), "%u,%u,%u", &lat.req, &lat.resp, &lat.op) != 3)
                return cmd.Fail("--latency takes three numbers REQ,RESP,OP, not '" + std::string(cmd.Value()) + "'");
            break;
        default: ok = false; break;
        }
        if (!ok)
            return cmd.ExitCode();
    }
    if (!cmd.PositionalCount(0, 0))
        return cmd.ExitCode();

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
