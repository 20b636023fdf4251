/*
 * Plays a board inside the test process. The board host hands transfers and control requests to
 * the backend, which logs them and answers from what the test has queued, held or told to fail.
 * Host calls and test calls meet in the backend's state under one mutex. Its condition variable
 * works both ways: it wakes transfers that wait for the test and tests that wait for the log.
 * Unplugging stops the host, after which the log can still be read.
 */
#include "FakeBoard.h"

#include <QDN8Protocol.h>

#include <chrono>

namespace tavro::test {

namespace {
constexpr unsigned kPipes = 4;
constexpr auto kPoll = std::chrono::milliseconds(20); // how soon a closed handle is noticed
} // namespace

class FakeBoard::Backend : public devio::BoardBackend {
public:
    struct Pipe {
        // Writes the board has taken, one entry for each transfer. A write that failed, was
        // cancelled or is still held does not appear here.
        std::vector<std::vector<std::uint8_t>> writes;
        std::vector<std::uint32_t> readSizes;
        // Each entry serves one read, or several if they ask for less than it holds; two entries
        // are never joined into one read.
        std::deque<std::vector<std::uint8_t>> answers;
        // While a hold is set, transfers in that direction wait, but failure, abort and a closed
        // handle still end them.
        bool holdReads = false;
        bool holdWrites = false;
        bool failNext = false;
    };

    DWORD Write(unsigned pipe, const std::uint8_t* data, std::size_t n, const devio::Connection& c) override {
        std::unique_lock<std::mutex> lk(m);
        Pipe& p = pipes[pipe];
        // The order of the checks matters: an abort wins over everything, and an ordered failure
        // is used up even by a held write or one whose peer has gone.
        for (;;) {
            if (aborted)
                return ERROR_DEVICE_NOT_CONNECTED;
            if (p.failNext) {
                p.failNext = false;
                return ERROR_GEN_FAILURE;
            }
            if (c.PeerGone()) // cancelled or closed before it was taken: not taken
                return ERROR_OPERATION_ABORTED;
            if (!p.holdWrites)
                break;
            // Nothing signals the condition variable when the peer closes its handle, so the wait
            // ends every 20 ms to look again.
            cv.wait_for(lk, kPoll);
        }
        // The bytes are copied, because the log outlives the caller's buffer.
        p.writes.emplace_back(data, data + n);
        // As the firmware: a read pipe's scramble start begins a new reply
        // session, and replies nobody collected are dropped.
        if (pipe == qdn8::kPipeCmd && n == 3 && data[0] == qdn8::kScrambleStart && data[1] == 1)
            pipes[qdn8::kPipeRead].answers.clear();
        // Wakes a test in WaitForWrites().
        cv.notify_all();
        return ERROR_SUCCESS;
    }

    DWORD Read(unsigned pipe, std::size_t m, std::vector<std::uint8_t>& out, const devio::Connection& c) override {
        // The size parameter has the same name as the mutex and hides it, hence the explicit this.
        std::unique_lock<std::mutex> lk(this->m);
        Pipe& p = pipes[pipe];
        // Logged before the read is answered, so that a test can wait until a read is pending and
        // only then queue its answer or close the handle.
        p.readSizes.push_back(static_cast<std::uint32_t>(m));
        cv.notify_all();
        for (;;) {
            if (aborted)
                return ERROR_DEVICE_NOT_CONNECTED;
            if (p.failNext) {
                p.failNext = false;
                return ERROR_GEN_FAILURE;
            }
            if (c.PeerGone()) // checked before an answer is taken, so a closed handle takes none
                return ERROR_OPERATION_ABORTED;
            if (!p.holdReads && !p.answers.empty())
                break;
            cv.wait_for(lk, kPoll);
        }
        std::vector<std::uint8_t>& a = p.answers.front();
        // With an answer of 10 bytes, a read of 64 completes short with all 10. A read of 4 takes
        // the first 4 and leaves 6 at the front for the next read. An empty answer completes a
        // read with no bytes.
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
        // Refused and failing requests are logged too.
        ioctls.push_back(code);
        if (failIoctls)
            return ERROR_GEN_FAILURE;
        if (code == qdn8::kIoctlGetDeviceDescriptor)
            out = descriptor;
        else if (code == qdn8::kIoctlGetDescriptionString)
            out = description;
        else
            return ERROR_INVALID_FUNCTION;
        // A reply that does not fit is refused whole, not cut: the 18-byte descriptor with room
        // for 8 returns no bytes and an error.
        if (out.size() > outCap) {
            out.clear();
            return ERROR_INSUFFICIENT_BUFFER;
        }
        return ERROR_SUCCESS;
    }

