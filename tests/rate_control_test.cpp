// The sender's rate controller, called directly: its arithmetic over
// samples made by hand, one behaviour each, and over samples the stack
// reported for a real transfer on a shared 100 Mbit/s link.
#include <gtest/gtest.h>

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

// Feeds samples one interval apart (50 ms, or two round trips when longer),
// each with the given smoothed round trip and the bytes delivered at the
// given rate since the one before.
struct Feeder {
    RateControl control{};
    PathSample sample{1000000, BASE_US, BASE_US, 0};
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

    // Alone on the line until the start ends: the stack's own start fills it
    // and its queue of a few ms stands.
    void fill_the_line() {
        for (int i = 0; i < 20 && control.phase == RatePhase::STARTING; ++i) feed(LINE, 3 * MS);
    }
};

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
    EXPECT_EQ(feeder.cap, LINE * 4 / 5);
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
    std::uint64_t cap = feeder.cap;
    // A whole interval and more, with a queue far over the target but
    // nothing acknowledged: nothing to judge by.
    feeder.sample.taken_us += 100 * MS;
    feeder.sample.smoothed_rtt_us = 30 * MS;
    EXPECT_EQ(step_rate_control(feeder.control, feeder.sample), cap);
    // The next acknowledgement ends the interval, over all the time since.
    feeder.sample.taken_us += 100 * MS;
    feeder.sample.bytes_acked += LINE / 10;
    EXPECT_EQ(step_rate_control(feeder.control, feeder.sample), LINE / 4);
}

struct StepRow {
    const char* name;
    std::uint64_t delivered;        // over the interval, bytes a second
    std::uint32_t smoothed_rtt_us;  // at its end
    std::uint64_t cap_before;       // set by hand before the interval
    std::uint32_t rtt_before_us;    // the smoothed round trip at the verdict before, by hand
    std::uint64_t cap_after;
};

void PrintTo(const StepRow& row, std::ostream* out) { *out << row.name; }

// One interval after a full line (best delivery LINE, floor LINE / 64),
// whose start left a smoothed round trip of 3 ms.
const StepRow step_rows[] = {
    // 3 ms of queue from our own stack, the cap bound and carried: grows
    // slowly beside the standing queue.
    {"standing_queue_full_delivery_grows_by_a_fiftieth", 10000000, 3 * MS, 10000000, 3 * MS, 10200000},
    // A queue under the standing depth and a cap far below the scale: grows
    // by a quarter.
    {"no_queue_far_below_the_scale_grows_by_a_quarter", 2000000, 200, 2000000, 3 * MS, 2500000},
    {"no_queue_near_the_scale_grows_by_a_twentieth", 10000000, 200, 10000000, 3 * MS, 10500000},
    // The bursts of a paced flow of ours alone, at less than half the line,
    // are no standing queue.
    {"our_own_bursts_are_no_standing_queue", 5000000, 1800, 5000000, 1800, 6250000},
    // The cap is not let run far above what the flow delivers.
    {"growth_stops_at_twice_the_delivery", 1000000, 200, 4000000, 3 * MS, 4000000},
    // A standing queue and a link that carried less than the cap: full.
    {"standing_queue_short_delivery_takes_the_delivery", 6000000, 5 * MS, 10000000, 3 * MS, 6000000},
    // Over the target: four fifths of what got through; over twice the
    // target, half.
    {"queue_over_the_target_cuts_to_four_fifths", 10000000, 12 * MS, 12000000, 3 * MS, 8000000},
    {"queue_far_over_the_target_cuts_to_half", 10000000, 20 * MS, 12000000, 3 * MS, 5000000},
    {"queue_over_the_target_never_cuts_below_the_floor", 100000, 150 * MS, 200000, 3 * MS, LINE / 64},
    // At 400 kB/s a paced flow of ours alone sees well under a millisecond:
    // 7 ms beside a cap that low is another flow's queue (BBR's, kept
    // short), and the cap holds.
    {"another_flows_short_queue_holds_a_low_cap", 400000, 7 * MS + BASE_US, 400000, 3 * MS, 400000},
    // A queue that drains (the flow that made it has stopped), however deep
    // it still is: a cap that the flow keeps up with grows by a quarter, one
    // it does not keep up with holds, and the growth stops at the path's
    // scale.
    {"a_draining_queue_grows_a_cap_kept_up_with", 400000, 120 * MS, 400000, 150 * MS, 500000},
    {"a_draining_queue_holds_a_cap_not_kept_up_with", 200000, 5 * MS, 400000, 8 * MS, 400000},
    {"a_draining_queue_grows_the_cap_only_to_the_scale", 11000000, 20 * MS, 11000000, 30 * MS, LINE},
    // Over the target and falling, but slower than a queue that drains: the
    // cap holds.
    {"a_queue_over_the_target_falling_slowly_holds_the_cap", 400000, 145 * MS, 400000, 150 * MS, 400000},
};

class Step : public testing::TestWithParam<StepRow> {};

TEST_P(Step, OneIntervalSetsTheCap) {
    const StepRow& row = GetParam();
    Feeder feeder;
    feeder.fill_the_line();
    ASSERT_EQ(feeder.control.best_delivered, LINE);
    feeder.control.rate = row.cap_before;
    feeder.control.last_rtt_us = row.rtt_before_us;
    EXPECT_EQ(feeder.feed(row.delivered, row.smoothed_rtt_us), row.cap_after);
}

INSTANTIATE_TEST_SUITE_P(Rows, Step, testing::ValuesIn(step_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// Samples as the stack reported them for one kalmirod transfer on the shared
// link: alone, then beside a cubic flow that filled the router's 200 ms
// queue, alone again, then beside a bbr flow, alone again; one line a
// sample, a blank line between transfers.
std::vector<std::vector<PathSample>> recorded_transfers() {
    std::ifstream in(KALMIROD_PATH_SAMPLES);
    std::vector<std::vector<PathSample>> transfers(1);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("#")) continue;
        if (line.empty()) {
            if (!transfers.back().empty()) transfers.emplace_back();
            continue;
        }
        PathSample sample{};
        std::istringstream fields(line);
        fields >> sample.taken_us >> sample.smoothed_rtt_us >> sample.min_rtt_us >> sample.bytes_acked;
        transfers.back().push_back(sample);
    }
    if (transfers.back().empty()) transfers.pop_back();
    return transfers;
}

TEST(RecordedSamples, TheCapFallsToTheFloorBesideAFullQueueAndComesBackWhenItDrains) {
    const auto transfers = recorded_transfers();
    ASSERT_FALSE(transfers.empty()) << "no samples in " << KALMIROD_PATH_SAMPLES;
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

}  // namespace
