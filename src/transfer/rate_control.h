// The sender's own yielding: between pieces of the body it looks at what the
// connection reports about its path and caps the rate the stack may send at,
// so that a queue other traffic shares stays short and a flow that wants the
// link gets it. Pure arithmetic over samples: nothing here calls the system.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The cap that leaves the stack's own congestion control in charge.
inline constexpr std::uint64_t RATE_UNLIMITED = UINT64_MAX;

enum class RatePhase : std::uint8_t {
    STARTING,   // no cap yet: the stack's own start finds the size of the path
    MEASURING,  // the cap at its floor for a moment: the least round trip
                // becomes the path's, not a queue that was there before ours
    YIELDING,   // a cap follows the path's queue and what it delivers
};

// Everything the controller remembers between samples. Zero is the state
// before the first sample.
struct RateControl {
    RatePhase phase;
    // The cap now in force, bytes a second; RATE_UNLIMITED while STARTING.
    std::uint64_t rate;
    // Where the current measuring interval began: the sample's clock and the
    // bytes the peer had acknowledged by then. taken_us 0: no interval yet.
    std::uint64_t interval_started_us;
    std::uint64_t interval_acked;
    // The widest window the receiver has offered, and whether a sample since
    // the interval began found it shrunk well below that: the receiver fell
    // behind its reading.
    std::uint32_t widest_window;
    bool receiver_behind;
    // The highest delivery rate of any whole interval of the start, and
    // after it of any two in a row, bytes a second: the scale of the path,
    // from which the floor of the cap is taken.
    std::uint64_t best_delivered;
    // MEASURING: until when (the sample's clock), and the cap to go on
    // from after it, taken from what the start delivered at its end, or
    // half its best look where the end stalled.
    std::uint64_t measuring_until_us;
    std::uint64_t resume_rate;
    // The cap and the delivery rate of the interval before: whether the cap
    // bound the flow then, and whether raising it made a difference.
    std::uint64_t last_rate;
    std::uint64_t last_delivered;
    // The cap in force at the last look that carried nine tenths of it: a
    // shortfall is judged against no higher cap. A cap grown into room the
    // path never gave (a quarter over a look that carried its cap) is no cap
    // another flow holds the flow under, and on a 20 ms line in a busy hour
    // the line carries a tenth less than such a cap for many looks in a row.
    std::uint64_t carried_rate;
    // The smoothed round trip at the last verdict: whether a queue drains.
    std::uint64_t last_rtt_us;
    // The interval before fell short of a cap the link had carried, while a
    // queue stood: a second such interval says the link is full.
    bool fell_short;
    // STARTING: intervals in a row whose delivery did not grow by a quarter
    // over best_delivered; the path is full after a few.
    std::uint32_t flat_intervals;
    // STARTING: the look before stood over the start's target. One look
    // alone may be the path's own jitter or a stall's backlog.
    bool queued_before;
    // Another flow showed itself without a queue over the target (one that
    // keeps its queue short, or whose queue was there before ours, so that
    // the least round trip holds it): a delivery short of the cap lasted, a
    // short queue outlasted a step down of the cap, or one stood while the
    // cap was far below the path's scale. Its short queue then takes the
    // cap down, and the cap grows slowly, until a queue drains and stays
    // drained, or none of its depth stands for a second.
    bool beside_a_flow;
    // A queue drained at the last verdict: the next says whose it was. Gone
    // under the held depth still, it was a flow that stopped or backed off;
    // back over it, a flow that keeps its queue short drained it for a
    // round (BBR's at three quarters of its rate) and is still there.
    bool drained;
    // Beside such a flow, a queue of its depth (the held depth) has stood
    // since it showed itself, and may drain too slowly for a look to count
    // as a drain; a flow shown only by a shortfall keeps none.
    bool its_queue_stood;
    // Since when (taken_us) the flow has delivered less than its cap, short
    // of the path's scale, with no queue to say why, and not grown by an
    // eighth over the most it delivered since (short_most, bytes a second);
    // 0 while it has not. And the bytes the peer had acknowledged by then.
    std::uint64_t short_since_us;
    std::uint64_t short_most;
    std::uint64_t short_acked;
    // Since when a queue of another flow's short depth (the held depth) has
    // stood; 0 while none has, and again once a step down has been taken.
    std::uint64_t held_since_us;
    // Since when no queue of another flow's depth (the held depth) has
    // stood; 0 while one stands.
    std::uint64_t no_queue_since_us;
    // Since when (taken_us) the cap has stepped down to tell whose such a
    // queue is; 0 while it does not. A step down drains either for a look,
    // since another flow takes the room only as it probes for more: ours
    // stays drained, another's stands again. The cap holds until a look
    // says.
    std::uint64_t telling_since_us;
    // A queue over the target that stands still while the cap is at its
    // floor: since when (taken_us, 0 while there is none), and the range of
    // the lowest smoothed round trip of each whole second since then; the
    // second under way, since when and its lowest (UINT64_MAX: none yet).
    std::uint64_t still_since_us;
    std::uint64_t still_lowest_us;
    std::uint64_t still_highest_us;
    std::uint64_t still_second_since_us;
    std::uint64_t still_second_lowest_us;
    // The stack's least round trip at the last verdict: whether it fell.
    std::uint64_t last_least_us;
    // The least round trip fell well below where it was: the queue our start
    // measured against (a flow that was there before) has gone, and the
    // smoothed round trip, which at a low cap moves a few samples a second,
    // lags behind. The cap grows fast until a new queue builds over the
    // lowest smoothed round trip since (refill_lowest_us).
    bool refilling;
    std::uint64_t refill_lowest_us;
    // The least round trip of a path that grew longer (a new route), taken
    // from a queue that stood still long enough; 0 while the stack's own
    // least holds. It follows the smoothed round trip down.
    std::uint64_t risen_base_us;
};

// Feeds one sample; returns the cap to set, bytes a second, or
// RATE_UNLIMITED for none. Between interval ends the cap stays as it was.
std::uint64_t step_rate_control(RateControl& control, const PathSample& sample);
