#include <emulator/BoardEngine.h>

#include <QDN8Protocol.h>
#include <platform/devio.h>
#include <tavro/design_mark.h>

#include <algorithm>
#include <cstdio>

namespace tavro::emu {

namespace {
// A host that announces more than this gets its requests refused: far above
// anything the board library sends, low enough to bound the engine's memory.
constexpr std::size_t kMaxPendingRequests = 1u << 16;
// The design's output that nobody has collected yet is bounded, like a real
// design's output FIFO: at most this many runs (a read's words, its
// latencies, ...) and this many words (at least the largest transfer the
// driver carries, so any one legal reply fits). A memory run counts the words
// it could still hand out, at most the memory's size. What would not fit is
// dropped and counted as a protocol error.
constexpr std::size_t kMaxOutputRuns = 1u << 16;
constexpr std::uint64_t kMaxHeldWords = 1u << 25;
// FIFO words a compiled design has not taken yet.
constexpr std::uint64_t kMaxDesignInputWords = 1u << 24;
constexpr std::size_t kTraceHeadWords = 8;
const std::uint8_t kSync[4] = {0xAA, 0x99, 0x55, 0x66};
const char kNameMark[] = TAVRO_DESIGN_NAME_MARK;
constexpr std::size_t kMaxStatusBytes = 4096;

std::string Hex4(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%04X", static_cast<unsigned>(v));
    return b;
}

std::uint32_t Saturate(std::uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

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

BoardEngine::BoardEngine(EngineConfig cfg, TraceFn trace)
    : m_cfg(std::move(cfg)), m_trace(std::move(trace)),
      m_mem(std::make_shared<std::vector<std::uint16_t>>(std::max<std::size_t>(m_cfg.memoryWords, 1), 0)) {
    m_bConfigured = m_cfg.preConfigured;
    if (m_bConfigured && !m_cfg.startDesign.empty() && m_cfg.designs) {
        std::string why;
        m_rtl = m_cfg.designs->Open(m_cfg.startDesign, &why);
        Trace(m_rtl ? "FPGA holds compiled design " + m_rtl->Name() + " (" + m_rtl->Path() + ")"
                    : "FPGA design " + m_cfg.startDesign + " not loaded (" + why + "): built-in design");
    }
}

void BoardEngine::Trace(const std::string& s) const {
    if (m_trace)
        m_trace(s);
}

// ---- command pipe ----

void BoardEngine::CmdWrite(const std::uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t b = data[i];
        if (m_cmd.empty()) {
            if (b == qdn8::kScrambleStart) {
                m_cmd.push_back(b);
            } else if (b == qdn8::kCmdInterruptWrite) {
                if (m_rtl && Configured()) {
                    Trace("CMD interrupt write: to the design");
                    DesignCommand(TAVRO_DESIGN_IRQ_REQUEST, 0);
                } else if (m_cfg.interruptStatus >= 0 && Configured()) {
                    m_status.push_back({static_cast<std::uint8_t>(m_cfg.interruptStatus),
                                        Clock::now() + std::chrono::milliseconds(m_cfg.interruptDelayMs)});
                    Trace("CMD interrupt write: status " + Hex4(static_cast<unsigned>(m_cfg.interruptStatus)) +
                          " in " + std::to_string(m_cfg.interruptDelayMs) + " ms");
                } else {
                    Trace("CMD interrupt write: no status will come");
                }
            } else if (b == qdn8::kCmdInterruptGiveUp) {
                Trace("CMD interrupt wait given up");
            } else {
                ++m_nProtocolErrors;
                Trace("CMD unknown byte " + Hex4(b));
            }
            continue;
        }
        m_cmd.push_back(b);
        if (m_cmd.size() < 3)
            continue;
        unsigned dir = m_cmd[1], idx = m_cmd[2];
        m_cmd.clear();
        if (dir > 1 || idx > 15) {
            ++m_nProtocolErrors;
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
    m_bOdd = false;
    m_st = St::Code;
    m_itemLeft = 0;
    m_hdrLen = 0;
    m_wrLeft = 0;
    if (m_rtl) { // what the earlier host left half-done is forgotten, not finished
        m_rtlIn.clear();
        m_rtlInPos = 0;
        DesignCommand(TAVRO_DESIGN_ENGINE_RESET, 0, false);
    }
}

// A new read session: replies nobody will collect are dropped.
void BoardEngine::ResetReplies() {
    m_reqs.clear();
    m_stageLen = m_stagePos = 0;
    m_out.clear();
    m_outHeld = 0;
}

void BoardEngine::ResetEngine() {
    m_hdrLen = 0;
    m_wrLeft = 0;
    if (m_rtl) { // the design first takes what came before the reset
        ClockDesign(kWriteTime);
        m_rtlIn.clear();
        m_rtlInPos = 0;
        DesignCommand(TAVRO_DESIGN_ENGINE_RESET, 0);
    }
    m_out.clear();
    m_outHeld = 0;
}

// ---- data pipe: the command stream ----

void BoardEngine::DataWrite(const std::uint8_t* data, std::size_t n) {
    std::size_t i = 0;
    if (m_bOdd && n > 0) {
        std::uint16_t w = static_cast<std::uint16_t>(m_oddByte | (data[0] << 8));
        m_bOdd = false;
        i = 1;
        OnWord(w ^ qdn8::kWriteScrambleTable[m_nWriteIdx]);
        m_nWriteIdx = (m_nWriteIdx + 1) % 16;
    }
    for (; i + 1 < n; i += 2) {
        if (m_st == St::ItemData && m_item == qdn8::kItemFifoData && m_wrLeft > 1 && m_itemLeft > 1 &&
            m_bConfigured && !m_rtl && m_cfg.design == Design::Esl && m_itemHead.size() >= kTraceHeadWords) {
            i = EslDataRun(data, i, n);
            if (i + 1 >= n)
                break;
        }
        std::uint16_t w = static_cast<std::uint16_t>(data[i] | (data[i + 1] << 8));
        OnWord(w ^ qdn8::kWriteScrambleTable[m_nWriteIdx]);
        m_nWriteIdx = (m_nWriteIdx + 1) % 16;
    }
    if (i < n) {
        m_oddByte = data[i];
        m_bOdd = true;
    }
    ClockDesign(kWriteTime);
    PumpDropped();
}

// The words of an ESL write's data straight into memory: what OnWord would do
// word by word, without its per-word dispatch (large writes are the common
// case). Leaves the last word of the run and of the item to OnWord, so the
// ends are handled in one place. Returns the byte position reached.
std::size_t BoardEngine::EslDataRun(const std::uint8_t* data, std::size_t i, std::size_t n) {
    auto& mem = WritableMemory();
    const std::uint64_t size = mem.size();
    std::uint64_t k = std::min<std::uint64_t>({(n - i) / 2, m_wrLeft - 1, m_itemLeft - 1});
    std::uint64_t addr = m_wrAddr % size;
    while (k > 0) {
        // Up to the end of the memory at a time, against the table rotated
        // to the current position, so the loop needs no per-word bookkeeping.
        std::uint16_t key[16];
        for (unsigned j = 0; j < 16; ++j)
            key[j] = qdn8::kWriteScrambleTable[(m_nWriteIdx + j) & 15];
        const std::uint64_t t = std::min<std::uint64_t>(k, size - addr);
        std::uint16_t* dst = mem.data() + addr;
        const std::uint8_t* src = data + i;
        for (std::uint64_t j = 0; j < t; ++j)
            dst[j] = static_cast<std::uint16_t>((src[2 * j] | (src[2 * j + 1] << 8)) ^ key[j & 15]);
        i += static_cast<std::size_t>(t) * 2;
        m_nWriteIdx = static_cast<unsigned>((m_nWriteIdx + t) & 15);
        addr += t;
        if (addr == size)
            addr = 0;
        k -= t;
        m_wrLeft -= t;
        m_itemLeft -= t;
    }
    m_wrAddr = addr;
    return i;
}

void BoardEngine::OnWord(std::uint16_t w) {
    switch (m_st) {
    case St::Code:
        if (w == qdn8::kItemRequest) {
            m_st = St::Sel0;
        } else if (w == qdn8::kItemConfigData || w == qdn8::kItemFifoData) {
            m_item = w;
            m_st = St::ItemCnt0;
        } else {
            ++m_nProtocolErrors;
            Trace("W unknown item code " + Hex4(w) + ": skipped");
        }
        break;
    case St::Sel0:
        m_sel = w;
        m_st = St::Sel1;
        break;
    case St::Sel1:
        m_sel |= static_cast<std::uint32_t>(w) << 16;
        if (m_sel == qdn8::kSelectorControl) {
            m_st = St::CtlCode;
        } else if (m_sel == qdn8::kSelectorReadRequest) {
            m_st = St::Src;
        } else {
            ++m_nProtocolErrors;
            Trace("W request with unknown selector " + std::to_string(m_sel) + ": skipped");
            m_st = St::Code;
        }
        break;
    case St::CtlCode:
        if (w == qdn8::kControlEngineReset) {
            ResetEngine();
            Trace("W request control: engine reset");
            m_st = St::Code;
        } else if (w == qdn8::kControlEngineOption) {
            m_st = St::OptWord;
        } else {
            ++m_nProtocolErrors;
            Trace("W request control: unknown code " + Hex4(w) + ": skipped");
            m_st = St::Code;
        }
        break;
    case St::OptWord:
        m_nChannel = static_cast<std::uint8_t>(w >> 8);
        if (m_rtl)
            DesignCommand(TAVRO_DESIGN_OPTION, w);
        if (m_trace)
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
        AddReadRequest(m_src, static_cast<std::uint64_t>(m_cnt) + 1);
        m_st = St::Code;
        break;
    case St::ItemCnt0:
        m_cnt = w;
        m_st = St::ItemCnt1;
        break;
    case St::ItemCnt1:
        m_cnt |= static_cast<std::uint32_t>(w) << 16;
        m_itemLeft = m_itemWords = static_cast<std::uint64_t>(m_cnt) + 1;
        m_itemHead.clear();
        if (m_item == qdn8::kItemConfigData) {
            m_bConfigured = false; // configuration begins: the old design is gone, and its state
            m_hdrLen = 0;
            m_wrLeft = 0;
            m_rtl.reset();
            m_rtlIn.clear();
            m_rtlInPos = 0;
            m_bRtlBusy = false;
            m_nameMatch = 0;
            m_nameCollect = m_nameDone = false;
            m_sCfgName.clear();
            m_cfgWordIdx = 0;
            m_cfgHeaderOk = true;
            m_syncMatch = 0;
            m_syncFound = false;
            m_cfgBits = 0;
            m_cfgInner = 0;
        }
        m_st = St::ItemData;
        break;
    case St::ItemData:
        ItemWord(w);
        break;
    }
}

void BoardEngine::ItemWord(std::uint16_t w) {
    if (m_itemHead.size() < kTraceHeadWords)
        m_itemHead.push_back(w);
    if (m_item == qdn8::kItemConfigData)
        ConfigWord(w);
    else
        FifoWord(w);
    if (--m_itemLeft == 0)
        ItemEnd();
}

void BoardEngine::ItemEnd() {
    m_st = St::Code;
    if (!m_trace) {
        if (m_item == qdn8::kItemConfigData)
            ConfigEnd();
        return;
    }
    std::string s = m_item == qdn8::kItemConfigData ? "W config data, " : "W fifo data, ";
    s += std::to_string(m_itemWords) + " words:";
    for (std::uint16_t h : m_itemHead)
        s += " " + Hex4(h).substr(2);
    if (m_itemWords > m_itemHead.size())
        s += " ...";
    Trace(s);
    if (m_item == qdn8::kItemConfigData)
        ConfigEnd();
}

// ---- FPGA configuration port ----

void BoardEngine::ConfigWord(std::uint16_t w) {
    std::uint64_t i = m_cfgWordIdx++;
    if (i == 0) {
        m_cfgHeaderOk = m_cfgHeaderOk && w == qdn8::kConfigWord0;
    } else if (i == 1) {
        m_cfgHeaderOk = m_cfgHeaderOk && w == qdn8::kConfigWord1;
    } else if (i == 2) {
        m_cfgInner = w;
    } else if (i == 3) {
        m_cfgInner |= static_cast<std::uint32_t>(w) << 16;
    } else {
        ++m_cfgBits;
        ConfigByte(static_cast<std::uint8_t>(w & 0xFF)); // the earlier file byte sits in the low half
        ConfigByte(static_cast<std::uint8_t>(w >> 8));
    }
}

void BoardEngine::ConfigByte(std::uint8_t b) {
    if (m_syncFound) {
        NameByte(b);
        return;
    }
    if (b == kSync[m_syncMatch]) {
        if (++m_syncMatch == 4)
            m_syncFound = true;
    } else {
        m_syncMatch = b == kSync[0] ? 1 : 0;
    }
}

// The design's name after the sync word: the mark, the design field, a zero.
void BoardEngine::NameByte(std::uint8_t b) {
    if (m_nameDone)
        return;
    if (m_nameCollect) {
        if (b == 0 || m_sCfgName.size() >= TAVRO_DESIGN_NAME_MAX)
            m_nameDone = true;
        else
            m_sCfgName.push_back(static_cast<char>(b));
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

void BoardEngine::ConfigEnd() {
    bool complete = m_cfgHeaderOk && m_cfgWordIdx >= 4 && m_cfgBits == static_cast<std::uint64_t>(m_cfgInner) + 1;
    m_bConfigured = complete && m_syncFound;
    Trace(std::string("FPGA configuration ") + (m_bConfigured ? "done" : "failed") + ": " +
          std::to_string(m_cfgBits) + " bitstream words" + (m_cfgHeaderOk ? "" : ", bad opening words") +
          (complete ? "" : ", incomplete") + (m_syncFound ? "" : ", no sync word"));
    if (m_bConfigured)
        SelectDesign();
}

// Programming selects the design: a compiled one of that name, else the built-in one.
void BoardEngine::SelectDesign() {
    if (!m_cfg.designs)
        return;
    const std::string name = DesignNameOf(m_sCfgName);
    std::string why = m_sCfgName.empty() ? "the bitstream names no design" : "no plain design name";
    if (!name.empty())
        m_rtl = m_cfg.designs->Open(name, &why);
    if (m_rtl)
        Trace("FPGA runs compiled design " + m_rtl->Name() + " (" + m_rtl->Path() + ")");
    else
        Trace("FPGA runs the built-in design (" + why + ")");
}

// ---- the design ----

void BoardEngine::FifoWord(std::uint16_t w) {
    if (!m_bConfigured) // no design to take it
        return;
    if (m_rtl) { // taken when the design is clocked, at the end of the write
        if (m_rtlIn.size() - m_rtlInPos >= kMaxDesignInputWords) {
            ++m_nProtocolErrors; // a design that takes nothing: the host's excess is dropped
            return;
        }
        m_rtlIn.push_back(w);
        return;
    }
    if (m_cfg.design == Design::Loopback) {
        const bool newRun = m_out.empty() || m_out.back().mem;
        if (!RoomForOutput(1, newRun ? 1 : 0))
            return;
        if (newRun)
            m_out.emplace_back();
        m_out.back().words.push_back(w);
        ++m_outHeld;
        return;
    }
    EslWord(w);
}

std::uint64_t BoardEngine::Held(const Seg& s) {
    return s.mem ? std::min<std::uint64_t>(s.left, s.mem->size()) : s.words.size() - s.pos;
}

bool BoardEngine::RoomForOutput(std::uint64_t words, std::size_t runs) {
    if (m_out.size() + runs <= kMaxOutputRuns && m_outHeld + words <= kMaxHeldWords)
        return true;
    ++m_nProtocolErrors;
    Trace("the design's output is full (nobody collects it): " + std::to_string(words) + " words dropped");
    return false;
}

std::vector<std::uint16_t>& BoardEngine::WritableMemory() {
    // Runs of a read not yet sent still see the memory as it was at the read:
    // when they hold fewer words than the memory has, they take their own
    // copy of those words; otherwise they keep the memory, and writes go to
    // a copy. Either way the extra memory is at most the words they hold.
    if (m_mem.use_count() > 1) {
        std::uint64_t nHeld = 0;
        for (const Seg& s : m_out)
            if (s.mem == m_mem)
                nHeld += Held(s);
        if (nHeld < m_mem->size()) {
            for (Seg& s : m_out) {
                if (s.mem != m_mem)
                    continue;
                const std::uint64_t size = s.mem->size();
                s.words.resize(static_cast<std::size_t>(s.left));
                for (std::uint64_t j = 0; j < s.left; ++j)
                    s.words[j] = (*s.mem)[(s.addr + j) % size];
                s.pos = 0;
                s.left = 0;
                s.mem.reset();
            }
        }
    }
    if (m_mem.use_count() > 1)
        m_mem = std::make_shared<std::vector<std::uint16_t>>(*m_mem);
    return *m_mem;
}

std::size_t BoardEngine::MemoryCopiesHeld() const {
    std::vector<const void*> seen;
    for (const Seg& s : m_out)
        if (s.mem && s.mem != m_mem && std::find(seen.begin(), seen.end(), s.mem.get()) == seen.end())
            seen.push_back(s.mem.get());
    return seen.size();
}

void BoardEngine::EslWord(std::uint16_t w) {
    if (m_wrLeft > 0) {
        auto& mem = WritableMemory();
        mem[m_wrAddr % mem.size()] = w;
        ++m_wrAddr;
        if (--m_wrLeft == 0) {
            const CycleModel& c = m_cfg.cycles;
            std::uint64_t n = m_wrWords;
            PushLatencies(c.reqBase + static_cast<std::uint64_t>(c.reqPerWord) * n, c.respBase,
                          c.opBase + static_cast<std::uint64_t>(c.opPerWord) * n);
        }
        return;
    }
    if (m_hdrLen == 0 && w != qdn8::kEslOpRead && w != qdn8::kEslOpWrite) {
        ++m_nProtocolErrors;
        Trace("ESL unknown operation " + Hex4(w) + ": word dropped");
        return;
    }
    m_hdr[m_hdrLen++] = w;
    if (m_hdrLen == qdn8::kEslHeaderWords) {
        m_hdrLen = 0;
        EslHeaderDone();
    }
}

void BoardEngine::EslHeaderDone() {
    std::uint64_t addr = m_hdr[1] | (static_cast<std::uint64_t>(m_hdr[2]) << 16);
    std::uint64_t n = (m_hdr[3] | (static_cast<std::uint64_t>(m_hdr[4]) << 16)) + 1;
    std::uint64_t memWords = m_mem->size();
    const CycleModel& c = m_cfg.cycles;
    char line[128];
    if (m_hdr[0] == qdn8::kEslOpWrite) {
        if (m_trace) {
            std::snprintf(line, sizeof line, "ESL write address 0x%04llX, %llu words", (unsigned long long)addr,
                          (unsigned long long)n);
            Trace(line);
        }
        m_wrLeft = m_wrWords = n;
        m_wrAddr = addr % memWords;
        return;
    }
    if (m_trace) {
        std::snprintf(line, sizeof line, "ESL read address 0x%04llX, %llu words", (unsigned long long)addr,
                      (unsigned long long)n);
        Trace(line);
    }
    if (!RoomForOutput(std::min(n, memWords) + qdn8::kEslLatencyWords, 2))
        return; // no reply: the host's read times out
    Seg run;
    run.mem = m_mem;
    run.addr = addr % memWords;
    run.left = n;
    m_outHeld += Held(run);
    m_out.push_back(std::move(run));
    PushLatencies(c.reqBase, c.respBase + static_cast<std::uint64_t>(c.respPerWord) * n,
                  c.opBase + static_cast<std::uint64_t>(c.opPerWord) * n);
}

void BoardEngine::PushLatencies(std::uint64_t req, std::uint64_t resp, std::uint64_t op) {
    std::uint32_t v[3] = {Saturate(req), Saturate(resp), Saturate(op)};
    if (!RoomForOutput(qdn8::kEslLatencyWords, 1))
        return;
    Seg s;
    for (std::uint32_t x : v) {
        s.words.push_back(static_cast<std::uint16_t>(x & 0xFFFF));
        s.words.push_back(static_cast<std::uint16_t>(x >> 16));
    }
    m_outHeld += s.words.size();
    m_out.push_back(std::move(s));
    if (m_trace)
        Trace("ESL latencies: request " + std::to_string(v[0]) + ", response " + std::to_string(v[1]) +
              ", operation " + std::to_string(v[2]));
}

// Clocks the compiled design as far as it needs: while it has FIFO words to
// take or calls itself busy, for at most `limit` of wall time (a design that
// never gets idle is clocked on at the next write or look, and never holds
// the board). Its output joins the replies. It may give output while the
// read requests waiting, plus kDesignSlackWords, leave room, so an exchange
// whose reply was asked for never stalls it and its cycle counts never
// depend on when the host reads.
void BoardEngine::ClockDesign(std::chrono::microseconds limit) {
    if (!m_rtl)
        return;
    const auto until = Clock::now() + limit;
    std::uint64_t wanted = 0;
    for (const ReadReq& r : m_reqs)
        if (r.source == qdn8::kSourceFifo)
            wanted += r.words;
    std::uint16_t out[4096];
    std::uint8_t status[64];
    while (m_rtlInPos < m_rtlIn.size() || m_bRtlBusy) {
        const std::uint64_t room = wanted + kDesignSlackWords > m_outHeld ? wanted + kDesignSlackWords - m_outHeld : 0;
        tavro_design_run r{};
        r.in = m_rtlIn.data() + m_rtlInPos;
        r.in_count = m_rtlIn.size() - m_rtlInPos;
        r.out = out;
        r.out_capacity = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof out / sizeof out[0], room));
        r.status = status;
        r.status_capacity = m_status.size() >= kMaxStatusBytes ? 0 : sizeof status;
        r.max_cycles = 1u << 14;
        m_rtl->Run(r);
        m_rtlInPos += r.in_taken;
        m_bRtlBusy = r.busy != 0;
        if (r.out_count > 0) {
            if (m_out.empty() || m_out.back().mem)
                m_out.emplace_back();
            m_out.back().words.insert(m_out.back().words.end(), out, out + r.out_count);
            m_outHeld += r.out_count;
        }
        for (std::size_t i = 0; i < r.status_count; ++i) {
            m_status.push_back({status[i], Clock::now()});
            Trace("S status byte " + Hex4(status[i]) + " from the design");
        }
        if (r.cycles == 0 || Clock::now() >= until)
            break; // stopped by itself, can't go on until the host collects, or time's up for now
    }
    if (m_rtlInPos == m_rtlIn.size()) {
        m_rtlIn.clear();
        m_rtlInPos = 0;
    } else if (m_rtlInPos >= 4096 && m_rtlInPos * 2 >= m_rtlIn.size()) {
        m_rtlIn.erase(m_rtlIn.begin(), m_rtlIn.begin() + static_cast<long>(m_rtlInPos));
        m_rtlInPos = 0;
    }
}

// A controller command, in its place in the stream: the design first takes
// the words that came before it (unless they are to be forgotten).
void BoardEngine::DesignCommand(unsigned command, std::uint16_t value, bool finishFirst) {
    if (finishFirst)
        ClockDesign(kWriteTime);
    m_rtl->Command(command, value);
    m_bRtlBusy = true; // until a run says otherwise
    ClockDesign(kWriteTime);
}

bool BoardEngine::NextOutputWord(std::uint16_t* w) {
    while (!m_out.empty()) {
        Seg& s = m_out.front();
        if (s.mem) {
            if (s.left > 0) {
                *w = (*s.mem)[s.addr % s.mem->size()];
                if (s.left <= s.mem->size())
                    --m_outHeld;
                ++s.addr;
                --s.left;
                return true;
            }
        } else if (s.pos < s.words.size()) {
            *w = s.words[s.pos++];
            --m_outHeld;
            return true;
        }
        m_out.pop_front();
    }
    return false;
}

// Up to k words of the design's output, scrambled from read-table position
// keyIdx on, as little-endian bytes at dst: NextOutputWord in runs, since a
// large reply is the common case. Spent runs are let go at once, so a later
// write need not copy the memory a finished read still held.
std::uint64_t BoardEngine::TakeOutputWords(std::uint8_t* dst, std::uint64_t k, unsigned keyIdx) {
    std::uint16_t key[16];
    for (unsigned j = 0; j < 16; ++j)
        key[j] = qdn8::kReadScrambleTable[(keyIdx + j) % 16];
    std::uint64_t done = 0;
    auto put = [&](const std::uint16_t* src, std::uint64_t t) {
        // Against the table rotated to where this run starts, sixteen words
        // at a time, so the loop has no per-word index arithmetic.
        std::uint16_t rot[16];
        for (unsigned j = 0; j < 16; ++j)
            rot[j] = key[(done + j) % 16];
        std::uint8_t* d = dst + 2 * done;
        for (std::uint64_t j = 0; j < t; ++j) {
            const std::uint16_t w = static_cast<std::uint16_t>(src[j] ^ rot[j & 15]);
            d[2 * j] = static_cast<std::uint8_t>(w & 0xFF);
            d[2 * j + 1] = static_cast<std::uint8_t>(w >> 8);
        }
        done += t;
    };
    while (done < k && !m_out.empty()) {
        Seg& s = m_out.front();
        const std::uint64_t before = Held(s);
        if (s.mem) {
            const std::uint64_t size = s.mem->size();
            while (done < k && s.left > 0) {
                std::uint64_t a = s.addr % size;
                std::uint64_t t = std::min({k - done, s.left, size - a});
                put(s.mem->data() + a, t);
                s.addr = a + t;
                s.left -= t;
            }
            m_outHeld -= before - Held(s);
            if (s.left > 0)
                break;
        } else {
            std::uint64_t t = std::min<std::uint64_t>(k - done, s.words.size() - s.pos);
            put(s.words.data() + s.pos, t);
            s.pos += static_cast<std::size_t>(t);
            m_outHeld -= t;
            if (s.pos < s.words.size())
                break;
        }
        m_out.pop_front();
    }
    return done;
}

std::uint64_t BoardEngine::DiscardOutput(std::uint64_t words) {
    std::uint64_t done = 0;
    while (done < words && !m_out.empty()) {
        Seg& s = m_out.front();
        std::uint64_t avail = s.mem ? s.left : s.words.size() - s.pos;
        std::uint64_t k = std::min(avail, words - done);
        const std::uint64_t before = Held(s);
        if (s.mem) {
            s.left -= k;
            s.addr += k;
        } else {
            s.pos += static_cast<std::size_t>(k);
        }
        m_outHeld -= before - Held(s);
        done += k;
        if (k == avail)
            m_out.pop_front();
    }
    return done;
}

// ---- read pipe ----

void BoardEngine::AddReadRequest(std::uint16_t source, std::uint64_t words) {
    const bool fifo = source == qdn8::kSourceFifo;
    const unsigned kind = fifo ? kFaultFifoReplies : kFaultStatusReplies;
    std::string what;
    if (m_trace)
        what = std::string("W request read: ") + SourceName(source) + " (" + Hex4(source) + "), " +
               std::to_string(words) + " words";
    if (m_reqs.size() >= kMaxPendingRequests) {
        ++m_nProtocolErrors;
        Trace(what + ": too many requests waiting, refused");
        return;
    }
    ReadReq r{source, words};
    if (fifo && m_cfg.replyDelayMs > 0 &&
        (m_cfg.replyDelayCount == 0 || m_nFifoRequests < m_cfg.replyDelayCount)) {
        r.due = Clock::now() + std::chrono::milliseconds(m_cfg.replyDelayMs);
        if (m_trace)
            what += " (fault: " + std::to_string(m_cfg.replyDelayMs) + " ms late)";
    }
    if (fifo)
        ++m_nFifoRequests;
    r.dropped = (m_cfg.dropReplies & kind) != 0;
    r.shortEnd = (m_cfg.shortReplies & kind) != 0;
    if (r.shortEnd && (words * 2) % qdn8::kReplyPadBytes == 0)
        r.words = words - 1; // already a whole number of packets: one word less makes it short
    if (source != qdn8::kSourceFifo && source != qdn8::kSourceConfigStatus)
        ++m_nProtocolErrors;
    if (m_trace)
        Trace(what + (r.dropped ? " (fault: never answered)" : "") + (r.shortEnd ? " (fault: short reply)" : ""));
    m_reqs.push_back(r);
}

void BoardEngine::PumpDropped() {
    while (!m_reqs.empty() && m_reqs.front().dropped) {
        ReadReq& r = m_reqs.front();
        if (r.source == qdn8::kSourceFifo)
            r.words -= DiscardOutput(r.words);
        else
            r.words = 0;
        if (r.words > 0)
            return;
        m_reqs.pop_front();
    }
}

std::size_t BoardEngine::ReadReply(std::uint8_t* dst, std::size_t m, bool* endedShort) {
    *endedShort = false;
    if (m_bRtlBusy)
        ClockDesign(kPollTime);
    PumpDropped();
    std::size_t n = 0;
    while (n < m) {
        if (m_stagePos < m_stageLen) {
            dst[n++] = m_stage[m_stagePos++];
            continue;
        }
        if (m_reqs.empty() || m_reqs.front().dropped)
            break;
        ReadReq& r = m_reqs.front();
        if (r.sent == 0 && r.words > 0 && r.due != Clock::time_point{} && Clock::now() < r.due)
            break; // a late reply: not yet
        if (r.words > 0 && r.source == qdn8::kSourceFifo && m - n >= 2) {
            // Whole words straight into the caller's bytes; the general path
            // below handles a word split by an odd read size.
            std::uint64_t want = std::min<std::uint64_t>(r.words, (m - n) / 2);
            std::uint64_t got = TakeOutputWords(dst + n, want, (m_nReadIdx + r.sent) % 16);
            r.sent += got;
            r.words -= got;
            n += static_cast<std::size_t>(got) * 2;
            if (got < want)
                break; // the design has not answered yet
            continue;
        }
        if (r.words > 0) {
            std::uint16_t w = 0;
            if (r.source == qdn8::kSourceFifo) {
                if (!NextOutputWord(&w))
                    break; // the design has not answered yet
            } else if (r.source == qdn8::kSourceConfigStatus) {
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
        bool shortEnd = r.shortEnd;
        if (m_trace)
            Trace("R reply sent: " + std::string(SourceName(r.source)) + ", " + std::to_string(r.sent) + " words" +
                  (shortEnd ? ", short" : ""));
        m_reqs.pop_front();
        PumpDropped();
        if (shortEnd) {
            *endedShort = true;
            break;
        }
    }
    return n;
}

bool BoardEngine::NextReplyAt(Clock::time_point* at) const {
    if (m_reqs.empty() || m_reqs.front().sent != 0 || m_reqs.front().due == Clock::time_point{})
        return false;
    *at = m_reqs.front().due;
    return true;
}

// ---- status pipe ----

bool BoardEngine::ReadStatus(std::uint8_t* b, Clock::time_point now, Clock::time_point* nextAt) {
    if (m_status.empty())
        return false;
    if (m_status.front().at > now) {
        *nextAt = m_status.front().at;
        return false;
    }
    *b = m_status.front().b;
    m_status.pop_front();
    Trace("S status byte " + Hex4(*b));
    return true;
}

// ---- device control ----

std::uint32_t BoardEngine::Ioctl(std::uint32_t code, const std::vector<std::uint8_t>& in, std::size_t outCap,
                                 std::vector<std::uint8_t>& out) {
    out.clear();
    if (code == qdn8::kIoctlGetDeviceDescriptor) {
        const std::uint16_t v = m_cfg.firmwareVersion, pid = m_cfg.productId;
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
        out = {0, 0x03, static_cast<std::uint8_t>(m_cfg.productId & 0xFF),
               static_cast<std::uint8_t>(m_cfg.productId >> 8)};
        for (char ch : m_cfg.descriptionText) {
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
