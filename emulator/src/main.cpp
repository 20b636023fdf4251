// board-emulator: one attached board, served in a board folder of the device
// folder until SIGINT or SIGTERM (then the folder is removed).
#include <emulator/BoardEngine.h>
#include <platform/devio.h>
#include <platform/devio_host.h>

#include <QDN8Protocol.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace {

using tavro::emu::BoardEngine;
using tavro::emu::EngineConfig;
namespace devio = tavro::devio;

const char kUsage[] =
    "Usage: board-emulator [options]\n"
    "One attached board: its driver, controller firmware and FPGA design, served in\n"
    "<device folder>/board<slot>/ until SIGINT or SIGTERM.\n"
    "\n"
    "Where and who:\n"
    "  --device-dir=DIR           device folder (default: TAVRO_DEVICE_DIR, else the\n"
    "                             per-user folder of the device layer)\n"
    "  --slot=N                   board folder board<N>; boards enumerate in slot order (0)\n"
    "  --index=D                  index digit that ends the default model text (the slot)\n"
    "  --name=TEXT                board name, at most 29 characters (\"QDN8 USB Board\");\n"
    "                             a name with \"HWK\" marks a board the server does not program\n"
    "  --model=TEXT               model text, at most 31 characters (\"QDN8-USB-<index>\")\n"
    "  --type=N                   board type (0x2200)\n"
    "  --off-interface            not listed under the board library's interface class\n"
    "                             (the enumeration library still lists it)\n"
    "\n"
    "FPGA and design:\n"
    "  --configured               the FPGA holds a design from the start\n"
    "  --design=esl|loopback      ESL engine on the word memory (esl), or FIFO words\n"
    "                             come back as they went in (loopback)\n"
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
    "\n"
    "Diagnostics:\n"
    "  --trace[=FILE]             log every decoded item of the command stream (stderr)\n"
    "  --help                     this text\n";

enum Opt {
    kDeviceDir = 256, kSlot, kIndex, kName, kModel, kType, kOffInterface, kConfigured, kDesign, kMemoryWords,
    kReqCycles, kReqPerWord, kRespCycles, kRespPerWord, kOpCycles, kOpPerWord, kIntStatus, kIntDelay,
    kFirmware, kProduct, kNeverConfigured, kDrop, kShort, kDieAfter, kTrace, kHelp, kReplyDelay, kReplyDelayCount
};

bool ParseNumber(const char* s, unsigned long long max, unsigned long long* out) {
    if (!s || !*s || *s == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 0);
    if (errno || *end || v > max)
        return false;
    *out = v;
    return true;
}

bool ParseKind(const char* s, unsigned* mask) {
    if (!std::strcmp(s, "fifo"))
        *mask = tavro::emu::kFaultFifoReplies;
    else if (!std::strcmp(s, "status"))
        *mask = tavro::emu::kFaultStatusReplies;
    else if (!std::strcmp(s, "all"))
        *mask = tavro::emu::kFaultFifoReplies | tavro::emu::kFaultStatusReplies;
    else
        return false;
    return true;
}

