// The board's controller firmware: the command pipe, the scrambled command
// stream on the write pipe and its items, the read requests and replies of
// the read pipe, the status pipe and the device-control requests. The FIFO
// words go to the design in the FPGA (FpgaDesign.h), configuration data to
// its configuration port (ConfigPort.h).
#include <emulator/BoardEngine.h>

#include "BoardPorts.h"
#include "ConfigPort.h"
#include "FpgaDesign.h"

#include <QDN8Protocol.h>
#include <platform/devio.h>

#include <algorithm>
#include <cstdio>

namespace tavro::emu {

namespace {
// A host that announces more than this gets its requests refused: far above
// anything the board library sends, low enough to bound the engine's memory.
constexpr std::size_t kMaxPendingRequests = 1u << 16;
// Only the trace line in ItemEnd uses these words; a longer item's line ends in " ...".
constexpr std::size_t kTraceHeadWords = 8;
// Words of the stream descrambled at a time on their way to the design.
constexpr std::size_t kRunWords = 2048;

// Names for trace lines only. Unknown sources need one too, because AddReadRequest queues them
// like the others.
const char* SourceName(std::uint16_t s) {
    switch (s) {
    case qdn8::kSourceConfigStatus:
        return "config-status";
    case qdn8::kSourceFifo:
        return "fifo";
    default:
        return "unknown-source";
    }
}
} // namespace

// The built-in design is made even if a compiled one starts, so there is something to fall back
// on. It keeps references to m_cfg and *m_ports, and the two callbacks capture this, so the engine
// must stay at its address while they are in use.
BoardEngine::BoardEngine(EngineConfig cfg, TraceFn trace)
    : m_cfg(std::move(cfg)), m_ports(std::make_unique<BoardPorts>()), m_config(std::make_unique<ConfigPort>()) {
    m_ports->trace = std::move(trace);
    // What the host still expects of the FIFO: r.words shrinks as a reply is sent, so only the
    // unsent rest counts. Dropped requests count too until their words have been discarded.
    m_ports->wantedWords = [this] {
        std::uint64_t wanted = 0;
        for (const ReadReq& r : m_reqs)
            if (r.source == qdn8::kSourceFifo)
                wanted += r.words;
        return wanted;
    };
    // True from the end of a FIFO item's count until ItemEnd, and so also while the item's last
    // words are being handed to the design.
    m_ports->inputOpen = [this] { return m_st == St::ItemData && m_item == qdn8::kItemFifoData; };
    m_builtIn = m_cfg.design == Design::Loopback ? MakeLoopback(m_cfg, *m_ports) : MakeEslEngine(m_cfg, *m_ports);
    m_bConfigured = m_cfg.preConfigured;
    // A start design that can not be opened is not fatal: m_bConfigured stays set and the built-in
    // design answers instead.
    if (m_bConfigured && !m_cfg.startDesign.empty() && m_cfg.designs) {
        std::string why;
        std::unique_ptr<RtlDesign> rtl = m_cfg.designs->Open(m_cfg.startDesign, &why);
        Trace(rtl ? "FPGA holds compiled design " + rtl->Name() + " (" + rtl->Path() + ")"
                  : "FPGA design " + m_cfg.startDesign + " not loaded (" + why + "): built-in design");
        if (rtl)
            m_compiled = MakeCompiledDesign(std::move(rtl), *m_ports);
    }
}

BoardEngine::~BoardEngine() = default;

void BoardEngine::Trace(const std::string& s) const { m_ports->Trace(s); }

// Null while the FPGA is unconfigured, so callers have to test the result. A compiled design takes
// precedence over the built-in one.
FpgaDesign* BoardEngine::Design() const {
    if (!m_bConfigured)
        return nullptr;
    return m_compiled ? m_compiled.get() : m_builtIn.get();
}

// Asks the built-in design even while a compiled one runs. Do not keep the reference over later
// writes: the ESL engine goes on with a copy of its memory when queued reads still hold the old
// one.
const std::vector<std::uint16_t>& BoardEngine::Memory() const {
    static const std::vector<std::uint16_t> kNone;
    const WordMemory* m = m_builtIn->Memory();
    return m ? *m : kNone;
}
std::size_t BoardEngine::MemoryCopiesHeld() const { return m_builtIn->MemoryCopiesHeld(); }
std::uint64_t BoardEngine::ProtocolErrors() const { return m_ports->protocolErrors; }
std::uint64_t BoardEngine::HeldOutputWords() const { return m_ports->out.HeldWords(); }
std::size_t BoardEngine::HeldOutputRuns() const { return m_ports->out.HeldRuns(); }
const RtlDesign* BoardEngine::Rtl() const { return m_compiled ? m_compiled->Compiled() : nullptr; }
bool BoardEngine::DesignBusy() const {
    const FpgaDesign* d = Design();
    return d && d->WantsClock();
}

void BoardEngine::ClockDesign(std::chrono::microseconds limit) {
    if (FpgaDesign* d = Design())
        d->Clock({limit});
}

// ---- command pipe ----

void BoardEngine::CmdWrite(const std::uint8_t* data, std::size_t n) {
    // A scramble start is three bytes (code, direction, index) and may be spread over several
    // writes; m_cmd keeps the part received so far.
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t b = data[i];
        if (m_cmd.empty()) {
            if (b == qdn8::kScrambleStart) {
                m_cmd.push_back(b);
            } else if (b == qdn8::kCmdInterruptWrite) {
                if (FpgaDesign* d = Configured() ? Design() : nullptr)
                    d->InterruptRequest();
                else
                    Trace("CMD interrupt write: no status will come");
            } else if (b == qdn8::kCmdInterruptGiveUp) {
                Trace("CMD interrupt wait given up");
            } else {
                ++m_ports->protocolErrors;
                Trace("CMD unknown byte " + Hex4(b));
            }
            continue;
        }
        // Inside a started command each byte is an operand, even one with the value of a command
        // code.
        m_cmd.push_back(b);
        if (m_cmd.size() < 3)
            continue;
        unsigned dir = m_cmd[1], idx = m_cmd[2];
        m_cmd.clear();
        // The index selects an entry of a 16-word scramble table, so a larger one must not get
        // past this point. The three bytes are consumed either way, and the next byte is taken as
        // a new command.
        if (dir > 1 || idx > 15) {
            ++m_ports->protocolErrors;
            Trace("CMD scramble start with bad direction " + std::to_string(dir) + " or index " +
                  std::to_string(idx) + ": ignored");
            continue;
        }
        if (dir == 1) {
            m_nReadIdx = idx;
            ResetReplies();
            Trace("CMD scramble start: read pipe, index " + std::to_string(idx));
        } else {
            m_nWriteIdx = idx;
            ResetStream();
            Trace("CMD scramble start: write pipe, index " + std::to_string(idx));
        }
    }
}

