/*
 * Plays a board inside the test process: BoardHost passes each transfer to Backend, which takes,
 * holds or fails it by the script of its pipe. Test calls change that script or read the log under
 * the same mutex, and the waiting calls sleep on a condition variable that Backend signals as it
 * logs. A held transfer gets ERROR_IO_PENDING and depends on being offered again, so script
 * changes that may unblock one are followed by Notify. Queued answers pass through two stages,
 * staged and then answers, and reads draw on the second alone.
 */
#include "ScriptedBoardDevice.h"

#include <QDN8Protocol.h>

#include <algorithm>
#include <chrono>
#include <iterator>

namespace tavro::test {

namespace {
// Public methods check pipe numbers against this; Write and Read index the array directly and need
// a number below it.
constexpr unsigned kPipes = 4;
} // namespace

class ScriptedBoardDevice::Backend : public devio::BoardBackend {
public:
    struct Pipe {
        std::vector<std::vector<std::uint8_t>> writes;
        std::vector<std::uint32_t> readSizes;
        std::deque<std::vector<std::uint8_t>> answers;
        std::deque<std::vector<std::uint8_t>> staged; // queued by the script, answers once the board saw it
        bool holdReads = false;
        bool holdWrites = false;
        Clock::time_point holdWritesUntil{}; // writes stay untaken until then
        // One flag for both directions: whichever transfer is offered first, read or write,
        // consumes it.
        bool failNext = false;
        // Failed reads are not counted here, and ClearLog leaves the count alone, so it runs from
        // construction.
        std::size_t refused = 0; // writes refused on cue
        std::size_t heldOffers = 0; // offers of whole writes that were held
    };

    DWORD Write(unsigned pipe, const std::uint8_t* data, std::size_t n) override {
        std::lock_guard<std::mutex> g(m);
        Pipe& p = pipes[pipe];
        // Tested before the holds, so a failure on cue also strikes a pipe whose writes are held.
        // A refused or held write is not logged.
        if (p.failNext) {
            p.failNext = false;
            ++p.refused;
            cv.notify_all();
            return ERROR_GEN_FAILURE;
        }
        if (p.holdWrites || Clock::now() < p.holdWritesUntil) {
            // Counts offers, not writes: the same write offered again while held counts again.
            ++p.heldOffers;
            cv.notify_all();
            return ERROR_IO_PENDING;
        }
        p.writes.emplace_back(data, data + n);
        writeOrder.push_back(pipe);
        // As the firmware: a read pipe's scramble start begins a new reply
        // session, and replies nobody collected are dropped.
        if (pipe == qdn8::kPipeCmd && n == 3 && data[0] == qdn8::kScrambleStart && data[1] == 1)
            pipes[qdn8::kPipeRead].answers.clear();
        // The drop above spares staged, so answers not yet moved over by Woken survive a scramble
        // start.
        cv.notify_all();
        return ERROR_SUCCESS;
    }

    DWORD Read(unsigned pipe, std::size_t m, std::vector<std::uint8_t>& out, bool first) override {
        // The size parameter m hides the mutex of the same name, hence this->m.
        std::lock_guard<std::mutex> g(this->m);
        Pipe& p = pipes[pipe];
        // Logged before the failure and hold checks, so a test can wait for a read that then stays
        // pending. Offers without first set add no entry.
        if (first) {
            p.readSizes.push_back(static_cast<std::uint32_t>(m));
            cv.notify_all();
        }
        if (p.failNext) {
            p.failNext = false;
            return ERROR_GEN_FAILURE;
        }
        if (p.holdReads || p.answers.empty())
            return ERROR_IO_PENDING;
        std::vector<std::uint8_t>& a = p.answers.front();
        // With a 10-byte answer, a read of 4 gets 4 bytes and leaves 6 at the front; a following
        // read of 8 gets those 6 and removes the answer. An empty answer completes a read with 0
        // bytes.
        if (a.size() <= m) {
            out = std::move(a);
            p.answers.pop_front();
        } else {
            out.assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(m));
            a.erase(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(m));
        }
        return ERROR_SUCCESS;
    }

    DWORD Ioctl(DWORD code, const std::vector<std::uint8_t>&, std::size_t outCap,
                std::vector<std::uint8_t>& out) override {
        std::lock_guard<std::mutex> g(m);
        // Recorded before any check, so failed and unknown codes appear in IoctlCodes too.
        ioctls.push_back(code);
        if (failIoctls)
            return ERROR_GEN_FAILURE;
        if (code == qdn8::kIoctlGetDeviceDescriptor)
            out = descriptor;
        else if (code == qdn8::kIoctlGetDescriptionString)
            out = description;
        else
            return ERROR_INVALID_FUNCTION;
        // No partial answer is given: the 18-byte descriptor with room for 17 fails and returns
        // nothing.
        if (out.size() > outCap) {
            out.clear();
            return ERROR_INSUFFICIENT_BUFFER;
        }
        return ERROR_SUCCESS;
    }

    // The script's answers reach reads only once the board's thread saw the
    // Notify that came with them, and with it any handle closed before.
    void Woken() override {
        std::lock_guard<std::mutex> g(m);
        // Holds end between two of the board's passes, all at once, so the
        // board weighs the writes they held against each other afresh.
        if (releaseStaged) {
            // Clearing the flag makes the release a single event; holds set after this pass apply
            // as usual. Read holds are not touched.
            releaseStaged = false;
            for (Pipe& p : pipes) {
                p.holdWrites = false;
                p.holdWritesUntil = {};
            }
        }
        // Appending keeps the order of the QueueRead calls, behind answers still left from earlier
        // passes.
        for (Pipe& p : pipes) {
            while (!p.staged.empty()) {
                p.answers.push_back(std::move(p.staged.front()));
                p.staged.pop_front();
            }
        }
    }

    Clock::time_point NextDue() override {
        std::lock_guard<std::mutex> g(m);
        // Stays at max when no timed hold is running. Expired holds are skipped, so with holds
        // ending 5 ms ago, in 20 ms and in 50 ms the result is the one in 20 ms.
        Clock::time_point due = Clock::time_point::max();
        for (const Pipe& p : pipes)
            if (p.holdWritesUntil > Clock::now())
                due = std::min(due, p.holdWritesUntil);
        return due;
    }

    devio::BoardIdentity Identity() override {
        std::lock_guard<std::mutex> g(m);
        return identity;
    }

    mutable std::mutex m; // guards everything below
    // Mutable, like the mutex, because the const waiting and log methods use both.
    mutable std::condition_variable cv;
    Pipe pipes[kPipes];
    std::vector<std::uint8_t> descriptor = MakeDeviceDescriptor(qdn8::kFirmwareVersion);
    std::vector<std::uint8_t> description = MakeDescriptionString(qdn8::kProductIdDefault);
    std::vector<std::uint32_t> ioctls;
    std::vector<unsigned> writeOrder; // pipe of every write taken, in the order taken
    bool failIoctls = false;
    bool releaseStaged = false; // ReleaseWrites, for the board's thread to apply
    devio::BoardIdentity identity;
};

ScriptedBoardDevice::ScriptedBoardDevice(const std::string& deviceFolder, int slot, const devio::PipeOrder& order)
    : m_backend(std::make_unique<Backend>()) {
    // Only the last digit of the slot enters the model: slot 12 gives QDN8-USB-2.
    m_backend->identity.model = "QDN8-USB-" + std::to_string(slot % 10);
    m_backend->identity.interfaceClass = BoardInterfaceClass();
    // The host works on a reference to the backend. m_backend is declared before m_host, so it is
    // destroyed after it.
    m_host = std::make_unique<devio::BoardHost>(deviceFolder, slot, *m_backend);
    // Set before Start, so the order already holds for the first transfers.
    m_host->SetPipeOrder(order);
    m_bPresent = m_host->Start(nullptr);
}

ScriptedBoardDevice::~ScriptedBoardDevice() { Unplug(); }

