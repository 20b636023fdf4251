// The order rule as a table: which request a board serves next, under every
// order a board can be asked to keep.
#include <platform/devio_order.h>

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using tavro::devio::NextRequest;
using tavro::devio::PendingRequest;
using tavro::devio::PipeOrder;

// Stands for "nothing to serve" in the table. It lies above the index of each request listed
// there, so it can't be mistaken for a real answer, and it reads the same whatever the length of
// the list.
constexpr std::size_t kNone = 99;

// For each pipe, the latest write completed on it when a request was started.
using After = std::array<std::uint64_t, 4>;

// Builds a request whose bytes are all at hand. The refused flag marks one that was already
// offered and left pending.
PendingRequest Whole(bool write, unsigned pipe, std::uint64_t seq, After after, bool refused) {
    PendingRequest r;
    r.pipe = pipe;
    r.seq = seq;
    r.after = after;
    r.write = write;
    r.whole = true;
    r.refused = refused;
    return r;
}
// With the default after, no write had completed on a pipe when this one started. Zero has that
// meaning, so the table numbers its requests from 1.
PendingRequest W(unsigned pipe, std::uint64_t seq, After after = {}, bool refused = false) {
    return Whole(true, pipe, seq, after, refused);
}
PendingRequest R(unsigned pipe, std::uint64_t seq, After after = {}, bool refused = false) {
    return Whole(false, pipe, seq, after, refused);
}
// Leaves whole and after at their defaults, unlike the requests built by Whole.
PendingRequest Arriving(unsigned pipe, std::uint64_t seq) { // a write whose bytes are still coming
    PendingRequest r;
    r.pipe = pipe;
    r.seq = seq;
    r.write = true;
    return r;
}

// A request waits for earlier ones on its own pipe, and for a write on another pipe whose seq is
// not above its own after entry for that pipe. With after {8, 0, 0, 0} a command waits for data
// write 3, since 3 <= 8; with {0, 0, 5, 0} the entry for pipe 0 is 0, so write 3 does not hold it.
// A refused write still holds later writes but lets reads pass.
TEST(ServeOrderTest, NextRequestFollowsTheRuleAndPicksAmongTheFreeByTheOrder) {
    PipeOrder arrival, reverse, cmdFirst, statusFirst;
    ASSERT_TRUE(PipeOrder::Parse("arrival", &arrival));
    ASSERT_TRUE(PipeOrder::Parse("reverse", &reverse));
    // The digits name pipes from first to last choice, so this order prefers pipe 1, then 0, 3 and
    // 2.
    ASSERT_TRUE(PipeOrder::Parse("1032", &cmdFirst));
    ASSERT_TRUE(PipeOrder::Parse("3210", &statusFirst));
    struct Case {
        const char* what;
        std::vector<PendingRequest> requests;
        std::size_t arrival, reverse, cmdFirst, statusFirst; // index served next under each order
    } cases[] = {
        {"nothing at hand", {}, kNone, kNone, kNone, kNone},
        {"a command started after a data write had completed comes after it under every order",
         {W(0, 1), W(1, 2, {1, 0, 0, 0})}, 0, 0, 0, 0},
        {"a command posted while a large data write was still going out is free of it", {W(0, 1), W(1, 2)}, 0, 1, 1,
         1},
        {"a write still arriving holds back nothing on another pipe it was in flight with",
         {Arriving(0, 1), W(1, 2)}, 1, 1, 1, 1},
        {"a write that had completed holds back a later transfer while its bytes still come (a board that was "
         "stopped finds everything at once)",
         {Arriving(0, 1), R(2, 2, {1, 0, 0, 0})}, kNone, kNone, kNone, kNone},
        {"writes queued before one that had completed come before the command too, though only the first is at hand",
         {W(0, 3), W(1, 9, {8, 0, 0, 0})}, 0, 0, 0, 0},
        {"a write completed on one pipe says nothing of a write still in flight on another",
         {W(0, 3), R(3, 6, {0, 0, 5, 0})}, 0, 1, 0, 1},
        {"one pipe: the first started goes first, whichever handle", {Arriving(0, 1), W(0, 2)}, kNone, kNone, kNone,
         kNone},
        {"one pipe: a read left pending holds back the next read of that pipe",
         {R(2, 1, {}, true), R(2, 2)}, kNone, kNone, kNone, kNone},
        {"a held write holds back a later write ordered after it", {W(0, 1, {}, true), W(1, 2, {1, 0, 0, 0})}, kNone,
         kNone, kNone, kNone},
        {"a held write does not hold back a read", {W(0, 1, {}, true), R(2, 2, {1, 0, 0, 0})}, 1, 1, 1, 1},
        {"a pending read holds back nothing on another pipe", {R(3, 1, {}, true), W(0, 2)}, 1, 1, 1, 1},
        {"a request left pending is not offered again in the pass", {W(0, 1, {}, true)}, kNone, kNone, kNone, kNone},
        {"reads and a write in flight together: the order picks", {R(2, 1), R(3, 2), W(1, 3)}, 0, 2, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t n = c.requests.size();
        auto next = [&](const PipeOrder& o) {
            // NextRequest answers with the count when nothing can be served. For an empty list
            // that is 0, which would look like the first index, so it becomes kNone.
            std::size_t i = NextRequest(c.requests.data(), n, o);
            return i == n ? kNone : i;
        };
        EXPECT_EQ(next(arrival), c.arrival) << "arrival";
        EXPECT_EQ(next(reverse), c.reverse) << "reverse";
        EXPECT_EQ(next(cmdFirst), c.cmdFirst) << "1032";
        EXPECT_EQ(next(statusFirst), c.statusFirst) << "3210";
    }
}

TEST(ServeOrderTest, OrderTextIsArrivalReverseOrFourDistinctPipes) {
    PipeOrder o;
    EXPECT_TRUE(PipeOrder::Parse("1032", &o));
    EXPECT_EQ(o.kind, PipeOrder::Kind::Priority);
    // The digits are stored as numbers in text order: "1032" gives 1 in front and 2 at the end.
    EXPECT_EQ(o.pipes[0], 1);
    EXPECT_EQ(o.pipes[3], 2);
    // These cover a word with a letter too many, a repeated pipe, too few and too many digits, a
    // pipe above 3, and letters.
    for (const char* bad : {"", "arrivals", "0012", "123", "01234", "4012", "abcd"})
        EXPECT_FALSE(PipeOrder::Parse(bad, &o)) << bad;
}

} // namespace