    devio::BoardIdentity Identity() override {
        std::lock_guard<std::mutex> g(m);
        return identity;
    }

    void Abort() override {
        std::lock_guard<std::mutex> g(m);
        // Nothing clears this again, so waiting transfers and all later ones end with the
        // not-connected error.
        aborted = true;
        cv.notify_all();
    }

    mutable std::mutex m; // guards everything below
    // Waiters with different conditions share this, so changes use notify_all; notify_one could
    // wake one that has nothing to do and leave the right one asleep.
    mutable std::condition_variable cv;
    Pipe pipes[kPipes];
    std::vector<std::uint8_t> descriptor = MakeDeviceDescriptor(qdn8::kFirmwareVersion);
    std::vector<std::uint8_t> description = MakeDescriptionString(qdn8::kProductIdDefault);
    std::vector<std::uint32_t> ioctls;
    bool failIoctls = false;
    bool aborted = false;
    devio::BoardIdentity identity;
};

FakeBoard::FakeBoard(const std::string& deviceFolder, int slot) : m_backend(std::make_unique<Backend>()) {
    // Set before the host starts, as the host may ask for the identity from then on. Only the last
    // digit of the slot is used: slot 13 gives a model ending in 3.
    m_backend->identity.model = "QDN8-USB-" + std::to_string(slot % 10);
    m_host = std::make_unique<devio::BoardHost>(deviceFolder, slot, *m_backend);
    // A failed start does not throw; the test finds out through Present().
    m_bPresent = m_host->Start(nullptr);
}

FakeBoard::~FakeBoard() { Unplug(); }

bool FakeBoard::Present() const { return m_bPresent; }
std::string FakeBoard::DevicePath() const { return m_host->BoardPath(); }

std::vector<std::vector<std::uint8_t>> FakeBoard::Writes(unsigned pipe) const {
    std::lock_guard<std::mutex> g(m_backend->m);
    // Returns a copy, because transfers may extend the log as soon as the lock is released. An
    // unknown pipe gives an empty list.
    return pipe < kPipes ? m_backend->pipes[pipe].writes : std::vector<std::vector<std::uint8_t>>{};
}

bool FakeBoard::WaitForWrites(unsigned pipe, std::size_t count, int timeoutMs) const {
    if (pipe >= kPipes)
        return false;
    std::unique_lock<std::mutex> lk(m_backend->m);
    // Counts all writes since the last ClearLog(), not just new ones: with 2 already logged, a
    // count of 3 waits for one more and a count of 2 returns at once.
    return m_backend->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_backend->pipes[pipe].writes.size() >= count; });
}

std::vector<std::uint32_t> FakeBoard::ReadSizes(unsigned pipe) const {
    std::lock_guard<std::mutex> g(m_backend->m);
    return pipe < kPipes ? m_backend->pipes[pipe].readSizes : std::vector<std::uint32_t>{};
}

bool FakeBoard::WaitForReadRequests(unsigned pipe, std::size_t count, int timeoutMs) const {
    if (pipe >= kPipes)
        return false;
    std::unique_lock<std::mutex> lk(m_backend->m);
    // Counts requests, not completed reads, so it also succeeds for a read that is still waiting
    // for its answer.
    return m_backend->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_backend->pipes[pipe].readSizes.size() >= count; });
}

