// board-emulator-usb: the emulated board as a USB device, for one program.
// It makes a umockdev test bed holding the board (the emulator's engine
// behind the USB stand-in), runs the program under umockdev's preload
// library with TAVRO_DEVICE_BACKEND=usb, serves the board until the program
// ends and exits with its status. So the kit's own programs (the server, the
// board list) run their real USB path, libusb included, with no board and no
// kernel USB.
#include <emulator/EngineBackend.h>
#include <emulator/UsbStandIn.h>
#include <tavro/CommandLine.h>

#include <umockdev.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <vector>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char kUsage[] =
    "Usage: board-emulator-usb [OPTIONS] -- PROGRAM [ARGS...]\n"
    "Runs PROGRAM with the emulated board plugged in as a USB device (usb 1-4)\n"
    "under umockdev, TAVRO_DEVICE_BACKEND=usb, and exits with its status.\n"
    "  --configured               the FPGA holds a design from the start\n"
    "  --design=esl|loopback      the built-in design (default esl)\n"
    "  --design-dir=DIR           compiled designs (NAME.so) to program the FPGA with\n"
    "  --product-id=N             product id (default 0x0003)\n"
    "  --firmware-version=N       bcdDevice (default 0x0300)\n"
    "  --drop-replies=fifo|status|all  such read requests are never answered\n"
    "  --die-after=N              unplugged once N pipe transfers ended\n"
    "  --reverse-out-order        OUT transfers in flight together served newest first\n"
    "  --help, --version\n";

enum { kConfigured = 1, kDesign, kDesignDir, kProduct, kFirmware, kDrop, kDieAfter, kReverse };

const tavro::cli::Option kOptions[] = {
    {"configured", tavro::cli::Arg::kNone, kConfigured},     {"design", tavro::cli::Arg::kRequired, kDesign},
    {"design-dir", tavro::cli::Arg::kRequired, kDesignDir},  {"product-id", tavro::cli::Arg::kRequired, kProduct},
    {"firmware-version", tavro::cli::Arg::kRequired, kFirmware}, {"drop-replies", tavro::cli::Arg::kRequired, kDrop},
    {"die-after", tavro::cli::Arg::kRequired, kDieAfter},    {"reverse-out-order", tavro::cli::Arg::kNone, kReverse},
};

int Run(UMockdevTestbed* testbed, const tavro::emu::EngineConfig& cfg, const tavro::emu::UsbStandInOptions& usb,
        const std::vector<char*>& program);

} // namespace

int main(int argc, char** argv) {
    tavro::cli::Parser cli("board-emulator-usb", kUsage, argc, argv, kOptions);
    tavro::emu::EngineConfig cfg;
    tavro::emu::UsbStandInOptions usb;
    for (int id; (id = cli.Next()) != tavro::cli::kEnd;) {
        int choice = 0;
        switch (id) {
        case kConfigured:
            cfg.preConfigured = true;
            break;
        case kDesign:
            if (!cli.Choice({"esl", "loopback"}, choice))
                return cli.ExitCode();
            cfg.design = choice == 0 ? tavro::emu::Design::Esl : tavro::emu::Design::Loopback;
            break;
        case kDesignDir:
            cfg.designs = std::make_shared<tavro::emu::DesignFolder>(cli.Value(), "");
            break;
        case kProduct:
            if (!cli.Number(0, 0xFFFF, cfg.productId))
                return cli.ExitCode();
            break;
        case kFirmware:
            if (!cli.Number(0, 0xFFFF, cfg.firmwareVersion))
                return cli.ExitCode();
            break;
        case kDrop:
            if (!cli.Choice({"fifo", "status", "all"}, choice))
                return cli.ExitCode();
            cfg.dropReplies = choice == 0   ? tavro::emu::kFaultFifoReplies
                              : choice == 1 ? tavro::emu::kFaultStatusReplies
                                            : tavro::emu::kFaultFifoReplies | tavro::emu::kFaultStatusReplies;
            break;
        case kDieAfter:
            if (!cli.Unsigned(1, ~0ull, usb.dieAfterTransfers))
                return cli.ExitCode();
            break;
        case kReverse:
            usb.reverseOutOrder = true;
            break;
        case tavro::cli::kStop:
            return cli.ExitCode();
        }
    }
    if (cli.Positionals().empty())
        return cli.Fail("no PROGRAM to run");

    UMockdevTestbed* testbed = umockdev_testbed_new(); // sets UMOCKDEV_DIR for the program
    const int status = Run(testbed, cfg, usb, cli.Positionals());
    g_object_unref(testbed);
    return status;
}

namespace {

int Run(UMockdevTestbed* testbed, const tavro::emu::EngineConfig& cfg, const tavro::emu::UsbStandInOptions& usb,
        const std::vector<char*>& program) {
    tavro::emu::EngineBackend engine(cfg);
    tavro::emu::UsbStandIn board(testbed, engine, usb);
    std::string why;
    if (!board.Plug(&why, false)) { // the program starts after: it finds the board by itself
        std::fprintf(stderr, "board-emulator-usb: %s\n", why.c_str());
        return 1;
    }
    std::string preload = "libumockdev-preload.so.0";
    if (const char* old = std::getenv("LD_PRELOAD"); old && *old)
        preload += std::string(":") + old;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::setenv("TAVRO_DEVICE_BACKEND", "usb", 1);
    // The sanitizers' runtime wants to come first; umockdev's preload does.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("board-emulator-usb: fork");
        return 1;
    }
    if (pid == 0) {
        std::vector<char*> args(program.begin(), program.end());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        std::fprintf(stderr, "board-emulator-usb: cannot run %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    // A stop of this program goes to the one it runs, which then ends.
    std::signal(SIGINT, SIG_IGN);
    struct sigaction sa{};
    sa.sa_handler = [](int) {}; // no SA_RESTART: the wait below is interrupted and passes it on
    ::sigaction(SIGTERM, &sa, nullptr);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        ::kill(pid, SIGTERM);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace
