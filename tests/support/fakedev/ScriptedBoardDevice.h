// An in-process, scripted board behind the device I/O layer, for transport
// tests: it records every write, answers reads only with what the test
// queued, and misbehaves on cue. Present as soon as it is constructed (in
// <deviceFolder>/board<slot>), removed by Unplug() or the destructor.
//
// Reads: each read request takes the next queued answer of its pipe; an
// answer shorter than asked ends the transfer short, one longer than asked
// fills the read and keeps the rest as the next answer (a stream, like bulk
// packets still on their way). Unscripted reads stay pending, like a silent board.
// A read pipe's scramble start on the command pipe drops the answers still
// queued for the read pipe, as the firmware drops replies nobody collected.
// Thread-safe: the layer's threads call in while the test scripts.
#ifndef TAVRO_TEST_SCRIPTEDBOARDDEVICE_H
#define TAVRO_TEST_SCRIPTEDBOARDDEVICE_H

#include <platform/devio_host.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavro::test {

class ScriptedBoardDevice {
public:
    // order: which of the transfers in flight together on different pipes
    // the board takes first (see platform/devio_order.h).
    explicit ScriptedBoardDevice(const std::string& deviceFolder, int slot = 0, const devio::PipeOrder& order = {});
    ~ScriptedBoardDevice();
    ScriptedBoardDevice(const ScriptedBoardDevice&) = delete;
    ScriptedBoardDevice& operator=(const ScriptedBoardDevice&) = delete;

    bool Present() const; // false when the board folder could not be served
    std::string DevicePath() const;

    std::vector<std::vector<std::uint8_t>> Writes(unsigned pipe) const; // every write taken, in order
    std::vector<unsigned> WriteOrder() const; // the pipe of every write taken, across pipes
    bool WaitForWrites(unsigned pipe, std::size_t count, int timeoutMs) const;
    bool WaitForRefusals(unsigned pipe, std::size_t count, int timeoutMs) const; // writes failed on cue
    // A write of the pipe reached the board whole and was held (since ClearLog).
    bool WaitForHeldWrite(unsigned pipe, int timeoutMs) const;
    std::vector<std::uint32_t> ReadSizes(unsigned pipe) const;          // byte counts asked for by reads
    bool WaitForReadRequests(unsigned pipe, std::size_t count, int timeoutMs) const;
    void ClearLog(); // forgets recorded writes, read sizes and held writes

    void QueueRead(unsigned pipe, std::vector<std::uint8_t> bytes); // answers the next read request
    void HoldReads(unsigned pipe, bool hold);   // read requests stay unanswered while held
    // Writes stay untaken while held: the board reads nothing more from that
    // handle, so once its socket is full the handle's writes stay pending.
    void HoldWrites(unsigned pipe, bool hold);
    // Writes stay untaken until the time comes; the board is not told again,
    // it finds the time by itself (the backend names it as its next due time).
    void HoldWritesUntil(unsigned pipe, std::chrono::steady_clock::time_point until);
    // Every pipe's holds end at once, between two passes of the board over
    // its requests (so it weighs the held writes against each other afresh).
    void ReleaseWrites();
    // The next transfer on the pipe fails: a read with an error, a write is
    // refused after its handle completed it, so the handle's next transfer fails.
    void FailNextTransfer(unsigned pipe);

    void SetDeviceDescriptor(std::vector<std::uint8_t> bytes);  // answer of the descriptor request
    void SetDescriptionString(std::vector<std::uint8_t> bytes); // answer of the description request
    void FailIoctls(bool fail);
    std::vector<std::uint32_t> IoctlCodes() const; // every device-control code asked, in order

    void SetIdentity(const devio::BoardIdentity& id);
    // The board library's interface class, which the scripted board registers.
    static GUID BoardInterfaceClass();
    void Unplug(); // as if the board died: every transfer fails, the board is gone
    // What the board does, for another board side to serve (the USB stand-in).
    devio::BoardBackend& BoardSide();

    // A standard 18-byte device descriptor with this bcdDevice, and a
    // description record with this product id (the board's defaults: 0x0300, 0x0003).
    static std::vector<std::uint8_t> MakeDeviceDescriptor(std::uint16_t bcdDevice);
    static std::vector<std::uint8_t> MakeDescriptionString(std::uint16_t productId);

private:
    class Backend;
    // Changes one pipe's script under the board's lock, wakes whoever waits
    // on it, then lets the board offer its pending transfers again.
    template <class F> void ChangePipe(unsigned pipe, F change);

    std::unique_ptr<Backend> m_backend;
    std::unique_ptr<devio::BoardHost> m_host;
    bool m_bPresent = false;
};

} // namespace tavro::test

#endif
