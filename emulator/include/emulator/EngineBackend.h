// The emulator's engine as a board backend, for a board side that serves it
// in the process that runs it (the USB stand-in): the same pipes and
// device-control requests as the board-emulator program's board.
#ifndef TAVRO_EMULATOR_ENGINE_BACKEND_H
#define TAVRO_EMULATOR_ENGINE_BACKEND_H

#include <emulator/BoardEngine.h>
#include <platform/devio_host.h>

#include <QDN8Protocol.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>

namespace tavro::emu {

// The board's OUT pipes into the engine: the write pipe carries the command
// stream, the command pipe scramble starts and interrupt bytes; an IN pipe
// takes no writes. Shared by every board side that serves the engine.
inline DWORD WriteToEngine(BoardEngine& engine, unsigned pipe, const std::uint8_t* data, std::size_t n) {
    if (pipe == qdn8::kPipeWrite)
        engine.DataWrite(data, n);
    else if (pipe == qdn8::kPipeCmd)
        engine.CmdWrite(data, n);
    else
        return ERROR_INVALID_FUNCTION; // an IN pipe
    return ERROR_SUCCESS;
}

// A read of m bytes on the read pipe, added to what `out` holds already: it
// ends when m bytes are there or a reply packet ended short.
inline DWORD ReadReplyFromEngine(BoardEngine& engine, std::size_t m, std::vector<std::uint8_t>& out) {
    const std::size_t have = out.size();
    out.resize(m);
    bool shortEnd = false;
    const std::size_t n = have + engine.ReadReply(out.data() + have, m - have, &shortEnd);
    out.resize(n);
    return n == m || shortEnd ? ERROR_SUCCESS : ERROR_IO_PENDING;
}

class EngineBackend : public devio::BoardBackend {
public:
    explicit EngineBackend(EngineConfig cfg, TraceFn trace = {}) : m_engine(std::move(cfg), std::move(trace)) {}

    DWORD Write(unsigned pipe, const std::uint8_t* data, std::size_t n) override {
        std::lock_guard<std::mutex> g(m_lock);
        return WriteToEngine(m_engine, pipe, data, n);
    }

    DWORD Read(unsigned pipe, std::size_t m, std::vector<std::uint8_t>& out, bool) override {
        std::lock_guard<std::mutex> g(m_lock);
        if (pipe == qdn8::kPipeRead)
            return ReadReplyFromEngine(m_engine, m, out);
        if (pipe == qdn8::kPipeStatus) {
            std::uint8_t b = 0;
            Clock::time_point next = Clock::time_point::max();
            if (!m_engine.ReadStatus(&b, Clock::now(), &next))
                return ERROR_IO_PENDING;
            out.assign(1, b); // each status byte is a packet of its own
            return ERROR_SUCCESS;
        }
        return ERROR_INVALID_FUNCTION; // an OUT pipe
    }

    DWORD Ioctl(DWORD code, const std::vector<std::uint8_t>& in, std::size_t outCap,
                std::vector<std::uint8_t>& out) override {
        std::lock_guard<std::mutex> g(m_lock);
        return m_engine.Ioctl(code, in, outCap, out);
    }

    // Served in a device folder, it registers the board library's class, as the emulator does.
    devio::BoardIdentity Identity() override {
        devio::BoardIdentity id;
        id.interfaceClass = {qdn8::kGuidData1, qdn8::kGuidData2, qdn8::kGuidData3, {}};
        std::copy(std::begin(qdn8::kGuidData4), std::end(qdn8::kGuidData4), id.interfaceClass.Data4);
        return id;
    }

    // The engine, under its lock, for a test that looks at the board's state.
    template <class F> auto With(F f) {
        std::lock_guard<std::mutex> g(m_lock);
        return f(m_engine);
    }

private:
    std::mutex m_lock;
    BoardEngine m_engine;
};

} // namespace tavro::emu

#endif