// A new write session: whatever a previous host left half-sent is forgotten.
void BoardEngine::ResetStream() {
    // A kept odd byte would pair with the first byte of the new session and shift every word after
    // it. If the old session stopped within configuration data, the FPGA stays unconfigured:
    // ConfigBegin cleared the flag and ConfigEnd was not reached.
    m_bOdd = false;
    m_st = St::Code;
    m_itemLeft = 0;
    if (FpgaDesign* d = Design())
        d->NewSession();
}

// A new read session: replies nobody will collect are dropped.
void BoardEngine::ResetReplies() {
    // The staged word has to go as well, or the rest of an old reply would lead the new session.
    // m_nFifoRequests is left alone, so the count of delayed replies runs on across read sessions.
    m_reqs.clear();
    m_stageLen = m_stagePos = 0;
    m_ports->out.Clear();
}

// The output is cleared after the design's reset, so that anything the design still puts out
// during it goes too. The read requests stay queued and are served from what the design answers
// later.
void BoardEngine::ResetEngine() {
    if (FpgaDesign* d = Design())
        d->EngineReset();
    m_ports->out.Clear();
}

// ---- data pipe: the command stream ----

void BoardEngine::DataWrite(const std::uint8_t* data, std::size_t n) {
    // Writes may have any length, while the scramble index moves on once per word. A write of 5
    // bytes gives two words and keeps the fifth byte in m_oddByte; the next write's first byte
    // completes that word.
    std::size_t i = 0;
    if (m_bOdd && n > 0) {
        std::uint16_t w = static_cast<std::uint16_t>(m_oddByte | (data[0] << 8));
        m_bOdd = false;
        i = 1;
        OnWord(w ^ qdn8::kWriteScrambleTable[m_nWriteIdx]);
        m_nWriteIdx = (m_nWriteIdx + 1) % 16;
    }
    while (i + 1 < n) {
        // ItemRun moves on by at least one word here: two bytes are there, and m_itemLeft is above
        // zero in this state, because a count is at least 1 and ItemEnd leaves the state at zero.
        if (m_st == St::ItemData) {
            i = ItemRun(data, i, n);
            continue;
        }
        std::uint16_t w = static_cast<std::uint16_t>(data[i] | (data[i + 1] << 8));
        i += 2;
        OnWord(w ^ qdn8::kWriteScrambleTable[m_nWriteIdx]);
        m_nWriteIdx = (m_nWriteIdx + 1) % 16;
    }
    if (i < n) {
        m_oddByte = data[i];
        m_bOdd = true;
    }
    // The design gets its time after the whole write has been taken in. Output that belongs to
    // dropped requests is then thrown away without waiting for a read.
    ClockDesign(kWriteTime);
    PumpDropped();
}

