// Arbitrary replies of arbitrary lengths through the read path of a pipe
// (PipeRead, WaitPipe, the descrambler) against the fake board: the caller's
// destination gets exactly the bytes asked for on an exact-length reply and
// nothing otherwise, and nothing is read or written outside the buffers;
// after AbandonTransfers the same pipe serves the next input.
#include <Common.h>
#include <ScriptedBoardDevice.h>
#include <QDN8Protocol.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One board and one open pipe for the whole run: a connection (and so a
// board thread) per input would outlive the input it was made for, and the
// leak check between inputs would take its buffers for leaks.
struct Rig {
    std::string folder;
    std::unique_ptr<tavro::test::ScriptedBoardDevice> board;
    qdn8::UsbPipePtr pipe;
    Rig() {
        char tmpl[] = "/tmp/qdn8-fuzz-reply-XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            folder = tmpl;
        setenv("TAVRO_DEVICE_DIR", folder.c_str(), 1);
        board = std::make_unique<tavro::test::ScriptedBoardDevice>(folder);
        pipe.reset(qdn8::OpenPipe(qdn8::BoardInterfaceGuid, 0, qdn8::kPipeRead));
    }
};

Rig& TheRig() {
    static Rig* rig = new Rig; // lives to the end of the process with its threads
    return *rig;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4)
        return 0;
    Rig& rig = TheRig();
    if (!rig.board->Present())
        std::abort();
    // Bytes 0-1: bytes asked for (1..65536); byte 2: scrambling and start
    // index; byte 3: how the reply's length relates to the request.
    const DWORD n = (DWORD(data[0]) | (DWORD(data[1]) << 8)) + 1;
    const bool bScramble = (data[2] & 0x10) != 0;
    const BYTE start = data[2] & 0x0F;
    const DWORD m = qdn8::ReadRequestBytes(n);
    std::vector<std::uint8_t> reply(data + 4, data + size);
    if (data[3] & 1)
        reply.resize(m, 0xA5); // exact length: padded or cut to the request
    else if (reply.size() > m)
        reply.resize(m - 1); // short
    qdn8::UsbPipe* p = rig.pipe.get();
    if (p == nullptr)
        std::abort();
    p->bScramble = bScramble;
    p->nScrambleIndex = start;
    std::unique_ptr<std::uint8_t[]> dest(new std::uint8_t[n]);
    std::memset(dest.get(), 0xEE, n);
    if (!qdn8::PipeRead(p, dest.get(), n))
        std::abort();
    rig.board->QueueRead(qdn8::kPipeRead, reply);
    BYTE r = qdn8::WaitPipe(p, 5000);
    if (reply.size() == m) {
        if (r != qdn8::PIPE_OK)
            std::abort();
        std::vector<std::uint8_t> want(reply.begin(), reply.begin() + n);
        if (bScramble)
            qdn8::DescrambleWords(start, reinterpret_cast<WORD*>(want.data()),
                                  reinterpret_cast<const WORD*>(reply.data()), n / 2);
        if (std::memcmp(dest.get(), want.data(), n) != 0)
            std::abort();
    } else if (r != qdn8::PIPE_ERROR || dest[0] != 0xEE) {
        std::abort();
    }
    qdn8::AbandonTransfers(p); // a failed read would stay recorded: the next input starts afresh
    return 0;
}
