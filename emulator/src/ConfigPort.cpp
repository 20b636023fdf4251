/*
 * Parses one configuration item as a stream, keeping only match counters and the name, not the
 * bitstream. Word takes four header words, then splits the following ones into bytes for Byte,
 * which hunts for the sync word and passes what follows it to NameByte. Begin must precede each
 * item; End judges the totals.
 */
#include "ConfigPort.h"

#include <QDN8Protocol.h>
#include <tavro/design_mark.h>

namespace tavro::emu {

namespace {
const std::uint8_t kSync[4] = {0xAA, 0x99, 0x55, 0x66};
const char kNameMark[] = TAVRO_DESIGN_NAME_MARK;
} // namespace

// Assigning a fresh object wipes the previous item's name and counters. The header flag defaults
// to false, so End without Begin fails.
void ConfigPort::Begin() { *this = ConfigPort(); m_headerOk = true; }

void ConfigPort::Word(std::uint16_t w) {
    const std::uint64_t i = m_wordIdx++;
    if (i == 0) {
        m_headerOk = m_headerOk && w == qdn8::kConfigWord0;
    } else if (i == 1) {
        m_headerOk = m_headerOk && w == qdn8::kConfigWord1;
    } else if (i == 2) {
        m_inner = w;
    } else if (i == 3) {
        m_inner |= static_cast<std::uint32_t>(w) << 16;
    } else {
        ++m_bits;
        Byte(static_cast<std::uint8_t>(w & 0xFF)); // the earlier file byte sits in the low half
        Byte(static_cast<std::uint8_t>(w >> 8));
    }
}

void ConfigPort::Byte(std::uint8_t b) {
    if (m_syncFound) {
        NameByte(b);
        return;
    }
    if (b == kSync[m_syncMatch]) {
        if (++m_syncMatch == 4)
            m_syncFound = true;
    } else {
        // The four sync bytes differ, so a mismatch can only restart at the first: AA AA 99 55 66
        // still matches.
        m_syncMatch = b == kSync[0] ? 1 : 0;
    }
}

// The design's name after the sync word: the mark, the design field, a zero.
void ConfigPort::NameByte(std::uint8_t b) {
    if (m_nameDone)
        return;
    if (m_nameCollect) {
        if (b == 0 || m_sName.size() >= TAVRO_DESIGN_NAME_MAX)
            m_nameDone = true;
        else
            m_sName.push_back(static_cast<char>(b));
        return;
    }
    const std::size_t markLen = sizeof kNameMark - 1;
    if (b == static_cast<std::uint8_t>(kNameMark[m_nameMatch])) {
        if (++m_nameMatch == markLen)
            m_nameCollect = true;
    } else {
        m_nameMatch = b == static_cast<std::uint8_t>(kNameMark[0]) ? 1 : 0;
    }
}

bool ConfigPort::End(std::string* why) const {
    // Widened before adding, so an announced 0xFFFFFFFF doesn't wrap to zero.
    const bool complete = m_headerOk && m_wordIdx >= 4 && m_bits == static_cast<std::uint64_t>(m_inner) + 1;
    why->clear();
    if (!m_headerOk)
        *why += ", bad opening words";
    if (!complete)
        *why += ", incomplete";
    if (!m_syncFound)
        *why += ", no sync word";
    return complete && m_syncFound;
}

} // namespace tavro::emu
