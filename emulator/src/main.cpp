// board-emulator: one attached board, served in a board folder of the device
// folder until SIGINT or SIGTERM (then the folder is removed).
#include <emulator/BoardEngine.h>
#include <emulator/EngineBackend.h>
#include <platform/devio.h>
#include <platform/devio_host.h>

#include <QDN8Protocol.h>
#include <tavro/CommandLine.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace {

using tavro::emu::BoardEngine;
using tavro::emu::EngineConfig;
namespace devio = tavro::devio;

// The defaults in parentheses are plain text. The values that apply come from the initial values
// of EngineConfig, BoardIdentity and PipeOrder and from the locals in main, so a change there has
// to be repeated here by hand.
const char kUsage[] =
    "usage: board-emulator [options]\n"
    "One attached board: its driver, controller firmware and FPGA design, served in\n"
    "<device folder>/board<slot>/ until SIGINT or SIGTERM.\n"
    "\n"
    "Where and who:\n"
    "  --device-dir=DIR           device folder (default: TAVRO_DEVICE_DIR, else the\n"
    "                             per-user folder of the device layer)\n"
    "  --slot=N                   board folder board<N>; boards enumerate in slot order (0)\n"
    "  --index=D                  index digit that ends the default model text; without\n"
    "                             it (and without --model) the board list shows the index\n"
    "                             the board library opens the board by\n"
    "  --name=TEXT                board name, at most 29 characters (\"QDN8 USB Board\");\n"
    "                             a name with \"HWK\" marks a board the server does not program\n"
    "  --model=TEXT               model text, at most 31 characters (\"QDN8-USB-<index>\")\n"
    "  --type=N                   board type (0x2200)\n"
    "  --off-interface            not listed under the board library's interface class\n"
    "                             (the enumeration library still lists it)\n"
    "\n"
    "FPGA and design:\n"
    "  --configured               the FPGA holds a design from the start\n"
    "  --design=esl|loopback|NAME ESL engine on the word memory (esl), FIFO words\n"
    "                             come back as they went in (loopback), or, with\n"
    "                             --configured, the compiled design NAME of the design\n"
    "                             folder from the start\n"
    "  --design-dir=DIR           compiled designs (NAME.so): programming the FPGA with a\n"
    "                             bitstream that names one of them runs it, any other\n"
    "                             bitstream the built-in design (default: TAVRO_DESIGN_DIR)\n"
    "  --waveform=FILE            compiled designs write every clock edge to FILE (VCD,\n"
    "                             or FST for a design built for it), on disk whenever\n"
    "                             the design's clock stops\n"
    "  --memory-words=N           words of the ESL engine's memory (4096)\n"
    "\n"
    "Cycle model (n = words of the transfer; saturates at 0xFFFFFFFF):\n"
    "  write: request = R + Rw*n, response = S,        operation = O + Ow*n\n"
    "  read:  request = R,        response = S + Sw*n, operation = O + Ow*n\n"
    "  --req-cycles=R (5)  --req-cycles-per-word=Rw (1)\n"
    "  --resp-cycles=S (6) --resp-cycles-per-word=Sw (1)\n"
    "  --op-cycles=O (2)   --op-cycles-per-word=Ow (1)\n"
    "\n"
    "Interrupts:\n"
    "  --interrupt-status=B       status byte sent on pipe 3 per interrupt write (1);\n"
    "                             -1: none ever comes\n"
    "  --interrupt-delay-ms=D     delay of that status byte (0)\n"
    "\n"
    "Faults:\n"
    "  --firmware-version=N       bcdDevice of the device descriptor (0x0300)\n"
    "  --product-id=N             product id of the description string (0x0003)\n"
    "  --never-configured         the status query never reports a configured FPGA\n"
    "  --drop-replies=KIND        read requests of KIND are never answered\n"
    "  --short-replies=KIND       replies of KIND are not padded and end short\n"
    "                             KIND: fifo, status or all\n"
    "  --reply-delay-ms=D         FIFO replies (ESL answers) come D ms after their request\n"
    "  --reply-delay-count=N      only the first N FIFO replies are late (0: all, default)\n"
    "  --die-after=N              the board dies (process ends, folder removed) right\n"
    "                             after its N-th pipe transfer\n"
    "  --pipe-order=ORDER         which of the transfers in flight together on different\n"
    "                             pipes is taken first: arrival (the earliest started,\n"
    "                             default), reverse (the latest started), or four pipe\n"
    "                             digits, most favoured first (1032)\n"
    "\n"
    "Remote clients:\n"
    "  --tcp-port-file=FILE       serve the board's sockets also over TCP on 127.0.0.1\n"
    "                             (ports the OS chooses) for clients without Unix\n"
    "                             sockets; FILE gets one line per socket, \"PIPE0 <port>\"\n"
    "                             ... \"ctl <port>\", once they listen (removed at the end)\n"
    "\n"
    "Diagnostics:\n"
    "  --trace[=FILE]             log every decoded item of the command stream (stderr)\n"
    "  --help                     this text\n"
    "  --version                  the kit's version\n";

