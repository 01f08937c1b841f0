#!/usr/bin/env python3
"""A shared link: how much of it kalmirod leaves to other traffic.

As root, builds three network namespaces: a sender host, a router and a
receiver host, the router's queue towards the receiver the bottleneck (tbf,
100 Mbit/s, 200 ms deep). A foreground TCP flow (one iperf3 stream, cubic and
then bbr) runs alone, and then beside a bulk copy from the same sender: kalmirod,
OpenBSD netcat (nc -N) and socat -b 4194304 in turn. Each copy also runs
alone, ping measures the round trip idle and under every load, and after each
foreground stops the time the copy takes to fill the line again is taken.
Then, on the delay line of the two-host benchmark (vde2's wirefilter, no
bottleneck of its own), kalmirod alone is set against one iperf3 stream at
round trips of 0, 20 and 100 ms.

    shared_link.py --kalmirod PATH [--rounds N] [--short] [--plot FILE]
                   [--json FILE] [--record FILE] [--only-kalmirod]
                   [--no-line | --line-only]

Every figure is its min, median and max over the rounds; a goal is met or
missed only with at least three rounds and where the ranges are apart.
--plot draws the throughput of the foreground and of the copy over time, one
panel per tool, from the last round; --record writes kalmirod's connection as
the stack reported it (time, smoothed and least round trip, bytes
acknowledged), one sample a line, for the sender's own tests. --short runs
every phase for a few seconds on small files, to show the run works;
--only-kalmirod, --no-line and --line-only leave parts out, for tuning.
"""

import argparse
import collections
import importlib.util
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# Run on its own as well as from scripts/benchmark: the package's parent
# is put on the path either way.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchlib.two_hosts import remove_stale_hosts  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MiB = 1 << 20
SKIPPED = 77
SOCAT_BUFFER = 4194304
VERDICT_ROUNDS = 3
VERDICT_RULE = ("a goal is met or missed only where the ranges it compares are apart, every round on one "
                "side of the bound; otherwise not shown by this run")

# Addresses apart from the suite's (10.77.0.0/24) and the two-host
# benchmark's (10.78.0.0/24).
SENDER = "10.79.1.1"
ROUTER_SENDER_SIDE = "10.79.1.254"
RECEIVER = "10.79.2.1"
ROUTER_RECEIVER_SIDE = "10.79.2.254"
LINE_SENDER = "10.79.3.1"
LINE_RECEIVER = "10.79.3.2"
NETNS_PREFIX = "kalmirod-shared-"

BOTTLENECK = "100mbit"
BOTTLENECK_BYTES = 100e6 / 8
QUEUE_MS = 200
FOREGROUNDS = ("cubic", "bbr")
ROUND_TRIPS = (0, 20, 100)

# Goal bounds: the share of its throughput alone that the foreground keeps
# beside kalmirod; kalmirod's share of one iperf3 stream on a line to
# itself; the queuing delay it may add; how soon it fills the line again.
FOREGROUND_SHARE = 0.9
ALONE_SHARE = 0.9
ADDED_DELAY_MS = 25
REFILL_SHARE = 0.9
REFILL_S = 5.0


class Failure(Exception):
    pass


Spread = collections.namedtuple("Spread", "low median high")


def spread(values):
    values = [value for value in values if value is not None]
    return Spread(min(values), statistics.median(values), max(values)) if values else None


def text(figure, form="{:.1f}"):
    return "-" if figure is None else "/".join(form.format(value) for value in figure)


class Phases:
    """How long each phase runs, in seconds, and the sizes moved."""

    def __init__(self, short):
        self.alone = 4 if short else 10
        self.foreground = 4 if short else 15
        self.refill = 4 if short else 8
        self.line_size = (16 if short else 256) * MiB


DEBIAN_PYTHON = "/usr/bin/python3"


