// One board as its pipes see it: the controller firmware (scrambling, the
// command stream, read requests, device descriptors, interrupt status), the
// FPGA's configuration port, and the design in the FPGA (an ESL engine on a
// word memory, or a raw FIFO loopback).
//
// Not thread-safe: the emulator serialises every call under one lock. No call
// blocks; ReadReply and ReadStatus hand out what is there now and the caller
// waits for more. Nothing the host sends can make the engine allocate more than
// a bounded amount per byte received, nor hold more than a bounded amount of
// output that nobody collects.
//
// Cycle model of the ESL engine, for a transfer of n words:
//   write: ReqLatency = reqBase + reqPerWord * n, RespLatency = respBase,
//          OperationLatency = opBase + opPerWord * n
//   read:  ReqLatency = reqBase, RespLatency = respBase + respPerWord * n,
//          OperationLatency = opBase + opPerWord * n
// (saturated at 0xFFFFFFFF). The request carries the write's data, the
// response the read's data; the operation touches every word either way.
//
// Compiled designs: when a configuration ends with a bitstream that names a
// design of EngineConfig::designs (RtlDesign.h), the FPGA runs that design
// instead: the FIFO words go to its input stream, its output stream becomes
// the FIFO replies, and it is clocked only while it has words to take or
// calls itself busy (for at most kWriteTime per host write and kPollTime per
// look of a waiting read, so a stuck design never holds the board).
#ifndef TAVRO_EMULATOR_BOARDENGINE_H
#define TAVRO_EMULATOR_BOARDENGINE_H

#include <emulator/RtlDesign.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavro::emu {

struct CycleModel {
    std::uint32_t reqBase = 5; // the five header words
    std::uint32_t reqPerWord = 1;
    std::uint32_t respBase = 6; // the six latency words
    std::uint32_t respPerWord = 1;
    std::uint32_t opBase = 2;
    std::uint32_t opPerWord = 1;
};

enum class Design { Esl, Loopback };

// Sources of read requests, as masks for the reply faults.
enum : unsigned { kFaultStatusReplies = 1u, kFaultFifoReplies = 2u };

struct EngineConfig {
    std::uint16_t firmwareVersion = 0x0300; // bcdDevice
    std::uint16_t productId = 0x0003;       // first unit of the description string
    std::string descriptionText = "QDN8 USB Board";
    bool preConfigured = false;   // the FPGA holds a design from the start
    bool neverConfigured = false; // the status query always says "not configured"
    std::size_t memoryWords = 4096;
    Design design = Design::Esl;
    CycleModel cycles;
    unsigned dropReplies = 0;  // kFault* mask: such read requests are never answered
    unsigned shortReplies = 0; // kFault* mask: such replies end short (no padding)
    unsigned replyDelayMs = 0;     // FIFO replies come this late after their request
    unsigned replyDelayCount = 0;  // only the first this many FIFO replies are late (0: all)
    int interruptStatus = 1;   // status byte per interrupt write, -1: none
    unsigned interruptDelayMs = 0;
    // Compiled designs the FPGA can be programmed with (null: none).
    std::shared_ptr<const DesignFolder> designs;
    std::string startDesign; // with preConfigured: the compiled design held from the start
};

using TraceFn = std::function<void(const std::string&)>;

class BoardEngine {
public:
    using Clock = std::chrono::steady_clock;

    // How long a compiled design is clocked per host write and per look of a
    // waiting read, at most; and how far its output may run ahead of the
    // read requests.
    static constexpr std::chrono::microseconds kWriteTime{20000};
    static constexpr std::chrono::microseconds kPollTime{2000};
    static constexpr std::uint64_t kDesignSlackWords = 8192;

    explicit BoardEngine(EngineConfig cfg, TraceFn trace = {});

    // A write on the command pipe (unscrambled bytes).
    void CmdWrite(const std::uint8_t* data, std::size_t n);
    // A write on the data pipe (scrambled command stream).
    void DataWrite(const std::uint8_t* data, std::size_t n);
    // Up to m bytes of the read pipe's stream that are there now. endedShort:
    // the bytes handed out end a short packet, so the host's read ends there.
    std::size_t ReadReply(std::uint8_t* dst, std::size_t m, bool* endedShort);
    // When ReadReply stopped at a late reply: the time it is due (else false).
    bool NextReplyAt(Clock::time_point* at) const;
    // The next status byte if one is due at now; otherwise false and, when
    // one is on its way, *nextAt says when.
    bool ReadStatus(std::uint8_t* b, Clock::time_point now, Clock::time_point* nextAt);
    // A device-control request; a Windows status, 0 = success.
    std::uint32_t Ioctl(std::uint32_t code, const std::vector<std::uint8_t>& in, std::size_t outCap,
                        std::vector<std::uint8_t>& out);