// Ids that pair a row of kOptions in main with a case of its switch. The order has no meaning, but
// a new option needs an id here, a row in the table, a case in the switch and its lines in kUsage.
// Numbering starts at 1, so no option has the id 0.
enum Opt {
    kDeviceDir = 1, kSlot, kIndex, kName, kModel, kType, kOffInterface, kConfigured, kDesign, kMemoryWords,
    kReqCycles, kReqPerWord, kRespCycles, kRespPerWord, kOpCycles, kOpPerWord, kIntStatus, kIntDelay,
    kFirmware, kProduct, kNeverConfigured, kDrop, kShort, kDieAfter, kTrace, kReplyDelay, kReplyDelayCount,
    kDesignDir, kWaveform, kPipeOrder, kTcpPortFile
};

// Turns a KIND word into fault bits for --drop-replies and --short-replies. On an unknown word it
// returns false and leaves *mask as it was; main then leaves with the parser's exit code.
bool ParseKind(tavro::cli::Parser& cmd, unsigned* mask) {
    // Runs parallel to the word list given to Choice below: "status" is word 1 and takes
    // kMasks[1], and "all" is word 2 and takes both bits. A new word has to go into both lists at
    // the same position.
    static const unsigned kMasks[] = {tavro::emu::kFaultFifoReplies, tavro::emu::kFaultStatusReplies,
                                      tavro::emu::kFaultFifoReplies | tavro::emu::kFaultStatusReplies};
    int i = 0;
    if (!cmd.Choice({"fifo", "status", "all"}, i))
        return false;
    *mask = kMasks[i];
    return true;
}

