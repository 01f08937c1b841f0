// The sender's rate controller, called directly: its arithmetic over
// samples made by hand, one behaviour each, and over samples the stack
// reported for a real transfer on a shared 100 Mbit/s link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "transfer/rate_control.h"

namespace {

constexpr std::uint64_t MS = 1000;
// One shared link: 12.5 MB a second, a least round trip of 30 us.
constexpr std::uint64_t LINE = 12500000;
constexpr std::uint32_t BASE_US = 30;
// An Ethernet path's segment, and the window of a receiver that keeps up.
constexpr std::uint32_t SEGMENT = 1448;
constexpr std::uint32_t OPEN_WINDOW = 3 << 20;

// Feeds samples one interval apart (50 ms, or two round trips when longer),
// each with the given smoothed round trip and the bytes delivered at the
// given rate since the one before.
struct Feeder {
    RateControl control{};
    PathSample sample{1000000, BASE_US, BASE_US, 0, SEGMENT, OPEN_WINDOW};
    std::uint64_t cap = step_rate_control(control, sample);

    std::uint64_t feed(std::uint64_t rate, std::uint32_t smoothed_rtt_us) {
        std::uint64_t interval_us = 2 * static_cast<std::uint64_t>(smoothed_rtt_us);
        if (interval_us < 50 * MS) interval_us = 50 * MS;
        sample.taken_us += interval_us;
        sample.bytes_acked += rate * interval_us / 1000000;
        sample.smoothed_rtt_us = smoothed_rtt_us;
        cap = step_rate_control(control, sample);
        return cap;
    }

    // A sample between two ends of an interval, too soon to end one, whose
    // receiver offers `window`; the samples after it offer the window before.
    void sample_between(std::uint32_t window) {
        PathSample between = sample;
        between.taken_us += 1 * MS;
        between.receiver_window_bytes = window;
        cap = step_rate_control(control, between);
    }

