"""The measurement: the rounds on the routed path (each foreground alone,
each copy alone and beside each foreground, ping under all of them) and on
the two-host line, as lists of figures by name."""

import collections
import os
import subprocess
import time

from benchlib.run import MiB, Failure, make_source, netns_argv
from benchlib.shared.flows import COPIES, Copy, Ping, Sampler, end_iperf3_server, foreground, start_iperf3_server
from benchlib.shared.testbed import (BOTTLENECK_BYTES, LINE_RECEIVER, LINE_SENDER, RECEIVER, SENDER, build_line,
                                     build_router)

FOREGROUNDS = ("cubic", "bbr")
ROUND_TRIPS = (0, 20, 100)
# A copy is back once it carries this share of the line.
REFILL_SHARE = 0.9


class Phases:
    """How long each phase runs, in seconds, and the sizes moved."""

    def __init__(self, short):
        self.alone = 4 if short else 10
        self.foreground = 4 if short else 15
        self.refill = 4 if short else 8
        self.line_size = (16 if short else 256) * MiB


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


def measure_shared(args, phases, scratch, log):
    """Rounds on the routed path: each foreground alone, each copy alone and
    beside each foreground, ping under all of them."""
    source = os.path.join(scratch, "source.bin")
    # Enough for a copy at the line's full rate through every phase.
    copy_seconds = phases.alone + len(FOREGROUNDS) * (phases.foreground + phases.refill) + 10
    make_source(source, int(BOTTLENECK_BYTES * copy_seconds * 1.1) // MiB * MiB, False)
    runs = collections.defaultdict(list)
    traces = {}
    records = []
    hosts = build_router(log)
    try:
        for round_number in range(args.rounds):
            idle = Ping(hosts.sender, RECEIVER)
            time.sleep(phases.alone / 2)
            runs["ping idle"].append(idle.stop())
            for congestion in FOREGROUNDS:
                probe = Ping(hosts.sender, RECEIVER)
                rate, _, intervals = foreground(hosts, congestion, phases.foreground, log)
                runs[f"ping under {congestion}"].append(probe.stop())
                runs[f"{congestion} alone"].append(rate)
                if round_number == args.rounds - 1:
                    traces[f"{congestion} alone"] = {"foreground": [(t, r) for t, r in intervals], "copy": []}
            copies = [tool for tool in COPIES if tool in getattr(args, "copies", COPIES)]
            turn = round_number % len(copies)
            for tool in copies[turn:] + copies[:turn]:
                trace, samples = shared_run(args, phases, hosts, tool, source, scratch, runs, log)
                if round_number == args.rounds - 1:
                    traces[tool] = trace
                if tool == "kalmirod":
                    records.append(samples)
    finally:
        hosts.teardown()
        os.unlink(source)
    if getattr(args, "record", None):
        with open(args.record, "w") as out:
            out.write("# taken_us smoothed_rtt_us min_rtt_us bytes_acked\n")
            for samples in records:
                for taken, rtt, minrtt, acked in samples:
                    out.write(f"{int(taken * 1e6)} {int(rtt * 1000)} {int(minrtt * 1000)} {acked}\n")
                out.write("\n")
    return {"runs": runs, "traces": traces}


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
        for congestion in FOREGROUNDS:
            started = time.time()
            rate, began_monotonic, intervals = foreground(hosts, congestion, phases.foreground, log)
            stopped = time.time()
            runs[f"{congestion} beside {tool}"].append(rate)
            # A gap between the two foregrounds, not a line across it.
            foreground_trace += [(started + t, r) for t, r in intervals] + [(stopped, float("nan"))]
            marks.append((congestion, started, stopped))
            time.sleep(phases.refill)
            marks.append((f"after {congestion}", stopped, time.time()))
        if copy.processes[1].poll() is not None:
            raise Failure(f"{tool} ended before the phases did, status {copy.processes[1].returncode}")
    finally:
        samples = sampler.stop()
        copy.stop()
        if os.path.exists(destination):
            os.unlink(destination)
    for name, begin, end in marks:
        if name == "alone":
            runs[f"{tool} alone"].append(rate_between(samples, begin, end))
        elif name.startswith("after "):
            runs[f"{tool} refill {name[6:]}"].append(refill_time(samples, begin, BOTTLENECK_BYTES, end))
        else:
            runs[f"{tool} beside {name}"].append(rate_between(samples, begin, end))
    origin = samples[0][0] if samples else time.time()
    copy_trace = [((a[0] + b[0]) / 2 - origin, (b[3] - a[3]) / (b[0] - a[0]))
                  for a, b in zip(samples[::5], samples[5::5]) if b[0] > a[0]]
    trace = {"foreground": [(t - origin, r) for t, r in foreground_trace], "copy": copy_trace,
             "marks": [(name, begin - origin, end - origin) for name, begin, end in marks]}
    return trace, samples


def measure_line(args, phases, scratch, log):
    """kalmirod alone against one iperf3 stream on the two-host line, at each
    round trip: throughputs in bytes a second."""
    source = os.path.join(scratch, "line.bin")
    make_source(source, phases.line_size, False)
    results = {}
    try:
        for rtt in ROUND_TRIPS:
            hosts = build_line(rtt, scratch, log)
            try:
                kalmirod, iperf3 = [], []
                for _ in range(args.rounds):
                    destination = os.path.join(scratch, "copy.bin")
                    copy = Copy("kalmirod", args.kalmirod, hosts, source, destination, LINE_RECEIVER, LINE_SENDER,
                                log)
                    try:
                        status = copy.wait(120 + phases.line_size / 1e6)
                        wall = time.monotonic() - copy.started
                    finally:
                        copy.stop()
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
