"""The testbed: a sender, a router whose queue towards the receiver is the
bottleneck, and a receiver, in network namespaces named after the
benchmark's PID; and the two-host line of vde2 on which kalmirod runs alone."""

import os
import subprocess
import time

from benchlib.run import Failure, netns_argv
from benchlib.two_hosts import accepts, remove_stale_hosts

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


def ip(log, *arguments):
    result = subprocess.run(["ip", *arguments], stdout=log, stderr=log, timeout=30)
    if result.returncode != 0:
        raise Failure(f"ip {' '.join(arguments)} failed")


def wait_for(ready, what, processes=()):
    for _ in range(200):
        if ready():
            return
        if any(process.poll() is not None for process in processes):
            break
        time.sleep(0.05)
    raise Failure(f"{what} did not come up")


def pings(netns, address):
    return subprocess.run(netns_argv(netns, ["ping", "-c", "1", "-W", "1", address]), stdout=subprocess.DEVNULL,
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
        self.processes.append(subprocess.Popen(netns_argv(netns, argv), stdin=subprocess.PIPE, stdout=self.log,
                                               stderr=self.log, start_new_session=True))

    def teardown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait(timeout=10)
        for netns in self.namespaces:
            subprocess.run(["ip", "netns", "del", netns], stderr=subprocess.DEVNULL, timeout=30)
        self.namespaces = []


def add_bottleneck(netns, device, log):
    """The bottleneck's queue on the device's way out: BOTTLENECK, QUEUE_MS
    deep. A veth has no GRO unless asked, so packets cross it one by one and
    the bucket needs room for a few of them only."""
    if subprocess.run(netns_argv(netns, ["tc", "qdisc", "add", "dev", device, "root", "tbf", "rate", BOTTLENECK,
                                         "burst", "32kb", "latency", f"{QUEUE_MS}ms"]),
                      stdout=log, stderr=log, timeout=30).returncode != 0:
        raise Failure(f"tc tbf on {device} failed")


def set_line_delay(hosts, rtt):
    """The line's round trip from now on: wirefilter reads commands on its
    standard input, and delays each way by half."""
    try:
        hosts.wirefilter.stdin.write(f"delay {rtt // 2}\n".encode())
        hosts.wirefilter.stdin.flush()
    except OSError as error:
        raise Failure(f"wirefilter took no new delay: {error}") from None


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
        subprocess.run(netns_argv(hosts.router, ["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"]), check=True,
                       stdout=log, stderr=log, timeout=30)
        add_bottleneck(hosts.router, "down1", log)
        wait_for(lambda: pings(hosts.sender, RECEIVER), "the routed path")
    except BaseException:
        hosts.teardown()
        raise
    return hosts


def build_line(rtt, scratch, log, bottleneck=False):
    """Two hosts joined by a veth pair, or for a round trip above zero through
    wirefilter between two vde hubs, as the two-host benchmark builds them.
    With bottleneck, the line's port towards the receiver is a queue like the
    router's, and the line's delay can be changed while it carries traffic
    (set_line_delay)."""
    hosts = Hosts(f"line{rtt}{'q' if bottleneck else ''}", log)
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
                wait_for(lambda: accepts(os.path.join(socket_dir, "ctl")), f"vde_switch on tap-{side}",
                         hosts.processes)
            hosts.daemon(line, ["wirefilter", "-v", f"{sockets[0]}:{sockets[1]}", "-d", str(rtt // 2)])
            hosts.wirefilter = hosts.processes[-1]
            if bottleneck:
                add_bottleneck(line, "veth-b", log)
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


_ports = iter(range(20000 + os.getpid() % 20000, 65535))


def next_port():
    return next(_ports)