bool ScriptedBoardDevice::Present() const { return m_bPresent; }
std::string ScriptedBoardDevice::DevicePath() const { return m_host->BoardPath(); }

// Returns a copy made under the lock, so the caller can inspect it while the board goes on. An
// unknown pipe gives an empty list.
std::vector<std::vector<std::uint8_t>> ScriptedBoardDevice::Writes(unsigned pipe) const {
    std::lock_guard<std::mutex> g(m_backend->m);
    return pipe < kPipes ? m_backend->pipes[pipe].writes : std::vector<std::vector<std::uint8_t>>{};
}

bool ScriptedBoardDevice::WaitForWrites(unsigned pipe, std::size_t count, int timeoutMs) const {
    if (pipe >= kPipes)
        return false;
    std::unique_lock<std::mutex> lk(m_backend->m);
    // The condition is checked before sleeping, so writes that already arrived count and a count
    // of 0 returns at once. The total starts over at ClearLog.
    return m_backend->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_backend->pipes[pipe].writes.size() >= count; });
}

std::vector<unsigned> ScriptedBoardDevice::WriteOrder() const {
    std::lock_guard<std::mutex> g(m_backend->m);
    return m_backend->writeOrder;
}

// The count is a running total: to wait for a second refusal on a pipe, pass 2, even after
// ClearLog.
bool ScriptedBoardDevice::WaitForRefusals(unsigned pipe, std::size_t count, int timeoutMs) const {
    if (pipe >= kPipes)
        return false;
    std::unique_lock<std::mutex> lk(m_backend->m);
    return m_backend->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_backend->pipes[pipe].refused >= count; });
}

// Stays true after the hold has ended, until ClearLog resets the count.
bool ScriptedBoardDevice::WaitForHeldWrite(unsigned pipe, int timeoutMs) const {
    if (pipe >= kPipes)
        return false;
    std::unique_lock<std::mutex> lk(m_backend->m);
    return m_backend->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_backend->pipes[pipe].heldOffers > 0; });
}

std::vector<std::uint32_t> ScriptedBoardDevice::ReadSizes(unsigned pipe) const {
    std::lock_guard<std::mutex> g(m_backend->m);
    return pipe < kPipes ? m_backend->pipes[pipe].readSizes : std::vector<std::uint32_t>{};
}

bool ScriptedBoardDevice::WaitForReadRequests(unsigned pipe, std::size_t count, int timeoutMs) const {
    if (pipe >= kPipes)
        return false;
    std::unique_lock<std::mutex> lk(m_backend->m);
    return m_backend->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_backend->pipes[pipe].readSizes.size() >= count; });
}

// Touches the record but not the script: holds, queued answers and a pending failure stay in
// force, as does the refusal count.
void ScriptedBoardDevice::ClearLog() {
    std::lock_guard<std::mutex> g(m_backend->m);
    for (auto& p : m_backend->pipes) {
        p.writes.clear();
        p.readSizes.clear();
        p.heldOffers = 0;
    }
    m_backend->writeOrder.clear();
    m_backend->ioctls.clear();
}

template <class F> void ScriptedBoardDevice::ChangePipe(unsigned pipe, F change) {
    if (pipe >= kPipes)
        return;
    {
        // The lock ends with this block, before Notify, because Woken and the other backend calls
        // take the same mutex.
        std::lock_guard<std::mutex> g(m_backend->m);
        change(m_backend->pipes[pipe]);
        m_backend->cv.notify_all();
    }
    m_host->Notify(); // the board offers its pending transfers again
}

void ScriptedBoardDevice::QueueRead(unsigned pipe, std::vector<std::uint8_t> bytes) {
    // Goes to staged rather than answers, so a read cannot take it before the next Woken.
    // Capturing bytes by reference works because ChangePipe runs the change before it returns.
    ChangePipe(pipe, [&](Backend::Pipe& p) { p.staged.push_back(std::move(bytes)); });
}

void ScriptedBoardDevice::HoldReads(unsigned pipe, bool hold) {
    ChangePipe(pipe, [&](Backend::Pipe& p) { p.holdReads = hold; });
}