def has_matplotlib(python):
    return os.access(python, os.X_OK) and subprocess.run(
        [python, "-c", "import matplotlib"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def run(args):
    """Entry of `scripts/benchmark --shared`: args has .kalmirod, .rounds,
    .plot and .json; optional .short and .record. Returns the exit status."""
    if os.geteuid() != 0:
        print("the shared-link benchmark builds network namespaces: run it as root", file=sys.stderr)
        return SKIPPED
    for tool in ("iperf3", "nc", "socat", "ping", "ss", "tc", "vde_switch", "wirefilter"):
        if not any(os.access(os.path.join(path, tool), os.X_OK) for path in os.environ["PATH"].split(os.pathsep)):
            print(f"the shared-link benchmark needs {tool}: see scripts/install-dependencies", file=sys.stderr)
            return 1
    if args.plot and importlib.util.find_spec("matplotlib") is None:
        # Debian's matplotlib is for Debian's python; a python first on the
        # PATH (pyenv's, say) lacks it, so the run starts again under it.
        if os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON) and has_matplotlib(DEBIAN_PYTHON):
            sys.stdout.flush()
            os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON, os.path.abspath(sys.argv[0]), *sys.argv[1:]])
        print("--plot needs matplotlib (python3-matplotlib): see scripts/install-dependencies", file=sys.stderr)
        return 1
    sys.stdout.reconfigure(line_buffering=True)
    phases = Phases(getattr(args, "short", False))
    remove_stale_namespaces()
    scratch = tempfile.mkdtemp(prefix="kalmirod-shared.", dir="/dev/shm")
    log = open(os.path.join(scratch, "log"), "w")
    try:
        results = (measure_shared(args, phases, scratch, log) if getattr(args, "shared", True)
                   else {"runs": collections.defaultdict(list), "traces": {}})
        results["line"] = measure_line(args, phases, scratch, log) if getattr(args, "line", True) else {}
    except Failure as failure:
        log.flush()
        print(f"shared-link benchmark failed: {failure}; its log: {log.name}", file=sys.stderr)
        return 1
    report(results, args.rounds)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(as_json(results), out, indent=1)
    if args.plot and results["traces"]:
        plot(results["traces"], args.plot)
    log.close()
    subprocess.run(["rm", "-rf", scratch])
    return 0


# --- the hosts ---------------------------------------------------------------

def ip(log, *arguments):
    result = subprocess.run(["ip", *arguments], stdout=log, stderr=log, timeout=30)
    if result.returncode != 0:
        raise Failure(f"ip {' '.join(arguments)} failed")


def in_netns(netns, argv):
    return ["ip", "netns", "exec", netns, *argv]


def wait_for(ready, what, processes=()):
    for _ in range(200):
        if ready():
            return
        if any(process.poll() is not None for process in processes):
            break
        time.sleep(0.05)
    raise Failure(f"{what} did not come up")


def pings(netns, address):
    return subprocess.run(in_netns(netns, ["ping", "-c", "1", "-W", "1", address]), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=10).returncode == 0


class Hosts:
    """Network namespaces and the daemons between them; teardown undoes what
    was built, also halfway."""

    def __init__(self, tag, log):
        self.tag = f"{NETNS_PREFIX}{os.getpid()}-{tag}"
        self.log = log
        self.namespaces = []
        self.processes = []

    def netns(self, name):
        netns = f"{self.tag}-{name}"
        ip(self.log, "netns", "add", netns)
        self.namespaces.append(netns)
        ip(self.log, "-n", netns, "link", "set", "lo", "up")
        return netns

    def daemon(self, netns, argv):
        # Each reads commands on its standard input and ends at its end.
        self.processes.append(subprocess.Popen(in_netns(netns, argv), stdin=subprocess.PIPE, stdout=self.log,
                                               stderr=self.log, start_new_session=True))

    def teardown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait(timeout=10)
        for netns in self.namespaces:
            subprocess.run(["ip", "netns", "del", netns], stderr=subprocess.DEVNULL, timeout=30)
        self.namespaces = []


