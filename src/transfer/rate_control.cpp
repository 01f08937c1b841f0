#include "transfer/rate_control.h"

namespace {

// No decision on less than this: a round trip on a short path is far
// shorter than the sampling noise of a busy machine.
constexpr std::uint64_t SHORTEST_INTERVAL_US = 40000;
// Queuing delay (smoothed round trip above the path's least) that counts as
// a queue other traffic waits in: this much, or a quarter of the least
// round trip on a long path, whose own jitter is larger. A paced flow of
// ours alone keeps well under it; a loss-based flow sharing the link drives
// far over it.
constexpr std::uint64_t QUEUE_TARGET_US = 8000;
constexpr std::uint64_t QUEUE_TARGET_SHARE = 4;
// A queue this deep, or an eighth of the least round trip, means the link
// is full, though under the target: a flow that keeps its queue short (BBR)
// may be there. Beside it the cap grows slowly, and a delivery short of the
// cap brings the cap down to it. A paced flow of ours alone, at half the
// line or so, keeps 1 to 2 ms there, from its own bursts on a busy machine.
constexpr std::uint64_t STANDING_QUEUE_US = 2000;
constexpr std::uint64_t STANDING_QUEUE_SHARE = 8;
// A queue this deep, or a quarter of the least round trip, while the cap is
// far below the path's scale, is another flow's: the cap holds. A BBR flow
// beside ours keeps 4 to 7 ms on a short path; a capped flow of ours alone
// under 2. On a long path it is the target, and nothing holds.
constexpr std::uint64_t HELD_QUEUE_US = 3000;
constexpr std::uint64_t HELD_QUEUE_SHARE = 4;
// Intervals without a quarter's growth before the start counts the path as
// full, as BBR's own start does.
constexpr std::uint32_t FLAT_INTERVALS_FULL = 3;
// The cap never goes below this share of the best delivery seen, nor below
// an absolute minimum, so that the flow keeps a clock of its own.
constexpr std::uint64_t FLOOR_DIVISOR = 64;
constexpr std::uint64_t FLOOR_MINIMUM = 16384;
// A smoothed round trip this much below the one at the last verdict is a
// queue that drains: the stack's average moves an eighth of the way to each
// sample, so it takes one sample under a fifth of it, or several well under
// it, and not the jitter of a queue that stands.
constexpr std::uint64_t DRAINING_NUMERATOR = 9;
constexpr std::uint64_t DRAINING_DENOMINATOR = 10;

std::uint64_t scaled(std::uint64_t value, std::uint64_t numerator, std::uint64_t denominator) {
    return static_cast<std::uint64_t>(static_cast<double>(value) * static_cast<double>(numerator) /
                                      static_cast<double>(denominator));
}

std::uint64_t at_least(std::uint64_t value, std::uint64_t least) { return value < least ? least : value; }

std::uint64_t floor_of(const RateControl& control) {
    std::uint64_t floor = control.best_delivered / FLOOR_DIVISOR;
    return floor < FLOOR_MINIMUM ? FLOOR_MINIMUM : floor;
}

std::uint64_t at_least_floor(const RateControl& control, std::uint64_t rate) {
    std::uint64_t floor = floor_of(control);
    return rate < floor ? floor : rate;
}

// One interval's verdict while the cap is in force. A round trip that fell
// by a tenth since the last verdict is a queue draining: the flow that made
// it has stopped or backed right off, so a cap under the path's scale grows
// by a quarter, up to that scale, while what it carried keeps up, and holds
// while it does not, however deep the queue still is. Waiting for the
// smoothed round trip to fall under the target would take seconds at the
// floor, where an acknowledgement comes about once a piece. Over the target
// and falling more slowly, the cap holds; not falling, it falls below what
// got through, to half of it far over. A link that carried less than a
// cap it had carried before, while a queue stands, is full: the cap comes
// down to what it carried, so that the flow that made the queue keeps the
// rest. A flow that fell short of a cap it never reached (its own
// congestion control backing off after a loss) leaves the cap as it was. A
// queue that stands while the cap is far below the path's scale is another
// flow's: a paced flow of ours alone keeps none there. Such a flow may keep
// its queue as short as it likes and give way to whatever we add (BBR once
// its least round trip is fresh), so the cap holds where it is. With no
// queue at all the cap grows fast while it is far below the path's scale,
// so that a link given back is filled again soon; beside a standing queue
// it grows slowly. It never grows far above what the flow delivers, where
// it would no longer mean anything.
std::uint64_t next_rate(const RateControl& control, std::uint64_t delivered, std::uint64_t smoothed_rtt_us,
                        std::uint64_t queue_us, std::uint64_t target_us, std::uint64_t standing_us,
                        std::uint64_t held_us) {
    std::uint64_t rate = control.rate;
    std::uint64_t ceiling = at_least_floor(control, 2 * delivered);
    bool draining = smoothed_rtt_us <= scaled(control.last_rtt_us, DRAINING_NUMERATOR, DRAINING_DENOMINATOR);
    if (queue_us > standing_us && draining && rate < control.best_delivered) {
        if (delivered < scaled(rate, 3, 4)) return rate;
        std::uint64_t grown = scaled(rate, 5, 4);
        if (grown > control.best_delivered) grown = control.best_delivered;
        return grown > ceiling ? (ceiling > rate ? ceiling : rate) : grown;
    }
    if (queue_us > target_us) {
        if (smoothed_rtt_us < control.last_rtt_us) return rate;
        std::uint64_t carried = delivered < rate ? delivered : rate;
        // Far over, a flow that fills the queue (cubic's start) is there, and
        // the sender is out of its way in a few intervals, not twenty.
        if (queue_us > 2 * target_us) return at_least_floor(control, carried / 2);
        return at_least_floor(control, scaled(carried, 4, 5));
    }
    bool was_bound = control.last_delivered >= scaled(control.last_rate, 9, 10);
    if (queue_us > standing_us && was_bound && delivered < scaled(rate, 9, 10))
        return at_least_floor(control, delivered);
    if (queue_us > held_us && delivered < control.best_delivered / 2) return rate;
    std::uint64_t grown = scaled(rate, 51, 50);
    if (queue_us <= standing_us) grown = rate < control.best_delivered / 2 ? scaled(rate, 5, 4) : scaled(rate, 21, 20);
    if (grown > ceiling) grown = ceiling > rate ? ceiling : rate;
    return grown;
}

}  // namespace