void FakeBoard::ClearLog() {
    std::lock_guard<std::mutex> g(m_backend->m);
    // Only the log is emptied; queued answers, holds and an ordered failure stay in force.
    for (auto& p : m_backend->pipes) {
        p.writes.clear();
        p.readSizes.clear();
    }
    m_backend->ioctls.clear();
}

void FakeBoard::QueueRead(unsigned pipe, std::vector<std::uint8_t> bytes) {
    if (pipe >= kPipes)
        return;
    std::lock_guard<std::mutex> g(m_backend->m);
    // Answers are used in the order queued and may be queued before any read arrives. While reads
    // are held they stay in the queue.
    m_backend->pipes[pipe].answers.push_back(std::move(bytes));
    m_backend->cv.notify_all();
}

void FakeBoard::HoldReads(unsigned pipe, bool hold) {
    if (pipe >= kPipes)
        return;
    std::lock_guard<std::mutex> g(m_backend->m);
    // Lifting the hold lets waiting reads go on at once; those without an answer keep waiting.
    m_backend->pipes[pipe].holdReads = hold;
    m_backend->cv.notify_all();
}

void FakeBoard::HoldWrites(unsigned pipe, bool hold) {
    if (pipe >= kPipes)
        return;
    std::lock_guard<std::mutex> g(m_backend->m);
    // A held write has not been logged yet, so a test sees it through WaitForWrites() only after
    // the hold is lifted.
    m_backend->pipes[pipe].holdWrites = hold;
    m_backend->cv.notify_all();
}

void FakeBoard::FailNextTransfer(unsigned pipe) {
    if (pipe >= kPipes)
        return;
    std::lock_guard<std::mutex> g(m_backend->m);
    // Hits whichever transfer comes first on this pipe, read or write, including one already
    // waiting. Two calls before that transfer still fail just one.
    m_backend->pipes[pipe].failNext = true;
    m_backend->cv.notify_all();
}

void FakeBoard::SetDeviceDescriptor(std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> g(m_backend->m);
    // The bytes are returned as given, without a check, so a test can also supply a malformed
    // descriptor.
    m_backend->descriptor = std::move(bytes);
}

void FakeBoard::SetDescriptionString(std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> g(m_backend->m);
    m_backend->description = std::move(bytes);
}

void FakeBoard::FailIoctls(bool fail) {
    std::lock_guard<std::mutex> g(m_backend->m);
    // Unlike FailNextTransfer(), this lasts until it is switched off.
    m_backend->failIoctls = fail;
}

std::vector<std::uint32_t> FakeBoard::IoctlCodes() const {
    std::lock_guard<std::mutex> g(m_backend->m);
    return m_backend->ioctls;
}

void FakeBoard::SetIdentity(const devio::BoardIdentity& id) {
    std::lock_guard<std::mutex> g(m_backend->m);
    m_backend->identity = id;
}

void FakeBoard::Unplug() {
    // The host object is stopped but kept, so DevicePath() can still be asked afterwards. The
    // destructor comes through here too, so Stop() runs a second time after an explicit Unplug().
    m_host->Stop();
    m_bPresent = false;
}

std::vector<std::uint8_t> FakeBoard::MakeDeviceDescriptor(std::uint16_t bcdDevice) {
    // The leading 18 is the length of the whole list. The version goes in low byte first, so
    // 0x0123 is stored as 0x23, 0x01.
    return {18, 0x01, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x40, 0x70, 0x7A, 0x03, 0x00,
            static_cast<std::uint8_t>(bcdDevice & 0xFF), static_cast<std::uint8_t>(bcdDevice >> 8), 1, 2, 3, 1};
}

std::vector<std::uint8_t> FakeBoard::MakeDescriptionString(std::uint16_t productId) {
    // The leading 4 is the total length, and the product id follows low byte first: 0x1234 becomes
    // 0x34, 0x12.
    return {4, 0x03, static_cast<std::uint8_t>(productId & 0xFF), static_cast<std::uint8_t>(productId >> 8)};
}

} // namespace tavro::test
