"""kalmirod's goals, each judged in the tables of the places it names. A
timed goal bounds kalmirod's figure by a multiple of other tools' and is
judged by the verdict rule: met when kalmirod's worst round is inside the
bound of the others' best, missed when its best round is outside the bound
of their worst, otherwise not shown by the run. cp's one buffered copy into
the page cache is the floor of any receiver that writes a new file, so the
bound to cp is a margin above it and the speed-ups over nc and socat are
what a receiver as fast as cp leaves room for. dd with O_DIRECT writes at
the disk's own pace, which no copy that ends on the disk can beat."""

from benchlib.stats import COMMAND, DISK, DISK_TO_DISK, MEMORY, PIPE, MemoryGoal, TimedGoal
from benchlib.tools import DD_DIRECT, NETCAT, NETWORK_TOOLS, PIPE_NETCAT, PIPE_SOCAT, SOCAT, TAR_NETCAT, TAR_SOCAT

# The receiver's CPU seconds per GiB of the program as of commit ca4fa22,
# whose receiver reads into its buffer and writes the file from there, and
# leaves the writeback to the kernel's flusher threads: the medians of 5
# pinned rounds of 2 GiB on 19 December 2026, on a quiet machine, just
# before the same run of the program with the zero-copy receive (ranges
# 0.14-0.74 on the disk, 0.19-0.32 in memory).
RECEIVER_CPU_PER_GIB_BEFORE = {DISK: 0.155, MEMORY: 0.204}

# On the disk kalmirod ends once the file is durable, which the other tools
# leave to the kernel for after they have ended, so their speed is compared
# there by the time until the copy is durable: each tool followed by a sync.
TIMED_GOALS = [
    TimedGoal("wall time within 1.05x cp's", "wall", ("cp",), 1.05, (MEMORY,)),
    TimedGoal(f"until durable 1.5x faster than {NETCAT}", "durable", (NETCAT,), 1 / 1.5, (DISK,)),
    TimedGoal(f"until durable faster than {SOCAT}", "durable", (SOCAT,), 1, (DISK,)),
    TimedGoal("the least CPU of the network tools", "cpu", tuple(NETWORK_TOOLS[1:]), 1, (DISK,)),
    TimedGoal("until durable within 1.1x cp + sync", "durable", ("cp",), 1.1, (DISK, DISK_TO_DISK)),
    TimedGoal(f"until durable within 1.2x {DD_DIRECT}", "durable", (DD_DIRECT,), 1.2, (DISK, DISK_TO_DISK)),
    TimedGoal("receiver CPU per GiB at most 0.6x ca4fa22's", "receive_cpu_gib", ("ca4fa22",), 0.6,
              (DISK, MEMORY), fixed=RECEIVER_CPU_PER_GIB_BEFORE),
    TimedGoal("the least sender CPU of the three", "send_cpu", (PIPE_NETCAT, PIPE_SOCAT), 1, (PIPE,)),
    # Into tar: the receiving end's work, its tar's included, and no slower
    # than the faster pipeline.
    TimedGoal("the least receiver CPU of the three", "receive_cpu", (TAR_NETCAT, TAR_SOCAT), 1, (COMMAND,)),
    TimedGoal("wall time no worse than the fastest", "wall", (TAR_NETCAT, TAR_SOCAT), 1, (COMMAND,)),
]
# Memory does not vary with the noise of the machine, so one round judges
# these, by the largest figure of the rounds, in MB. The page cache and
# dirty memory are the machine's: other work that writes meanwhile counts.
MEMORY_GOALS = [
    MemoryGoal("sender peak RSS under 8 MB", "send", 8, (DISK,)),
    MemoryGoal("receiver peak RSS under 48 MB", "receive", 48, (DISK,)),
    MemoryGoal("page cache growth over both ends at most 256 MB", "cache", 256, (DISK_TO_DISK,), inclusive=True),
    MemoryGoal("dirty memory at most 64 MB", "dirty", 64, (DISK, DISK_TO_DISK), inclusive=True),
]
GOALS = TIMED_GOALS + MEMORY_GOALS