// The words of an item's data that this write holds, descrambled in runs and
// handed on whole (large items are the common case); the byte position reached.
std::size_t BoardEngine::ItemRun(const std::uint8_t* data, std::size_t i, std::size_t n) {
    std::uint16_t words[kRunWords];
    // The smallest of the whole words in this write, the rest of the item and the buffer. With
    // 6001 bytes and a longer item, the first run takes 2048 words and the second 952; the last
    // byte is left for DataWrite to keep.
    const std::size_t k = static_cast<std::size_t>(
        std::min<std::uint64_t>({(n - i) / 2, m_itemLeft, static_cast<std::uint64_t>(kRunWords)}));
    for (std::size_t j = 0; j < k; ++j) {
        const std::uint16_t w = static_cast<std::uint16_t>(data[i + 2 * j] | (data[i + 2 * j + 1] << 8));
        words[j] = w ^ qdn8::kWriteScrambleTable[(m_nWriteIdx + j) & 15];
    }
    // The index goes on where the run ended: from 14, five words use entries 14, 15, 0, 1 and 2,
    // and the next word uses 3.
    m_nWriteIdx = static_cast<unsigned>((m_nWriteIdx + k) & 15);
    ItemWords(words, k);
    return i + 2 * k;
}

// Words of the item's data, at most what is left of it.
void BoardEngine::ItemWords(const std::uint16_t* words, std::size_t k) {
    // The head fills up over several runs if the first one is short; ItemCnt1 empties it for each
    // item.
    for (std::size_t j = 0; j < k && m_itemHead.size() < kTraceHeadWords; ++j)
        m_itemHead.push_back(words[j]);
    if (m_item == qdn8::kItemConfigData) {
        for (std::size_t j = 0; j < k; ++j)
            m_config->Word(words[j]);
    } else if (FpgaDesign* d = Design()) { // else no design to take them
        d->FifoWords(words, k);
    }
    // Words are counted off even if no design took them, which keeps the stream in step. k must
    // not exceed m_itemLeft: the count is unsigned and would wrap instead of reaching zero.
    m_itemLeft -= k;
    if (m_itemLeft == 0)
        ItemEnd();
}

