// Arbitrary design files through the header reader: it must refuse or accept
// without reading or storing outside its fields, whatever the lengths say.
#include <Programmer.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

const std::string& ScratchFile() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/qdn8-fuzz-bit-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0)
            close(fd);
        return std::string(tmpl);
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = ScratchFile();
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        return 0;
    }
    qdn8::TTAVROXilinxHWRProgrammer prog;
    prog.BitFile.open(path, std::ios::binary);
    if (prog.ReadBitHeader()) {
        // An accepted header leaves the file at its bitstream.
        if (prog.BitFile.tellg() != prog.Header.nDataStart)
            std::abort();
        (void)prog.IsSupportedPart();
    }
    return 0;
}
