// What the two built-in designs share (their answer to an interrupt write),
// and the simpler of them: the FIFO loopback, whose FIFO words come back in
// order for the FIFO read requests.
#include "FpgaDesign.h"

namespace tavro::emu {

void BuiltInDesign::InterruptRequest() {
    if (m_cfg.interruptStatus < 0) {
        m_ports.Trace("CMD interrupt write: no status will come");
        return;
    }
    if (m_ports.status.size() >= BoardPorts::kMaxStatusBytes) {
        ++m_ports.protocolErrors; // nobody collects them: a host that only writes gets no more
        m_ports.Trace("CMD interrupt write: status bytes not collected, no status will come");
        return;
    }
    m_ports.status.push_back({static_cast<std::uint8_t>(m_cfg.interruptStatus),
                              std::chrono::steady_clock::now() + std::chrono::milliseconds(m_cfg.interruptDelayMs)});
    m_ports.Trace("CMD interrupt write: status " + Hex4(static_cast<unsigned>(m_cfg.interruptStatus)) + " in " +
                  std::to_string(m_cfg.interruptDelayMs) + " ms");
}

namespace {

class Loopback : public BuiltInDesign {
public:
    using BuiltInDesign::BuiltInDesign;
    void FifoWords(const std::uint16_t* w, std::size_t n) override {
        if (m_ports.out.Room(n, m_ports.out.NeedsNewRun() ? 1 : 0)) {
            m_ports.out.PushWords(w, n);
            return;
        }
        for (std::size_t i = 0; i < n; ++i) { // up to the bound, the rest dropped and counted
            if (!m_ports.RoomForOutput(1, m_ports.out.NeedsNewRun() ? 1 : 0))
                continue;
            m_ports.out.PushWords(w + i, 1);
        }
    }
    void EngineReset() override {}
    void NewSession() override {}
};

} // namespace

std::unique_ptr<FpgaDesign> MakeLoopback(const EngineConfig& cfg, BoardPorts& ports) {
    return std::make_unique<Loopback>(cfg, ports);
}

} // namespace tavro::emu