// Takes one descrambled word through the stream's grammar. A request is its code, a selector of
// two words, then either a control code (with one more word for an option) or a source and a
// two-word count. A data item is its code, a two-word count and the data. After an unknown word
// the state is Code again, so the next word is read as an item code.
void BoardEngine::OnWord(std::uint16_t w) {
    switch (m_st) {
    case St::Code:
        if (w == qdn8::kItemRequest) {
            m_st = St::Sel0;
        } else if (w == qdn8::kItemConfigData || w == qdn8::kItemFifoData) {
            m_item = w;
            m_st = St::ItemCnt0;
        } else {
            ++m_ports->protocolErrors;
            Trace("W unknown item code " + Hex4(w) + ": skipped");
        }
        break;
    case St::Sel0:
        m_sel = w;
        m_st = St::Sel1;
        break;
    case St::Sel1:
        // Double words come low half first. The cast comes before the shift because a 16-bit value
        // would be promoted to a signed int, which the shift could overflow.
        m_sel |= static_cast<std::uint32_t>(w) << 16;
        if (m_sel == qdn8::kSelectorControl) {
            m_st = St::CtlCode;
        } else if (m_sel == qdn8::kSelectorReadRequest) {
            m_st = St::Src;
        } else {
            ++m_ports->protocolErrors;
            Trace("W request with unknown selector " + std::to_string(m_sel) + ": skipped");
            m_st = St::Code;
        }
        break;
    case St::CtlCode:
        if (w == qdn8::kControlEngineReset) {
            // Done as the word arrives, so FIFO words sent before the reset have reached the
            // design already and those after it start afresh.
            ResetEngine();
            Trace("W request control: engine reset");
            m_st = St::Code;
        } else if (w == qdn8::kControlEngineOption) {
            m_st = St::OptWord;
        } else {
            ++m_ports->protocolErrors;
            Trace("W request control: unknown code " + Hex4(w) + ": skipped");
            m_st = St::Code;
        }
        break;
    case St::OptWord:
        // The high byte is the channel: option word 0x0203 means channel 2. It is noted even with
        // no design there to take the option.
        m_nChannel = static_cast<std::uint8_t>(w >> 8);
        if (FpgaDesign* d = Design())
            d->EngineOption(w);
        if (m_ports->Tracing())
            Trace("W request control: engine option " + Hex4(w) + " (channel " + std::to_string(m_nChannel) + ")");
        m_st = St::Code;
        break;
    case St::Src:
        m_src = w;
        m_st = St::Cnt0;
        break;
    case St::Cnt0:
        m_cnt = w;
        m_st = St::Cnt1;
        break;
    case St::Cnt1:
        m_cnt |= static_cast<std::uint32_t>(w) << 16;
        // The count on the wire is one less than the words wanted: 0 asks for 1 word, 0xFFFFFFFF
        // for 4294967296. That needs the 64-bit cast before the addition.
        AddReadRequest(m_src, static_cast<std::uint64_t>(m_cnt) + 1);
        m_st = St::Code;
        break;
    case St::ItemCnt0:
        m_cnt = w;
        m_st = St::ItemCnt1;
        break;
    case St::ItemCnt1:
        m_cnt |= static_cast<std::uint32_t>(w) << 16;
        // Again count plus one, so an item has at least one data word. m_itemLeft runs down to
        // zero, while m_itemWords keeps the total for the trace.
        m_itemLeft = m_itemWords = static_cast<std::uint64_t>(m_cnt) + 1;
        m_itemHead.clear();
        if (m_item == qdn8::kItemConfigData)
            ConfigBegin();
        m_st = St::ItemData;
        break;
    case St::ItemData: // a word split over two writes; the others come in runs (ItemRun)
        ItemWords(&w, 1);
        break;
    }
}

void BoardEngine::ItemEnd() {
    // Back to Code before anything else, so inputOpen already reports false while ConfigEnd runs.
    m_st = St::Code;
    if (m_ports->Tracing()) {
        std::string s = m_item == qdn8::kItemConfigData ? "W config data, " : "W fifo data, ";
        s += std::to_string(m_itemWords) + " words:";
        for (std::uint16_t h : m_itemHead)
            s += " " + Hex4(h).substr(2);
        if (m_itemWords > m_itemHead.size())
            s += " ...";
        Trace(s);
    }
    if (m_item == qdn8::kItemConfigData)
        ConfigEnd();
}

// ---- FPGA configuration ----

// Configuration begins: the old design is gone, and with it its state.
void BoardEngine::ConfigBegin() {
    // With the flag cleared, Design() is null until ConfigEnd succeeds, and FIFO words in between
    // go nowhere. The built-in design is kept and told to start over; a compiled one is destroyed.
    m_bConfigured = false;
    m_builtIn->NewSession();
    m_compiled.reset();
    m_config->Begin();
}