// Every call comes from the board host's one thread, so the engine needs no lock.
class EmulatorBackend : public devio::BoardBackend {
public:
    // With no trace stream the engine gets an empty TraceFn. Otherwise the lambda keeps the raw
    // FILE pointer, so the caller has to leave the stream open for as long as the engine can log.
    // tStart is taken once, when the lambda is made, so the times of all lines count from the same
    // moment.
    EmulatorBackend(EngineConfig cfg, devio::BoardIdentity id, unsigned long long dieAfter, FILE* trace, int slot)
        : m_engine(std::move(cfg),
                   trace ? tavro::emu::TraceFn([trace, slot, tStart = std::chrono::steady_clock::now()](
                                                   const std::string& s) {
                       // Microseconds since the board was attached, to line up with the server's trace.
                       const double us =
                           std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - tStart).count();
                       std::fprintf(trace, "[board%d] %12.1f us  %s\n", slot, us, s.c_str());
                       // Flushed line by line because AfterTransfer can end the process with
                       // _exit, which writes out no stdio buffers; the last lines before such a
                       // death would be lost.
                       std::fflush(trace);
                   })
                                         : tavro::emu::TraceFn()),
          m_id(std::move(id)), m_nDieAfter(dieAfter) {}

    // Separate from the constructor because the path is known only once the BoardHost exists, and
    // the host needs the backend first. Call it before the host starts: AfterTransfer reads the
    // path on the host's thread without a lock.
    void SetPath(std::string p) { m_sPath = std::move(p); }

    DWORD Write(unsigned pipe, const std::uint8_t* data, std::size_t n) override {
        return WriteToEngine(m_engine, pipe, data, n);
    }

    // ERROR_IO_PENDING means that nothing is there yet: the caller keeps the read and offers it
    // again later. The unnamed last parameter tells the first offer from a repeated one, which
    // makes no difference here.
    DWORD Read(unsigned pipe, std::size_t m, std::vector<std::uint8_t>& out, bool) override {
        if (pipe == qdn8::kPipeRead)
            return ReadReplyFromEngine(m_engine, m, out);
        if (pipe == qdn8::kPipeStatus) {
            // A status read with no room succeeds at once and takes no status byte from the
            // engine.
            if (m == 0)
                return ERROR_SUCCESS;
            std::uint8_t b = 0;
            // Reset before the engine is asked, so that a due time left from an earlier read can
            // not survive if the engine names none this time. NextDue reads the value later.
            m_nextStatus = BoardEngine::Clock::time_point::max();
            if (!m_engine.ReadStatus(&b, BoardEngine::Clock::now(), &m_nextStatus))
                return ERROR_IO_PENDING;
            out.assign(1, b); // each status byte is a packet of its own
            return ERROR_SUCCESS;
        }
        return ERROR_INVALID_FUNCTION; // an OUT pipe
    }

    // Gives the earliest moment at which a pending read is worth another offer, or
    // time_point::max() if none is known. With a status byte due in 50 ms and a reply due in 20 ms
    // the result is 20 ms from now; if a compiled design is busy as well, it is 10 ms.
    Clock::time_point NextDue() override {
        Clock::time_point due = m_nextStatus, reply;
        // due already holds the old value, so a time that has passed is reported once and then
        // forgotten. If it were kept, each later call would return the same past moment even with
        // no status read waiting.
        if (m_nextStatus <= Clock::now())
            m_nextStatus = Clock::time_point::max(); // due now: the status read, if still pending, takes it
        // reply has no value until NextReplyAt returns true, so the call has to stand before the
        // comparison.
        if (m_engine.NextReplyAt(&reply) && reply < due)
            due = reply;
        // A busy compiled design is clocked on at each offer of the read.
        if (m_engine.DesignBusy())
            due = std::min(due, Clock::now() + std::chrono::milliseconds(10));
        return due;
    }

    DWORD Ioctl(DWORD code, const std::vector<std::uint8_t>& in, std::size_t outCap,
                std::vector<std::uint8_t>& out) override {
        return m_engine.Ioctl(code, in, outCap, out);
    }

    devio::BoardIdentity Identity() override { return m_id; }

    // Counts transfers only when --die-after was given, as 0 stands for never. With N = 3 the
    // third call raises the count from 2 to 3, finds it equal and ends the process within that
    // call.
    void AfterTransfer() override {
        if (m_nDieAfter == 0)
            return;
        if (++m_nTransfers == m_nDieAfter) {
            std::fprintf(stderr, "board-emulator: dying after %llu transfers\n", m_nTransfers);
            std::fflush(stderr);
            // The folder is removed by hand because _exit runs no destructors and main never gets
            // to host.Stop(). Exit status 3 sets this death apart from a failed start, which
            // returns 1.
            devio::BoardHost::RemoveFolder(m_sPath.c_str());
            ::_exit(3);
        }
    }

private:
    BoardEngine m_engine;
    devio::BoardIdentity m_id;
    unsigned long long m_nDieAfter;
    // Stays 0 unless --die-after is in use.
    unsigned long long m_nTransfers = 0;
    // When the status byte a pending status read waits for is due.
    Clock::time_point m_nextStatus = Clock::time_point::max();
    // Needed only by AfterTransfer, to remove the folder when the board dies.
    std::string m_sPath;
};

// Written whole under another name and renamed, so a reader that finds the
// file finds every port, each listening already.
bool WritePortFile(const std::string& path, const devio::BoardHost& host, std::string* error) {
    // The position is the index given to host.TcpPort: 0 to 3 are the pipes and 4 is the control
    // socket. The names are what clients look for in the file, so they match the text in kUsage.
    static const char* const kNames[5] = {"PIPE0", "PIPE1", "PIPE2", "PIPE3", "ctl"};
    // The temporary name lies in the same folder as the target, so the rename stays within one
    // file system and replaces an older file in one step.
    const std::string tmp = path + ".part";
    FILE* f = std::fopen(tmp.c_str(), "w");
    bool ok = f != nullptr;
    for (int i = 0; i < 5 && ok; ++i)
        ok = std::fprintf(f, "%s %u\n", kNames[i], static_cast<unsigned>(host.TcpPort(i))) > 0;
    // fclose stands first in the condition so that the file is closed even after a failed write.
    // Its result counts too, since buffered data may reach the disk only here and a full disk may
    // show only now.
    if (f)
        ok = std::fclose(f) == 0 && ok;
    ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
    // The message takes errno before the temporary file is removed, because remove can set errno
    // itself.
    if (!ok) {
        *error = "can not write " + path + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
    }
    return ok;
}

} // namespace

