"""The two-host line of --rtt: two hosts in network namespaces, joined by a
veth pair or by a delay line of vde2 (this kernel has no netem), with a
probe of the round trip under load."""

import argparse
import os
import signal
import socket
import subprocess
import tempfile
import time

from benchlib.report import RTT_FIGURES, plural, print_legend, print_table, size_label
from benchlib.run import MiB, Failure, make_source, measure, netns_argv, transfer_limit
from benchlib.stats import summarize_two_hosts
from benchlib.tools import SOCAT, NETCAT, SOCAT_BUFFER, End, Ends, iperf3_ends, kalmirod_ends, netcat_ends, socat_ends

# The two hosts of --rtt: network namespaces with the benchmark's PID in
# their names, on addresses the test suite does not use (it takes 10.77.0.0/24).
SENDER_ADDRESS = "10.78.0.1"
RECEIVER_ADDRESS = "10.78.0.2"
NETNS_PREFIX = "kalmirod-bench-"
DEFAULT_RTTS = "0,20,100"
# Transfers through the line may run at a few MB/s when it drops packets.
RTT_SLOWEST = 2e6
# Exit status of a refusal the suite counts as a skip.
SKIPPED = 77


def parse_rtts(text):
    rtts = text.split(",")
    if not all(rtt.isdigit() for rtt in rtts):
        raise argparse.ArgumentTypeError(f"not round trips in ms: {text}")
    # wirefilter delays each way by whole milliseconds; it ignores a fraction.
    if any(int(rtt) % 2 for rtt in rtts):
        raise argparse.ArgumentTypeError(f"round trips must be even, the line delays each way by whole ms: {text}")
    return [int(rtt) for rtt in rtts]


def accepts(path):
    """Whether a unix socket at path takes a connection: vde_switch makes its
    control socket a moment before it listens there, and a plug that comes
    in between is refused."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        try:
            probe.connect(path)
        except OSError:
            return False
    return True


def netns_run(netns, argv, **options):
    return subprocess.run(netns_argv(netns, argv), timeout=30, **options)


def in_netns(netns, end):
    return End(netns_argv(netns, end.argv), end.stdin, end.stdout)


def two_host_tools(kalmirod, sender_ns, receiver_ns, size):
    """The tools of --rtt, each end in its host's namespace."""
    def apart(ends):
        def placed(source, destination, port):
            receiver, sender, copies = ends(source, destination, port)
            return Ends(in_netns(receiver_ns, receiver), in_netns(sender_ns, sender), copies)
        return placed

    return [("kalmirod", apart(kalmirod_ends(kalmirod, RECEIVER_ADDRESS, SENDER_ADDRESS))),
            (NETCAT, apart(netcat_ends(RECEIVER_ADDRESS))),
            (SOCAT, apart(socat_ends(SOCAT_BUFFER, RECEIVER_ADDRESS))),
            ("iperf3", apart(iperf3_ends(size, RECEIVER_ADDRESS)))]