// Programming selects the design: a compiled one of the name the bitstream
// carries, else the built-in one.
void BoardEngine::ConfigEnd() {
    std::string why;
    m_bConfigured = m_config->End(&why);
    Trace(std::string("FPGA configuration ") + (m_bConfigured ? "done" : "failed") + ": " +
          std::to_string(m_config->BitstreamWords()) + " bitstream words" + why);
    // A failed configuration leaves the board without a design. Without a design folder the
    // built-in design runs and no name is looked for.
    if (!m_bConfigured || !m_cfg.designs)
        return;
    // A field such as "blink.ncd;x" gives the name "blink". The reason is set beforehand for the
    // case that there is no usable name; with one, Open supplies its own reason when it fails.
    const std::string field = m_config->DesignField();
    const std::string name = DesignNameOf(field);
    why = field.empty() ? "the bitstream names no design" : "no plain design name";
    std::unique_ptr<RtlDesign> rtl;
    if (!name.empty())
        rtl = m_cfg.designs->Open(name, &why);
    if (rtl) {
        Trace("FPGA runs compiled design " + rtl->Name() + " (" + rtl->Path() + ")");
        m_compiled = MakeCompiledDesign(std::move(rtl), *m_ports);
    } else {
        Trace("FPGA runs the built-in design (" + why + ")");
    }
}

// ---- read pipe ----

void BoardEngine::AddReadRequest(std::uint16_t source, std::uint64_t words) {
    // Requests are answered strictly in the order queued here. The configured faults are fixed
    // now, per request, so ReadReply and PumpDropped only have to act on them.
    const bool fifo = source == qdn8::kSourceFifo;
    const unsigned kind = fifo ? kFaultFifoReplies : kFaultStatusReplies;
    std::string what;
    if (m_ports->Tracing())
        what = std::string("W request read: ") + SourceName(source) + " (" + Hex4(source) + "), " +
               std::to_string(words) + " words";
    // A refused request gets no reply at all and does not count towards the delayed ones.
    if (m_reqs.size() >= kMaxPendingRequests) {
        ++m_ports->protocolErrors;
        Trace(what + ": too many requests waiting, refused");
        return;
    }
    ReadReq r{source, words};
    // A replyDelayCount of 0 delays every FIFO reply; 3 delays the first three, for which
    // m_nFifoRequests is still 0, 1 and 2 at this test.
    if (fifo && m_cfg.replyDelayMs > 0 &&
        (m_cfg.replyDelayCount == 0 || m_nFifoRequests < m_cfg.replyDelayCount)) {
        // The delay runs from the request's arrival, not from the host's first read. Without a
        // delay, due keeps the zero time point, which the readers take as no delay.
        r.due = Clock::now() + std::chrono::milliseconds(m_cfg.replyDelayMs);
        if (m_ports->Tracing())
            what += " (fault: " + std::to_string(m_cfg.replyDelayMs) + " ms late)";
    }
    if (fifo)
        ++m_nFifoRequests;
    // Anything but the FIFO falls under the status fault bit, unknown sources included.
    r.dropped = (m_cfg.dropReplies & kind) != 0;
    r.shortEnd = (m_cfg.shortReplies & kind) != 0;
    if (r.shortEnd && (words * 2) % qdn8::kReplyPadBytes == 0)
        r.words = words - 1; // already a whole number of packets: one word less makes it short
    // Counted as an error but still queued: ReadReply answers such a request with zero words, so
    // the host gets the length it asked for.
    if (source != qdn8::kSourceFifo && source != qdn8::kSourceConfigStatus)
        ++m_ports->protocolErrors;
    if (m_ports->Tracing())
        Trace(what + (r.dropped ? " (fault: never answered)" : "") + (r.shortEnd ? " (fault: short reply)" : ""));
    m_reqs.push_back(r);
}