class EmulatorBackend : public devio::BoardBackend {
public:
  EmulatorBackend(EngineConfig cfg, devio::BoardIdentity id, unsigned long long dieAfter, FILE* trace,
                  int slot)
      : m_engine(std::move(cfg),
                 trace ? tavro::emu::TraceFn([trace, slot, tStart = std::chrono::steady_clock::now()](
                                                 const std::string& s) {
                     // Microseconds since the board was attached, to line up with the server's trace.
                     const double us =
                         std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - tStart)
                             .count();
                     std::fprintf(trace, "[board%d] %12.1f us  %s\n", slot, us, s.c_str());
                     std::fflush(trace);
                 })
                       : tavro::emu::TraceFn()),
        m_id(std::move(id)), m_nDieAfter(dieAfter) {}

  void SetPath(std::string p) { m_sPath = std::move(p); }

  DWORD Write(unsigned pipe, const std::uint8_t* data, std::size_t n, const devio::Connection&) override {
      bool wake = true;
      {
          std::lock_guard<std::mutex> g(m_lock);
          if (pipe == qdn8::kPipeWrite) {
              m_engine.DataWrite(data, n);
              // The read pipe's waiting read is served from here: its thread
              // would otherwise have to wake up before the host gets the
              // reply. That thread is woken only when its read ended: a data
              // write gives it nothing else to do (status bytes come from
              // command writes), and the wake-up would delay this write's
              // own answer.
              wake = m_nReadWaiters > (m_reader ? 1u : 0u); // a read of another handle looks for itself
              if (m_reader && !m_reader->done) {
                  if (m_reader->c->PeerGone()) {
                      wake = true; // let it give up now
                  } else {
                      Fill(*m_reader);
                      if (m_reader->done) {
                          m_reader->c->TryAnswerRead(ERROR_SUCCESS, m_reader->out->data(), m_reader->n);
                          wake = true;
                      }
                  }
              }
          } else if (pipe == qdn8::kPipeCmd) {
              m_engine.CmdWrite(data, n);
          } else {
              return ERROR_INVALID_FUNCTION; // an IN pipe
          }
      }
      // After the lock is let go, so the woken thread does not block on it.
      if (wake)
          m_cv.notify_all();
      return ERROR_SUCCESS;
    }

    DWORD Read(unsigned pipe, std::size_t m, std::vector<std::uint8_t>& out, const devio::Connection& c) override {
        std::unique_lock<std::mutex> lk(m_lock);
        if (pipe == qdn8::kPipeRead) {
            out.resize(m);
            Reader r{&c, &out, m};
            m_reader = &r;
            ++m_nReadWaiters;
            DWORD st = ERROR_SUCCESS;
            for (;;) {
                if (r.done) // possibly answered already by a write's thread
                    break;
                if (m_bAborted) {
                    st = ERROR_DEVICE_NOT_CONNECTED;
                    break;
                }
                if (c.PeerGone()) { // the handle closed: its data must not be taken from the next one
                    st = ERROR_OPERATION_ABORTED;
                    break;
                }
                Fill(r);
                if (r.done)
                    break;
                // Woken by every write; the bound lets a closed handle and a
                // late reply be noticed.
                auto limit = BoardEngine::Clock::now() + std::chrono::milliseconds(50);
                BoardEngine::Clock::time_point due;
                if (m_engine.NextReplyAt(&due) && due < limit)
                    limit = due;
                m_cv.wait_until(lk, limit);
            }
            --m_nReadWaiters;
            if (m_reader == &r)
                m_reader = nullptr;
            out.resize(r.n);
            return st;
        }
        if (pipe == qdn8::kPipeStatus) {
            for (;;) {
                if (m_bAborted)
                    return ERROR_DEVICE_NOT_CONNECTED;
                if (c.PeerGone())
                    return ERROR_OPERATION_ABORTED;
                auto now = BoardEngine::Clock::now();
                auto next = now + std::chrono::milliseconds(50);
                std::uint8_t b = 0;
                if (m == 0)
                    return ERROR_SUCCESS;
                if (m_engine.ReadStatus(&b, now, &next)) {
                    out.assign(1, b); // each status byte is a packet of its own
                    return ERROR_SUCCESS;
                }
                auto limit = now + std::chrono::milliseconds(50);
                m_cv.wait_until(lk, next < limit ? next : limit);
            }
        }
        return ERROR_INVALID_FUNCTION; // an OUT pipe
    }

    DWORD Ioctl(DWORD code, const std::vector<std::uint8_t>& in, std::size_t outCap,
                std::vector<std::uint8_t>& out) override {
        std::lock_guard<std::mutex> g(m_lock);
        return m_engine.Ioctl(code, in, outCap, out);
    }

    devio::BoardIdentity Identity() override { return m_id; }

    void AfterTransfer() override {
        if (m_nDieAfter == 0)
            return;
        std::lock_guard<std::mutex> g(m_lock);
        if (++m_nTransfers == m_nDieAfter) {
            std::fprintf(stderr, "board-emulator: dying after %llu transfers\n", m_nTransfers);
            std::fflush(stderr);
            devio::BoardHost::RemoveFolder(m_sPath.c_str());
            ::_exit(3);
        }
    }

    void Abort() override {
        std::lock_guard<std::mutex> g(m_lock);
        m_bAborted = true;
        m_cv.notify_all();
    }

