"""The statistics: each figure's spread over the rounds, the verdict of one
tool against another, and the goals, all by one rule that a reader can
check from the min and max columns."""

import collections
import dataclasses
import statistics

GiB = 1 << 30

# Fewer rounds than this give no verdict at all: with two, a single slow
# round decides.
VERDICT_ROUNDS = 3
VERDICT_RULE = ("kalmirod won or lost against a tool only where their ranges are apart,\n"
                "every round of one better than every round of the other; otherwise even")

Spread = collections.namedtuple("Spread", "low median high")


def spread(values):
    """A figure's least, median and largest value over the rounds; None for a
    figure the tool does not have."""
    values = [value for value in values if value is not None]
    return Spread(min(values), statistics.median(values), max(values)) if values else None


def megabytes(count):
    return count / 1e6 if count is not None else None


def summarize(runs, size):
    """The loopback figures of one tool's runs, each as a Spread."""
    gibs = size / GiB
    return {
        "wall": spread(run.wall for run in runs),
        "rate": spread(size / 1e9 / run.wall for run in runs),
        "cpu": spread(run.cpu for run in runs),
        "send_cpu": spread(run.send_cpu for run in runs),
        "receive_cpu": spread(run.receive_cpu if run.receive_rss is not None else None for run in runs),
        "receive_cpu_gib": spread(run.receive_cpu / gibs if run.receive_rss is not None else None
                                  for run in runs),
        "send": spread(megabytes(run.send_rss) for run in runs),
        "receive": spread(megabytes(run.receive_rss) for run in runs),
        "cache": spread(megabytes(run.cache_growth) for run in runs),
        "dirty": spread(megabytes(run.dirty_peak) for run in runs),
        "durable": spread(run.durable for run in runs),
    }


def summarize_two_hosts(runs, size):
    return {"wall": spread(run.wall for run in runs), "rate": spread(size / 1e6 / run.wall for run in runs),
            "rtt": spread(run.rtt for run in runs), "retransmitted": spread(run.retransmitted for run in runs)}


def ratio(mine, theirs):
    return f"{mine.median / theirs.median:.2f}x" if mine and theirs and theirs.median else "-"


def ranges(mine, theirs, form):
    """How far apart two ranges are: the gap between them, or the length they
    share."""
    distance = max(mine.low, theirs.low) - min(mine.high, theirs.high)
    # abs: ranges that only touch share a length of 0, not of -0.
    return f"gap {form.format(distance)}" if distance > 0 else f"overlap {form.format(abs(distance))}"


def verdict(kalmirod, other, less_is_better):
    """kalmirod's against another tool, by VERDICT_RULE."""
    if kalmirod.high < other.low:
        return "won" if less_is_better else "lost"
    if other.high < kalmirod.low:
        return "lost" if less_is_better else "won"
    return "even"


def judge(kalmirod, others, most):
    """A timed goal, kalmirod's figure at most `most` times each other's, by
    the verdict rule."""
    if all(kalmirod.high < most * other.low for other in others):
        return "met"
    if any(kalmirod.low > most * other.high for other in others):
        return "missed"
    return "not shown by this run"


# Where a goal is judged: the table of each kind of loopback run.
DISK = "on the disk"
DISK_TO_DISK = "from the disk to the disk"
MEMORY = "in memory"
PIPE = "pipe source"
COMMAND = "into a command"


@dataclasses.dataclass(frozen=True)
class TimedGoal:
    """kalmirod's figure at most `most` times each of the other tools', or
    of a fixed figure (`fixed`, by place) that a run of an earlier program
    measured; judged by the verdict rule."""
    text: str
    figure: str
    others: tuple
    most: float
    places: tuple
    fixed: dict = dataclasses.field(default_factory=dict)
    unit: str = "s"


@dataclasses.dataclass(frozen=True)
class MemoryGoal:
    """kalmirod's largest figure of the rounds under (or, with inclusive, at
    most) a bound in MB: memory does not vary with the machine's noise as
    times do, so one round judges it."""
    text: str
    figure: str
    most: float
    places: tuple
    inclusive: bool = False


def memory_status(goal, peak):
    met = peak <= goal.most if goal.inclusive else peak < goal.most
    return "met" if met else "missed"


def goal_references(goal, summaries, place):
    """The figures a timed goal bounds kalmirod's by, with their names; a
    fixed figure is a range of one value."""
    if goal.fixed:
        value = goal.fixed.get(place)
        return [(goal.others[0], Spread(value, value, value) if value is not None else None)]
    return [(name, summaries[name][goal.figure]) for name in goal.others]


def goals_for(goals, place):
    return [goal for goal in goals if place in goal.places]
