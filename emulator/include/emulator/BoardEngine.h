// One board as its pipes see it: the controller firmware (scrambling, the
// command stream, read requests, device descriptors, interrupt status;
// src/Firmware.cpp), the FPGA's configuration port (src/ConfigPort.cpp), and
// the design in the FPGA behind one interface (src/FpgaDesign.h): the
// built-in ESL engine on a word memory, the built-in FIFO loopback, or a
// compiled design.
//
// Not thread-safe: the emulator calls it from the board host's one thread
// (every pipe and the control socket are served there). No call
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
// look of a waiting read or status read, so a stuck design never holds the
// board).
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

class BoardPorts;
class ConfigPort;
class FpgaDesign;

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
    ~BoardEngine();
    BoardEngine(const BoardEngine&) = delete;
    BoardEngine& operator=(const BoardEngine&) = delete;

    // A write on the command pipe (unscrambled bytes).
    void CmdWrite(const std::uint8_t* data, std::size_t n);
    // A write on the data pipe (scrambled command stream).
    void DataWrite(const std::uint8_t* data, std::size_t n);
    // Up to m bytes of the read pipe's stream that are there now. endedShort:
    // the bytes handed out end a short packet, so the host's read ends there.
    std::size_t ReadReply(std::uint8_t* dst, std::size_t m, bool* endedShort);
    // When the next reply is a late one not begun yet: the time it is due
    // (else false). A time already passed means ReadReply serves it now.
    bool NextReplyAt(Clock::time_point* at) const;
    // The next status byte if one is due at now; otherwise false and, when
    // one is on its way, *nextAt says when. A busy compiled design is clocked
    // on first (for at most kPollTime), as for a waiting read.
    bool ReadStatus(std::uint8_t* b, Clock::time_point now, Clock::time_point* nextAt);
    // A device-control request; a Windows status, 0 = success.
    std::uint32_t Ioctl(std::uint32_t code, const std::vector<std::uint8_t>& in, std::size_t outCap,
                        std::vector<std::uint8_t>& out);

    bool Configured() const { return m_bConfigured && !m_cfg.neverConfigured; }
    std::uint8_t Channel() const { return m_nChannel; }
    // The built-in ESL engine's memory (empty with the loopback).
    const std::vector<std::uint16_t>& Memory() const;
    std::size_t PendingReadRequests() const { return m_reqs.size(); }
    // Words of the stream that made no sense (unknown codes, selectors, ...),
    // and output dropped because nobody collected what came before.
    std::uint64_t ProtocolErrors() const;
    // The design's output not collected yet: words it holds (a memory run
    // counts at most the memory's size), runs, and copies of the memory that
    // runs still read from.
    std::uint64_t HeldOutputWords() const;
    std::size_t HeldOutputRuns() const;
    std::size_t MemoryCopiesHeld() const;
    // The compiled design the FPGA runs, or null (the built-in design).
    const RtlDesign* Rtl() const;
    // The compiled design wants more clock edges than it has been given.
    bool DesignBusy() const;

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

    void Trace(const std::string& s) const;
    void OnWord(std::uint16_t w);
    std::size_t ItemRun(const std::uint8_t* data, std::size_t i, std::size_t n);
    void ItemWords(const std::uint16_t* words, std::size_t k);
    void ItemEnd();
    void ConfigBegin();
    void ConfigEnd();
    void AddReadRequest(std::uint16_t source, std::uint64_t words);
    void PumpDropped();
    void ResetStream();
    void ResetEngine();
    void ResetReplies();
    // The design the FIFO words reach: none while the FPGA is not configured.
    FpgaDesign* Design() const;
    void ClockDesign(std::chrono::microseconds limit);

    EngineConfig m_cfg;
    std::unique_ptr<BoardPorts> m_ports; // what the firmware and the design share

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
    std::uint64_t m_nFifoRequests = 0;

    // Read pipe.
    std::deque<ReadReq> m_reqs;
    std::uint8_t m_stage[2] = {0, 0}; // a reply word split by an odd read size
    std::size_t m_stageLen = 0;
    std::size_t m_stagePos = 0;

    // FPGA: its configuration port and the design it holds.
    bool m_bConfigured = false;
    std::unique_ptr<ConfigPort> m_config;
    std::unique_ptr<FpgaDesign> m_builtIn;  // for the board's life (its memory survives reprogramming)
    std::unique_ptr<FpgaDesign> m_compiled; // from a configuration that names it to the next one
};

} // namespace tavro::emu

#endif
