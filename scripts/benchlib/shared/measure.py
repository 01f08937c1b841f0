"""The measurement: the rounds on the routed path (each foreground alone,
each copy alone and beside each foreground, kalmirod arriving beside a
foreground that was there first, ping under all of them), the round trip
that rises under kalmirod alone, and the two-host line, as lists of figures
by name."""

import collections
import os
import subprocess
import time

from benchlib.run import MiB, Failure, make_source, netns_argv
from benchlib.shared.flows import (COPIES, Copy, ForegroundFlow, Ping, Sampler, end_iperf3_server, foreground,
                                   start_iperf3_server)
from benchlib.shared.testbed import (BOTTLENECK_BYTES, LINE_RECEIVER, LINE_SENDER, RECEIVER, SENDER, build_line,
                                     build_router, set_line_delay)

Foreground = collections.namedtuple("Foreground", "congestion streams")
# The foregrounds, by name: one iperf3 stream of each congestion control,
# and two bbr streams at once.
FOREGROUNDS = {"cubic": Foreground("cubic", 1), "bbr": Foreground("bbr", 1), "reno": Foreground("reno", 1),
               "two bbr": Foreground("bbr", 2)}
# Beside every copy, in one order (the copy first); kalmirod meets every
# foreground, in both orders.
EVERY_COPY_FOREGROUNDS = ("cubic", "bbr")
ROUND_TRIPS = (0, 20, 100)
# The round trip kalmirod starts on alone, and how much it rises by.
RISE_BASE_MS = 20
RISE_MS = 50
# A copy is back once it carries this share of the line.
REFILL_SHARE = 0.9


class Phases:
    """How long each phase runs, in seconds, and the sizes moved."""

    def __init__(self, short):
        self.alone = 4 if short else 10
        self.foreground = 4 if short else 15
        self.refill = 4 if short else 8
        # How long a foreground that is there first runs alone, and how long
        # kalmirod runs after the round trip rose.
        self.lead = 2 if short else 5
        self.risen = 8 if short else 35
        self.line_size = (16 if short else 256) * MiB


def end_copy(sampler, copy, destination):
    """Stops a copy and its sampler, whichever of them started, and removes
    what it wrote; the samples taken so far."""
    samples = sampler.stop() if sampler else []
    if copy:
        copy.stop()
    if os.path.exists(destination):
        os.unlink(destination)
    return samples


def rate_between(samples, begin, end):
    """Bytes a second the connection delivered from begin to end (clock of
    the samples), from the samples nearest inside."""
    inside = [sample for sample in samples if begin <= sample[0] <= end]
    if len(inside) < 2 or inside[-1][0] <= inside[0][0]:
        return None
    return (inside[-1][3] - inside[0][3]) / (inside[-1][0] - inside[0][0])


def refill_time(samples, begin, line_rate, until):
    """Seconds from begin until a half-second window of the copy's delivery
    first reaches REFILL_SHARE of the line; None when it never did."""
    for sample in samples:
        if sample[0] < begin:
            continue
        if sample[0] + 0.5 > until:
            break
        rate = rate_between(samples, sample[0], sample[0] + 0.5)
        if rate is not None and rate >= REFILL_SHARE * line_rate:
            return sample[0] - begin
    return None


def foregrounds_beside(tool):
    return tuple(FOREGROUNDS) if tool == "kalmirod" else EVERY_COPY_FOREGROUNDS


def write_samples(path, transfers):
    """kalmirod's connection as `ss` reported it, one sample a line, a
    comment naming each transfer and a blank line after it; the last column
    is the cap kalmirod had set, bits a second (0: none), for a reader to
    compare with."""
    with open(path, "w") as out:
        out.write("# taken_us smoothed_rtt_us min_rtt_us bytes_acked cap_bits\n")
        for name, samples, caps in transfers:
            out.write(f"# {name}\n")
            for (taken, rtt, minrtt, acked), (_, cap) in zip(samples, caps):
                out.write(f"{int(taken * 1e6)} {int(rtt * 1000)} {int(minrtt * 1000)} {acked} {int(cap or 0)}\n")
            out.write("\n")