// Reads the options, checks those that depend on each other, blocks the signals, starts the host
// and then sleeps until a signal comes. It returns 0 after an ordered stop, 1 if the board or its
// port file could not be set up and 2 if the trace file can not be opened; wrong options give the
// parser's code.
int main(int argc, char** argv) {
    namespace cli = tavro::cli;
    // trace is the only option whose value may be left out. A bare --trace then has a null
    // Value(), which the switch takes as stderr.
    static const cli::Option kOptions[] = {
        {"device-dir", cli::Arg::kRequired, kDeviceDir},
        {"slot", cli::Arg::kRequired, kSlot},
        {"index", cli::Arg::kRequired, kIndex},
        {"name", cli::Arg::kRequired, kName},
        {"model", cli::Arg::kRequired, kModel},
        {"type", cli::Arg::kRequired, kType},
        {"off-interface", cli::Arg::kNone, kOffInterface},
        {"configured", cli::Arg::kNone, kConfigured},
        {"design", cli::Arg::kRequired, kDesign},
        {"design-dir", cli::Arg::kRequired, kDesignDir},
        {"waveform", cli::Arg::kRequired, kWaveform},
        {"memory-words", cli::Arg::kRequired, kMemoryWords},
        {"req-cycles", cli::Arg::kRequired, kReqCycles},
        {"req-cycles-per-word", cli::Arg::kRequired, kReqPerWord},
        {"resp-cycles", cli::Arg::kRequired, kRespCycles},
        {"resp-cycles-per-word", cli::Arg::kRequired, kRespPerWord},
        {"op-cycles", cli::Arg::kRequired, kOpCycles},
        {"op-cycles-per-word", cli::Arg::kRequired, kOpPerWord},
        {"interrupt-status", cli::Arg::kRequired, kIntStatus},
        {"interrupt-delay-ms", cli::Arg::kRequired, kIntDelay},
        {"firmware-version", cli::Arg::kRequired, kFirmware},
        {"product-id", cli::Arg::kRequired, kProduct},
        {"never-configured", cli::Arg::kNone, kNeverConfigured},
        {"drop-replies", cli::Arg::kRequired, kDrop},
        {"short-replies", cli::Arg::kRequired, kShort},
        {"die-after", cli::Arg::kRequired, kDieAfter},
        {"reply-delay-ms", cli::Arg::kRequired, kReplyDelay},
        {"reply-delay-count", cli::Arg::kRequired, kReplyDelayCount},
        {"trace", cli::Arg::kOptional, kTrace},
        {"pipe-order", cli::Arg::kRequired, kPipeOrder},
        {"tcp-port-file", cli::Arg::kRequired, kTcpPortFile},
    };
    EngineConfig cfg;
    devio::BoardIdentity id;
    std::string folder, model, designDir, waveform, tcpPortFile;
    // Read before the options, so that --design-dir replaces the value from the environment.
    const char* envDesigns = std::getenv("TAVRO_DESIGN_DIR");
    if (envDesigns)
        designDir = envDesigns;
    // Kept apart from the text because --model= with an empty value still counts as given.
    // haveIndex has the same purpose, since 0 is a valid index.
    bool haveModel = false;
    unsigned long long slot = 0, index = 0, dieAfter = 0;
    bool haveIndex = false;
    FILE* trace = nullptr;
    devio::PipeOrder pipeOrder;
    bool offInterface = false;
    cli::Parser cmd("board-emulator", kUsage, argc, argv, kOptions);
    const unsigned long long kU32 = 0xFFFFFFFF;
    for (int c; (c = cmd.Next()) != cli::kEnd;) {
        bool ok = true;
        switch (c) {
        case kDeviceDir: folder = cmd.Value(); break;
        // The upper limit also keeps the casts of slot to int further down free of loss.
        case kSlot: ok = cmd.Unsigned(0, 999999, slot); break;
        case kIndex: ok = cmd.Unsigned(0, 9, index); haveIndex = true; break;
        case kName:
            // One option feeds two places, the identity in the board list and the description text
            // of the engine, so that both show the same name. A text that is too long is stored as
            // well, but the program leaves before it is used.
            ok = cmd.MaxLength(29);
            id.name = cmd.Value();
            cfg.descriptionText = cmd.Value();
            break;
        case kModel: ok = cmd.MaxLength(31); model = cmd.Value(); haveModel = true; break;
        case kType: ok = cmd.Number(0, 0xFFFF, id.type); break;
        case kOffInterface: offInterface = true; break;
        case kConfigured: cfg.preConfigured = true; break;
        case kDesign:
            // The two built-in names are compared first, so a compiled design called esl or
            // loopback can not be chosen here. Another value passes only if it is not empty and
            // DesignNameOf returns it unchanged.
            if (!std::strcmp(cmd.Value(), "esl"))
                cfg.design = tavro::emu::Design::Esl;
            else if (!std::strcmp(cmd.Value(), "loopback"))
                cfg.design = tavro::emu::Design::Loopback;
            else if (*cmd.Value() && tavro::emu::DesignNameOf(cmd.Value()) == cmd.Value()) // a plain name
                cfg.startDesign = cmd.Value();
            else
                return cmd.Fail(std::string("--design takes esl, loopback or the name of a compiled design "
                                            "(letters, digits, '_', '-', '.'), not '") + cmd.Value() + "'");
            break;
        case kDesignDir: designDir = cmd.Value(); break;
        case kWaveform: waveform = cmd.Value(); break;
        // At least one word and at most 1 << 26, which is 67108864 words.
        case kMemoryWords: ok = cmd.Number(1, 1 << 26, cfg.memoryWords); break;
        case kReqCycles: ok = cmd.Number(0, kU32, cfg.cycles.reqBase); break;
        case kReqPerWord: ok = cmd.Number(0, kU32, cfg.cycles.reqPerWord); break;
        case kRespCycles: ok = cmd.Number(0, kU32, cfg.cycles.respBase); break;
        case kRespPerWord: ok = cmd.Number(0, kU32, cfg.cycles.respPerWord); break;
        case kOpCycles: ok = cmd.Number(0, kU32, cfg.cycles.opBase); break;
        case kOpPerWord: ok = cmd.Number(0, kU32, cfg.cycles.opPerWord); break;
        case kIntStatus: ok = cmd.Number(-1, 255, cfg.interruptStatus); break;
        // The limit of 3600000 ms is one hour, the same as for --reply-delay-ms.
        case kIntDelay: ok = cmd.Number(0, 3600000, cfg.interruptDelayMs); break;
        case kFirmware: ok = cmd.Number(0, 0xFFFF, cfg.firmwareVersion); break;
        case kProduct: ok = cmd.Number(0, 0xFFFF, cfg.productId); break;
        case kNeverConfigured: cfg.neverConfigured = true; break;
        case kDrop: ok = ParseKind(cmd, &cfg.dropReplies); break;
        case kShort: ok = ParseKind(cmd, &cfg.shortReplies); break;
        case kReplyDelay: ok = cmd.Number(0, 3600000, cfg.replyDelayMs); break;
        case kReplyDelayCount: ok = cmd.Number(0, kU32, cfg.replyDelayCount); break;
        // Starts at 1 because 0 is the value by which EmulatorBackend knows that the board is not
        // to die.
        case kDieAfter: ok = cmd.Unsigned(1, ~0ull, dieAfter); break;
        case kTcpPortFile: tcpPortFile = cmd.Value(); break;
        case kPipeOrder:
            if (!devio::PipeOrder::Parse(cmd.Value(), &pipeOrder))
                return cmd.Fail(std::string("--pipe-order takes arrival, reverse or four distinct pipe digits, not '") +
                                cmd.Value() + "'");
            break;
        case kTrace:
            // --trace may be given more than once and the last one counts. A file opened earlier
            // is closed first, but stderr has to stay open for the error messages.
            if (trace && trace != stderr) std::fclose(trace);
            // Append mode keeps what earlier runs wrote. Several boards can log to one file, as
            // each line carries its slot number.
            trace = cmd.Value() ? std::fopen(cmd.Value(), "a") : stderr;
            if (!trace) {
                // A null stream can only come from fopen, as stderr is never null, so Value() is a
                // real text here.
                std::fprintf(stderr, "board-emulator: can not open %s: %s\n", cmd.Value(), std::strerror(errno));
                return 2;
            }
            break;
        default: ok = false; break; // kStop: answered or reported
        }
        if (!ok)
            return cmd.ExitCode();
    }
    if (!cmd.PositionalCount(0, 0))
        return cmd.ExitCode();
    // Made after the loop because --design-dir and --waveform can come in either order and both go
    // into the constructor.
    if (!designDir.empty())
        cfg.designs = std::make_shared<tavro::emu::DesignFolder>(designDir, waveform);
    // Also checked after the loop, so --configured may stand before or after --design.
    if (!cfg.startDesign.empty() && !cfg.preConfigured)
        return cmd.Fail("--design=" + cfg.startDesign +
                        " needs --configured (otherwise programming the FPGA selects the design)");
    if (!cfg.startDesign.empty()) {
        std::string why;
        // Opened now so that a missing or broken design ends the start with a message, before a
        // board folder exists. The left side covers the case without a design folder, for which
        // the message names the two ways to give one.
        if (!cfg.designs || !cfg.designs->Open(cfg.startDesign, &why))
            return cmd.Fail("design " + cfg.startDesign + ": " +
                            (cfg.designs ? why : std::string("no design folder (--design-dir or TAVRO_DESIGN_DIR)")));
    }
    if (!offInterface) { // the class the board's driver registers
        // Data4 is an array and can not be set from another array within the braces, so it starts
        // as zeros and the copy fills it.
        id.interfaceClass = {qdn8::kGuidData1, qdn8::kGuidData2, qdn8::kGuidData3, {}};
        std::copy(std::begin(qdn8::kGuidData4), std::end(qdn8::kGuidData4), id.interfaceClass.Data4);
    }
    // The model text has room for one index digit, so slot 12 gives index 2 and the text
    // "QDN8-USB-2".
    if (!haveIndex)
        index = slot % 10;
    // A given model text is used whole; an --index beside it does not change it.
    id.model = haveModel ? model : "QDN8-USB-" + std::to_string(index);
    id.modelGiven = haveModel || haveIndex;
    if (folder.empty())
        folder = DevioDeviceFolder();

    // Signals are taken by sigwait below; every thread started from here on
    // inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Has to come before the host starts its threads. A thread without the mask could receive
    // SIGTERM, whose default action ends the process at once and leaves the board folder behind.
    // sigwait also needs the signals blocked.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writing to a socket whose client has gone then fails with EPIPE instead of ending the whole
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // A board stays attached when the terminal or job that started it goes
    // away; it ends only when told to (SIGINT, SIGTERM).
    std::signal(SIGHUP, SIG_IGN);

    // Declared before the host, which is given a reference to it, and therefore destroyed after
    // the host.
    EmulatorBackend backend(cfg, id, dieAfter, trace, (int)slot);
    devio::BoardHost host(folder, (int)slot, backend);
    host.SetPipeOrder(pipeOrder);
    if (!tcpPortFile.empty())
        host.ListenOnTcp();
    backend.SetPath(host.BoardPath());
    std::string error;
    if (!host.Start(&error)) {
        std::fprintf(stderr, "board-emulator: %s\n", error.c_str());
        return 1;
    }
    // Only after Start, when the sockets listen and the port numbers are known. If the file can
    // not be written, the board is taken down again, as its TCP clients could not find it.
    if (!tcpPortFile.empty() && !WritePortFile(tcpPortFile, host, &error)) {
        std::fprintf(stderr, "board-emulator: %s\n", error.c_str());
        host.Stop();
        return 1;
    }
    // Printed when everything is up, so a script can wait for this line. The flush matters when
    // stdout is a pipe, where the line would otherwise stay in the buffer.
    std::printf("board-emulator: board %llu present at %s\n", slot, host.BoardPath().c_str());
    std::fflush(stdout);
    int sig = 0;
    // The main thread sleeps here while the host serves the board. Which of the two signals came
    // makes no difference.
    sigwait(&set, &sig);
    // Stopped before the trace stream is closed below, because the engine logs to that stream
    // while the host serves.
    host.Stop();
    if (!tcpPortFile.empty())
        std::remove(tcpPortFile.c_str());
    if (trace && trace != stderr)
        std::fclose(trace);
    return 0;
}