void ScriptedBoardDevice::HoldWrites(unsigned pipe, bool hold) {
    // Independent of HoldWritesUntil: turning this off leaves a timed hold on the same pipe
    // running.
    ChangePipe(pipe, [&](Backend::Pipe& p) { p.holdWrites = hold; });
}

void ScriptedBoardDevice::HoldWritesUntil(unsigned pipe, std::chrono::steady_clock::time_point until) {
    if (pipe >= kPipes)
        return;
    std::lock_guard<std::mutex> g(m_backend->m); // no Notify: the board finds the time itself
    m_backend->pipes[pipe].holdWritesUntil = until;
}

void ScriptedBoardDevice::ReleaseWrites() {
    {
        std::lock_guard<std::mutex> g(m_backend->m);
        // Only leaves a request; Woken lifts the holds on the board's thread, so they may still be
        // in force when this returns.
        m_backend->releaseStaged = true;
    }
    m_host->Notify();
}

// The flag does not add up: two calls before the next transfer fail only one. A transfer already
// pending can be the one that fails.
void ScriptedBoardDevice::FailNextTransfer(unsigned pipe) {
    ChangePipe(pipe, [&](Backend::Pipe& p) { p.failNext = true; });
}

// The bytes are not checked, so a test can supply a descriptor of any length or content; later
// requests get it.
void ScriptedBoardDevice::SetDeviceDescriptor(std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> g(m_backend->m);
    m_backend->descriptor = std::move(bytes);
}

void ScriptedBoardDevice::SetDescriptionString(std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> g(m_backend->m);
    m_backend->description = std::move(bytes);
}

// Stays in force until turned off, unlike FailNextTransfer.
void ScriptedBoardDevice::FailIoctls(bool fail) {
    std::lock_guard<std::mutex> g(m_backend->m);
    m_backend->failIoctls = fail;
}

std::vector<std::uint32_t> ScriptedBoardDevice::IoctlCodes() const {
    std::lock_guard<std::mutex> g(m_backend->m);
    return m_backend->ioctls;
}

void ScriptedBoardDevice::SetIdentity(const devio::BoardIdentity& id) {
    std::lock_guard<std::mutex> g(m_backend->m);
    m_backend->identity = id;
}

// The reference is valid only as long as this object lives.
devio::BoardBackend& ScriptedBoardDevice::BoardSide() { return *m_backend; }

// The destructor calls this again after an explicit Unplug, so Stop has to accept a repeated call.
// The backend stays alive, so the log can still be read afterwards.
void ScriptedBoardDevice::Unplug() {
    m_host->Stop();
    m_bPresent = false;
}

GUID ScriptedBoardDevice::BoardInterfaceClass() {
    GUID g{qdn8::kGuidData1, qdn8::kGuidData2, qdn8::kGuidData3, {}};
    // Data4 is an array and is copied element by element after the other fields are set.
    std::copy(std::begin(qdn8::kGuidData4), std::end(qdn8::kGuidData4), g.Data4);
    return g;
}

// The first byte is the total length, 18. The version goes in low byte first at offsets 12 and 13,
// so 0x0300 becomes 0x00, 0x03.
std::vector<std::uint8_t> ScriptedBoardDevice::MakeDeviceDescriptor(std::uint16_t bcdDevice) {
    return {18, 0x01, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x40, 0x70, 0x7A, 0x03, 0x00,
            static_cast<std::uint8_t>(bcdDevice & 0xFF), static_cast<std::uint8_t>(bcdDevice >> 8), 1, 2, 3, 1};
}

// Four bytes in all, as the first one says, with the id low byte first: 0x0003 becomes 0x03, 0x00.
std::vector<std::uint8_t> ScriptedBoardDevice::MakeDescriptionString(std::uint16_t productId) {
    return {4, 0x03, static_cast<std::uint8_t>(productId & 0xFF), static_cast<std::uint8_t>(productId >> 8)};
}

} // namespace tavro::test
