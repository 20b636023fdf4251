// The design in the emulated FPGA, as the controller's firmware sees it: the
// FIFO words of the command stream go in, the controller's commands reach it
// in their place in the stream, and what it answers goes to the board's ports
// (the FIFO replies, the status bytes). Three designs stand behind it: the
// built-in ESL engine on a word memory, the built-in FIFO loopback, and a
// compiled design of the design folder.
#ifndef TAVRO_EMULATOR_FPGADESIGN_H
#define TAVRO_EMULATOR_FPGADESIGN_H

#include "BoardPorts.h"

#include <emulator/BoardEngine.h>
#include <emulator/RtlDesign.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavro::emu {

// How far a design with a clock may be clocked in one go.
struct ClockLimits {
    std::chrono::microseconds time{0}; // wall time, at most
};

class FpgaDesign {
public:
    virtual ~FpgaDesign() = default;

    // FIFO data words of the command stream, in order.
    virtual void FifoWords(const std::uint16_t* w, std::size_t n) = 0;
    // The engine reset command: the transfer in progress is dropped (the
    // firmware drops the output not sent yet).
    virtual void EngineReset() = 0;
    virtual void EngineOption(std::uint16_t word) = 0;
    // The host's interrupt write.
    virtual void InterruptRequest() = 0;
    // A new write session of the host (a write-pipe scramble start): what an
    // earlier host left half-sent is forgotten, not finished.
    virtual void NewSession() = 0;

    // A design with a clock: clocks it as far as it needs within limits.
    virtual void Clock(const ClockLimits&) {}
    // It has input to take or calls itself busy, and has not been given the
    // edges for that yet.
    virtual bool WantsClock() const { return false; }

    // The compiled design behind it, or null.
    virtual const RtlDesign* Compiled() const { return nullptr; }
    // The built-in ESL engine's memory, or null.
    virtual const WordMemory* Memory() const { return nullptr; }
    virtual std::size_t MemoryCopiesHeld() const { return 0; }
};

// The built-in designs answer an interrupt write with the configured status
// byte after the configured delay, and have no channels.
class BuiltInDesign : public FpgaDesign {
public:
    BuiltInDesign(const EngineConfig& cfg, BoardPorts& ports) : m_cfg(cfg), m_ports(ports) {}
    void EngineOption(std::uint16_t) override {}
    void InterruptRequest() override;

protected:
    const EngineConfig& m_cfg;
    BoardPorts& m_ports;
};

std::unique_ptr<FpgaDesign> MakeEslEngine(const EngineConfig& cfg, BoardPorts& ports);
std::unique_ptr<FpgaDesign> MakeLoopback(const EngineConfig& cfg, BoardPorts& ports);
std::unique_ptr<FpgaDesign> MakeCompiledDesign(std::unique_ptr<RtlDesign> rtl, BoardPorts& ports);

} // namespace tavro::emu

#endif