private:
    // The read pipe's read in progress.
    struct Reader {
        const devio::Connection* c;
        std::vector<std::uint8_t>* out; // m bytes of room
        std::size_t m;
        std::size_t n = 0;
        bool done = false; // m bytes, or a short end
    };

    void Fill(Reader& r) {
        bool shortEnd = false;
        r.n += m_engine.ReadReply(r.out->data() + r.n, r.m - r.n, &shortEnd);
        r.done = r.n == r.m || shortEnd;
    }

    std::mutex m_lock; // guards the engine, the counters and m_reader
    Reader* m_reader = nullptr;
    unsigned m_nReadWaiters = 0; // read-pipe reads in Read, m_reader among them
    std::condition_variable m_cv;
    BoardEngine m_engine;
    devio::BoardIdentity m_id;
    unsigned long long m_nDieAfter;
    unsigned long long m_nTransfers = 0;
    bool m_bAborted = false;
    std::string m_sPath;
};

} // namespace

int main(int argc, char** argv) {
    static const option kOptions[] = {
        {"device-dir", required_argument, nullptr, kDeviceDir},
        {"slot", required_argument, nullptr, kSlot},
        {"index", required_argument, nullptr, kIndex},
        {"name", required_argument, nullptr, kName},
        {"model", required_argument, nullptr, kModel},
        {"type", required_argument, nullptr, kType},
        {"off-interface", no_argument, nullptr, kOffInterface},
        {"configured", no_argument, nullptr, kConfigured},
        {"design", required_argument, nullptr, kDesign},
        {"memory-words", required_argument, nullptr, kMemoryWords},
        {"req-cycles", required_argument, nullptr, kReqCycles},
        {"req-cycles-per-word", required_argument, nullptr, kReqPerWord},
        {"resp-cycles", required_argument, nullptr, kRespCycles},
        {"resp-cycles-per-word", required_argument, nullptr, kRespPerWord},
        {"op-cycles", required_argument, nullptr, kOpCycles},
        {"op-cycles-per-word", required_argument, nullptr, kOpPerWord},
        {"interrupt-status", required_argument, nullptr, kIntStatus},
        {"interrupt-delay-ms", required_argument, nullptr, kIntDelay},
        {"firmware-version", required_argument, nullptr, kFirmware},
        {"product-id", required_argument, nullptr, kProduct},
        {"never-configured", no_argument, nullptr, kNeverConfigured},
        {"drop-replies", required_argument, nullptr, kDrop},
        {"short-replies", required_argument, nullptr, kShort},
        {"die-after", required_argument, nullptr, kDieAfter},
        {"reply-delay-ms", required_argument, nullptr, kReplyDelay},
        {"reply-delay-count", required_argument, nullptr, kReplyDelayCount},
        {"trace", optional_argument, nullptr, kTrace},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    EngineConfig cfg;
    devio::BoardIdentity id;
    std::string folder, model;
    bool haveModel = false;
    unsigned long long slot = 0, index = 0, dieAfter = 0, v = 0;
    bool haveIndex = false;
    FILE* trace = nullptr;
    auto bad = [&](const char* what) {
        std::fprintf(stderr, "board-emulator: bad value for --%s: %s\n%s", what, optarg ? optarg : "", "Try --help.\n");
        return 2;
    };
    int c;
    while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
        switch (c) {
        case kDeviceDir: folder = optarg; break;
        case kSlot: if (!ParseNumber(optarg, 999999, &slot)) return bad("slot"); break;
        case kIndex: if (!ParseNumber(optarg, 9, &index)) return bad("index"); haveIndex = true; break;
        case kName:
            if (std::strlen(optarg) > 29) return bad("name");
            id.name = optarg;
            cfg.descriptionText = optarg;
            break;
        case kModel: if (std::strlen(optarg) > 31) return bad("model"); model = optarg; haveModel = true; break;
        case kType: if (!ParseNumber(optarg, 0xFFFF, &v)) return bad("type"); id.type = (std::uint16_t)v; break;
        case kOffInterface: id.onInterface = false; break;
        case kConfigured: cfg.preConfigured = true; break;
        case kDesign:
            if (!std::strcmp(optarg, "esl")) cfg.design = tavro::emu::Design::Esl;
            else if (!std::strcmp(optarg, "loopback")) cfg.design = tavro::emu::Design::Loopback;
            else return bad("design");
            break;
        case kMemoryWords:
            if (!ParseNumber(optarg, 1u << 26, &v) || v == 0) return bad("memory-words");
            cfg.memoryWords = (std::size_t)v;
            break;
        case kReqCycles: if (!ParseNumber(optarg, 0xFFFFFFFF, &v)) return bad("req-cycles"); cfg.cycles.reqBase = (std::uint32_t)v; break;
        case kReqPerWord: if (!ParseNumber(optarg, 0xFFFFFFFF, &v)) return bad("req-cycles-per-word"); cfg.cycles.reqPerWord = (std::uint32_t)v; break;
        case kRespCycles: if (!ParseNumber(optarg, 0xFFFFFFFF, &v)) return bad("resp-cycles"); cfg.cycles.respBase = (std::uint32_t)v; break;
        case kRespPerWord: if (!ParseNumber(optarg, 0xFFFFFFFF, &v)) return bad("resp-cycles-per-word"); cfg.cycles.respPerWord = (std::uint32_t)v; break;
        case kOpCycles: if (!ParseNumber(optarg, 0xFFFFFFFF, &v)) return bad("op-cycles"); cfg.cycles.opBase = (std::uint32_t)v; break;
        case kOpPerWord: if (!ParseNumber(optarg, 0xFFFFFFFF, &v)) return bad("op-cycles-per-word"); cfg.cycles.opPerWord = (std::uint32_t)v; break;
        case kIntStatus:
            if (!std::strcmp(optarg, "-1")) cfg.interruptStatus = -1;
            else if (ParseNumber(optarg, 255, &v)) cfg.interruptStatus = (int)v;
            else return bad("interrupt-status");
            break;
        case kIntDelay: if (!ParseNumber(optarg, 3600000, &v)) return bad("interrupt-delay-ms"); cfg.interruptDelayMs = (unsigned)v; break;
        case kFirmware: if (!ParseNumber(optarg, 0xFFFF, &v)) return bad("firmware-version"); cfg.firmwareVersion = (std::uint16_t)v; break;
        case kProduct: if (!ParseNumber(optarg, 0xFFFF, &v)) return bad("product-id"); cfg.productId = (std::uint16_t)v; break;
        case kNeverConfigured: cfg.neverConfigured = true; break;
        case kDrop: if (!ParseKind(optarg, &cfg.dropReplies)) return bad("drop-replies"); break;
        case kShort: if (!ParseKind(optarg, &cfg.shortReplies)) return bad("short-replies"); break;
        case kReplyDelay: if (!ParseNumber(optarg, 3600000, &v)) return bad("reply-delay-ms"); cfg.replyDelayMs = (unsigned)v; break;
        case kReplyDelayCount: if (!ParseNumber(optarg, 0xFFFFFFFF, &v)) return bad("reply-delay-count"); cfg.replyDelayCount = (unsigned)v; break;
        case kDieAfter: if (!ParseNumber(optarg, ~0ull, &dieAfter) || dieAfter == 0) return bad("die-after"); break;
        case kTrace:
            if (trace && trace != stderr) std::fclose(trace);
            trace = optarg ? std::fopen(optarg, "a") : stderr;
            if (!trace) { std::fprintf(stderr, "board-emulator: can not open %s\n", optarg); return 2; }
            break;
        case kHelp: std::fputs(kUsage, stdout); return 0;
        default: std::fputs("Try --help.\n", stderr); return 2;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "board-emulator: unexpected argument %s\nTry --help.\n", argv[optind]);
        return 2;
    }
    if (!haveIndex)
        index = slot % 10;
    id.model = haveModel ? model : "QDN8-USB-" + std::to_string(index);
    if (folder.empty())
        folder = DevioDeviceFolder();

    // Signals are taken by sigwait below; every thread started from here on
    // inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    EmulatorBackend backend(cfg, id, dieAfter, trace, (int)slot);
    devio::BoardHost host(folder, (int)slot, backend);
    backend.SetPath(host.BoardPath());
    std::string error;
    if (!host.Start(&error)) {
        std::fprintf(stderr, "board-emulator: %s\n", error.c_str());
        return 1;
    }
    std::printf("board-emulator: board %llu present at %s\n", slot, host.BoardPath().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    host.Stop();
    if (trace && trace != stderr)
        std::fclose(trace);
    return 0;
}
