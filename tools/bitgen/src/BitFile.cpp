#include <bitgen/BitFile.h>
#include <tavro/design_mark.h>

#include <algorithm>
#include <cstdio>

namespace tavro::bitgen {

namespace {
void Put16(std::vector<std::uint8_t>& v, std::size_t x) {
    v.push_back(static_cast<std::uint8_t>((x >> 8) & 0xFF));
    v.push_back(static_cast<std::uint8_t>(x & 0xFF));
}
void Put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(static_cast<std::uint8_t>((x >> s) & 0xFF));
}
void Field(std::vector<std::uint8_t>& v, char key, const std::string& text) {
    v.push_back(static_cast<std::uint8_t>(key));
    Put16(v, text.size() + 1);
    v.insert(v.end(), text.begin(), text.end());
    v.push_back(0);
}
} // namespace

std::vector<std::uint8_t> MakeBitstream(const BitFileOptions& o) {
    std::vector<std::uint8_t> b;
    Put32(b, 0xFFFFFFFFu); // dummy word
    if (!o.missingSync)
        Put32(b, 0xAA995566u);
    if (!o.missingStartup) {
        Put32(b, 0x30012001u); // type-1 write, one word, startup options register
        // Bit 16 of the value is the clock bit: bit 0 of its second byte.
        Put32(b, o.clockBit ? 0x0001BFE5u : 0x0000BFE5u);
    }
    // The FPGA never sees the file's header: the emulated one learns which
    // design it holds from this copy of the design field.
    if (!o.designName.empty() && !o.missingSync) {
        const std::string mark = TAVRO_DESIGN_NAME_MARK;
        b.insert(b.end(), mark.begin(), mark.end());
        b.insert(b.end(), o.designName.begin(),
                 o.designName.begin() + static_cast<long>(std::min<std::size_t>(o.designName.size(), TAVRO_DESIGN_NAME_MAX)));
        b.push_back(0);
    }
    // The rest: no-operation words, then the bytes of a counter so that a
    // board that mixes up bytes is caught.
    std::size_t i = 0;
    while (b.size() < o.bitstreamBytes) {
        if (i < 16)
            b.push_back(i % 4 == 0 ? 0x20 : 0x00);
        else
            b.push_back(static_cast<std::uint8_t>(i * 7 + 3));
        ++i;
    }
    b.resize(o.bitstreamBytes); // a very short request cuts even the essential words
    return b;
}

std::vector<std::uint8_t> MakeBitFile(const BitFileOptions& o) {
    std::vector<std::uint8_t> f;
    static const std::uint8_t kFirst[9] = {0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00};
    Put16(f, sizeof kFirst);
    f.insert(f.end(), kFirst, kFirst + sizeof kFirst);
    Put16(f, 1);
    std::string design = o.designName;
    if (o.overlongDesignName > 0)
        design.assign(o.overlongDesignName - 1, 'x'); // plus the terminator
    Field(f, 'a', design);
    Field(f, 'b', o.partName);
    Field(f, 'c', o.date);
    Field(f, 'd', o.time);
    std::vector<std::uint8_t> bits = MakeBitstream(o);
    f.push_back('e');
    Put32(f, static_cast<std::uint32_t>(static_cast<long>(bits.size()) + o.lengthFieldDelta));
    if (o.truncateHeaderAt > 0 && o.truncateHeaderAt < f.size()) {
        f.resize(o.truncateHeaderAt);
        return f;
    }
    f.insert(f.end(), bits.begin(), bits.end());
    if (o.extraTrailingByte)
        f.push_back(0x00);
    return f;
}

bool WriteBitFile(const std::string& path, const BitFileOptions& o) {
    std::vector<std::uint8_t> f = MakeBitFile(o);
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp)
        return false;
    bool ok = std::fwrite(f.data(), 1, f.size(), fp) == f.size();
    return std::fclose(fp) == 0 && ok;
}

} // namespace tavro::bitgen