    bool Configured() const { return m_bConfigured && !m_cfg.neverConfigured; }
    std::uint8_t Channel() const { return m_nChannel; }
    const std::vector<std::uint16_t>& Memory() const { return *m_mem; }
    std::size_t PendingReadRequests() const { return m_reqs.size(); }
    // Words of the stream that made no sense (unknown codes, selectors, ...),
    // and output dropped because nobody collected what came before.
    std::uint64_t ProtocolErrors() const { return m_nProtocolErrors; }
    // The design's output not collected yet: words it holds (a memory run
    // counts at most the memory's size), runs, and copies of the memory that
    // runs still read from.
    std::uint64_t HeldOutputWords() const { return m_outHeld; }
    std::size_t HeldOutputRuns() const { return m_out.size(); }
    std::size_t MemoryCopiesHeld() const;
    // The compiled design the FPGA runs, or null (the built-in design).
    const RtlDesign* Rtl() const { return m_rtl.get(); }
    // The compiled design wants more clock edges than it has been given.
    bool DesignBusy() const { return m_rtl && m_bRtlBusy; }

private:
    enum class St { Code, Sel0, Sel1, CtlCode, OptWord, Src, Cnt0, Cnt1, ItemCnt0, ItemCnt1, ItemData };

    struct ReadReq {
        std::uint16_t source;
        std::uint64_t words;    // words still to send
        std::uint64_t sent = 0; // words sent: the scramble position
        std::uint64_t padBytes = 0;
        bool dropped = false;
        bool shortEnd = false;
        bool padded = false; // padding computed
        Clock::time_point due{}; // not before this time
    };

    // A run of the design's output.
    struct Seg {
        std::shared_ptr<const std::vector<std::uint16_t>> mem; // set: a memory run
        std::uint64_t addr = 0;
        std::uint64_t left = 0;
        std::vector<std::uint16_t> words; // otherwise: literal words
        std::size_t pos = 0;
    };

    void Trace(const std::string& s) const;
    void OnWord(std::uint16_t w);
    std::size_t EslDataRun(const std::uint8_t* data, std::size_t i, std::size_t n);
    void ItemWord(std::uint16_t w);
    void ItemEnd();
    void ConfigWord(std::uint16_t w);
    void ConfigByte(std::uint8_t b);
    void ConfigEnd();
    void FifoWord(std::uint16_t w);
    void EslWord(std::uint16_t w);
    void EslHeaderDone();
    void PushLatencies(std::uint64_t req, std::uint64_t resp, std::uint64_t op);
    void AddReadRequest(std::uint16_t source, std::uint64_t words);
    bool NextOutputWord(std::uint16_t* w);
    std::uint64_t TakeOutputWords(std::uint8_t* dst, std::uint64_t k, unsigned keyIdx);
    std::uint64_t DiscardOutput(std::uint64_t words);
    void PumpDropped();
    void ResetStream();
    void ResetEngine();
    void ResetReplies();
    std::vector<std::uint16_t>& WritableMemory();
    static std::uint64_t Held(const Seg& s);
    bool RoomForOutput(std::uint64_t words, std::size_t runs);
    void NameByte(std::uint8_t b);
    void SelectDesign();
    void ClockDesign(std::chrono::microseconds limit);
    void DesignCommand(unsigned command, std::uint16_t value, bool finishFirst = true);

    EngineConfig m_cfg;
    TraceFn m_trace;

    // Controller: scrambling and the command stream.
    unsigned m_nWriteIdx = 0;
    unsigned m_nReadIdx = 0;
    bool m_bOdd = false;
    std::uint8_t m_oddByte = 0;
    std::vector<std::uint8_t> m_cmd; // partial command-pipe message
    St m_st = St::Code;
    std::uint16_t m_item = 0;
    std::uint32_t m_sel = 0;
    std::uint16_t m_src = 0;
    std::uint32_t m_cnt = 0;
    std::uint64_t m_itemLeft = 0;
    std::uint64_t m_itemWords = 0;
    std::vector<std::uint16_t> m_itemHead; // first words of the item, for the trace
    std::uint8_t m_nChannel = 0;
    std::uint64_t m_nProtocolErrors = 0;
    std::uint64_t m_nFifoRequests = 0;

    // Read pipe.
    std::deque<ReadReq> m_reqs;
    std::uint8_t m_stage[2] = {0, 0}; // a reply word split by an odd read size
    std::size_t m_stageLen = 0;
    std::size_t m_stagePos = 0;

    // Status pipe.
    struct Status {
        std::uint8_t b;
        Clock::time_point at;
    };
    std::deque<Status> m_status;

    // FPGA configuration port.
    bool m_bConfigured = false;
    std::uint64_t m_cfgWordIdx = 0;
    std::uint32_t m_cfgInner = 0; // announced bitstream words minus one
    bool m_cfgHeaderOk = false;
    unsigned m_syncMatch = 0;
    bool m_syncFound = false;
    std::uint64_t m_cfgBits = 0; // bitstream words received
    unsigned m_nameMatch = 0;    // bytes of the design-name mark matched
    bool m_nameCollect = false;  // inside the name
    bool m_nameDone = false;
    std::string m_sCfgName;      // the design field the bitstream carries

    // Design: ESL engine, or loopback.
    std::shared_ptr<std::vector<std::uint16_t>> m_mem;
    std::uint16_t m_hdr[5] = {};
    unsigned m_hdrLen = 0;
    std::uint64_t m_wrLeft = 0;
    std::uint64_t m_wrAddr = 0;
    std::uint64_t m_wrWords = 0;
    std::deque<Seg> m_out;
    std::uint64_t m_outHeld = 0; // words of m_out, bounded (HeldOutputWords)

    // Or a compiled design.
    std::unique_ptr<RtlDesign> m_rtl;
    std::vector<std::uint16_t> m_rtlIn; // FIFO words it has not taken yet, from m_rtlInPos on
    std::size_t m_rtlInPos = 0;
    bool m_bRtlBusy = false;
};

} // namespace tavro::emu

#endif
