// Which request a board serves next: the order rule of the device layer
// (written down in platform/devio.h) as one pure function, which the board
// host calls and the tests drive with a table of cases.
//
// The board does not guess from when bytes came which transfers were in
// flight together: every request says what its handle side knew when it was
// started, the latest write completed on each pipe (after), and it is
// ordered after those writes and the ones before them on their pipes. A
// board that was stopped, and finds everything sent meanwhile waiting at
// once, orders it all the same.
#ifndef TAVRO_PLATFORM_DEVIO_ORDER_H
#define TAVRO_PLATFORM_DEVIO_ORDER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavro::devio {

// How a board picks among requests the rule leaves free. Arrival (the
// default) serves them in the order they were started; the others exist so
// that a test can show that nothing relies on more than the rule.
struct PipeOrder {
    enum class Kind {
        Arrival,  // the earliest started first
        Reverse,  // the latest started first
        Priority, // by pipe, in the order of `pipes` (then the earliest started)
    };
    Kind kind = Kind::Arrival;
    std::array<std::uint8_t, 4> pipes{0, 1, 2, 3}; // Priority: most favoured pipe first

    // "arrival", "reverse", or four distinct pipe digits ("1032": pipe 1
    // first, pipe 2 last). False for anything else.
    static bool Parse(const std::string& text, PipeOrder* out);
};

// One connection's request as the order rule sees it.
struct PendingRequest {
    unsigned pipe = 0;     // 0..3
    std::uint64_t seq = 0; // start order on the handle side
    // For each pipe, the seq of the latest write completed on it when this
    // request was started (0: none): the writes on other pipes it comes after.
    std::array<std::uint64_t, 4> after{};
    bool write = false;
    bool whole = false;    // a read, or a write with all its bytes: can be served
    bool refused = false;  // offered in this pass, and the backend said not yet
};

// True when request a must be served before b under the rule.
bool MustServeBefore(const PendingRequest& a, const PendingRequest& b);

// The index of the request to offer next, or n when none may be offered now.
std::size_t NextRequest(const PendingRequest* requests, std::size_t n, const PipeOrder& order);

} // namespace tavro::devio

#endif