def back_after(samples, begin, line_rate, until):
    """Seconds from begin until a half-second window of the copy's delivery
    reaches REFILL_SHARE of the line again after it first fell under it; 0
    when it never fell, None when it never came back."""
    fell = False
    for sample in samples:
        if sample[0] < begin:
            continue
        if sample[0] + 0.5 > until:
            break
        rate = rate_between(samples, sample[0], sample[0] + 0.5)
        if rate is None:
            continue
        if rate < REFILL_SHARE * line_rate:
            fell = True
        elif fell:
            return sample[0] - begin
    return None if fell else 0.0


def measure_shared(args, phases, scratch, log):
    """Rounds on the routed path: each foreground alone, each copy alone and
    beside each foreground, kalmirod beside each foreground that was there
    first, ping under all of them."""
    source = os.path.join(scratch, "source.bin")
    # Enough for a copy at the line's full rate through every phase.
    copy_seconds = phases.alone + len(FOREGROUNDS) * (phases.foreground + phases.refill) + 10
    make_source(source, int(BOTTLENECK_BYTES * copy_seconds * 1.1) // MiB * MiB, False)
    runs = collections.defaultdict(list)
    traces = {}
    records = {"first": [], "second": []}
    hosts = build_router(log)
    try:
        for round_number in range(args.rounds):
            last = round_number == args.rounds - 1
            idle = Ping(hosts.sender, RECEIVER)
            time.sleep(phases.alone / 2)
            runs["ping idle"].append(idle.stop())
            for name, flow in FOREGROUNDS.items():
                probe = Ping(hosts.sender, RECEIVER)
                rate, _, intervals = foreground(hosts, flow, phases.foreground, log)
                runs[f"ping under {name}"].append(probe.stop())
                runs[f"{name} alone"].append(rate)
                if last:
                    traces[f"{name} alone"] = {"foreground": [(t, r) for t, r in intervals], "copy": []}
            copies = [tool for tool in COPIES if tool in getattr(args, "copies", COPIES)]
            turn = round_number % len(copies)
            for tool in copies[turn:] + copies[:turn]:
                trace, samples, caps = shared_run(args, phases, hosts, tool, source, scratch, runs, log)
                if last:
                    traces[tool] = trace
                if tool == "kalmirod":
                    records["first"].append(("kalmirod first", samples, caps))
            if "kalmirod" in copies:
                for name in FOREGROUNDS:
                    trace, samples, caps = second_run(args, phases, hosts, name, source, scratch, runs, log)
                    if last:
                        traces[f"{name} first"] = trace
                    records["second"].append((f"{name} first", samples, caps))
    finally:
        hosts.teardown()
        os.unlink(source)
    if getattr(args, "record", None):
        write_samples(os.path.join(args.record, "kalmirod_first_samples.txt"), records["first"])
        write_samples(os.path.join(args.record, "foreground_first_samples.txt"), records["second"])
    return {"runs": runs, "traces": traces}


def copy_trace(samples, origin):
    """The copy's throughput over time, a point every five samples."""
    return [((a[0] + b[0]) / 2 - origin, (b[3] - a[3]) / (b[0] - a[0]))
            for a, b in zip(samples[::5], samples[5::5]) if b[0] > a[0]]


def cap_trace(sampler, origin):
    """The cap kalmirod set, bytes a second, where ss showed one."""
    return [(taken - origin, cap / 8) for taken, cap in sampler.caps if cap is not None]


def shared_run(args, phases, hosts, tool, source, scratch, runs, log):
    """One copy: alone, then beside each foreground in turn, each followed by
    a time alone in which it may fill the line again."""
    destination = os.path.join(scratch, "copy.bin")
    copy = Copy(tool, args.kalmirod, hosts, source, destination, RECEIVER, SENDER, log)
    sampler = Sampler(hosts.sender, copy.port)
    marks = []
    foreground_trace = []
    try:
        # Its own start first: the figures alone are of the second half.
        time.sleep(phases.alone / 2)
        probe = Ping(hosts.sender, RECEIVER)
        began = time.time()
        time.sleep(phases.alone / 2)
        runs[f"ping under {tool}"].append(probe.stop())
        marks.append(("alone", began, time.time()))
        for name in foregrounds_beside(tool):
            rate, started, intervals = foreground(hosts, FOREGROUNDS[name], phases.foreground, log)
            stopped = time.time()
            runs[f"{name} beside {tool}"].append(rate)
            # A gap between the two foregrounds, not a line across it.
            foreground_trace += [(started + t, r) for t, r in intervals] + [(stopped, float("nan"))]
            marks.append((name, started, stopped))
            time.sleep(phases.refill)
            marks.append((f"after {name}", stopped, time.time()))
        if copy.processes[1].poll() is not None:
            raise Failure(f"{tool} ended before the phases did, status {copy.processes[1].returncode}")
    finally:
        samples = end_copy(sampler, copy, destination)
    for name, begin, end in marks:
        if name == "alone":
            runs[f"{tool} alone"].append(rate_between(samples, begin, end))
        elif name.startswith("after "):
            runs[f"{tool} refill {name[6:]}"].append(refill_time(samples, begin, BOTTLENECK_BYTES, end))
        else:
            runs[f"{tool} beside {name}"].append(rate_between(samples, begin, end))
    origin = samples[0][0] if samples else time.time()
    trace = {"foreground": [(t - origin, r) for t, r in foreground_trace], "copy": copy_trace(samples, origin),
             "cap": cap_trace(sampler, origin),
             "marks": [(name, begin - origin, end - origin) for name, begin, end in marks]}
    return trace, samples, sampler.caps


def second_run(args, phases, hosts, name, source, scratch, runs, log):
    """kalmirod arriving beside a foreground that was there first: the
    foreground alone for phases.lead, kalmirod beside it until it ends, then
    kalmirod alone for phases.refill. The foreground's figure is its own
    over the time they shared, its start beside kalmirod included."""
    flow = ForegroundFlow(hosts, FOREGROUNDS[name].congestion, FOREGROUNDS[name].streams,
                          phases.lead + phases.foreground, log)
    destination = os.path.join(scratch, "copy.bin")
    copy = sampler = None
    try:
        time.sleep(phases.lead)
        copy = Copy("kalmirod", args.kalmirod, hosts, source, destination, RECEIVER, SENDER, log)
        sampler = Sampler(hosts.sender, copy.port)
        joined = time.time()
        _, intervals = flow.finish()
        stopped = time.time()
        time.sleep(phases.refill)
        if copy.processes[1].poll() is not None:
            raise Failure(f"kalmirod ended before the phases did, status {copy.processes[1].returncode}")
    finally:
        if flow.client.poll() is None:
            flow.finish()
        samples = end_copy(sampler, copy, destination)
    # The half-second intervals of the foreground, each counted once more
    # than half of it lies after kalmirod's start.
    shared = [rate for end, rate in intervals if flow.began + end - 0.25 >= joined]
    runs[f"{name} first beside kalmirod"].append(sum(shared) / len(shared) if shared else None)
    runs[f"kalmirod beside {name} first"].append(rate_between(samples, joined, stopped))
    runs[f"kalmirod refill {name} first"].append(refill_time(samples, stopped, BOTTLENECK_BYTES, time.time()))
    origin = flow.began
    trace = {"foreground": [(end, rate) for end, rate in intervals], "copy": copy_trace(samples, origin),
             "cap": cap_trace(sampler, origin) if sampler else [], "marks": [(name, joined - origin, stopped - origin)]}
    return trace, samples, sampler.caps if sampler else []


def measure_rise(args, phases, scratch, log):
    """kalmirod alone through the line with the router's queue, whose round
    trip rises by RISE_MS while it runs: seconds until it is back at
    REFILL_SHARE of the line, by round."""
    source = os.path.join(scratch, "rise.bin")
    make_source(source, int(BOTTLENECK_BYTES * (phases.alone + phases.risen + 10) * 1.1) // MiB * MiB, False)
    runs = collections.defaultdict(list)
    traces = {}
    records = []
    hosts = build_line(RISE_BASE_MS, scratch, log, bottleneck=True)
    try:
        for round_number in range(args.rounds):
            set_line_delay(hosts, RISE_BASE_MS)
            destination = os.path.join(scratch, "copy.bin")
            copy = Copy("kalmirod", args.kalmirod, hosts, source, destination, LINE_RECEIVER, LINE_SENDER, log)
            sampler = Sampler(hosts.sender, copy.port)
            try:
                began = time.time()
                time.sleep(phases.alone)
                risen = time.time()
                set_line_delay(hosts, RISE_BASE_MS + RISE_MS)
                time.sleep(phases.risen)
                if copy.processes[1].poll() is not None:
                    raise Failure(f"kalmirod ended before the round trip rose, status {copy.processes[1].returncode}")
            finally:
                samples = end_copy(sampler, copy, destination)
            runs["kalmirod before the rise"].append(rate_between(samples, began + phases.alone / 2, risen))
            runs["kalmirod back after the rise"].append(back_after(samples, risen, BOTTLENECK_BYTES, time.time()))
            records.append(("round trip rising", samples, sampler.caps))
            if round_number == args.rounds - 1:
                origin = samples[0][0] if samples else began
                traces["rise"] = {"foreground": [], "copy": copy_trace(samples, origin),
                                  "cap": cap_trace(sampler, origin),
                                  "marks": [("rise", risen - origin, time.time() - origin)]}
    finally:
        hosts.teardown()
        os.unlink(source)
    if getattr(args, "record", None):
        write_samples(os.path.join(args.record, "rtt_rise_samples.txt"), records)
    return {"runs": runs, "traces": traces}


def measure_line(args, phases, scratch, log):
    """kalmirod alone against one iperf3 stream on the two-host line, at each
    round trip: throughputs in bytes a second."""
    source = os.path.join(scratch, "line.bin")
    make_source(source, phases.line_size, False)
    results = {}
    records = []
    # Only a run that records samples the copies: alone on the line they
    # are measured as the other tools are, with nothing beside them.
    recording = getattr(args, "record", None)
    try:
        for rtt in ROUND_TRIPS:
            hosts = build_line(rtt, scratch, log)
            try:
                kalmirod, iperf3 = [], []
                for round_number in range(args.rounds):
                    destination = os.path.join(scratch, "copy.bin")
                    copy = Copy("kalmirod", args.kalmirod, hosts, source, destination, LINE_RECEIVER, LINE_SENDER,
                                log)
                    sampler = Sampler(hosts.sender, copy.port) if recording else None
                    try:
                        status = copy.wait(120 + phases.line_size / 1e6)
                        wall = time.monotonic() - copy.started
                    finally:
                        copy.stop()
                        if sampler:
                            records.append((f"{rtt} ms line, round {round_number + 1}", sampler.stop(),
                                            sampler.caps))
                    if status != 0:
                        raise Failure(f"kalmirod on the {rtt} ms line ended with status {status}")
                    if subprocess.run(["cmp", "-s", source, destination]).returncode != 0:
                        raise Failure(f"kalmirod's copy on the {rtt} ms line differs from the source")
                    os.unlink(destination)
                    kalmirod.append(phases.line_size / wall)
                    iperf3.append(line_iperf3(hosts, phases.line_size, log))
            finally:
                hosts.teardown()
            results[rtt] = {"kalmirod": kalmirod, "iperf3": iperf3}
    finally:
        os.unlink(source)
    if recording:
        write_samples(os.path.join(args.record, "line_samples.txt"), records)
    return results


def line_iperf3(hosts, size, log):
    port, server = start_iperf3_server(hosts, LINE_RECEIVER, log)
    try:
        began = time.monotonic()
        client = subprocess.run(netns_argv(hosts.sender, ["iperf3", "-c", LINE_RECEIVER, "-p", str(port), "-Z",
                                                        "-n", str(size)]),
                                stdout=log, stderr=log, timeout=120 + size / 1e6)
        wall = time.monotonic() - began
        server.wait(timeout=30)
    finally:
        end_iperf3_server(server)
    if client.returncode != 0:
        raise Failure("iperf3 on the line failed")
    return size / wall
