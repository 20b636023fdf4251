// libFuzzer target for the board's command-stream decoder and its replies.
// Input: one byte of configuration, then records {op, length, bytes...}:
//   op % 4 == 0: a write on the data pipe (plain bytes; scrambled here so the
//                fuzzer works on the stream the board decodes)
//   op % 4 == 1: a write on the command pipe (raw)
//   op % 4 == 2: a read of length * 37 bytes on the read pipe
//   op % 4 == 3: a status read and a device-control request
#include <emulator/BoardEngine.h>

#include <QDN8Protocol.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    tavro::emu::EngineConfig cfg;
    const std::uint8_t mode = data[0];
    cfg.preConfigured = (mode & 1) != 0;
    cfg.design = (mode & 2) ? tavro::emu::Design::Loopback : tavro::emu::Design::Esl;
    cfg.dropReplies = (mode >> 2) & 3;
    cfg.shortReplies = (mode >> 4) & 3;
    cfg.memoryWords = (mode & 0x40) ? 4096 : 64;
    tavro::emu::BoardEngine engine(cfg);
    unsigned idx = 0;
    std::vector<std::uint8_t> buf;
    std::size_t at = 1;
    while (at + 2 <= size) {
        const std::uint8_t op = data[at], len = data[at + 1];
        at += 2;
        std::size_t n = len;
        if (op % 4 < 2 && n > size - at)
            n = size - at;
        switch (op % 4) {
        case 0:
            buf.assign(data + at, data + at + n);
            for (std::size_t i = 0; i + 1 < n; i += 2) {
                buf[i] ^= static_cast<std::uint8_t>(qdn8::kWriteScrambleTable[idx] & 0xFF);
                buf[i + 1] ^= static_cast<std::uint8_t>(qdn8::kWriteScrambleTable[idx] >> 8);
                idx = (idx + 1) % 16;
            }
            engine.DataWrite(buf.data(), n);
            at += n;
            break;
        case 1:
            engine.CmdWrite(data + at, n);
            at += n;
            break;
        case 2: {
            buf.assign(n * 37, 0);
            bool shortEnd = false;
            if (engine.ReadReply(buf.data(), buf.size(), &shortEnd) > buf.size())
                std::abort();
            break;
        }
        default: {
            std::uint8_t b = 0;
            auto next = tavro::emu::BoardEngine::Clock::now();
            engine.ReadStatus(&b, next, &next);
            std::vector<std::uint8_t> in(len % 8, 3), out;
            std::uint32_t code = (len & 1) ? qdn8::kIoctlGetDescriptionString : qdn8::kIoctlGetDeviceDescriptor;
            engine.Ioctl(code, in, len, out);
            if (out.size() > len)
                std::abort();
            break;
        }
        }
    }
    if (engine.Memory().size() != (cfg.design == tavro::emu::Design::Esl ? cfg.memoryWords : 0))
        std::abort();
    return 0;
}