std::uint64_t step_rate_control(RateControl& control, const PathSample& sample) {
    if (control.interval_started_us == 0) {
        control.phase = RatePhase::STARTING;
        control.rate = RATE_UNLIMITED;
        control.interval_started_us = sample.taken_us;
        control.interval_acked = sample.bytes_acked;
        return control.rate;
    }
    std::uint64_t elapsed_us = sample.taken_us - control.interval_started_us;
    std::uint64_t interval_us = 2 * static_cast<std::uint64_t>(sample.smoothed_rtt_us);
    if (interval_us < SHORTEST_INTERVAL_US) interval_us = SHORTEST_INTERVAL_US;
    if (elapsed_us < interval_us) return control.rate;

    // Nothing acknowledged: nothing learnt, and the interval goes on.
    if (sample.bytes_acked == control.interval_acked) return control.rate;
    std::uint64_t delivered = scaled(sample.bytes_acked - control.interval_acked, 1000000, elapsed_us);
    // Paced alone at any rate down to the floor, the flow sees a round trip
    // close to its least (0.1 to 0.9 ms on a 100 Mbit/s link at 0.2 to 6.4
    // MB/s): a receiver's wait for a second segment does not show in it, and
    // all above the least is queue.
    std::uint64_t queue_us =
        sample.smoothed_rtt_us > sample.min_rtt_us ? sample.smoothed_rtt_us - sample.min_rtt_us : 0;
    std::uint64_t target_us = at_least(sample.min_rtt_us / QUEUE_TARGET_SHARE, QUEUE_TARGET_US);
    std::uint64_t standing_us = at_least(sample.min_rtt_us / STANDING_QUEUE_SHARE, STANDING_QUEUE_US);
    control.interval_started_us = sample.taken_us;
    control.interval_acked = sample.bytes_acked;

    if (control.phase == RatePhase::STARTING) {
        if (delivered > scaled(control.best_delivered, 5, 4)) control.flat_intervals = 0;
        else ++control.flat_intervals;
        if (delivered > control.best_delivered) control.best_delivered = delivered;
        bool full = control.flat_intervals >= FLAT_INTERVALS_FULL && queue_us > standing_us;
        if (queue_us > target_us || full) {
            control.phase = RatePhase::YIELDING;
            control.rate = at_least_floor(control, scaled(delivered, 4, 5));
            control.last_rate = control.rate;
            control.last_delivered = delivered;
            control.last_rtt_us = sample.smoothed_rtt_us;
        }
        return control.rate;
    }
    std::uint64_t held_us = at_least(sample.min_rtt_us / HELD_QUEUE_SHARE, HELD_QUEUE_US);
    std::uint64_t rate =
        next_rate(control, delivered, sample.smoothed_rtt_us, queue_us, target_us, standing_us, held_us);
    control.last_rtt_us = sample.smoothed_rtt_us;
    control.last_rate = control.rate;
    control.last_delivered = delivered;
    control.rate = rate;
    if (delivered > control.best_delivered) control.best_delivered = delivered;
    return control.rate;
}