    // Alone on the line until the start ends: the stack's own start fills it
    // and its queue of a few ms stands; then the moment at the floor, where
    // the queue drains.
    void fill_the_line() {
        for (int i = 0; i < 20 && control.phase == RatePhase::STARTING; ++i) feed(LINE, 3 * MS);
        for (int i = 0; i < 20 && control.phase == RatePhase::MEASURING; ++i) feed(cap, BASE_US);
    }
};

// The lowest cap the controller sets after a full line: a queue far over
// any target, interval after interval, until the cap stops falling.
std::uint64_t floor_after_a_full_line() {
    Feeder feeder;
    feeder.fill_the_line();
    std::uint64_t cap = feeder.cap;
    for (int i = 0; i < 200; ++i) {
        feeder.control.last_rtt_us = 200 * MS;
        if (feeder.feed(LINE, 200 * MS) == cap) break;
        cap = feeder.cap;
    }
    return cap;
}

TEST(RateControl, TheFloorIsAClockOfItsOwnFarBelowTheLine) {
    std::uint64_t floor = floor_after_a_full_line();
    EXPECT_GT(floor, 0u);
    EXPECT_LT(floor, LINE / 10);
}

// On a slow path the floor stays above the rate under which BBR sends a
// segment at a time (1.2 Mbit/s), even at the three quarters of it that
// BBR's pacing cycle sends at now and then: a receiver waits for a second
// segment before it acknowledges one, and the round trip that wait shows
// would hold the cap at the floor as if it were a queue.
TEST(RateControl, TheFloorOfASlowPathStillSendsTwoSegmentsAtATime) {
    Feeder feeder;
    for (int i = 0; i < 20 && feeder.control.phase == RatePhase::STARTING; ++i) feeder.feed(LINE / 20, 3 * MS);
    ASSERT_EQ(feeder.control.phase, RatePhase::MEASURING);
    EXPECT_GE(feeder.cap * 3 / 4, 1200000u / 8);
}

TEST(RateControl, TheStartLeavesTheRateToTheStackUntilTheLineIsFull) {
    Feeder feeder;
    EXPECT_EQ(feeder.cap, RATE_UNLIMITED);
    EXPECT_EQ(feeder.feed(LINE / 4, BASE_US), RATE_UNLIMITED);
    EXPECT_EQ(feeder.feed(LINE / 2, BASE_US), RATE_UNLIMITED);
    EXPECT_EQ(feeder.feed(LINE, BASE_US), RATE_UNLIMITED);
    // No queue on the path: a link faster than the machines, such as
    // loopback, never gets a cap.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(feeder.feed(LINE, BASE_US), RATE_UNLIMITED);
    feeder.fill_the_line();
    EXPECT_EQ(feeder.control.phase, RatePhase::YIELDING);
    // The first cap is under what the line carried, so that the queue the
    // start built drains.
    EXPECT_LT(feeder.cap, LINE);
    EXPECT_GE(feeder.cap, floor_after_a_full_line());
}

// The full line is followed by a moment at the floor, long enough for
// a flow that keeps its queue short to drain it into the room left; then the
// cap goes on from under what the start carried.
TEST(RateControl, TheFullLineIsFollowedByAMomentAtTheFloor) {
    Feeder feeder;
    for (int i = 0; i < 20 && feeder.control.phase == RatePhase::STARTING; ++i) feeder.feed(LINE, 3 * MS);
    ASSERT_EQ(feeder.control.phase, RatePhase::MEASURING);
    EXPECT_EQ(feeder.cap, floor_after_a_full_line());
    const std::uint64_t began_us = feeder.sample.taken_us;
    for (int i = 0; i < 20 && feeder.control.phase == RatePhase::MEASURING; ++i) {
        EXPECT_EQ(feeder.cap, floor_after_a_full_line());
        feeder.feed(feeder.cap, BASE_US);
    }
    EXPECT_EQ(feeder.control.phase, RatePhase::YIELDING);
    EXPECT_GE(feeder.sample.taken_us - began_us, 200 * MS);
    EXPECT_LT(feeder.cap, LINE);
    EXPECT_GT(feeder.cap, LINE / 2);
}

// On a 20 ms path 200 ms at the floor are ten round trips, after which our
// own congestion control (BBR) has forgotten the path's rate: the moment
// lasts six of them there, and on a short path the 200 ms above.
TEST(RateControl, OnALongPathTheMomentLastsAFewRoundTrips) {
    Feeder feeder;
    feeder.sample.min_rtt_us = 19 * MS;
    for (int i = 0; i < 20 && feeder.control.phase == RatePhase::STARTING; ++i) feeder.feed(LINE, 30 * MS);
    ASSERT_EQ(feeder.control.phase, RatePhase::MEASURING);
    const std::uint64_t began_us = feeder.sample.taken_us;
    for (int i = 0; i < 20 && feeder.control.phase == RatePhase::MEASURING; ++i) feeder.feed(feeder.cap, 20 * MS);
    EXPECT_EQ(feeder.control.phase, RatePhase::YIELDING);
    EXPECT_GE(feeder.sample.taken_us - began_us, 6 * 19 * MS);
    EXPECT_LT(feeder.sample.taken_us - began_us, 200 * MS);
}

// A queue over the start's target ends the start once it stands at two
// looks in a row: at the start of a 20 ms line in a busy hour the path's own
// jitter stands 5 to 55 ms over the least for one look, at the first
// windows or later. On a slow line the start's first windows are all it
// sends, and their queue ends the start. A least of 150 ms may hold cubic's
// full queue, there first: one look over it ends the start.
struct StartRow {
    const char* name;
    std::uint32_t least_us;
    std::uint64_t delivered;    // at each of the two looks, bytes a second
    std::uint32_t queue_us[2];  // over the least, at each look
    RatePhase then;
};

const StartRow start_rows[] = {
    {"the_lines_rate_on_a_20_ms_path", 19 * MS, LINE, {20 * MS, 20 * MS}, RatePhase::MEASURING},
    {"one_look_of_jitter_alone", 19 * MS, LINE, {20 * MS, 1 * MS}, RatePhase::STARTING},
    {"one_look_of_jitter_after_none", 19 * MS, LINE, {1 * MS, 20 * MS}, RatePhase::STARTING},
    {"one_look_of_jitter_at_the_first_windows", 19 * MS, 1000000, {20 * MS, 1 * MS}, RatePhase::STARTING},
    {"an_8_mbit_lines_queue", 50, 1000000, {20 * MS, 20 * MS}, RatePhase::MEASURING},
    {"a_lans_queue", 200, LINE, {20 * MS, 20 * MS}, RatePhase::MEASURING},
    {"one_look_over_a_least_that_holds_a_full_queue", 150 * MS, LINE / 25, {1 * MS, 30 * MS}, RatePhase::MEASURING},
};

void PrintTo(const StartRow& row, std::ostream* out) { *out << row.name; }

class Start : public testing::TestWithParam<StartRow> {};

TEST_P(Start, EndsOnAQueueOfItsOwnThatStandsTwoLooks) {
    const StartRow& row = GetParam();
    Feeder feeder;
    feeder.sample.min_rtt_us = row.least_us;
    for (std::uint32_t queue_us : row.queue_us) feeder.feed(row.delivered, row.least_us + queue_us);
    EXPECT_EQ(feeder.control.phase, row.then);
}

INSTANTIATE_TEST_SUITE_P(Rows, Start, testing::ValuesIn(start_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// A busy forwarder stalls the path for a look now and then, and on a 20 ms
// line the start may end in such a look: it stands over the standing depth
// and delivers a twentieth of the looks before. The cap goes on from what
// the start carried, not from the floor, where the path's jitter would hold
// it.
TEST(RateControl, AStartThatEndsInAStallGoesOnFromWhatItCarried) {
    struct Case {
        const char* name;
        std::uint64_t last_look;
    };
    const Case cases[] = {{"a last look that carried the line", LINE}, {"a last look that stalled", LINE / 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feeder feeder;
        feeder.sample.min_rtt_us = 19 * MS;
        for (int i = 0; i < 3; ++i) feeder.feed(LINE, 20 * MS);
        ASSERT_EQ(feeder.control.phase, RatePhase::STARTING);
        feeder.feed(c.last_look, 23 * MS);
        ASSERT_EQ(feeder.control.phase, RatePhase::MEASURING);
        for (int i = 0; i < 20 && feeder.control.phase == RatePhase::MEASURING; ++i) feeder.feed(feeder.cap, 20 * MS);
        ASSERT_EQ(feeder.control.phase, RatePhase::YIELDING);
        EXPECT_GE(feeder.cap, LINE / 3);
        EXPECT_LT(feeder.cap, LINE);
    }
}

// A flow that was there first with a short queue (BBR's) holds it in the
// least round trip of the start. At the floor it drains into the room left,
// the least round trip falls to the path's, and its queue, back as soon as
// the cap is, shows: the cap gives way to it.
TEST(RateControl, AShortQueueFromBeforeShowsAfterTheFloor) {
    Feeder feeder;
    const std::uint32_t theirs_us = 5 * MS;
    feeder.sample.min_rtt_us = theirs_us;
    for (int i = 0; i < 20 && feeder.control.phase == RatePhase::STARTING; ++i)
        feeder.feed(LINE / 2, theirs_us + 3 * MS);
    ASSERT_EQ(feeder.control.phase, RatePhase::MEASURING);
    feeder.sample.min_rtt_us = BASE_US;
    for (int i = 0; i < 20 && feeder.control.phase == RatePhase::MEASURING; ++i) feeder.feed(feeder.cap, BASE_US);
    ASSERT_EQ(feeder.control.phase, RatePhase::YIELDING);
    for (int i = 0; i < 60; ++i) feeder.feed(std::min(feeder.cap, LINE / 2), theirs_us + BASE_US);
    EXPECT_LT(feeder.cap, LINE / 16);
}

// A start that begins inside cubic's full queue holds 150 ms of it in its
// least round trip, and sees only the queue's swing over that, 20 to 50 ms,
// while its own delivery still doubles: the swing ends the start, though it
// is under a quarter of the least. The path's own jitter over such a least
// does not.
TEST(RateControl, AStartInsideAnotherFlowsDeepQueueEndsOnItsSwing) {
    struct Case {
        const char* name;
        std::uint32_t over_the_least_us;
        RatePhase then;
    };
    const Case cases[] = {{"cubic's swing", 20 * MS, RatePhase::MEASURING},
                          {"the path's jitter", 4 * MS, RatePhase::STARTING}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feeder feeder;
        feeder.sample.min_rtt_us = 150 * MS;
        feeder.feed(LINE / 64, 150 * MS);
        EXPECT_EQ(feeder.control.phase, RatePhase::STARTING);
        for (std::uint64_t rate = LINE / 32; rate <= LINE / 4 && feeder.control.phase == RatePhase::STARTING; rate *= 2)
            feeder.feed(rate, 150 * MS + c.over_the_least_us);
        EXPECT_EQ(feeder.control.phase, c.then);
    }
}

// At the floor beside a queue that was there before ours (reno's, held in
// the least round trip), the least falls to the path's once that flow
// leaves, while the smoothed round trip, a few samples a second at the
// floor, still shows the queue: the cap grows back fast all the same, and up
// to the line. A least that moves by a path's jitter grows nothing.
TEST(RateControl, ALeastThatFallsRefillsTheLine) {
    Feeder feeder;
    const std::uint32_t queued_us = 90 * MS;
    feeder.sample.min_rtt_us = queued_us;
    for (int i = 0; i < 20 && feeder.control.phase == RatePhase::STARTING; ++i) feeder.feed(LINE / 8, 140 * MS);
    // Reno's queue climbs a segment a round trip, some 10 ms in 10 s.
    for (int i = 0; i < 40; ++i) feeder.feed(std::min(feeder.cap, LINE / 8), 130 * MS + i * MS / 4);
    const std::uint64_t floor = feeder.cap;
    ASSERT_LT(floor, LINE / 8) << "the cap never gave way to the queue";

    Feeder jitter = feeder;
    jitter.sample.min_rtt_us = queued_us - 5 * MS;
    for (int i = 0; i < 10; ++i) jitter.feed(jitter.cap, 140 * MS);
    EXPECT_LE(jitter.cap, floor);

    feeder.sample.min_rtt_us = BASE_US;
    std::uint32_t smoothed_us = 140 * MS;
    int back_in = -1;
    for (int i = 0; i < 60 && back_in < 0; ++i) {
        // The stack's average, an eighth of the way to each sample, a few
        // samples an interval.
        smoothed_us = smoothed_us * 5 / 8 + BASE_US;
        if (feeder.feed(std::min(feeder.cap, LINE), smoothed_us) >= LINE * 9 / 10) back_in = i;
    }
    EXPECT_GE(back_in, 0) << "the cap never came back once the least fell";
    EXPECT_LT(back_in, 40);
    // At the line our own queue builds: the refill is over, and the cap
    // never ran far ahead of what got through.
    for (int i = 0; i < 5; ++i) feeder.feed(LINE, 3 * MS + BASE_US);
    EXPECT_FALSE(feeder.control.refilling);
    EXPECT_LE(feeder.cap, 2 * LINE);
}

TEST(RateControl, ADecisionWaitsForAWholeInterval) {
    Feeder feeder;
    feeder.fill_the_line();
    std::uint64_t cap = feeder.cap;
    // 10 ms later, with a queue far over the target: too soon to tell.
    feeder.sample.taken_us += 10 * MS;
    feeder.sample.bytes_acked += LINE / 100;
    feeder.sample.smoothed_rtt_us = 100 * MS;
    EXPECT_EQ(step_rate_control(feeder.control, feeder.sample), cap);
}

TEST(RateControl, AnIntervalWithNothingAcknowledgedGoesOn) {
    Feeder feeder;
    feeder.fill_the_line();
    // The queue stood as deep at the look before.
    feeder.control.last_rtt_us = 30 * MS;
    Feeder steady = feeder;
    std::uint64_t cap = feeder.cap;
    // A whole interval and more, with a queue far over the target but
    // nothing acknowledged: nothing to judge by.
    feeder.sample.taken_us += 100 * MS;
    feeder.sample.smoothed_rtt_us = 30 * MS;
    EXPECT_EQ(step_rate_control(feeder.control, feeder.sample), cap);
    // The next acknowledgement ends the interval, over all the time since:
    // the verdict is that of one interval of the same length at the same
    // average rate.
    feeder.sample.taken_us += 100 * MS;
    feeder.sample.bytes_acked += LINE / 10;
    std::uint64_t after = step_rate_control(feeder.control, feeder.sample);
    EXPECT_LT(after, cap);
    steady.sample.taken_us += 200 * MS;
    steady.sample.bytes_acked += LINE / 10;
    steady.sample.smoothed_rtt_us = 30 * MS;
    EXPECT_EQ(after, step_rate_control(steady.control, steady.sample));
}

// Feeds the same delivery under no queue until the cap is what it is, then
// returns the feeder.
Feeder at_a_carried_cap(std::uint64_t cap) {
    Feeder feeder;
    feeder.fill_the_line();
    feeder.control.rate = cap;
    for (int i = 0; i < 3; ++i) {
        feeder.control.rate = cap;
        feeder.feed(cap, 200);
    }
    feeder.control.rate = feeder.control.last_rate = cap;
    return feeder;
}

// No queue shows, but the flow delivers less than a cap it had carried, for
// longer than its own congestion control lags: another flow took a part of
// the line, and the cap gives way, and grows slowly after.
TEST(RateControl, AShortfallThatLastsIsAFlowBesideOurs) {
    Feeder feeder = at_a_carried_cap(5000000);
    for (int i = 0; i < 10; ++i) feeder.feed(3500000, 200);
    EXPECT_LT(feeder.cap, 3500000u);
    EXPECT_TRUE(feeder.control.beside_a_flow);
    // The flow leaves; its queue, if it had one, drained however slowly: with
    // none at all for a while the cap grows fast again.
    for (int i = 0; i < 40; ++i) feeder.feed(std::min(feeder.cap, LINE / 8), 200);
    EXPECT_FALSE(feeder.control.beside_a_flow);
    feeder.control.rate = feeder.control.last_rate = feeder.control.last_delivered = LINE / 8;
    EXPECT_GT(feeder.feed(LINE / 8, 200), LINE / 8 * 11 / 10);
}

// A stall of a busy forwarder leaves its backlog to the next look, which
// alone shows twice what the line carries: the path's scale is what two
// looks in a row carried, and grows by a delivery that lasts.
TEST(RateControl, AStallsBacklogIsNoScaleOfThePath) {
    Feeder feeder = at_a_carried_cap(LINE / 2);
    feeder.feed(LINE / 20, 200);
    feeder.feed(2 * LINE - LINE / 20, 200);
    EXPECT_LE(feeder.control.best_delivered, LINE * 21 / 20);
    feeder.feed(3 * LINE / 2, 200);
    feeder.feed(3 * LINE / 2, 200);
    EXPECT_GE(feeder.control.best_delivered, LINE * 7 / 5);
}

// A shortfall gives way from what the flow delivered over all of it: on a
// line that lets the packets through in bursts the look at which it has
// lasted long enough may carry a third of the others.
TEST(RateControl, AShortfallGivesWayFromAllItDelivered) {
    Feeder feeder = at_a_carried_cap(5000000);
    for (int i = 0; i < 10 && !feeder.control.beside_a_flow; ++i) {
        // The verdict comes at the look that ends 120 ms after the shortfall
        // began: that one carries a third.
        std::uint64_t began_us = feeder.control.short_since_us, next_us = feeder.sample.taken_us + 50 * MS;
        feeder.feed(began_us != 0 && next_us - began_us >= 120 * MS ? 1200000 : 3500000, 200);
    }
    ASSERT_TRUE(feeder.control.beside_a_flow);
    EXPECT_LT(feeder.cap, 3500000u);
    EXPECT_GT(feeder.cap, 3500000u / 2);
}

// A cap grown a quarter over one the flow carried opens room the path may
// not have: on a 20 ms line in a busy hour the line then carries a tenth
// less than it, or more, for many looks in a row. That is no shortfall, and
// no flow beside ours; one short of the cap it last carried is (above).
TEST(RateControl, AShortfallUnderACapNeverCarriedIsNoFlow) {
    Feeder feeder = at_a_carried_cap(5000000);
    ASSERT_GT(feeder.feed(5000000, 200), 5500000u);
    const std::uint64_t grown = feeder.cap;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(feeder.feed(5100000, 200), grown) << "interval " << i;
    EXPECT_FALSE(feeder.control.beside_a_flow);
    for (int i = 0; i < 10 && !feeder.control.beside_a_flow; ++i) feeder.feed(3500000, 200);
    ASSERT_TRUE(feeder.control.beside_a_flow);
    EXPECT_LT(feeder.cap, 3500000u);
}

// A look that carries a tenth of the one before is a stall of the path, as
// a busy forwarder lets nothing through for 100 to 300 ms now and then on a
// 20 ms line: no other flow takes so much of it at once. The stall ends the
// shortfall under way, and another flow shows itself by a shortfall of its
// own after it.
TEST(RateControl, AStallEndsAShortfall) {
    Feeder feeder = at_a_carried_cap(5000000);
    for (int i = 0; i < 10 && !feeder.control.beside_a_flow; ++i) {
        std::uint64_t began_us = feeder.control.short_since_us, next_us = feeder.sample.taken_us + 50 * MS;
        if (began_us != 0 && next_us - began_us >= 120 * MS) break;
        feeder.feed(3500000, 200);
    }
    ASSERT_NE(feeder.control.short_since_us, 0u);
    feeder.feed(350000, 200);
    EXPECT_FALSE(feeder.control.beside_a_flow);
    EXPECT_EQ(feeder.control.short_since_us, 0u);
    EXPECT_EQ(feeder.cap, 5000000u);
    for (int i = 0; i < 10 && !feeder.control.beside_a_flow; ++i) feeder.feed(3500000, 200);
    ASSERT_TRUE(feeder.control.beside_a_flow);
    EXPECT_LT(feeder.cap, 3500000u);
    EXPECT_GT(feeder.cap, 3500000u / 2);
}

// A delivery that dips under the cap for an interval now and then, as the
// acknowledgements of a busy machine come, is no other flow's.
TEST(RateControl, AShortfallNowAndThenIsNoFlow) {
    Feeder feeder = at_a_carried_cap(5000000);
    for (int i = 0; i < 40; ++i) {
        std::uint64_t cap = feeder.feed(i % 2 ? std::min(feeder.cap, LINE) : feeder.cap * 4 / 5, 200);
        EXPECT_GE(cap, 5000000u) << "interval " << i;
    }
    EXPECT_FALSE(feeder.control.beside_a_flow);
}

// Held under the cap, a delivery that wobbles and creeps up by less than an
// eighth at a time is still short because another flow took a part of the
// line.
TEST(RateControl, AShortfallThatCreepsButDoesNotGrowIsAFlowBesideOurs) {
    Feeder feeder = at_a_carried_cap(5000000);
    for (std::uint64_t i = 0; i < 10; ++i) feeder.feed(3500000 + i * 70000 - (i % 2) * 100000, 200);
    EXPECT_TRUE(feeder.control.beside_a_flow);
    EXPECT_LT(feeder.cap, 4200000u);
}

// A flow that climbs towards a cap it has not reached is following it,
// however long that takes: on a 20 ms path our own congestion control,
// after the moment at the floor, grows a quarter every eight round trips,
// for seconds. The cap holds, and no other flow is taken to be there.
TEST(RateControl, AShortfallThatKeepsGrowingIsOurOwnFlowFollowing) {
    const std::uint64_t cap = LINE * 9 / 10;
    Feeder feeder = at_a_carried_cap(cap);
    feeder.sample.min_rtt_us = 19 * MS;
    std::uint64_t delivered = LINE / 20;
    for (int i = 0; i < 24; ++i) {
        if (i % 3 == 0) delivered = delivered * 5 / 4;
        EXPECT_EQ(feeder.feed(delivered, 20 * MS), cap) << "interval " << i;
    }
    EXPECT_FALSE(feeder.control.beside_a_flow);
}

// On a 20 ms path the round trip stands 1 to 4 ms over its least now and
// then at any cap, ours alone. Once a flow that showed itself has gone, that
// jitter neither takes the cap down a fifth at a time nor keeps it taken
// for that flow's queue.
TEST(RateControl, ALongPathsJitterIsNoFlowsQueue) {
    Feeder feeder = at_a_carried_cap(LINE / 4);
    feeder.sample.min_rtt_us = 20 * MS;
    feeder.control.beside_a_flow = true;
    for (int i = 0; i < 30; ++i) feeder.feed(std::min(feeder.cap, LINE), 20 * MS + (i % 2 ? 3500 : 1000));
    EXPECT_FALSE(feeder.control.beside_a_flow);
    EXPECT_GT(feeder.cap, LINE / 4);
}

// Far below the path's scale a queue of another flow's short depth gives
// way. On a 20 ms path in a busy hour the path's own jitter stands over the
// standing depth at most looks, 2.5 to 5 ms over the least, at any cap: a
// fiftieth off at each such look took the cap to the floor and held it
// there. Another flow's queue there is deeper than that jitter, as on a
// short path any standing queue is.
struct FarBelowRow {
    const char* name;
    std::uint32_t least_us;
    std::uint32_t queue_us[2];  // look by look, in turn
    std::uint64_t room;         // what the path lets the flow deliver
    bool gives_way;
};

const FarBelowRow far_below_rows[] = {
    {"a_20_ms_paths_jitter", 19 * MS, {3 * MS, 4500}, LINE, false},
    {"a_flows_queue_on_a_20_ms_path", 19 * MS, {5500, 6 * MS}, LINE / 8, true},
    {"a_flows_queue_on_a_short_path", BASE_US, {3 * MS, 3 * MS}, LINE / 8, true},
};

void PrintTo(const FarBelowRow& row, std::ostream* out) { *out << row.name; }

class FarBelow : public testing::TestWithParam<FarBelowRow> {};

TEST_P(FarBelow, OnlyAQueueDeeperThanThePathsJitterTakesTheCapDown) {
    const FarBelowRow& row = GetParam();
    Feeder feeder = at_a_carried_cap(LINE / 8);
    feeder.sample.min_rtt_us = row.least_us;
    for (int i = 0; i < 60; ++i) feeder.feed(std::min(feeder.cap, row.room), row.least_us + row.queue_us[i % 2]);
    if (row.gives_way) EXPECT_LT(feeder.cap, LINE / 16);
    else EXPECT_GE(feeder.cap, LINE / 8);
}

INSTANTIATE_TEST_SUITE_P(Rows, FarBelow, testing::ValuesIn(far_below_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// On a 20 ms line in a busy hour the line's own jitter stands over the
// standing depth at most looks, and the line lets a fifth less through now
// and then. Only a queue deeper than that jitter, as another flow's is, says
// the link is full (two looks a tenth short of a cap it carried: the cap
// comes down to what they carried) or slows the cap's growth to a fiftieth a
// look, which took seconds to climb back to the line there. On a short path
// any standing queue does both.
enum class Beside {
    A_FULL_LINK,  // two looks carry four fifths of the cap
    GROWTH,       // a look carries the cap
};

struct JitterRow {
    const char* name;
    Beside what;
    std::uint32_t least_us;
    std::uint32_t queue_us;
    bool a_flows;  // whether the queue is taken for another flow's
};

const JitterRow jitter_rows[] = {
    {"a_full_link_beside_a_20_ms_paths_jitter", Beside::A_FULL_LINK, 19 * MS, 3500, false},
    {"a_full_link_beside_a_flows_queue_on_a_20_ms_path", Beside::A_FULL_LINK, 19 * MS, 6 * MS, true},
    {"a_full_link_beside_a_standing_queue_on_a_short_path", Beside::A_FULL_LINK, BASE_US, 3 * MS, true},
    {"growth_beside_a_20_ms_paths_jitter", Beside::GROWTH, 19 * MS, 3500, false},
    {"growth_beside_a_flows_queue_on_a_20_ms_path", Beside::GROWTH, 19 * MS, 6 * MS, true},
    {"growth_beside_a_standing_queue_on_a_short_path", Beside::GROWTH, BASE_US, 3 * MS, true},
};

void PrintTo(const JitterRow& row, std::ostream* out) { *out << row.name; }

class Jitter : public testing::TestWithParam<JitterRow> {};

TEST_P(Jitter, OnlyAQueueDeeperThanThePathsJitterIsAnotherFlows) {
    const JitterRow& row = GetParam();
    const std::uint64_t cap = LINE / 2;
    Feeder feeder = at_a_carried_cap(cap);
    feeder.sample.min_rtt_us = row.least_us;
    feeder.control.last_rtt_us = row.least_us + row.queue_us;
    if (row.what == Beside::A_FULL_LINK) {
        for (int i = 0; i < 2; ++i) feeder.feed(cap * 4 / 5, row.least_us + row.queue_us);
        if (row.a_flows) EXPECT_LE(feeder.cap, cap * 4 / 5);
        else EXPECT_EQ(feeder.cap, cap);
        return;
    }
    feeder.feed(cap, row.least_us + row.queue_us);
    EXPECT_GT(feeder.cap, cap);
    if (row.a_flows) EXPECT_LE(feeder.cap, cap * 51 / 50);
    else EXPECT_GT(feeder.cap, cap * 51 / 50);
}

INSTANTIATE_TEST_SUITE_P(Rows, Jitter, testing::ValuesIn(jitter_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// A flow that was there first with a deep queue (reno's) leaves most of it
// in the least round trip of our start: on a short path the least is then
// 100 ms, and what shows over it, 15 to 25 ms, is no path's jitter. Beside
// that flow it takes the cap down a fifth at a time.
TEST(RateControl, BesideAFlowAQueueOverAnInflatedLeastTakesTheCapDown) {
    Feeder feeder = at_a_carried_cap(LINE / 8);
    feeder.sample.min_rtt_us = 100 * MS;
    feeder.control.beside_a_flow = true;
    feeder.control.last_rtt_us = 118 * MS;
    const std::uint64_t before = feeder.control.rate;
    EXPECT_LE(feeder.feed(before, 118 * MS), before * 4 / 5);
}

// A queue of a BBR flow's depth that stands for half a second beside a cap
// far below the path's scale is another flow's: ours alone there keeps
// under 2 ms. The cap gives way to it a fifth at a time, not a fiftieth.
TEST(RateControl, AQueueThatStandsFarBelowTheScaleIsAFlowBesideOurs) {
    Feeder feeder = at_a_carried_cap(LINE / 8);
    for (int i = 0; i < 16; ++i) feeder.feed(std::min(feeder.cap, LINE / 8), 4 * MS + BASE_US);
    EXPECT_TRUE(feeder.control.beside_a_flow);
    EXPECT_LT(feeder.cap, LINE / 16);
}

// A short queue that stands while the cap is at the path's scale may be our
// own or a flow's that was there before ours (the start took its share for
// the path's scale). The cap steps down to tell: another flow's queue stays,
// and the cap goes on down; our own drains, and the cap is soon back.
TEST(RateControl, AShortQueueAtThePathsScaleIsTold) {
    Feeder beside = at_a_carried_cap(LINE);
    for (int i = 0; i < 60; ++i) beside.feed(std::min(beside.cap, LINE), 4 * MS + BASE_US);
    EXPECT_LT(beside.cap, LINE / 4) << "the cap never gave way to another flow's short queue";

    // Alone, the queue is ours: it stands while the cap is at the line and
    // drains as soon as the cap is under it.
    Feeder alone = at_a_carried_cap(LINE);
    std::uint64_t lowest = LINE;
    for (int i = 0; i < 60 && lowest == LINE; ++i) {
        std::uint32_t rtt_us = alone.cap >= LINE ? 4 * MS + BASE_US : BASE_US;
        lowest = std::min(lowest, alone.feed(std::min(alone.cap, LINE), rtt_us));
    }
    ASSERT_LT(lowest, LINE) << "the cap never stepped down";
    EXPECT_GE(lowest, LINE / 2) << "the cap fell further than a step";
    int back_in = -1;
    for (int i = 0; i < 40 && back_in < 0; ++i)
        if (alone.feed(std::min(alone.cap, LINE), BASE_US) >= LINE * 9 / 10) back_in = i;
    EXPECT_GE(back_in, 0) << "the cap never came back once its own queue drained";
    EXPECT_LT(back_in, 20);
    EXPECT_FALSE(alone.control.beside_a_flow);
}

// Two flows that were there first keep 2 to 3 ms of queue over the least
// round trip our start measured, their own least holding the rest of it,
// and it jitters: at half the path's scale it is told all the same, a step
// down leaves it standing, and the cap gives way to it.
TEST(RateControl, AJitteryShortQueueFromBeforeIsTold) {
    Feeder feeder = at_a_carried_cap(LINE / 2);
    for (int i = 0; i < 80; ++i) {
        std::uint32_t queue_us = i % 2 ? 2800 : 3000;
        feeder.feed(std::min(feeder.cap, LINE / 2), queue_us + BASE_US);
    }
    EXPECT_TRUE(feeder.control.beside_a_flow);
    EXPECT_LT(feeder.cap, LINE / 8) << "the cap never gave way to the queue";
}

// A step down leaves room that those flows take only as they next probe for
// more: for a look the queue falls under 1 ms, as our own would, at the next
// it is back at 1.7 ms, still under the held depth, and then it stands
// again. That queue is still theirs, and the cap, held meanwhile, gives way
// to it. The start, ended by their queue, saw little more than the cap, so
// each step down leaves the cap at the scale the path has shown; and what
// gets through keeps up with the cap, since they give way to whatever we
// add.
TEST(RateControl, AQueueThatStandsAgainAfterAStepDownIsAnotherFlows) {
    Feeder feeder = at_a_carried_cap(LINE / 2);
    feeder.control.best_delivered = LINE / 2 * 6 / 5;
    std::uint64_t cap = feeder.control.rate, first_step = 0;
    int since_a_step = 2;
    for (int i = 0; i < 80; ++i) {
        since_a_step = feeder.control.rate < cap ? 0 : since_a_step + 1;
        cap = feeder.control.rate;
        if (since_a_step == 0 && first_step == 0) first_step = cap;
        std::uint32_t queue_us = since_a_step == 0 ? 900 : since_a_step == 1 ? 1700 : 2800 + (i % 3) * 300;
        feeder.feed(cap, queue_us + BASE_US);
        if (cap == first_step && since_a_step < 2) {
            EXPECT_LE(feeder.cap, first_step) << "the cap grew before a look told whose the queue is";
        }
    }
    EXPECT_TRUE(feeder.control.beside_a_flow);
    EXPECT_LT(feeder.cap, LINE / 8) << "each step down was taken for our own queue";
}

// Each of those flows drains its queue for a round in every cycle of its
// own, and now and then both at once: for a look the queue is under 1 ms,
// and at the next it stands again. A queue that comes back is still theirs:
// the cap goes on giving way. One that stays drained is gone, and the cap
// grows fast again.
TEST(RateControl, AQueueThatDrainsForALookIsStillAFlows) {
    Feeder feeder = at_a_carried_cap(LINE / 2);
    for (int i = 0; i < 80; ++i) {
        std::uint32_t queue_us = i % 12 == 11 ? 900 : 2800 + (i % 3) * 300;
        feeder.feed(std::min(feeder.cap, LINE / 2), queue_us + BASE_US);
    }
    EXPECT_TRUE(feeder.control.beside_a_flow);
    EXPECT_LT(feeder.cap, LINE / 8) << "the cap never gave way to the queue";

    for (int i = 0; i < 2; ++i) feeder.feed(feeder.cap, 900 + BASE_US);
    EXPECT_FALSE(feeder.control.beside_a_flow) << "a queue that stayed drained kept the flow there";
}

// Two flows that were there first leave: at the floor the smoothed round
// trip falls a little under 2 ms a look, no single look a drain, and then
// stays near the least. Their queue has stayed drained, they are gone, and
// the cap fills the whole link soon, though the start, cut short by their
// queue, saw only a sixteenth of it.
TEST(RateControl, AQueueThatDrainsSlowlyIsGoneOnceItStaysDrained) {
    Feeder feeder = at_a_carried_cap(LINE / 32);
    feeder.control.best_delivered = LINE / 16;
    feeder.control.beside_a_flow = true;
    for (int i = 0; i < 10; ++i) feeder.feed(std::min(feeder.cap, LINE / 32), 8 * MS + BASE_US);
    ASSERT_TRUE(feeder.control.beside_a_flow);
    int looks = 0;
    for (std::uint32_t queue_us = 8 * MS; queue_us > 300; queue_us = queue_us > 2200 ? queue_us - 1900 : 300, ++looks)
        feeder.feed(std::min(feeder.cap, LINE), queue_us + BASE_US);
    for (int i = 0; i < 40 && feeder.cap < LINE * 9 / 10; ++i, ++looks) {
        feeder.feed(std::min(feeder.cap, LINE), 300 + BASE_US);
        if (i == 2) {
            EXPECT_FALSE(feeder.control.beside_a_flow) << "a queue that stayed drained kept the flow there";
        }
    }
    EXPECT_GE(feeder.cap, LINE * 9 / 10);
    EXPECT_LE(looks, 30) << "the link took more than 1.5 s to fill";
}

// Alone on a path whose round trip rises by 50 ms and stays there (a new
// route): the queue it seems to be stands still, the cap gives way to it at
// first and is back at the line within half a minute; a path that comes
// back to its old round trip is measured against that again. At the floor
// the path's own jitter lifts the smoothed round trip for an interval or
// two now and then, by 9 ms; the queue stands still all the same. A round
// trip that wanders by up to 10 ms from one interval to the next, as a 70 ms
// path's does, is that path's jitter once the path is the longer one, and
// no queue.
struct RisenPathRow {
    const char* name;
    std::uint64_t lifted_every_us;  // 0: never
    std::uint32_t wanders_by_us;    // over the risen round trip, in steps
};

void PrintTo(const RisenPathRow& row, std::ostream* out) { *out << row.name; }

const RisenPathRow risen_path_rows[] = {
    {"steady", 0, 0},
    {"lifted_by_its_jitter_every_ten_seconds", 10000 * MS, 0},
    {"lifted_by_its_jitter_every_three_seconds", 3000 * MS, 0},
    {"wandering_by_its_jitter", 0, 10 * MS},
};

class RisenPath : public testing::TestWithParam<RisenPathRow> {};

TEST_P(RisenPath, ARoundTripThatRisesAndStandsStillBecomesThePaths) {
    const RisenPathRow& row = GetParam();
    Feeder feeder;
    feeder.fill_the_line();
    const std::uint32_t risen = 50 * MS + BASE_US;
    std::uint64_t lowest = RATE_UNLIMITED, elapsed_us = 0, back_after_us = 0, lifted_us = 0;
    for (std::uint32_t step = 0; elapsed_us < 60000 * MS && back_after_us == 0; ++step) {
        bool lifted = row.lifted_every_us != 0 && elapsed_us >= lifted_us + row.lifted_every_us;
        if (lifted && elapsed_us >= lifted_us + row.lifted_every_us + 4 * risen) lifted_us = elapsed_us;
        std::uint32_t wandered_us = row.wanders_by_us * (step % 4) / 3;
        std::uint64_t cap = feeder.feed(std::min(feeder.cap, LINE), (lifted ? risen + 9 * MS : risen) + wandered_us);
        elapsed_us += 2 * risen;
        lowest = std::min(lowest, cap);
        if (lowest < LINE / 4 && cap >= LINE * 9 / 10) back_after_us = elapsed_us;
    }
    EXPECT_LT(lowest, LINE / 4) << "the cap never gave way to the risen round trip";
    EXPECT_GT(back_after_us, 0u) << "the cap never came back";
    EXPECT_LT(back_after_us, 30000 * MS);
    // The old path again, and then a queue of 20 ms on it: the cap gives
    // way to the queue.
    for (int i = 0; i < 20; ++i) feeder.feed(std::min(feeder.cap, LINE), BASE_US);
    for (int i = 0; i < 20; ++i) feeder.feed(std::min(feeder.cap, LINE / 8), 20 * MS + BASE_US);
    EXPECT_LT(feeder.cap, LINE / 4);
}

INSTANTIATE_TEST_SUITE_P(Rows, RisenPath, testing::ValuesIn(risen_path_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// A queue that a flow beside ours fills moves: cubic's grows and halves over
// seconds, reno's climbs by a few milliseconds a second. Neither becomes
// the path, and the cap stays low for a minute beside it.
struct MovingQueueRow {
    const char* name;
    std::uint32_t lowest_us;   // the queue's least, over the path's least
    std::uint32_t highest_us;  // its most, reached once a period
    std::uint64_t period_us;   // from least to most
};

void PrintTo(const MovingQueueRow& row, std::ostream* out) { *out << row.name; }

const MovingQueueRow moving_queue_rows[] = {
    {"cubic_grows_and_backs_off", 100 * MS, 200 * MS, 10000 * MS},
    {"reno_climbs_slowly", 100 * MS, 200 * MS, 100000 * MS},
    // A segment a round trip on a 100 Mbit/s line whose 200 ms queue is
    // full: 0.6 to 0.8 ms a second.
    {"reno_climbs_a_full_queue", 100 * MS, 200 * MS, 140000 * MS},
};

class MovingQueue : public testing::TestWithParam<MovingQueueRow> {};

TEST_P(MovingQueue, NeverBecomesThePath) {
    const MovingQueueRow& row = GetParam();
    Feeder feeder;
    feeder.fill_the_line();
    std::uint64_t elapsed_us = 0, highest_cap = 0;
    while (elapsed_us < 60000 * MS) {
        std::uint64_t phase_us = elapsed_us % row.period_us;
        auto queue_us =
            static_cast<std::uint32_t>(row.lowest_us + (row.highest_us - row.lowest_us) * phase_us / row.period_us);
        std::uint64_t cap = feeder.feed(std::min(feeder.cap, LINE / 50), queue_us + BASE_US);
        elapsed_us += 2 * (queue_us + BASE_US);
        if (elapsed_us > 2000 * MS) highest_cap = std::max(highest_cap, cap);
        ASSERT_EQ(feeder.control.risen_base_us, 0u) << "taken for the path after " << elapsed_us / MS << " ms";
    }
    EXPECT_LT(highest_cap, LINE / 8);
}

INSTANTIATE_TEST_SUITE_P(Rows, MovingQueue, testing::ValuesIn(moving_queue_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// What one interval does to the cap, as relations that a change of the
// controller's ratios keeps.
enum class Then {
    GROWS,                // above the cap before
    HOLDS,                // the cap before
    EASES,                // a little under the cap before
    TAKES_THE_DELIVERY,   // down to what got through, no lower than half of it
    TAKES_BOTH_LOOKS,     // down between the two looks' deliveries, to half
                          // the one before or more
    CUTS_BELOW_DELIVERY,  // below what got through, and below the cap before
    STAYS_AT_THE_FLOOR,   // the lowest cap there is
    REACHES_THE_LINE,     // grows, up to what the line carried and no further
};

struct StepRow {
    const char* name;
    std::uint64_t delivered;        // over the interval, bytes a second
    std::uint32_t smoothed_rtt_us;  // at its end
    std::uint64_t cap_before;       // set by hand before the interval
    std::uint32_t rtt_before_us;    // the smoothed round trip at the verdict before, by hand
    Then then;
    // What the interval before delivered under its cap; 0: all of it.
    std::uint64_t carried_before = 0;
    // Whether another flow had taken a part of the line before.
    bool beside_a_flow = false;
    // Whether the interval before had already fallen a tenth short of a cap
    // the link had carried, while a queue stood.
    bool short_before = false;
    // The cap of the interval before, when the verdict before raised it to
    // cap_before; 0: the same cap.
    std::uint64_t cap_raised_from = 0;
};

void PrintTo(const StepRow& row, std::ostream* out) { *out << row.name; }

// One interval after a full line (best delivery LINE), whose start left a
// smoothed round trip of 3 ms.
const StepRow step_rows[] = {
    // 3 ms of queue from our own stack, the cap bound and carried: grows
    // (slowly, see below) beside the standing queue.
    {"standing_queue_full_delivery_grows", 10000000, 3 * MS, 10000000, 3 * MS, Then::GROWS},
    {"no_queue_far_below_the_scale_grows", 2000000, 200, 2000000, 3 * MS, Then::GROWS},
    {"no_queue_near_the_scale_grows", 10000000, 200, 10000000, 3 * MS, Then::GROWS},
    // The bursts of a paced flow of ours alone, at less than half the line,
    // are no standing queue.
    {"our_own_bursts_are_no_standing_queue", 5000000, 1800, 5000000, 1800, Then::GROWS},
    // The cap is not let run far above what a flow that never reached it
    // delivers.
    {"growth_stops_at_twice_the_delivery", 1000000, 200, 4000000, 3 * MS, Then::HOLDS, 1000000},
    // A queue that stands while the link carries less than the cap, for a
    // second interval: full. For one interval it may be BBR's own moment at
    // three quarters of its rate, or a stall of the path, and the cap holds.
    {"standing_queue_short_delivery_takes_the_delivery", 6000000, 5 * MS, 10000000, 3 * MS, Then::TAKES_THE_DELIVERY,
     6000000, false, true},
    // The second short look may carry much less than the first: the cap
    // comes down to what the link carried over both looks, not to the
    // second alone.
    {"a_short_look_in_a_full_link_takes_what_both_looks_carried", 3000000, 5 * MS, 10000000, 3 * MS,
     Then::TAKES_BOTH_LOOKS, 8000000, false, true},
    // A busy forwarder's stall delivers a twentieth of the look before: no
    // full link carries so little of what it carried, and the short queue
    // far below the path's scale eases the cap a fiftieth.
    {"a_stall_in_a_full_link_is_no_sign_of_it", 400000, 5 * MS, 10000000, 3 * MS, Then::EASES, 8000000, false, true},
    {"standing_queue_short_delivery_for_one_interval_holds", 7000000, 5 * MS, 10000000, 3 * MS, Then::HOLDS},
    // At the path's scale the line itself is full, however our own queue
    // stands: the cap comes down to what it carries, no lower.
    {"a_full_line_takes_the_delivery", 12000000, 3 * MS, 13500000, 3 * MS, Then::TAKES_THE_DELIVERY, 12000000, false,
     true},
    // Just after the cap grew, half of what an interval delivers left under
    // the cap before (the acknowledgements come a round trip after the
    // sending), and on a jittery path a queue stands now and then at any
    // cap: a delivery between the two caps is no full link, and the cap
    // holds until the flow has had a whole interval at it.
    {"a_delivery_that_lags_a_cap_just_raised_holds", 9500000, 3 * MS, 11000000, 3 * MS, Then::HOLDS, 8500000, false,
     true, 10000000},
    // A cap our own congestion control still lags (it grew, and BBR
    // follows a quarter every eight round trips) holds until it is carried.
    {"a_cap_the_flow_lags_behind_holds", 4000000, 200, 5000000, 200, Then::HOLDS, 4000000},
    // Near the floor an interval holds a piece or two, and one piece late
    // is a quarter short: the cap grows all the same.
    {"a_piece_short_near_the_floor_grows", 300000, 200, 400000, 200, Then::GROWS},
    // At a cap as high as any delivery the path has shown, a standing queue
    // may be another flow's whose most the least round trip holds (two BBR
    // flows that were there first): the cap holds.
    {"a_standing_queue_holds_a_cap_in_room_no_delivery_showed", LINE, 3 * MS, LINE, 3 * MS, Then::HOLDS},
    // Over the target at a second look, and far over it (cubic's start).
    {"queue_over_the_target_cuts", 10000000, 12 * MS, 12000000, 10 * MS, Then::CUTS_BELOW_DELIVERY},
    {"queue_far_over_the_target_cuts", 10000000, 20 * MS, 12000000, 10 * MS, Then::CUTS_BELOW_DELIVERY},
    {"queue_over_the_target_never_cuts_below_the_floor", 100000, 150 * MS, 200000, 120 * MS, Then::STAYS_AT_THE_FLOOR},
    // Over the target at one look, after none: a stall of a busy forwarder,
    // which delivers a third of the cap, holds it as a deeper queue does.
    {"a_stall_over_the_target_for_one_look_holds", 4000000, 14 * MS, 12000000, 3 * MS, Then::HOLDS},
    {"a_stall_far_over_the_target_for_one_look_holds", 4000000, 40 * MS, 12000000, 3 * MS, Then::HOLDS},
    // At a second look over the target, a look that let through less than a
    // quarter of the one before is a stall that lasts, whose backlog comes
    // next: the cap holds. A third of it is a flow that fills the queue.
    {"a_stall_at_a_second_look_over_the_target_holds", 250000, 27 * MS, 12000000, 21 * MS, Then::HOLDS, 12000000},
    {"a_short_look_at_a_second_look_over_the_target_cuts", 4000000, 27 * MS, 12000000, 21 * MS,
     Then::CUTS_BELOW_DELIVERY, 12000000},
    // At 400 kB/s a paced flow of ours alone sees well under a millisecond:
    // 7 ms beside a cap that low is another flow's queue (BBR's, kept
    // short), and the cap gives way to it, slowly; at the floor it stays
    // there.
    {"another_flows_short_queue_takes_a_low_cap_down", 400000, 7 * MS + BASE_US, 400000, 3 * MS,
     Then::CUTS_BELOW_DELIVERY},
    // Beside a flow that showed itself, its short queue takes the cap down.
    {"beside_a_flow_its_short_queue_takes_the_cap_down", 400000, 7 * MS + BASE_US, 400000, 3 * MS,
     Then::CUTS_BELOW_DELIVERY, 0, true},
    // A standing queue under that depth beside a cap that low: another
    // flow's too (reno's, when the least round trip holds the most of it).
    // It takes the cap down slowly, and beside a flow that showed itself
    // fast (below).
    {"a_standing_queue_takes_a_low_cap_down", 400000, 2500 + BASE_US, 400000, 2500 + BASE_US,
     Then::CUTS_BELOW_DELIVERY},
    {"beside_a_flow_a_standing_queue_takes_the_cap_down", 400000, 2500 + BASE_US, 400000, 2500 + BASE_US,
     Then::CUTS_BELOW_DELIVERY, 0, true},
    {"another_flows_short_queue_keeps_the_floor", LINE / 64, 7 * MS + BASE_US, LINE / 64, 3 * MS,
     Then::STAYS_AT_THE_FLOOR},
    // A queue that drains (the flow that made it has stopped), however deep
    // it still is: a cap that the flow keeps up with grows, one it does not
    // keep up with holds, and the growth stops at the path's scale.
    {"a_draining_queue_grows_a_cap_kept_up_with", 400000, 120 * MS, 400000, 150 * MS, Then::GROWS},
    {"a_draining_queue_holds_a_cap_not_kept_up_with", 200000, 5 * MS, 400000, 8 * MS, Then::HOLDS},
    {"a_draining_queue_grows_the_cap_only_to_the_scale", 11000000, 20 * MS, 11000000, 30 * MS, Then::REACHES_THE_LINE},
    // Over the target and falling, but slower than a queue that drains: the
    // cap holds.
    {"a_queue_over_the_target_falling_slowly_holds_the_cap", 400000, 145 * MS, 400000, 150 * MS, Then::HOLDS},
};

std::uint64_t after_one_interval(const StepRow& row) {
    Feeder feeder;
    feeder.fill_the_line();
    EXPECT_EQ(feeder.control.best_delivered, LINE);
    feeder.control.rate = row.cap_before;
    feeder.control.last_rate = row.cap_raised_from ? row.cap_raised_from : row.cap_before;
    feeder.control.last_delivered = row.carried_before ? row.carried_before : row.cap_before;
    feeder.control.last_rtt_us = row.rtt_before_us;
    feeder.control.beside_a_flow = row.beside_a_flow;
    feeder.control.fell_short = row.short_before;
    return feeder.feed(row.delivered, row.smoothed_rtt_us);
}

class Step : public testing::TestWithParam<StepRow> {};

TEST_P(Step, OneIntervalSetsTheCap) {
    const StepRow& row = GetParam();
    const std::uint64_t floor = floor_after_a_full_line();
    std::uint64_t cap = after_one_interval(row);
    // Whatever the verdict: never under the floor, never over the line.
    EXPECT_GE(cap, floor);
    EXPECT_LE(cap, LINE);
    switch (row.then) {
    case Then::GROWS:
        EXPECT_GT(cap, row.cap_before);
        break;
    case Then::HOLDS:
        EXPECT_EQ(cap, row.cap_before);
        break;
    case Then::EASES:
        EXPECT_LT(cap, row.cap_before);
        EXPECT_GE(cap, row.cap_before * 9 / 10);
        break;
    case Then::TAKES_THE_DELIVERY:
        EXPECT_LE(cap, row.delivered);
        EXPECT_GE(cap, row.delivered / 2);
        break;
    case Then::TAKES_BOTH_LOOKS:
        EXPECT_GT(cap, row.delivered);
        EXPECT_LT(cap, row.carried_before);
        EXPECT_GE(cap, row.carried_before / 2);
        break;
    case Then::CUTS_BELOW_DELIVERY:
        EXPECT_LT(cap, row.delivered);
        EXPECT_LT(cap, row.cap_before);
        break;
    case Then::STAYS_AT_THE_FLOOR:
        EXPECT_EQ(cap, floor);
        break;
    case Then::REACHES_THE_LINE:
        EXPECT_GT(cap, row.cap_before);
        EXPECT_EQ(cap, LINE);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Step, testing::ValuesIn(step_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// Two intervals from the same cap, the first of which moves the cap further
// (up or down, as a share of the cap before) than the second.
struct FurtherRow {
    const char* name;
    StepRow further;
    StepRow less_far;
};

void PrintTo(const FurtherRow& row, std::ostream* out) { *out << row.name; }

const FurtherRow further_rows[] = {
    // With no queue the cap grows faster than beside a standing one.
    {"grows_faster_without_a_queue",
     {"", 10000000, 200, 10000000, 3 * MS, Then::GROWS},
     {"", 10000000, 3 * MS, 10000000, 3 * MS, Then::GROWS}},
    // Far below the path's scale it grows faster than near it.
    {"grows_faster_far_below_the_scale",
     {"", 2000000, 200, 2000000, 3 * MS, Then::GROWS},
     {"", 10000000, 200, 10000000, 3 * MS, Then::GROWS}},
    // Beside a flow that took a part of the line, the cap grows slowly, as
    // beside a standing queue.
    {"grows_faster_alone_than_beside_a_flow",
     {"", 2000000, 200, 2000000, 200, Then::GROWS},
     {"", 2000000, 200, 2000000, 200, Then::GROWS, 0, true}},
    // A standing queue far below the scale takes the cap down further beside
    // a flow that showed itself than without one.
    {"gives_way_faster_beside_a_flow",
     {"", 400000, 2500 + BASE_US, 400000, 2500 + BASE_US, Then::CUTS_BELOW_DELIVERY, 0, true},
     {"", 400000, 2500 + BASE_US, 400000, 2500 + BASE_US, Then::CUTS_BELOW_DELIVERY}},
    // At a cap as high as any delivery the path has shown, a queue under
    // the standing depth may be another flow's that the least round trip
    // holds: the cap grows into that room more slowly than with none.
    {"grows_faster_into_new_room_without_a_queue",
     {"", LINE, 200, LINE, 200, Then::GROWS},
     {"", LINE, 1500 + BASE_US, LINE, 1500 + BASE_US, Then::GROWS}},
    // Far over the target it cuts deeper than just over it.
    {"cuts_deeper_far_over_the_target",
     {"", 10000000, 20 * MS, 12000000, 10 * MS, Then::CUTS_BELOW_DELIVERY},
     {"", 10000000, 12 * MS, 12000000, 10 * MS, Then::CUTS_BELOW_DELIVERY}},
};

class Further : public testing::TestWithParam<FurtherRow> {};

TEST_P(Further, OneVerdictMovesTheCapFurtherThanAnother) {
    const FurtherRow& row = GetParam();
    auto moved = [](const StepRow& step) {
        double cap = static_cast<double>(after_one_interval(step));
        double before = static_cast<double>(step.cap_before);
        return cap > before ? cap / before : before / cap;
    };
    EXPECT_GT(moved(row.further), moved(row.less_far));
}

INSTANTIATE_TEST_SUITE_P(Rows, Further, testing::ValuesIn(further_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// A receiver that falls behind its reading (its disk holds it back, or it
// gets no processor) offers a window that shrinks, acknowledges late, and
// takes what it reads: the looks in which it did say nothing of the path.
// Each row feeds the same looks, a queue over the target and a delivery
// flat or short of the cap, with a receiver that keeps up, one whose window
// stays shrunk, and one whose window shrank only between two looks' ends.
struct ReceiverRow {
    const char* name;
    std::uint32_t window;
    bool only_between_looks;
    bool judged;
};

void PrintTo(const ReceiverRow& row, std::ostream* out) { *out << row.name; }

const ReceiverRow receiver_rows[] = {
    {"a_receiver_that_keeps_up", OPEN_WINDOW, false, true},
    {"a_receiver_that_fell_behind", OPEN_WINDOW / 2, false, false},
    {"a_receiver_that_fell_behind_for_a_moment", OPEN_WINDOW / 2, true, false},
    {"a_window_an_eighth_short_is_a_receiver_that_keeps_up", OPEN_WINDOW / 8 * 7, false, true},
};

class Receiver : public testing::TestWithParam<ReceiverRow> {
protected:
    // One look, under the row's receiver.
    void feed(Feeder& feeder, std::uint64_t rate, std::uint32_t smoothed_rtt_us) {
        const ReceiverRow& row = GetParam();
        if (row.only_between_looks) feeder.sample_between(row.window);
        else feeder.sample.receiver_window_bytes = row.window;
        feeder.feed(rate, smoothed_rtt_us);
    }
};

TEST_P(Receiver, ThatFellBehindDoesNotEndTheStart) {
    Feeder feeder;
    feeder.feed(LINE, 200);
    for (int i = 0; i < 6; ++i) feed(feeder, LINE, 20 * MS);
    EXPECT_EQ(feeder.control.phase == RatePhase::STARTING, !GetParam().judged);
}

TEST_P(Receiver, ThatFellBehindLeavesTheCapWhereItIs) {
    Feeder feeder;
    feeder.fill_the_line();
    ASSERT_EQ(feeder.control.phase, RatePhase::YIELDING);
    const std::uint64_t before = feeder.cap;
    for (int i = 0; i < 3; ++i) feed(feeder, before / 2, 20 * MS);
    if (GetParam().judged) {
        EXPECT_LT(feeder.cap, before);
    } else {
        EXPECT_EQ(feeder.cap, before);
        EXPECT_FALSE(feeder.control.beside_a_flow);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Receiver, testing::ValuesIn(receiver_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// On loopback a segment is 64 KiB, and a capped flow sends one a burst: a
// receiver that acknowledges every second segment waits for the next, so
// the round trip shows the time between bursts, the longer the lower the
// cap. That is no queue, and a cap that a receiver which fell behind for a
// moment left far below the path's scale climbs back; on an Ethernet path
// the same round trips are a queue that stands, and the cap gives way.
struct BurstRow {
    const char* name;
    std::uint32_t segment_bytes;
    bool climbs_back;
};

void PrintTo(const BurstRow& row, std::ostream* out) { *out << row.name; }

constexpr std::uint32_t LOOPBACK_SEGMENT = 65483;

const BurstRow burst_rows[] = {
    {"loopback_segments_wait_for_the_next_burst", LOOPBACK_SEGMENT, true},
    {"ethernet_segments_stand_in_a_queue", SEGMENT, false},
};

class OneSegmentABurst : public testing::TestWithParam<BurstRow> {};

TEST_P(OneSegmentABurst, WaitsForTheNextBurstOnlyWhereSegmentsAreLarge) {
    const BurstRow& row = GetParam();
    constexpr std::uint64_t LOOPBACK = 1500000000;
    constexpr std::uint32_t LEAST_US = 5;
    Feeder feeder;
    feeder.sample.min_rtt_us = LEAST_US;
    feeder.sample.segment_bytes = row.segment_bytes;
    for (int i = 0; i < 20 && feeder.control.phase == RatePhase::STARTING; ++i) feeder.feed(LOOPBACK, 3 * MS);
    for (int i = 0; i < 20 && feeder.control.phase == RatePhase::MEASURING; ++i) feeder.feed(feeder.cap, LEAST_US);
    ASSERT_EQ(feeder.control.phase, RatePhase::YIELDING);
    const std::uint64_t low = LOOPBACK / 50;
    feeder.control.rate = low;
    for (int i = 0; i < 100; ++i) {
        const std::uint64_t cap = std::min(feeder.control.rate, LOOPBACK);
        feeder.feed(cap, LEAST_US + static_cast<std::uint32_t>(LOOPBACK_SEGMENT * 1000000ULL / cap));
    }
    if (row.climbs_back) {
        EXPECT_GE(feeder.control.rate, LOOPBACK / 2);
    } else {
        EXPECT_LE(feeder.control.rate, low);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, OneSegmentABurst, testing::ValuesIn(burst_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// Samples as the stack reported them for kalmirod transfers on the shared
// link, one file per kind of phase: kalmirod first, alone, then beside each
// foreground in turn (cubic and reno fill the router's 200 ms queue), alone
// again after each; a foreground there first; a round trip that rises. One
// line a sample, comments naming the transfers, a blank line between them.
std::vector<std::vector<PathSample>> recorded_transfers(const std::string& name) {
    std::ifstream in(std::string(KALMIROD_SAMPLES_DIR) + "/" + name);
    std::vector<std::vector<PathSample>> transfers(1);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("#")) continue;
        if (line.empty()) {
            if (!transfers.back().empty()) transfers.emplace_back();
            continue;
        }
        PathSample sample{0, 0, 0, 0, SEGMENT, OPEN_WINDOW};
        std::istringstream fields(line);
        fields >> sample.taken_us >> sample.smoothed_rtt_us >> sample.min_rtt_us >> sample.bytes_acked;
        transfers.back().push_back(sample);
    }
    if (transfers.back().empty()) transfers.pop_back();
    return transfers;
}

// Two records of kalmirod first: an earlier one beside cubic and bbr, and
// one beside cubic, bbr, reno and two bbr streams.
class KalmirodFirst : public testing::TestWithParam<const char*> {};

TEST_P(KalmirodFirst, TheCapFallsToTheFloorBesideAFullQueueAndComesBackWhenItDrains) {
    const auto transfers = recorded_transfers(GetParam());
    ASSERT_FALSE(transfers.empty()) << "no samples in " << GetParam();
    for (const auto& samples : transfers) {
        SCOPED_TRACE(testing::Message() << "transfer starting at " << samples.front().taken_us);
        ASSERT_GT(samples.size(), 100u);
        // The line's rate: what the transfer delivered alone, in its first
        // seconds.
        std::size_t alone = 0;
        while (alone + 1 < samples.size() && samples[alone].taken_us < samples.front().taken_us + 5000 * MS) ++alone;
        const std::uint64_t line = (samples[alone].bytes_acked - samples.front().bytes_acked) * 1000000 /
                                   (samples[alone].taken_us - samples.front().taken_us);
        RateControl control{};
        std::uint64_t full_queue_since = 0, at_floor_after_us = 0, drained_since = 0, back_after_us = 0;
        bool saw_full_queue = false;
        for (const PathSample& sample : samples) {
            std::uint64_t cap = step_rate_control(control, sample);
            bool full_queue = sample.smoothed_rtt_us > sample.min_rtt_us + 50 * MS;
            if (full_queue && full_queue_since == 0) full_queue_since = sample.taken_us;
            if (full_queue) saw_full_queue = true;
            if (full_queue_since != 0 && at_floor_after_us == 0 && cap <= control.best_delivered / 32)
                at_floor_after_us = sample.taken_us - full_queue_since;
            // Once the queue is gone for good, the cap climbs back to the
            // line's scale.
            if (saw_full_queue && sample.smoothed_rtt_us < sample.min_rtt_us + 2 * MS && drained_since == 0)
                drained_since = sample.taken_us;
            if (drained_since != 0 && back_after_us == 0 && cap != RATE_UNLIMITED && cap >= line * 9 / 10)
                back_after_us = sample.taken_us - drained_since;
        }
        ASSERT_TRUE(saw_full_queue);
        EXPECT_EQ(control.phase, RatePhase::YIELDING);
        EXPECT_GT(at_floor_after_us, 0u) << "the cap never fell to the floor";
        EXPECT_LT(at_floor_after_us, 2000 * MS);
        EXPECT_GT(back_after_us, 0u) << "the cap never came back";
        EXPECT_LT(back_after_us, 5000 * MS);
    }
}

INSTANTIATE_TEST_SUITE_P(RecordedSamples, KalmirodFirst,
                         testing::Values("shared_link_samples.txt", "kalmirod_first_samples.txt"),
                         [](const auto& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

// What a recorded transfer delivered from `from_us` to `to_us` after its
// first sample, bytes a second.
std::uint64_t delivered_between(const std::vector<PathSample>& samples, std::uint64_t from_us, std::uint64_t to_us) {
    const PathSample* first = nullptr;
    const PathSample* last = nullptr;
    for (const PathSample& sample : samples) {
        std::uint64_t at_us = sample.taken_us - samples.front().taken_us;
        if (at_us < from_us || at_us > to_us) continue;
        if (!first) first = &sample;
        last = &sample;
    }
    if (!first || last->taken_us == first->taken_us) return 0;
    return (last->bytes_acked - first->bytes_acked) * 1000000 / (last->taken_us - first->taken_us);
}

// Samples of kalmirod arriving beside a foreground that was there first
// (cubic, bbr, reno, two bbr streams): 15 s beside it, then 8 s alone. The
// cap is low through most of the time they share, and the line is filled
// again within 5 s of the foreground's end: the least round trip falls as
// its queue goes, and the cap grows back without waiting for the smoothed
// round trip.
TEST(RecordedSamples, BesideAFlowThatWasThereFirstTheCapStaysLowAndComesBack) {
    const auto transfers = recorded_transfers("foreground_first_samples.txt");
    ASSERT_EQ(transfers.size(), 4u);
    for (const auto& samples : transfers) {
        SCOPED_TRACE(testing::Message() << "transfer starting at " << samples.front().taken_us);
        const std::uint64_t line = delivered_between(samples, 20000 * MS, 23000 * MS);
        ASSERT_GT(line, 0u);
        RateControl control{};
        std::size_t beside = 0, low = 0;
        std::uint64_t back_after_us = 0;
        for (const PathSample& sample : samples) {
            std::uint64_t at_us = sample.taken_us - samples.front().taken_us;
            std::uint64_t cap = step_rate_control(control, sample);
            if (at_us > 3000 * MS && at_us < 15000 * MS) {
                ++beside;
                if (cap < line / 4) ++low;
            }
            if (at_us > 15000 * MS && back_after_us == 0 && cap != RATE_UNLIMITED && cap >= line * 9 / 10)
                back_after_us = at_us - 15000 * MS;
        }
        EXPECT_GT(low, beside * 8 / 10) << low << " of " << beside << " samples beside the foreground";
        EXPECT_GT(back_after_us, 0u) << "the cap never came back";
        EXPECT_LT(back_after_us, 5000 * MS);
    }
}

// Samples of kalmirod begun inside the full queue of a cubic flow that was
// there first: 150 ms of its least round trip is cubic's queue, and over
// that least the queue swings between 20 and 50 ms. The start ends within
// its first looks, at the first whose queue shows over the start's target,
// however inflated the least is: 0.7 s in, where two looks in a row took
// 1.1 s.
TEST(RecordedSamples, AStartInsideAFullQueueEndsWithinItsFirstLooks) {
    const auto transfers = recorded_transfers("deep_queue_start_samples.txt");
    ASSERT_EQ(transfers.size(), 1u);
    const auto& samples = transfers.front();
    ASSERT_GT(samples.front().min_rtt_us, 100 * MS);
    RateControl control{};
    std::uint64_t ended_after_us = 0;
    for (const PathSample& sample : samples) {
        step_rate_control(control, sample);
        if (control.phase != RatePhase::STARTING) {
            ended_after_us = sample.taken_us - samples.front().taken_us;
            break;
        }
    }
    EXPECT_GT(ended_after_us, 0u) << "the start never ended";
    EXPECT_LT(ended_after_us, 1000 * MS);
}

// Samples of kalmirod alone on a 20 ms path whose round trip rose by 50 ms
// 10 s in: the cap gives way at first and is back at the line within 30 s.
TEST(RecordedSamples, ARoundTripThatRoseIsFollowed) {
    const auto transfers = recorded_transfers("rtt_rise_samples.txt");
    ASSERT_FALSE(transfers.empty());
    for (const auto& samples : transfers) {
        SCOPED_TRACE(testing::Message() << "transfer starting at " << samples.front().taken_us);
        const std::uint64_t line = delivered_between(samples, 5000 * MS, 10000 * MS);
        RateControl control{};
        std::uint64_t lowest = RATE_UNLIMITED, back_after_us = 0;
        for (const PathSample& sample : samples) {
            std::uint64_t at_us = sample.taken_us - samples.front().taken_us;
            std::uint64_t cap = step_rate_control(control, sample);
            if (at_us < 10000 * MS) continue;
            lowest = std::min(lowest, cap);
            if (lowest < line / 4 && back_after_us == 0 && cap >= line * 9 / 10) back_after_us = at_us - 10000 * MS;
        }
        EXPECT_LT(lowest, line / 4);
        EXPECT_GT(back_after_us, 0u) << "the cap never came back";
        EXPECT_LT(back_after_us, 30000 * MS);
    }
}

// Samples of kalmirod alone on a 20 ms path whose round trip rose by 50 ms
// 10 s in. At the floor the path's own jitter lifted the smoothed round trip
// by 5 to 13 ms for an interval or two, 12 s after the rise and again 11 s
// later: the risen round trip is taken for the path within 20 s all the
// same, in time for the cap to be back at the line within 30 s.
TEST(RecordedSamples, ARoundTripThatRoseUnderJitterIsThePathsWithin20Seconds) {
    const auto transfers = recorded_transfers("rtt_rise_jitter_samples.txt");
    ASSERT_EQ(transfers.size(), 1u);
    const auto& samples = transfers.front();
    RateControl control{};
    std::uint64_t rose_at_us = 0, taken_after_us = 0;
    for (const PathSample& sample : samples) {
        std::uint64_t at_us = sample.taken_us - samples.front().taken_us;
        step_rate_control(control, sample);
        if (rose_at_us == 0 && at_us > 5000 * MS && sample.smoothed_rtt_us > sample.min_rtt_us + 40 * MS)
            rose_at_us = at_us;
        if (rose_at_us != 0 && control.risen_base_us != 0) {
            taken_after_us = at_us - rose_at_us;
            break;
        }
    }
    ASSERT_GT(rose_at_us, 0u) << "the round trip never rose";
    EXPECT_GT(taken_after_us, 0u) << "the risen round trip was never taken for the path";
    EXPECT_LT(taken_after_us, 20000 * MS);
}

}  // namespace