// Words of a dropped FIFO request must leave the output too, or the next request would get them.
// If 10 are owed and the design has put out 4, 6 remain owed and the request stays in front,
// holding up those behind it until a later call discards the rest.
void BoardEngine::PumpDropped() {
    while (!m_reqs.empty() && m_reqs.front().dropped) {
        ReadReq& r = m_reqs.front();
        if (r.source == qdn8::kSourceFifo)
            r.words -= m_ports->out.Discard(r.words);
        else
            r.words = 0;
        if (r.words > 0)
            return;
        m_reqs.pop_front();
    }
}

// Fills dst with up to m bytes and returns how many there were. One call may join the ends and
// beginnings of several replies. It stops early when no reply is ready or one ends short; what is
// left of a reply stays in its request for the next call.
std::size_t BoardEngine::ReadReply(std::uint8_t* dst, std::size_t m, bool* endedShort) {
    *endedShort = false;
    if (DesignBusy())
        ClockDesign(kPollTime);
    PumpDropped();
    std::size_t n = 0;
    while (n < m) {
        // The second byte of a word split by an odd read size goes out before anything else.
        if (m_stagePos < m_stageLen) {
            dst[n++] = m_stage[m_stagePos++];
            continue;
        }
        if (m_reqs.empty() || m_reqs.front().dropped)
            break;
        ReadReq& r = m_reqs.front();
        // Only the start of a reply is held back; once a word has been sent, the due time no
        // longer matters.
        if (r.sent == 0 && r.words > 0 && r.due != Clock::time_point{} && Clock::now() < r.due)
            break; // a late reply: not yet
        if (r.words > 0 && r.source == qdn8::kSourceFifo && m - n >= 2) {
            // Whole words straight into the caller's bytes; the general path
            // below handles a word split by an odd read size.
            std::uint64_t want = std::min<std::uint64_t>(r.words, (m - n) / 2);
            // The scramble position is counted from r.sent, so each reply starts again at
            // m_nReadIdx. With index 5 and 20 words sent, the next word uses entry 25 % 16 = 9.
            std::uint64_t got = m_ports->out.Take(dst + n, want, (m_nReadIdx + r.sent) % 16);
            r.sent += got;
            r.words -= got;
            n += static_cast<std::size_t>(got) * 2;
            if (got < want)
                break; // the design has not answered yet
            continue;
        }
        // One word at a time through the stage: for sources other than the FIFO, and for a FIFO
        // word when only one byte of room is left.
        if (r.words > 0) {
            std::uint16_t w = 0;
            if (r.source == qdn8::kSourceFifo) {
                if (!m_ports->out.Next(&w))
                    break; // the design has not answered yet
            } else if (r.source == qdn8::kSourceConfigStatus) {
                // The first status word says whether the FPGA is configured; further words of the
                // reply are zero.
                w = r.sent == 0 && Configured() ? 1 : 0;
            }
            w ^= qdn8::kReadScrambleTable[(m_nReadIdx + r.sent) % 16];
            ++r.sent;
            --r.words;
            m_stage[0] = static_cast<std::uint8_t>(w & 0xFF);
            m_stage[1] = static_cast<std::uint8_t>(w >> 8);
            m_stageLen = 2;
            m_stagePos = 0;
            continue;
        }
        // All words are out. The padding is worked out once and may then be spread over several
        // reads. The outer modulo makes it 0, not a whole block, when the length is already a
        // multiple. A short reply gets none.
        if (!r.padded) {
            r.padded = true;
            std::uint64_t bytes = r.sent * 2;
            if (!r.shortEnd)
                r.padBytes = (qdn8::kReplyPadBytes - bytes % qdn8::kReplyPadBytes) % qdn8::kReplyPadBytes;
        }
        if (r.padBytes > 0) {
            std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(r.padBytes, m - n));
            std::fill(dst + n, dst + n + k, 0);
            n += k;
            r.padBytes -= k;
            continue;
        }
        // Copied because pop_front destroys the request r refers to.
        bool shortEnd = r.shortEnd;
        if (m_ports->Tracing())
            Trace("R reply sent: " + std::string(SourceName(r.source)) + ", " + std::to_string(r.sent) + " words" +
                  (shortEnd ? ", short" : ""));
        m_reqs.pop_front();
        // The next request may be a dropped one, which would end the loop above although replies
        // behind it could be ready.
        PumpDropped();
        if (shortEnd) {
            *endedShort = true;
            // The read ends here even with room left, as a short packet ends a USB bulk transfer;
            // the next reply begins in a read of its own.
            break;
        }
    }
    return n;
}