def build_router(log):
    """Sender, router and receiver; the router's queue towards the receiver
    is the bottleneck. The sender's own queue is not: TCP small queues keep
    it to about a millisecond a flow there."""
    hosts = Hosts("router", log)
    try:
        hosts.sender, hosts.router, hosts.receiver = (hosts.netns(name) for name in ("s", "m", "r"))
        ip(log, "link", "add", "up0", "netns", hosts.sender, "type", "veth", "peer", "name", "down0",
           "netns", hosts.router)
        ip(log, "link", "add", "down1", "netns", hosts.router, "type", "veth", "peer", "name", "up1",
           "netns", hosts.receiver)
        for netns, device, address in ((hosts.sender, "up0", SENDER), (hosts.router, "down0", ROUTER_SENDER_SIDE),
                                       (hosts.router, "down1", ROUTER_RECEIVER_SIDE),
                                       (hosts.receiver, "up1", RECEIVER)):
            ip(log, "-n", netns, "addr", "add", f"{address}/24", "dev", device)
            ip(log, "-n", netns, "link", "set", device, "up")
        ip(log, "-n", hosts.sender, "route", "add", "default", "via", ROUTER_SENDER_SIDE)
        ip(log, "-n", hosts.receiver, "route", "add", "default", "via", ROUTER_RECEIVER_SIDE)
        subprocess.run(in_netns(hosts.router, ["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"]), check=True,
                       stdout=log, stderr=log, timeout=30)
        # A veth has no GRO unless asked, so packets cross the router one by
        # one and the bucket needs room for a few of them only.
        if subprocess.run(in_netns(hosts.router, ["tc", "qdisc", "add", "dev", "down1", "root", "tbf", "rate",
                                                  BOTTLENECK, "burst", "32kb", "latency", f"{QUEUE_MS}ms"]),
                          stdout=log, stderr=log, timeout=30).returncode != 0:
            raise Failure("tc tbf on the router failed")
        wait_for(lambda: pings(hosts.sender, RECEIVER), "the routed path")
    except BaseException:
        hosts.teardown()
        raise
    return hosts