class TwoHosts:
    """Two hosts in network namespaces: joined by a veth pair, or, for a round
    trip above zero, each by its veth to a bridge in a third namespace, where
    a tap on each bridge belongs to a vde hub and wirefilter between the two
    hubs delays every frame by half the round trip, both ways."""

    def __init__(self, rtt, log):
        tag = f"{NETNS_PREFIX}{os.getpid()}-{rtt}"
        self.sender, self.receiver, self.line = f"{tag}-a", f"{tag}-b", f"{tag}-line"
        self.namespaces = []
        self.processes = []
        self.log = log

    def build(self, rtt, scratch):
        """Builds the hosts; a teardown undoes what was built, also halfway."""
        for netns in (self.sender, self.receiver):
            self.add_netns(netns)
        if rtt == 0:
            self.ip("link", "add", "host", "netns", self.sender, "type", "veth", "peer", "name", "host",
                    "netns", self.receiver)
        else:
            self.add_netns(self.line)
            for netns, side in ((self.sender, "a"), (self.receiver, "b")):
                self.ip("link", "add", "host", "netns", netns, "type", "veth", "peer", "name", f"veth-{side}",
                        "netns", self.line)
                self.ip("-n", self.line, "link", "add", f"br-{side}", "type", "bridge")
                self.ip("-n", self.line, "tuntap", "add", "mode", "tap", f"tap-{side}")
                for device in (f"veth-{side}", f"tap-{side}"):
                    self.ip("-n", self.line, "link", "set", device, "master", f"br-{side}", "up")
                self.ip("-n", self.line, "link", "set", f"br-{side}", "up")
            sockets = [os.path.join(scratch, f"hub-{side}") for side in ("a", "b")]
            for socket_dir, side in zip(sockets, ("a", "b")):
                self.daemon(["vde_switch", "--hub", "--sock", socket_dir, "--tap", f"tap-{side}"])
                self.wait_for(lambda: accepts(os.path.join(socket_dir, "ctl")), f"vde_switch on tap-{side}")
            self.daemon(["wirefilter", "-v", f"{sockets[0]}:{sockets[1]}", "-d", str(rtt // 2)])
        for netns, address in ((self.sender, SENDER_ADDRESS), (self.receiver, RECEIVER_ADDRESS)):
            self.ip("-n", netns, "addr", "add", f"{address}/24", "dev", "host")
            self.ip("-n", netns, "link", "set", "host", "up")
            self.ip("-n", netns, "link", "set", "lo", "up")
        self.wait_for(lambda: netns_run(self.sender, ["ping", "-c", "1", "-W", "1", RECEIVER_ADDRESS],
                                        stdout=subprocess.DEVNULL).returncode == 0, "the line")

    def add_netns(self, netns):
        self.ip("netns", "add", netns)
        self.namespaces.append(netns)

    def ip(self, *arguments):
        result = subprocess.run(["ip", *arguments], stdout=self.log, stderr=self.log, timeout=30)
        if result.returncode != 0:
            raise Failure(f"ip {' '.join(arguments)} failed")

    def daemon(self, argv):
        # Each reads commands on its standard input and ends at its end, so a
        # benchmark that dies leaves no switch behind; the pipe stays open
        # until the teardown.
        self.processes.append(subprocess.Popen(["ip", "netns", "exec", self.line, *argv], stdin=subprocess.PIPE,
                                               stdout=self.log, stderr=self.log, start_new_session=True))

    def wait_for(self, ready, what):
        for _ in range(100):
            if ready():
                return
            if any(process.poll() is not None for process in self.processes):
                break
            time.sleep(0.05)
        raise Failure(f"{what} did not come up")

    def teardown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait(timeout=10)
        self.processes = []
        # Deleting a namespace takes its veths and taps with it.
        for netns in self.namespaces:
            subprocess.run(["ip", "netns", "del", netns], stderr=subprocess.DEVNULL, timeout=30)
        self.namespaces = []


def remove_stale_hosts(prefix=NETNS_PREFIX):
    """Namespaces named PREFIX + PID that a benchmark killed outright left
    behind, with the tools that were running in them."""
    listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=30).stdout
    for netns in (line.split()[0] for line in listing.splitlines() if line.startswith(prefix)):
        pid = netns[len(prefix):].split("-")[0]
        if pid.isdigit() and not os.path.exists(f"/proc/{pid}"):
            inside = subprocess.run(["ip", "netns", "pids", netns], capture_output=True, text=True, timeout=30)
            for process in inside.stdout.split():
                try:
                    os.kill(int(process), signal.SIGKILL)
                except ProcessLookupError:
                    pass
            subprocess.run(["ip", "netns", "del", netns], stderr=subprocess.DEVNULL, timeout=30)


def ping_summary(output):
    """The average of ping's closing 'rtt min/avg/max/mdev = ...' line, in ms."""
    for line in output.splitlines():
        if "min/avg/max" in line:
            return float(line.split("=")[1].split("/")[1])
    return None


def retransmitted(netns):
    """TCP segments the namespace has sent again, from /proc/net/snmp."""
    lines = [line.split() for line in netns_run(netns, ["cat", "/proc/net/snmp"], capture_output=True,
                                                 text=True).stdout.splitlines() if line.startswith("Tcp:")]
    return int(lines[1][lines[0].index("RetransSegs")])


class LoadProbe:
    """Pings the receiver from the sender while a transfer runs, and counts
    the sender's retransmitted segments: the round trip under load, and the
    packets the path dropped."""

    def __init__(self, hosts, limit):
        self.hosts = hosts
        self.retransmitted = retransmitted(hosts.sender)
        # The deadline is the transfer's own: left alone, ping ends by itself.
        self.ping = subprocess.Popen(["ip", "netns", "exec", hosts.sender, "ping", "-n", "-q", "-i", "0.05",
                                      "-w", str(int(limit) + 1), RECEIVER_ADDRESS], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, start_new_session=True)

    def stop(self):
        # ping prints its summary when interrupted.
        self.ping.send_signal(signal.SIGINT)
        try:
            output = self.ping.communicate(timeout=10)[0]
        except subprocess.TimeoutExpired:
            self.ping.kill()
            output = self.ping.communicate()[0]
        return ping_summary(output), retransmitted(self.hosts.sender) - self.retransmitted


def run_two_hosts(options, kalmirod, log, scratch, record):
    remove_stale_hosts()
    source_dir = tempfile.mkdtemp(prefix="kalmirod-bench.", dir=options.source_dir)
    scratch.append(source_dir)
    sizes = options.sizes or [256 * MiB]
    print_legend(options.rounds, goals=False)
    for size in sizes:
        source = os.path.join(source_dir, "source.bin")
        make_source(source, size, False)
        for rtt in options.rtt:
            directory = tempfile.mkdtemp(prefix="kalmirod-bench.", dir=options.memory_dir)
            scratch.append(directory)
            hosts = TwoHosts(rtt, log)
            try:
                hosts.build(rtt, directory)
                rest = netns_run(hosts.sender, ["ping", "-n", "-q", "-c", "10", "-i", "0.1", RECEIVER_ADDRESS],
                                 capture_output=True, text=True).stdout
                tools = two_host_tools(kalmirod, hosts.sender, hosts.receiver, size)
                limit = transfer_limit(size, RTT_SLOWEST)
                runs = measure(tools, source, directory, size, options.rounds, log, (None, None),
                               netns=hosts.receiver, watch=lambda: LoadProbe(hosts, limit), slowest=RTT_SLOWEST)
            finally:
                hosts.teardown()
            summaries = {name: summarize_two_hosts(runs[name], size) for name, _ in tools}
            line = f"a line of {rtt} ms" if rtt else "a veth pair"
            at_rest = ping_summary(rest)
            title = (f"{size_label(size)} from host to host through {line} (RTT at rest {at_rest:.2f} ms), "
                     f"destination in memory in {options.memory_dir}, {plural(options.rounds, 'round')}")
            print_table(title, summaries, RTT_FIGURES, options.rounds, references=("iperf3", "kalmirod"))
            label = f"{rtt} ms ({at_rest:.2f} ms)" if rtt else f"veth ({at_rest:.2f} ms)"
            record.add("two hosts", label, title, size, options.rounds, runs, summaries)
        os.unlink(source)