// Tells a waiting host when the front reply falls due. False if nothing waits, the reply has begun
// or it has no delay; the time given may already have passed.
bool BoardEngine::NextReplyAt(Clock::time_point* at) const {
    if (m_reqs.empty() || m_reqs.front().sent != 0 || m_reqs.front().due == Clock::time_point{})
        return false;
    *at = m_reqs.front().due;
    return true;
}

// ---- status pipe ----

// A host waiting for an interrupt may wait for a busy design to finish: it
// is clocked on at each look, as for a waiting read.
bool BoardEngine::ReadStatus(std::uint8_t* b, Clock::time_point now, Clock::time_point* nextAt) {
    // Status bytes leave in queue order, so one not due yet holds back those behind it. *nextAt is
    // set only in that case; with an empty queue it is left untouched.
    auto& status = m_ports->status;
    if (status.empty() && DesignBusy())
        ClockDesign(kPollTime);
    if (status.empty())
        return false;
    if (status.front().at > now) {
        *nextAt = status.front().at;
        return false;
    }
    *b = status.front().b;
    status.pop_front();
    Trace("S status byte " + Hex4(*b));
    return true;
}

// ---- device control ----

std::uint32_t BoardEngine::Ioctl(std::uint32_t code, const std::vector<std::uint8_t>& in, std::size_t outCap,
                                 std::vector<std::uint8_t>& out) {
    // Returns a system error code; out is empty whenever that is not ERROR_SUCCESS. A buffer that
    // is too small is refused, not filled in part.
    out.clear();
    if (code == qdn8::kIoctlGetDeviceDescriptor) {
        const std::uint16_t v = m_cfg.firmwareVersion, pid = m_cfg.productId;
        // A standard 18-byte USB device descriptor, two-byte fields low byte first: product id
        // 0x1234 goes out as 0x34, 0x12. The last four bytes are the three string indexes and the
        // number of configurations.
        out = {18,   0x01, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x40, 0x70, 0x7A, // bcdUSB 2.0, vendor class, 64-byte EP0
               static_cast<std::uint8_t>(pid & 0xFF), static_cast<std::uint8_t>(pid >> 8),
               static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8), 1, 2, 3, 1};
        if (outCap < out.size()) {
            out.clear();
            return ERROR_INSUFFICIENT_BUFFER;
        }
        Trace("IOCTL device descriptor: bcdDevice " + Hex4(v));
        return ERROR_SUCCESS;
    }
    if (code == qdn8::kIoctlGetDescriptionString) {
        if (in.size() < 4) {
            Trace("IOCTL description string: input of " + std::to_string(in.size()) + " bytes refused");
            return ERROR_INVALID_PARAMETER;
        }
        if (in[0] != 3) {
            Trace("IOCTL description string: no string " + std::to_string(in[0]));
            return ERROR_GEN_FAILURE;
        }
        // The product id takes the place of the string's first character. The length byte stays 0
        // until the text is in.
        out = {0, 0x03, static_cast<std::uint8_t>(m_cfg.productId & 0xFF),
               static_cast<std::uint8_t>(m_cfg.productId >> 8)};
        for (char ch : m_cfg.descriptionText) {
            // The length has to fit in one byte: 4 bytes of head and at most 125 characters of two
            // bytes make 254. Longer text is cut.
            if (out.size() + 2 > 254)
                break;
            out.push_back(static_cast<std::uint8_t>(ch));
            out.push_back(0);
        }
        out[0] = static_cast<std::uint8_t>(out.size());
        if (outCap < out.size()) {
            out.clear();
            return ERROR_INSUFFICIENT_BUFFER;
        }
        Trace("IOCTL description string: product id " + Hex4(m_cfg.productId));
        return ERROR_SUCCESS;
    }
    Trace("IOCTL unknown code " + Hex4(code));
    return ERROR_INVALID_FUNCTION;
}

} // namespace tavro::emu
