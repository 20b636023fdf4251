// The FPGA's configuration port: the words of one configuration item, checked
// as the FPGA checks a bitstream (the opening words, the announced length, the
// sync word), and the design name the bitstream carries behind its mark.
#ifndef TAVRO_EMULATOR_CONFIGPORT_H
#define TAVRO_EMULATOR_CONFIGPORT_H

#include <cstdint>
#include <string>

namespace tavro::emu {

class ConfigPort {
public:
    // A configuration item begins.
    void Begin();
    void Word(std::uint16_t w);
    // The item ended: true when the bitstream configures the FPGA. why: what
    // was wrong, for the trace.
    bool End(std::string* why) const;
    std::uint64_t BitstreamWords() const { return m_bits; }
    // The design field the bitstream carries (make-bitfile's mark), or empty.
    const std::string& DesignField() const { return m_sName; }

private:
    void Byte(std::uint8_t b);
    void NameByte(std::uint8_t b);

    std::uint64_t m_wordIdx = 0;
    std::uint32_t m_inner = 0; // announced bitstream words minus one
    bool m_headerOk = false;
    unsigned m_syncMatch = 0;
    bool m_syncFound = false;
    std::uint64_t m_bits = 0;   // bitstream words received
    unsigned m_nameMatch = 0;   // bytes of the design-name mark matched
    bool m_nameCollect = false; // inside the name
    bool m_nameDone = false;
    std::string m_sName;
};

} // namespace tavro::emu

#endif