def build_line(rtt, scratch, log):
    """Two hosts joined by a veth pair, or for a round trip above zero through
    wirefilter between two vde hubs, as the two-host benchmark builds them."""
    hosts = Hosts(f"line{rtt}", log)
    try:
        hosts.sender, hosts.receiver = hosts.netns("a"), hosts.netns("b")
        if rtt == 0:
            ip(log, "link", "add", "host", "netns", hosts.sender, "type", "veth", "peer", "name", "host",
               "netns", hosts.receiver)
        else:
            line = hosts.netns("line")
            for netns, side in ((hosts.sender, "a"), (hosts.receiver, "b")):
                ip(log, "link", "add", "host", "netns", netns, "type", "veth", "peer", "name", f"veth-{side}",
                   "netns", line)
                ip(log, "-n", line, "link", "add", f"br-{side}", "type", "bridge")
                ip(log, "-n", line, "tuntap", "add", "mode", "tap", f"tap-{side}")
                for device in (f"veth-{side}", f"tap-{side}"):
                    ip(log, "-n", line, "link", "set", device, "master", f"br-{side}", "up")
                ip(log, "-n", line, "link", "set", f"br-{side}", "up")
            sockets = [os.path.join(scratch, f"hub-{rtt}-{side}") for side in ("a", "b")]
            for socket_dir, side in zip(sockets, ("a", "b")):
                hosts.daemon(line, ["vde_switch", "--hub", "--sock", socket_dir, "--tap", f"tap-{side}"])
                wait_for(lambda: os.path.exists(os.path.join(socket_dir, "ctl")), f"vde_switch on tap-{side}",
                         hosts.processes)
            hosts.daemon(line, ["wirefilter", "-v", f"{sockets[0]}:{sockets[1]}", "-d", str(rtt // 2)])
        for netns, address in ((hosts.sender, LINE_SENDER), (hosts.receiver, LINE_RECEIVER)):
            ip(log, "-n", netns, "addr", "add", f"{address}/24", "dev", "host")
            ip(log, "-n", netns, "link", "set", "host", "up")
        wait_for(lambda: pings(hosts.sender, LINE_RECEIVER), "the line", hosts.processes)
    except BaseException:
        hosts.teardown()
        raise
    return hosts


def remove_stale_namespaces():
    """Namespaces a killed run left behind, with what ran in them."""
    remove_stale_hosts(NETNS_PREFIX)


def is_listening(netns, port):
    lines = subprocess.run(in_netns(netns, ["cat", "/proc/net/tcp"]), capture_output=True, text=True,
                           timeout=10).stdout.splitlines()
    return any(fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port
               for fields in (line.split() for line in lines[1:]))


_ports = iter(range(20000 + os.getpid() % 20000, 65535))


def next_port():
    return next(_ports)


# --- the tools ---------------------------------------------------------------

def copy_ends(tool, kalmirod, source, destination, port, to, peer):
    """A bulk copy's receiver and sender: argv, and the file on the
    receiver's standard output, if any."""
    if tool == "kalmirod":
        return ([kalmirod, "sr", peer, str(port), destination], None), ([kalmirod, "cs", to, str(port), source], None)
    if tool == "nc -N":
        return (["nc", "-l", to, str(port)], destination), (["nc", "-N", to, str(port)], source)
    return ((["socat", "-b", str(SOCAT_BUFFER), "-u", f"TCP-LISTEN:{port},bind={to},reuseaddr",
              f"OPEN:{destination},creat,excl"], None),
            (["socat", "-b", str(SOCAT_BUFFER), "-u", f"OPEN:{source},rdonly", f"TCP:{to}:{port}"], None))


COPIES = ("kalmirod", "nc -N", "socat -b 4194304")


class Copy:
    """A bulk copy from the sender host to the receiver host, running until
    it is stopped or its source is all sent."""

    def __init__(self, tool, kalmirod, hosts, source, destination, to, peer, log):
        self.port = next_port()
        (receive, receive_out), (send, send_in) = copy_ends(tool, kalmirod, source, destination, self.port, to,
                                                             peer)
        self.processes = []
        out = os.open(receive_out, os.O_WRONLY | os.O_CREAT | os.O_EXCL) if receive_out else subprocess.DEVNULL
        self.processes.append(subprocess.Popen(in_netns(hosts.receiver, receive), stdout=out, stderr=log,
                                               stdin=subprocess.DEVNULL, start_new_session=True))
        if receive_out:
            os.close(out)
        wait_for(lambda: is_listening(hosts.receiver, self.port), f"{tool}'s receiver", self.processes)
        source_in = open(send_in, "rb") if send_in else subprocess.DEVNULL
        self.started = time.monotonic()
        self.processes.append(subprocess.Popen(in_netns(hosts.sender, send), stdin=source_in, stdout=log,
                                               stderr=log, start_new_session=True))
        if send_in:
            source_in.close()

    def wait(self, limit):
        """Waits for both ends to end by themselves; the sender's status."""
        deadline = time.monotonic() + limit
        for process in self.processes:
            try:
                process.wait(timeout=max(1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                raise Failure("a copy did not end in time") from None
        return self.processes[1].returncode

    def stop(self):
        for process in self.processes:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.wait(timeout=30)


class Sampler:
    """What the sender's stack reports of one connection (by its peer's
    port), a few times a second: a shell loop inside the sender's namespace
    prints the clock and `ss -ti`, so that no process is started per sample."""

    def __init__(self, netns, port, period=0.05):
        # Any state: a sender whose receiver closed its direction is in
        # CLOSE-WAIT while it sends.
        script = (f"while :; do date +%s%N; ss -tinH '( dport = :{port} )'; echo .; "
                  f"sleep {period}; done")
        self.process = subprocess.Popen(in_netns(netns, ["sh", "-c", script]), stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.samples = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        taken, fields = None, {}
        for line in self.process.stdout:
            line = line.strip()
            if line == ".":
                if taken is not None and "bytes_acked" in fields:
                    self.samples.append((taken, fields.get("rtt", 0), fields.get("minrtt", 0),
                                         fields["bytes_acked"]))
                taken, fields = None, {}
            elif line.isdigit() and taken is None:
                taken = int(line) / 1e9
            else:
                for word in line.split():
                    key, _, value = word.partition(":")
                    if key == "rtt":
                        fields["rtt"] = float(value.split("/")[0])
                    elif key == "minrtt":
                        fields["minrtt"] = float(value)
                    elif key == "bytes_acked":
                        fields[key] = int(value)

    def stop(self):
        os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(timeout=30)
        self.reader.join(timeout=30)
        return self.samples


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


class Ping:
    """ping from the sender to the receiver, 20 a second, until stopped;
    the average round trip in ms."""

    def __init__(self, netns, address):
        self.process = subprocess.Popen(in_netns(netns, ["ping", "-n", "-q", "-i", "0.05", address]),
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                        start_new_session=True)

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            output = self.process.communicate(timeout=10)[0]
        except subprocess.TimeoutExpired:
            self.process.kill()
            output = self.process.communicate()[0]
        for line in output.splitlines():
            if "min/avg/max" in line:
                return float(line.split("=")[1].split("/")[1])
        return None


def start_iperf3_server(hosts, address, log):
    """A one-test iperf3 server at the receiver's address, listening when
    this returns: its port and its process."""
    port = next_port()
    server = subprocess.Popen(in_netns(hosts.receiver, ["iperf3", "-s", "-1", "-B", address, "-p", str(port)]),
                              stdout=log, stderr=log, stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_for(lambda: is_listening(hosts.receiver, port), "iperf3's server", [server])
    except Failure:
        if server.poll() is None:
            os.killpg(server.pid, signal.SIGKILL)
        raise
    return port, server


def end_iperf3_server(server):
    """A server whose one test did not end it is killed, with its session."""
    if server.poll() is None:
        os.killpg(server.pid, signal.SIGKILL)
        server.wait()


def foreground(hosts, congestion, seconds, log):
    """One iperf3 stream from the sender to the receiver for `seconds`;
    its throughput in bytes a second, and its half-second intervals as
    (seconds from the start, bytes a second), the start on the monotonic
    clock."""
    port, server = start_iperf3_server(hosts, RECEIVER, log)
    try:
        began = time.monotonic()
        client = subprocess.run(in_netns(hosts.sender, ["iperf3", "-c", RECEIVER, "-p", str(port), "-C", congestion,
                                                        "-t", str(seconds), "-i", "0.5", "-J"]),
                                capture_output=True, text=True, timeout=seconds + 60)
        server.wait(timeout=30)
    finally:
        end_iperf3_server(server)
    if client.returncode != 0:
        raise Failure(f"iperf3 -C {congestion} failed: {client.stdout[-300:]}")
    result = json.loads(client.stdout)
    rate = result["end"]["sum_received"]["bits_per_second"] / 8
    intervals = [(interval["sum"]["end"], interval["sum"]["bits_per_second"] / 8)
                 for interval in result["intervals"]]
    return rate, began, intervals


def make_source(path, size):
    # Random bytes: a copy of a file of zeros may pass for one whose bytes
    # went astray.
    with open(path, "wb") as out:
        block = os.urandom(MiB)
        for _ in range(size // MiB):
            out.write(block)


# --- the runs ----------------------------------------------------------------

def measure_shared(args, phases, scratch, log):
    """Rounds on the routed path: each foreground alone, each copy alone and
    beside each foreground, ping under all of them."""
    source = os.path.join(scratch, "source.bin")
    # Enough for a copy at the line's full rate through every phase.
    copy_seconds = phases.alone + len(FOREGROUNDS) * (phases.foreground + phases.refill) + 10
    make_source(source, int(BOTTLENECK_BYTES * copy_seconds * 1.1) // MiB * MiB)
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
    make_source(source, phases.line_size)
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
        client = subprocess.run(in_netns(hosts.sender, ["iperf3", "-c", LINE_RECEIVER, "-p", str(port), "-Z",
                                                        "-n", str(size)]),
                                stdout=log, stderr=log, timeout=120 + size / 1e6)
        wall = time.monotonic() - began
        server.wait(timeout=30)
    finally:
        end_iperf3_server(server)
    if client.returncode != 0:
        raise Failure("iperf3 on the line failed")
    return size / wall


# --- the report --------------------------------------------------------------

def at_least(mine, bound_of, share):
    """A goal that mine is at least `share` of another figure: met where every
    round of mine is above the bound of every round of the other."""
    if mine is None or bound_of is None:
        return "not shown by this run"
    if mine.low >= share * bound_of.high:
        return "met"
    if mine.high < share * bound_of.low:
        return "missed"
    return "not shown by this run"


def at_most(mine, bound):
    if mine is None:
        return "missed"
    if mine.high <= bound:
        return "met"
    if mine.low > bound:
        return "missed"
    return "not shown by this run"


def mbit(figure):
    return None if figure is None else Spread(*(value * 8 / 1e6 for value in figure))


def report(results, rounds):
    runs = results["runs"]
    spreads = {name: spread(values) for name, values in runs.items()}
    judged = rounds >= VERDICT_ROUNDS
    print(f"A shared link: sender, router and receiver in network namespaces, the router's queue towards the\n"
          f"receiver {BOTTLENECK}/s and {QUEUE_MS} ms deep. Each figure: min/median/max over "
          f"{rounds} round{'s' if rounds != 1 else ''}.")
    # A namespace may only default to the congestion controls the machine
    # allows every user, so the copies run with the machine's own.
    with open("/proc/sys/net/ipv4/tcp_congestion_control") as default:
        print(f"The copies use this machine's default congestion control, {default.read().strip()}.")
    print(f"Verdicts: {VERDICT_RULE}." if judged else
          f"No verdicts from {rounds} round{'s' if rounds != 1 else ''}: they need at least {VERDICT_ROUNDS}.")
    print()
    if runs:
        report_shared(runs, spreads)
    line = results["line"]
    if line:
        print(f"{'alone on a line, Mbit/s':<28}" + "".join(f"{f'{rtt} ms':>22}" for rtt in line))
        for tool in ("kalmirod", "iperf3"):
            print(f"{tool:<28}" + "".join(f"{text(mbit(spread(line[rtt][tool]))):>22}" for rtt in line))
        print()
    if not judged:
        return
    print("goals:")
    if runs:
        for congestion in FOREGROUNDS:
            status = at_least(spreads.get(f"{congestion} beside kalmirod"), spreads.get(f"{congestion} alone"),
                              FOREGROUND_SHARE)
            print(f"  {status:<23}an iperf3 {congestion} flow keeps {FOREGROUND_SHARE:.0%} of its throughput "
                  f"alone beside kalmirod")
    for rtt in line:
        status = at_least(spread(line[rtt]["kalmirod"]), spread(line[rtt]["iperf3"]), ALONE_SHARE)
        print(f"  {status:<23}kalmirod alone gets {ALONE_SHARE:.0%} of one iperf3 stream at {rtt} ms")
    if runs:
        idle = spreads.get("ping idle")
        under = spreads.get("ping under kalmirod")
        added = None if under is None or idle is None else Spread(*(value - idle.median for value in under))
        print(f"  {at_most(added, ADDED_DELAY_MS):<23}kalmirod alone adds at most {ADDED_DELAY_MS} ms of queuing "
              f"delay ({text(added, '{:.2f}')} ms)")
        for congestion in FOREGROUNDS:
            values = runs.get(f"kalmirod refill {congestion}", [])
            status = "missed" if any(value is None for value in values) else at_most(spread(values), REFILL_S)
            print(f"  {status:<23}kalmirod is back at {REFILL_SHARE:.0%} of the line within {REFILL_S:.0f} s "
                  f"after the {congestion} foreground stops")
    print()


def report_shared(runs, spreads):
    print(f"{'foreground Mbit/s':<28}" + "".join(f"{name:>22}" for name in ("alone",) + COPIES))
    for congestion in FOREGROUNDS:
        cells = [text(mbit(spreads.get(f"{congestion} alone")))]
        cells += [text(mbit(spreads.get(f"{congestion} beside {tool}"))) for tool in COPIES]
        print(f"{'iperf3 ' + congestion:<28}" + "".join(f"{cell:>22}" for cell in cells))
    print()
    print(f"{'copy Mbit/s':<28}" + "".join(f"{name:>22}" for name in ("alone",) + tuple(f"beside {c}"
                                                                                   for c in FOREGROUNDS)))
    for tool in COPIES:
        cells = [text(mbit(spreads.get(f"{tool} alone")))]
        cells += [text(mbit(spreads.get(f"{tool} beside {congestion}"))) for congestion in FOREGROUNDS]
        print(f"{tool:<28}" + "".join(f"{cell:>22}" for cell in cells))
    print()
    print(f"{'refill s (to 90% of line)':<28}" + "".join(f"{'after ' + c:>22}" for c in FOREGROUNDS))
    for tool in COPIES:
        cells = []
        for congestion in FOREGROUNDS:
            values = runs.get(f"{tool} refill {congestion}", [])
            never = sum(value is None for value in values)
            cells.append(text(spread(values), "{:.1f}") + (f" ({never} never)" if never else ""))
        print(f"{tool:<28}" + "".join(f"{cell:>22}" for cell in cells))
    print()
    print(f"{'ping ms':<28}{'min/median/max':>22}")
    for name in ["ping idle"] + [f"ping under {c}" for c in FOREGROUNDS] + [f"ping under {t}" for t in COPIES]:
        print(f"{name[5:]:<28}{text(spreads.get(name), '{:.2f}'):>22}")
    print()


def as_json(results):
    runs = results["runs"]
    return {"runs": runs, "spreads": {name: spread(values) and spread(values)._asdict()
                                      for name, values in runs.items()},
            "line": {str(rtt): figures for rtt, figures in results["line"].items()}}


def plot(traces, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot
    tools = [tool for tool in COPIES if tool in traces]
    figure, axes = pyplot.subplots(len(tools), 1, figsize=(10, 3 * len(tools)), sharex=True, squeeze=False)
    for axis, tool in zip(axes[:, 0], tools):
        trace = traces[tool]
        for name, begin, end in trace["marks"]:
            if name in FOREGROUNDS:
                axis.axvspan(begin, end, alpha=0.08, color="gray")
                axis.text(begin, 102, f"iperf3 {name}", fontsize=8)
        for key, label in (("foreground", "foreground (iperf3)"), ("copy", tool)):
            points = trace[key]
            if points:
                axis.plot([t for t, _ in points], [r * 8 / 1e6 for _, r in points], label=label)
        axis.set_ylim(0, 110)
        axis.set_ylabel("Mbit/s")
        axis.set_title(f"{tool} beside a foreground flow, {BOTTLENECK}/s bottleneck", fontsize=10)
        axis.legend(loc="lower right", fontsize=8)
    axes[-1, 0].set_xlabel("s")
    figure.tight_layout()
    figure.savefig(path)


def main():
    parser = argparse.ArgumentParser(description="kalmirod on a shared link (as root).")
    parser.add_argument("--kalmirod", default=os.path.join(ROOT, "build", "linux", "kalmirod"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--short", action="store_true", help="a few seconds a phase, small files")
    parser.add_argument("--plot", help="draw the throughputs over time into this file (matplotlib)")
    parser.add_argument("--json", help="write every figure into this file")
    parser.add_argument("--record", help="write kalmirod's connection samples into this file")
    parser.add_argument("--only-kalmirod", dest="copies", action="store_const", const=("kalmirod",),
                        default=COPIES, help="no other copies (for tuning)")
    parser.add_argument("--no-line", dest="line", action="store_false", help="skip the two-host line")
    parser.add_argument("--line-only", dest="shared", action="store_false", help="only the two-host line")
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    if not os.access(args.kalmirod, os.X_OK):
        parser.error(f"not a program: {args.kalmirod}")
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
