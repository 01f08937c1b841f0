#include "transfer/rate_control.h"

namespace {

// No decision on less than this: a round trip on a short path is far
// shorter than the sampling noise of a busy machine.
constexpr std::uint64_t SHORTEST_INTERVAL_US = 40000;

// A depth of queue (smoothed round trip above the path's least) that means
// something: at least floor_us, or on a long path, whose own jitter is
// larger, the least round trip's share-th part.
struct QueueBound {
    std::uint64_t floor_us;
    std::uint64_t share;
};
// A queue other traffic waits in. A paced flow of ours alone keeps well
// under it; a loss-based flow sharing the link drives far over it.
constexpr QueueBound QUEUE_TARGET{8000, 4};
// A link that is full, though under the target: a flow that keeps its queue
// short (BBR) may be there. Beside it the cap grows slowly, and a delivery
// short of the cap brings the cap down to it. A paced flow of ours alone, at
// half the line or so, keeps 1 to 2 ms, from its own bursts on a busy
// machine. On a 20 ms path the path's own jitter stands over it at most
// looks in a busy hour (2.5 to 5 ms over the least, at any cap), so the
// cap's giving way far below the path's scale waits for a queue of another
// flow's depth, the held depth below, which on a short path is this one.
constexpr QueueBound STANDING_QUEUE{2000, 8};
// Another flow's queue. Far below the path's scale the cap gives way to it
// slowly, a fiftieth each interval (it is another flow's there, or on a long
// path the part of reno's that the least round trip does not hold). Standing
// for HELD_FOR_US, it is told apart from ours by a step down of the cap
// while the cap is at half the path's scale or more, and taken for
// another's at once far below it; beside a flow that showed itself it takes
// the cap down a fifth each interval, and with none for GONE_AFTER_US that
// flow has gone. A BBR flow beside ours keeps 4 to 7 ms on a short path, and
// two that were there first 2 to 4 ms over the least round trip of our
// start, which holds the rest of their queue; a capped flow of ours alone
// under 1 ms. On a long path it is a quarter of the least, over the path's
// own jitter (1 to 4 ms on a 20 ms line at any cap, and in a busy hour 2.5
// to 5 ms, where the standing depth is 2.4 ms), but no more than
// PATH_JITTER_US, or the standing depth where that is deeper: jitter is a
// few milliseconds whatever the path, and a least that holds a deep queue
// from before (reno's, there first on a short path: a least of 100 ms, 15 to
// 25 ms over it) would otherwise put that depth at the target.
constexpr QueueBound HELD_QUEUE{2000, 4};
constexpr std::uint64_t PATH_JITTER_US = 5000;

// A receiver that offers less than this share of the widest window it has
// offered has fallen behind its reading, as one that its disk or its
// processor holds back does, and a look in which it did shows the
// receiver's pace, not the path's. Linux acknowledges at once only while
// its window does not shrink, so such a receiver's acknowledgements wait
// for its delay, and the round trip stands 10 to 20 ms over the least on
// loopback; what the flow delivers is what the receiver reads.
constexpr std::uint64_t BEHIND_NUMERATOR = 7;
constexpr std::uint64_t BEHIND_DENOMINATOR = 8;

// The most a burst of the stack's segments carries: its offload's 64 KiB.
// Where a segment is larger than half of that (loopback's are 64 KiB), a
// capped flow sends one a burst, and a receiver that acknowledges every
// second segment waits for the next burst: the round trip the flow sees is
// the path's and the time between bursts, 2.8 ms at 23 MB/s, which grows as
// the cap falls and would read as a queue that a lower cap makes deeper.
constexpr std::uint64_t BURST_MOST_BYTES = 65536;

// Intervals without a quarter's growth before the start counts the path as
// full, as BBR's own start does.
constexpr std::uint32_t FLAT_INTERVALS_FULL = 3;
// The start's target is never deeper than this. A connection that begins
// inside another flow's full queue (cubic's, 100 to 200 ms on a deep router
// queue) takes that queue into its least round trip, and a quarter of such a
// least is deeper than the queue's swing over it (20 to 50 ms as cubic grows
// and backs off): the start would take the line for seconds beside it. Our
// own start, on a path of any length, drives its queue far deeper than this
// before the stack's own start ends.
constexpr std::uint64_t START_TARGET_MOST_US = 16000;
// The cap never goes below this share of the best delivery seen, nor below
// an absolute minimum, so that the flow keeps a clock of its own.
constexpr std::uint64_t FLOOR_DIVISOR = 64;
// The minimum is about two megabits: lower, on a short path, a piece goes
// out as one burst a second or less, and the samples it gives (one round
// trip a burst) are too few to see a queue drain; and under 1.2 megabits
// BBR sends a segment at a time, which a receiver acknowledges only when
// the next comes or its delay runs out, so that the round trip stands 10 ms
// or more over the path's and the cap, taking it for a queue, stays there.
constexpr std::uint64_t FLOOR_MINIMUM = 262144;
// How long the cap stays at its floor once the start has found the path
// full, at least two round trips: long enough for a flow that keeps its
// queue short to drain it into the room left, so that the least round trip
// is the path's and such a queue shows; reno's or cubic's stays, and its
// depth over the target shows it anyway.
constexpr std::uint64_t MEASURE_FOR_US = 200000;
// On a path this long or longer the moment lasts no more than this many of
// its least round trips: our own congestion control (BBR) keeps the most it
// delivered over ten, and on a 20 ms path 200 ms at the floor made it
// forget the path's rate and climb back from the floor's for 0.8 s, while
// at six it goes on at the cap once the moment ends. On a shorter path the
// moment is the 200 ms a flow beside ours needs to drain its queue.
constexpr std::uint64_t LONG_PATH_US = 10000;
constexpr std::uint64_t MEASURE_FOR_RTTS = 6;
// A queue over the target that stands this still (the lowest of its
// smoothed round trip in each second within this much, or a 32nd of itself:
// a path's own jitter moves it by 3 or 4 ms) this long while the cap is at
// its floor is no flow's: a flow that fills a queue moves it by more as it
// grows and backs off (reno by some 8 ms in 12 s on a 100 Mbit/s line), and
// one that keeps it short drains it every ten seconds to measure its own
// least round trip. The path itself grew longer (a new route), and the
// queue's least becomes the path's.
constexpr std::uint64_t STILL_WIDTH_US = 5000;
constexpr std::uint64_t STILL_SHARE = 32;
constexpr std::uint64_t STILL_FOR_US = 12000000;
constexpr std::uint64_t STILL_SECOND_US = 1000000;
// A delivery short of the cap that lasts this many round trips (two of
// BBR's cycles of eight, in each of which our own flow, following a cap,
// grows), and this long on a short path, is another flow's doing; at a cap
// this many floors or less an interval holds too few segments to tell.
constexpr std::uint64_t SHORT_FOR_RTTS = 16;
constexpr std::uint64_t SHORT_FOR_US = 120000;
constexpr std::uint64_t SHORT_FLOOR_MULTIPLE = 4;
// A look that delivered less than this part of the look before is a stall
// of a busy forwarder: on a 20 ms line nothing at all gets through for 100
// to 300 ms now and then, the smoothed round trip, with no acknowledgement
// to move it, shows no queue, and the backlog comes at the next look.
// Another flow that keeps its queue short takes a part of the line, and a
// full link carries what it carried: a stall is neither's sign.
constexpr std::uint64_t STALL_DIVISOR = 4;
// A queue of another flow's short depth that stands this long while the cap
// is at the path's scale may be ours or another's; the cap steps down a
// quarter to tell. Ours stays drained, and the cap grows back; another's
// stands again, and the cap goes on giving way to it.
constexpr std::uint64_t HELD_FOR_US = 500000;
// How long the cap holds after such a step down at most, unless a look
// tells whose the queue is first: BBR probes for room once in each cycle of
// eight round trips.
constexpr std::uint64_t TELL_FOR_RTTS = 8;
constexpr std::uint64_t TELL_FOR_US = 200000;
// No queue of another flow's depth for this long, and whatever flow took a
// part of the line has gone, however slowly its queue drained.
constexpr std::uint64_t GONE_AFTER_US = 1000000;
// The least round trip falls by this share of itself, and by at least this
// much, only when a queue that was there before the connection's start has
// gone: a path's own jitter moves it by less, and once a flow that keeps its
// queue short drains it (as BBR does every ten seconds) it falls no further.
constexpr std::uint64_t LEAST_FELL_SHARE = 4;
constexpr std::uint64_t LEAST_FELL_US = 500;
// A smoothed round trip this much below the one at the last verdict is a
// queue that drains: the stack's average moves an eighth of the way to each
// sample, so it takes one sample under a fifth of it, or several well under
// it, and not the jitter of a queue that stands.
constexpr std::uint64_t DRAINING_NUMERATOR = 9;
constexpr std::uint64_t DRAINING_DENOMINATOR = 10;

// What one whole interval showed: when it began and ended, the bytes the
// peer had acknowledged by each and the bytes a second over it, the
// smoothed round trip at its end, the least it is judged against and the
// queue it holds over that, the stack's least round trip, the three depths
// of queue for this path, and whether the receiver fell behind.
struct Interval {
    std::uint64_t started_us;
    std::uint64_t taken_us;
    std::uint64_t started_acked;
    std::uint64_t acked;
    std::uint64_t delivered;
    std::uint64_t smoothed_rtt_us;
    std::uint64_t least_us;
    std::uint64_t queue_us;
    std::uint64_t stack_least_us;
    std::uint64_t target_us;
    std::uint64_t standing_us;
    std::uint64_t held_us;
    bool receiver_behind;
};

std::uint64_t scaled(std::uint64_t value, std::uint64_t numerator, std::uint64_t denominator) {
    return static_cast<std::uint64_t>(static_cast<double>(value) * static_cast<double>(numerator) /
                                      static_cast<double>(denominator));
}

std::uint64_t at_least(std::uint64_t value, std::uint64_t least) { return value < least ? least : value; }

std::uint64_t at_most(std::uint64_t value, std::uint64_t most) { return value > most ? most : value; }

std::uint64_t depth_of(QueueBound bound, std::uint64_t min_rtt_us) {
    return at_least(min_rtt_us / bound.share, bound.floor_us);
}

std::uint64_t at_least_floor(const RateControl& control, std::uint64_t rate) {
    return at_least(rate, at_least(control.best_delivered / FLOOR_DIVISOR, FLOOR_MINIMUM));
}

std::uint64_t floor_of(const RateControl& control) { return at_least_floor(control, 0); }

// The time between a capped flow's bursts where each carries one segment.
std::uint64_t wait_for_the_next_burst(const RateControl& control, const PathSample& sample) {
    if (control.rate == RATE_UNLIMITED || 2 * std::uint64_t{sample.segment_bytes} <= BURST_MOST_BYTES) return 0;
    return scaled(sample.segment_bytes, 1000000, control.rate);
}

// Paced alone at any rate down to the floor, the flow sees a round trip
// close to its least (0.1 to 0.9 ms on a 100 Mbit/s link at 0.2 to 6.4
// MB/s): a burst carries two segments or more, a receiver's wait for a
// second segment does not show in it, and all above the least is queue.
// Where a burst carries one, that wait is no queue either. The least is
// the stack's, or a longer path's, whose depths of queue are a longer
// path's too.
Interval measure(const RateControl& control, const PathSample& sample, std::uint64_t elapsed_us) {
    std::uint64_t least_us = at_least(sample.min_rtt_us, control.risen_base_us);
    std::uint64_t unqueued_us = least_us + wait_for_the_next_burst(control, sample);
    std::uint64_t queue_us = sample.smoothed_rtt_us > unqueued_us ? sample.smoothed_rtt_us - unqueued_us : 0;
    std::uint64_t standing_us = depth_of(STANDING_QUEUE, least_us);
    return {control.interval_started_us,
            sample.taken_us,
            control.interval_acked,
            sample.bytes_acked,
            scaled(sample.bytes_acked - control.interval_acked, 1000000, elapsed_us),
            sample.smoothed_rtt_us,
            least_us,
            queue_us,
            sample.min_rtt_us,
            depth_of(QUEUE_TARGET, least_us),
            standing_us,
            at_least(standing_us, at_most(depth_of(HELD_QUEUE, least_us), PATH_JITTER_US)),
            control.receiver_behind};
}

// Growth never takes the cap far above what the flow delivers, where it
// would no longer mean anything, nor lets that bring the cap down.
std::uint64_t grown_to(const RateControl& control, std::uint64_t grown, const Interval& now) {
    return at_most(grown, at_least(at_least_floor(control, 2 * now.delivered), control.rate));
}

// The flow that made the queue has stopped or backed right off, so a cap
// under the path's scale grows by a quarter, up to that scale, while what it
// carried keeps up, and holds while it does not, however deep the queue
// still is. Waiting for the smoothed round trip to fall under the target
// would take seconds at the floor, where an acknowledgement comes about once
// a piece.
std::uint64_t after_a_drain(const RateControl& control, const Interval& now) {
    if (now.delivered < scaled(control.rate, 3, 4)) return control.rate;
    return grown_to(control, at_most(scaled(control.rate, 5, 4), control.best_delivered), now);
}

bool stalled(const RateControl& control, const Interval& now) {
    return now.delivered < control.last_delivered / STALL_DIVISOR;
}

// Over the target at one look alone, the cap holds: a busy forwarder lets
// the packets through in bursts, and on a 20 ms line a stall stands 8 to 14
// ms over the least for a look and is gone at the next, while what the
// stalled look delivered is a third of the line's rate. A flow that fills
// the queue keeps it there for many. Falling more slowly than a drain, the
// cap holds too, and at a second look that stalled: a stall that lasts two
// looks stands 20 to 30 ms over the least while it lets through a
// fortieth of the line, and its backlog comes at the next look. Otherwise
// the cap falls below what got through, to half of it far over, where a
// flow that fills the queue (cubic's start) is there and the sender is out
// of its way in a few intervals, not twenty.
std::uint64_t over_the_target(const RateControl& control, const Interval& now) {
    if (control.last_rtt_us <= now.least_us + now.target_us) return control.rate;
    if (now.smoothed_rtt_us < control.last_rtt_us || stalled(control, now)) return control.rate;
    std::uint64_t carried = at_most(now.delivered, control.rate);
    if (now.queue_us > 2 * now.target_us) return at_least_floor(control, carried / 2);
    return at_least_floor(control, scaled(carried, 4, 5));
}

// A cap at or above any delivery the path has shown probes room nobody has
// shown to be free. A queue there, however short, may be another flow's
// whose most the least round trip holds (two BBR flows that were there
// first show only 1 to 3 ms over it), and the cap grows as slowly as beside
// a standing queue until the path shows more, and not at all while a queue
// over the standing depth stands there.
bool probing_unshown_room(const RateControl& control, const Interval& now) {
    return control.rate >= control.best_delivered && now.queue_us > now.held_us / 2;
}

// Under half the held depth at this look and the one before: the flow that
// kept a queue has gone, however slowly its queue drained (at the floor the
// smoothed round trip falls a little under 2 ms a look), and ours alone
// keeps 0.4 to 1.2 ms under a cap the link carries. A flow that keeps its
// queue short and is still there climbs back over it within a look: after
// a step down of ours, through 1.2 to 2 ms, or after draining it for a
// round of its own, at once.
bool stayed_drained(const RateControl& control, const Interval& now) {
    std::uint64_t fell_by_us = at_least(control.last_rtt_us, now.smoothed_rtt_us) - now.smoothed_rtt_us;
    return now.queue_us + fell_by_us <= now.held_us / 2;
}

// Fast while the cap is far below the path's scale, so that a link given
// back is filled again soon, and while the queue stays drained whatever
// the scale: the most the path has shown may be only what a start cut
// short by another flow's queue saw, and a link that flow left is the
// whole link. Slowly beside a queue of another flow's depth (the held one:
// on a 20 ms line in a busy hour the line's own jitter stands over the
// standing depth at most looks, and a cap that grew a fiftieth at each took
// seconds to climb back to the line) or a flow that took its part, or into
// room no delivery has shown, and not at all there beside such a queue.
std::uint64_t growth(const RateControl& control, const Interval& now) {
    bool queued = now.queue_us > now.held_us, unshown = probing_unshown_room(control, now);
    if (unshown && queued) return control.rate;
    if (queued || control.beside_a_flow || unshown) return scaled(control.rate, 51, 50);
    if (control.rate < control.best_delivered / 2 || stayed_drained(control, now)) return scaled(control.rate, 5, 4);
    return scaled(control.rate, 21, 20);
}

bool draining(const RateControl& control, const Interval& now) {
    return now.smoothed_rtt_us <= scaled(control.last_rtt_us, DRAINING_NUMERATOR, DRAINING_DENOMINATOR);
}

bool was_bound(const RateControl& control) { return control.last_delivered >= scaled(control.last_rate, 9, 10); }

// A tenth short of a cap the link carried, while a queue of another flow's
// depth stands, and not a stall. Half of what an interval delivers was sent
// under the cap of the interval before, a round trip earlier, so a cap just
// raised is judged as the one before. The depth is the held one: on a 20 ms
// line in a busy hour the line's own jitter stands over the standing depth
// at most looks, and the line lets a tenth less through at every other, so
// that two such looks took the cap down to them every few tenths of a
// second; on a short path, and from 40 ms on, the two depths are the same.
bool short_under_a_queue(const RateControl& control, const Interval& now) {
    return now.queue_us > now.held_us && now.delivered < scaled(at_most(control.rate, control.last_rate), 9, 10) &&
           !stalled(control, now);
}

// Such a shortfall for a second interval: the link is full. One interval
// is not enough: BBR paces at three quarters for a round trip in each of
// its cycles, a busy forwarder stalls the path for a moment, and a path's
// own jitter stands over the standing depth now and then at any cap.
bool the_link_is_full(const RateControl& control, const Interval& now) {
    return control.fell_short && short_under_a_queue(control, now);
}

// What this look and the one before carried, bytes a second. One of them
// may be a stall of a busy forwarder, which on a 20 ms line delivers a
// twentieth of the look before, and the backlog arrives at the next, which
// alone shows up to twice the line's rate (840 Mbit/s on a line that
// carries 450).
std::uint64_t over_two_looks(const RateControl& control, const Interval& now) {
    return (control.last_delivered + now.delivered) / 2;
}

// At a cap this low an interval holds a piece or two, and what it delivered
// says little about the cap: a piece late by a few milliseconds is a
// shortfall of half. Growth there is bounded by twice the delivery alone.
bool within_a_few_floors(const RateControl& control) { return control.rate < SHORT_FLOOR_MULTIPLE * floor_of(control); }

// The flow delivers a tenth less than its cap, or than the cap it last
// carried where that is lower, short of the path's scale, with no queue over
// the target to say why, and the path did not stall: a stall ends a
// shortfall under way.
bool short_of_the_cap(const RateControl& control, const Interval& now) {
    return now.queue_us <= now.target_us && !within_a_few_floors(control) &&
           now.delivered < scaled(at_most(control.rate, control.carried_rate), 9, 10) &&
           now.delivered < scaled(control.best_delivered, 9, 10) && !stalled(control, now);
}

// A queue of another flow's short depth has stood for HELD_FOR_US.
bool a_queue_held(const RateControl& control, const Interval& now) {
    return now.queue_us > now.held_us && control.held_since_us != 0 &&
           now.taken_us - control.held_since_us >= HELD_FOR_US;
}

// Such a queue while the cap is at half the scale the path showed or more:
// whose it is, a step down tells.
bool a_queue_held_at_the_scale(const RateControl& control, const Interval& now) {
    return a_queue_held(control, now) && control.rate >= control.best_delivered / 2;
}

// Such a queue while the cap is far below the scale: ours alone there keeps
// under 2 ms, so it is another flow's (BBR that was there first keeps 4 to
// 7 ms on a short path), and the cap gives way to it as beside a flow that
// showed itself, not a fiftieth at a time.
bool a_queue_held_far_below_the_scale(const RateControl& control, const Interval& now) {
    return a_queue_held(control, now) && control.rate < control.best_delivered / 2;
}

// Short of the cap for longer than our own congestion control takes to
// follow a cap that grew (BBR probes a quarter higher every eight round
// trips, and the cap does not grow while it lags): another flow took a part
// of the line, though no queue shows it (it keeps its queue short, or the
// queue was there before ours and the least round trip holds it).
bool a_flow_took_part(const RateControl& control, const Interval& now) {
    std::uint64_t lasting_us = at_least(SHORT_FOR_RTTS * now.smoothed_rtt_us, SHORT_FOR_US);
    return control.short_since_us != 0 && now.taken_us - control.short_since_us >= lasting_us;
}

// What the flow delivered over the whole of such a shortfall: on a line that
// lets the packets through in bursts one look of it may carry a third of
// the look before (less, and it was a stall, which ended the shortfall).
std::uint64_t delivered_while_short(const RateControl& control, const Interval& now) {
    return scaled(now.acked - control.short_acked, 1000000, now.taken_us - control.short_since_us);
}

// A queue drained by more than its standing depth: whatever made it has
// stopped or backed right off, or, if the queue stands again at the next
// look, paused for a round.
bool a_queue_drained(const RateControl& control, const Interval& now) {
    return draining(control, now) && control.last_rtt_us > now.smoothed_rtt_us + now.standing_us;
}

// The stack's least round trip fell by more than a path's jitter moves it.
bool the_least_fell(const RateControl& control, const Interval& now) {
    std::uint64_t before = control.last_least_us;
    return now.stack_least_us < before &&
           before - now.stack_least_us > at_least(before / LEAST_FELL_SHARE, LEAST_FELL_US);
}

// A refill ends once a queue builds again (ours at the line, or a flow
// that is still there): the smoothed round trip a standing depth over the
// lowest it fell to, not the jitter of one that still falls. A delivery
// short of the cap does not end it: at the floor an interval may hold one
// burst or none, and the growth never runs far ahead of what gets through.
bool the_refill_goes_on(const RateControl& control, const Interval& now) {
    return now.smoothed_rtt_us <= control.refill_lowest_us + now.standing_us;
}

// A quarter more each interval of a refill, never far above what gets
// through.
std::uint64_t refilled(const RateControl& control, const Interval& now) {
    return grown_to(control, scaled(control.rate, 5, 4), now);
}

// One interval's verdict while the cap is in force. A link that carried
// less than a cap it had carried before, while a queue stands, is full: the
// cap comes down to what it carried, so that the flow that made the queue
// keeps the rest; a flow that falls short of a cap it has not reached yet
// (its own congestion control following it, or backing off after a loss)
// leaves the cap as it is. A queue that stands while the cap is far below
// the path's scale is another flow's, which may keep its queue as short as
// it likes and give way to whatever we add (BBR once its least round trip is
// fresh, or from before our start, when the least round trip holds a part
// of its queue): a queue of such a flow's depth, deeper than a long path's
// own jitter, takes the cap down slowly, and beside a flow that showed
// itself (it took a part of the line, or its queue outlasted a step down)
// fast, down to the floor. While a step down tells whose a short queue is,
// the cap holds. A refill, once the least round trip fell, comes before all
// of these: the smoothed round trip they judge by still lags.
std::uint64_t next_rate(const RateControl& control, const Interval& now) {
    bool standing = now.queue_us > now.standing_us, telling = control.telling_since_us != 0;
    if (standing && draining(control, now) && control.rate < control.best_delivered && !telling)
        return after_a_drain(control, now);
    if (now.queue_us > now.target_us) return over_the_target(control, now);
    if (telling) return control.rate;
    if (a_flow_took_part(control, now))
        return at_least_floor(control, scaled(delivered_while_short(control, now), 4, 5));
    if (a_queue_held_at_the_scale(control, now)) return at_least_floor(control, scaled(now.delivered, 3, 4));
    if (the_link_is_full(control, now)) return at_least_floor(control, over_two_looks(control, now));
    if (now.queue_us > now.held_us && control.beside_a_flow && now.delivered <= scaled(control.rate, 11, 10))
        return at_least_floor(control, scaled(now.delivered, 4, 5));
    if (now.queue_us > now.held_us && now.delivered < control.best_delivered / 2)
        return at_least_floor(control, scaled(control.rate, 49, 50));
    if (now.delivered < scaled(control.rate, 9, 10) && !within_a_few_floors(control)) return control.rate;
    return grown_to(control, growth(control, now), now);
}

// How long the cap stays at its floor once the start found the path full.
std::uint64_t measuring_for(const Interval& now) {
    if (now.least_us < LONG_PATH_US) return MEASURE_FOR_US;
    return at_most(MEASURE_FOR_US, MEASURE_FOR_RTTS * now.least_us);
}

// The stack finds the size of the path by itself; the cap takes over once a
// queue says the path is full. A look in which the receiver fell behind says
// nothing of the path: a start ended there would take the receiver's pace
// for the path's scale, and its floor with it. The start may end in a look
// a busy forwarder stalled, which delivers a twentieth of the looks before:
// the cap goes on from no less than half the most a look of the start
// carried, not from the stall's, which is the floor. One look over the
// target alone ends nothing: at the start of a 20 ms line in a busy hour the
// path's own jitter stands 5 to 55 ms over the least for a look, at the
// first windows, after a stall or on its own, while the flow carries a
// third of the line or less. Where the least is so long that the start's
// target is its most (64 ms or more), one look does: such a least may hold
// another flow's full queue (cubic's, there first), and waiting for a
// second look over its swing let the start take a tenth of that flow's
// line for a second more.
void judge_the_start(RateControl& control, const Interval& now) {
    if (now.receiver_behind) return;
    if (now.delivered > scaled(control.best_delivered, 5, 4)) control.flat_intervals = 0;
    else ++control.flat_intervals;
    control.best_delivered = at_least(control.best_delivered, now.delivered);
    bool full = control.flat_intervals >= FLAT_INTERVALS_FULL && now.queue_us > now.standing_us;
    bool queued = now.queue_us > at_most(now.target_us, START_TARGET_MOST_US);
    bool deep_least = now.target_us >= START_TARGET_MOST_US;
    bool queued_enough = queued && (control.queued_before || deep_least);
    control.queued_before = queued;
    if (!queued_enough && !full) return;
    control.phase = RatePhase::MEASURING;
    control.resume_rate = at_least_floor(control, scaled(at_least(now.delivered, control.best_delivered / 2), 4, 5));
    control.rate = floor_of(control);
    control.measuring_until_us = now.taken_us + at_least(2 * now.smoothed_rtt_us, measuring_for(now));
}

// The cap at its floor until the least round trip has had its time; then
// the cap the start left, judged against that least from here on.
void measure_the_path(RateControl& control, const Interval& now) {
    if (now.taken_us < control.measuring_until_us) return;
    control.phase = RatePhase::YIELDING;
    control.rate = control.resume_rate;
    control.carried_rate = control.rate;
    control.last_rate = control.rate;
    control.last_delivered = control.rate;
    control.last_rtt_us = now.smoothed_rtt_us;
    control.last_least_us = now.stack_least_us;
}

// The queue's range while it stands still over the target at the floor,
// judged by the lowest it falls to in each second: a path's own jitter
// lifts the smoothed round trip for an interval or two now and then (by 5
// to 13 ms over a 70 ms path, at the floor, where an interval is a burst or
// two), which says nothing of a queue that moves, while a flow that fills
// the queue moves its lowest too, and one that keeps it short drains it.
// Within a few floors the cap counts as at its floor: the jitter's fall looks
// like a queue that drains, and lifts the cap a quarter for an interval.
// Standing still long enough, its least is the path's new least.
void watch_the_path(RateControl& control, const Interval& now) {
    if (now.queue_us <= now.target_us || !within_a_few_floors(control)) {
        control.still_since_us = 0;
        return;
    }
    if (control.still_since_us == 0) {
        control.still_since_us = control.still_second_since_us = now.started_us;
        control.still_lowest_us = UINT64_MAX;
        control.still_highest_us = 0;
        control.still_second_lowest_us = now.smoothed_rtt_us;
        return;
    }
    control.still_second_lowest_us = at_most(control.still_second_lowest_us, now.smoothed_rtt_us);
    if (now.taken_us - control.still_second_since_us < STILL_SECOND_US) return;
    std::uint64_t second_lowest = control.still_second_lowest_us, second_since = control.still_second_since_us;
    control.still_second_since_us = now.taken_us;
    control.still_second_lowest_us = UINT64_MAX;
    std::uint64_t lowest = at_most(control.still_lowest_us, second_lowest);
    std::uint64_t highest = at_least(control.still_highest_us, second_lowest);
    if (highest - lowest > at_least(lowest / STILL_SHARE, STILL_WIDTH_US)) {
        control.still_since_us = second_since;
        control.still_lowest_us = control.still_highest_us = second_lowest;
        return;
    }
    control.still_lowest_us = lowest;
    control.still_highest_us = highest;
    if (now.taken_us - control.still_since_us < STILL_FOR_US) return;
    control.risen_base_us = lowest;
    control.still_since_us = 0;
}

// Since when a condition has held, counted from the start of the interval
// it first held in; 0 once it does not.
void note_since(std::uint64_t& since_us, bool holds, const Interval& now) {
    if (!holds) since_us = 0;
    else if (since_us == 0) since_us = now.started_us;
}

// A flow still growing towards its cap follows it: our own congestion
// control, after a moment at the floor or a cap that came down and went up,
// climbs a quarter every eight round trips or so, which on a long path takes
// seconds. Held under the cap, never an eighth over the most it delivered
// since it fell short, it shares the line with someone.
void note_shortfall(RateControl& control, const Interval& now) {
    if (!short_of_the_cap(control, now)) {
        control.short_since_us = 0;
        return;
    }
    if (control.short_since_us != 0 && now.delivered <= scaled(control.short_most, 9, 8)) {
        control.short_most = at_least(control.short_most, now.delivered);
        return;
    }
    control.short_since_us = now.started_us;
    control.short_acked = now.started_acked;
    control.short_most = now.delivered;
}

// The queue that stands again after a step down, not falling, is another
// flow's; one that stayed drained was ours, as is one that says neither for
// as long as a flow that probes for room takes to find it.
void tell_whose_queue(RateControl& control, const Interval& now) {
    bool stands = now.queue_us > now.held_us && !draining(control, now);
    std::uint64_t telling_for_us = at_least(TELL_FOR_RTTS * now.smoothed_rtt_us, TELL_FOR_US);
    if (stands) control.beside_a_flow = true;
    if (stands || stayed_drained(control, now) || now.taken_us - control.telling_since_us >= telling_for_us)
        control.telling_since_us = 0;
}

// The look the next one is judged against, under the cap it had.
void remember_the_look(RateControl& control, const Interval& now) {
    control.last_rtt_us = now.smoothed_rtt_us;
    control.last_least_us = now.stack_least_us;
    control.last_rate = control.rate;
    control.last_delivered = now.delivered;
    if (was_bound(control)) control.carried_rate = control.rate;
}

// A look in which the receiver fell behind: the cap holds, no shortfall or
// queue counts as another flow's, and the next look is judged against this
// one.
void follow_the_receiver(RateControl& control, const Interval& now) {
    control.short_since_us = 0;
    control.held_since_us = 0;
    control.fell_short = false;
    remember_the_look(control, now);
}

void judge_the_cap(RateControl& control, const Interval& now) {
    if (now.receiver_behind) {
        follow_the_receiver(control, now);
        return;
    }
    if (control.telling_since_us != 0) tell_whose_queue(control, now);
    if (a_queue_held_far_below_the_scale(control, now)) control.beside_a_flow = true;
    note_since(control.no_queue_since_us, now.queue_us <= now.held_us, now);
    bool gone = control.no_queue_since_us != 0 && now.taken_us - control.no_queue_since_us >= GONE_AFTER_US;
    bool its_queue_went = control.its_queue_stood && stayed_drained(control, now);
    if ((control.drained && now.queue_us <= now.held_us) || its_queue_went || gone) control.beside_a_flow = false;
    control.drained = a_queue_drained(control, now);
    note_shortfall(control, now);
    if (the_least_fell(control, now)) {
        control.refilling = true;
        control.refill_lowest_us = now.smoothed_rtt_us;
    }
    if (control.refilling && !the_refill_goes_on(control, now)) control.refilling = false;
    if (control.refilling) control.refill_lowest_us = at_most(control.refill_lowest_us, now.smoothed_rtt_us);
    std::uint64_t rate = control.refilling ? refilled(control, now) : next_rate(control, now);
    // A verdict taken starts its signal's count again.
    if (a_flow_took_part(control, now)) {
        control.beside_a_flow = true;
        control.short_since_us = 0;
    }
    if (a_queue_held_at_the_scale(control, now)) control.telling_since_us = now.taken_us;
    note_since(control.held_since_us, now.queue_us > now.held_us && !a_queue_held_at_the_scale(control, now), now);
    control.its_queue_stood = control.beside_a_flow && (control.its_queue_stood || now.queue_us > now.held_us);
    control.fell_short = !control.fell_short && was_bound(control) && short_under_a_queue(control, now);
    // The scale grows by what two looks in a row carried: against one
    // look's backlog after a stall, every later look would fall short.
    control.best_delivered = at_least(control.best_delivered, over_two_looks(control, now));
    remember_the_look(control, now);
    control.rate = rate;
    if (control.risen_base_us > now.smoothed_rtt_us) control.risen_base_us = now.smoothed_rtt_us;
    watch_the_path(control, now);
}

// Every sample counts, not only those that end an interval: a receiver
// falls behind and catches up again within a look.
void watch_the_receiver(RateControl& control, const PathSample& sample) {
    std::uint32_t window = sample.receiver_window_bytes;
    if (window > control.widest_window) control.widest_window = window;
    if (window < scaled(control.widest_window, BEHIND_NUMERATOR, BEHIND_DENOMINATOR)) control.receiver_behind = true;
}

}  // namespace

std::uint64_t step_rate_control(RateControl& control, const PathSample& sample) {
    if (control.interval_started_us == 0) {
        control.phase = RatePhase::STARTING;
        control.rate = RATE_UNLIMITED;
        control.interval_started_us = sample.taken_us;
        control.interval_acked = sample.bytes_acked;
        control.widest_window = sample.receiver_window_bytes;
        return control.rate;
    }
    watch_the_receiver(control, sample);
    std::uint64_t elapsed_us = sample.taken_us - control.interval_started_us;
    std::uint64_t interval_us = at_least(2 * static_cast<std::uint64_t>(sample.smoothed_rtt_us), SHORTEST_INTERVAL_US);
    // Too soon, or nothing acknowledged: nothing learnt, and the interval
    // goes on.
    if (elapsed_us < interval_us || sample.bytes_acked == control.interval_acked) return control.rate;
    Interval now = measure(control, sample, elapsed_us);
    control.interval_started_us = sample.taken_us;
    control.interval_acked = sample.bytes_acked;
    control.receiver_behind = false;
    if (control.phase == RatePhase::STARTING) judge_the_start(control, now);
    else if (control.phase == RatePhase::MEASURING) measure_the_path(control, now);
    else judge_the_cap(control, now);
    return control.rate;
}
