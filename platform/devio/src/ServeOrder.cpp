// The order rule of platform/devio_order.h.
#include <platform/devio_order.h>

namespace tavro::devio {

bool PipeOrder::Parse(const std::string& text, PipeOrder* out) {
    PipeOrder o;
    if (text == "arrival") {
        o.kind = Kind::Arrival;
    } else if (text == "reverse") {
        o.kind = Kind::Reverse;
    } else {
        if (text.size() != 4)
            return false;
        unsigned seen = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const unsigned p = static_cast<unsigned>(text[i] - '0');
            if (p > 3 || (seen & (1u << p)))
                return false;
            seen |= 1u << p;
            o.pipes[i] = static_cast<std::uint8_t>(p);
        }
        o.kind = Kind::Priority;
    }
    *out = o;
    return true;
}

bool MustServeBefore(const PendingRequest& a, const PendingRequest& b) {
    if (a.seq >= b.seq)
        return false;
    if (a.pipe == b.pipe)
        return true; // one pipe: first started, first served
    if (!a.write || a.pipe >= b.after.size() || a.seq > b.after[a.pipe])
        return false; // a read, or a write that had not completed when b was started: in flight together
    // A write that had completed before b was started, or one before such a
    // write on its pipe (served before it): b comes after it, even while
    // its bytes are still coming. One its board does not take yet holds back
    // later writes, but a read may be what lets it go on.
    return b.write || !a.refused;
}

namespace {

// Among two requests free to go, whether a goes first under the order.
bool Prefer(const PendingRequest& a, const PendingRequest& b, const PipeOrder& order) {
    switch (order.kind) {
    case PipeOrder::Kind::Reverse:
        return a.seq > b.seq;
    case PipeOrder::Kind::Priority:
        if (a.pipe != b.pipe) {
            for (std::uint8_t p : order.pipes) {
                if (p == a.pipe)
                    return true;
                if (p == b.pipe)
                    return false;
            }
        }
        return a.seq < b.seq;
    case PipeOrder::Kind::Arrival:
        break;
    }
    return a.seq < b.seq;
}

} // namespace

std::size_t NextRequest(const PendingRequest* requests, std::size_t n, const PipeOrder& order) {
    std::size_t best = n;
    for (std::size_t i = 0; i < n; ++i) {
        const PendingRequest& r = requests[i];
        if (!r.whole || r.refused)
            continue;
        bool free = true;
        for (std::size_t j = 0; j < n && free; ++j)
            free = j == i || !MustServeBefore(requests[j], r);
        if (free && (best == n || Prefer(r, requests[best], order)))
            best = i;
    }
    return best;
}

} // namespace tavro::devio
