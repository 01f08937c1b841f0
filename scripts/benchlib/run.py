"""One transfer of one tool, measured, and the rounds in which the tools
take turns."""

import ctypes
import dataclasses
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

from benchlib.tools import TIME


class Failure(Exception):
    pass


@dataclasses.dataclass(frozen=True)
class Run:
    """What one transfer measured. None: a figure the tool or the row does
    not have."""
    # Seconds from the start of the sender to the exit of the later end.
    wall: float
    # CPU seconds of each end, user and system, its waited-for children
    # included (cat in the pipe row).
    send_cpu: float
    receive_cpu: float
    # Peak resident bytes of each end; cp and dd have no receiving end.
    send_rss: int
    receive_rss: int | None
    # Bytes of the source and the destination in the page cache at the exit
    # of the later end, less the source's at the start: what the run left
    # cached at both ends.
    cache_growth: int | None = None
    # The most bytes of the destination that were dirty at once, sampled
    # while the run went on.
    dirty_peak: int | None = None
    # Seconds from the start of the sender to the end of a sync after the
    # later end's exit: the time until the copy is on the disk.
    durable: float | None = None
    # Two hosts only: the average round trip under load in ms, and the TCP
    # segments the sending host sent again.
    rtt: float | None = None
    retransmitted: int | None = None

    @property
    def cpu(self):
        return self.send_cpu + self.receive_cpu


MiB = 1 << 20
GiB = 1 << 30


def memory_available():
    return meminfo("MemAvailable")[0]


def free_space(path):
    stat = os.statvfs(path)
    return stat.f_bavail * stat.f_frsize


def make_source(path, size, sparse):
    with open(path, "wb") as source:
        if sparse:
            source.truncate(size)
            with open("/dev/urandom", "rb") as random:
                for offset in range(0, size, GiB):
                    source.seek(offset)
                    source.write(random.read(min(MiB, size - offset)))
            return
        with open("/dev/urandom", "rb") as random:
            left = size
            while left:
                block = random.read(min(16 * MiB, left))
                source.write(block)
                left -= len(block)


def free_port():
    # The wildcard address, as the test suite binds: a port taken on any
    # address is not free for a tool that listens on another.
    with socket.socket() as probe:
        probe.bind(("", 0))
        return probe.getsockname()[1]


def netns_argv(netns, argv):
    """argv, run inside the named network namespace."""
    return ["ip", "netns", "exec", netns, *argv]


def is_listening(port, netns=None):
    # /proc/net/tcp: local address as hex ADDR:PORT, state 0A is LISTEN. It
    # shows the sockets of the reader's network namespace.
    if netns:
        lines = subprocess.run(netns_argv(netns, ["cat", "/proc/net/tcp"]), capture_output=True,
                               text=True, timeout=10).stdout.splitlines()
    else:
        with open("/proc/net/tcp") as table:
            lines = table.readlines()
    for line in lines[1:]:
        fields = line.split()
        if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
            return True
    return False


def meminfo(*keys):
    """The named /proc/meminfo fields, in bytes."""
    found = {}
    with open("/proc/meminfo") as table:
        for line in table:
            name, _, rest = line.partition(":")
            if name in keys:
                found[name] = int(rest.split()[0]) * 1024
    return [found[key] for key in keys]


class CacheStat(ctypes.Structure):
    """struct cachestat of cachestat(2): counts of one file's pages."""
    _fields_ = [(name, ctypes.c_uint64) for name in ("cache", "dirty", "writeback", "evicted", "recently_evicted")]


class CacheStatRange(ctypes.Structure):
    _fields_ = [("offset", ctypes.c_uint64), ("length", ctypes.c_uint64)]


# cachestat(2), Linux 6.5 and later, has no wrapper in Python or glibc yet;
# 451 in the generic system call table that x86-64 and arm64 share.
CACHESTAT = 451
LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.syscall.restype = ctypes.c_long
PAGE = os.sysconf("SC_PAGE_SIZE")


def file_pages(descriptor):
    """The bytes of one open file in the page cache, and of those the dirty
    ones."""
    counts = CacheStat()
    whole = CacheStatRange(0, 0)
    if LIBC.syscall(ctypes.c_long(CACHESTAT), ctypes.c_int(descriptor), ctypes.byref(whole), ctypes.byref(counts),
                    ctypes.c_uint(0)) != 0:
        error = ctypes.get_errno()
        raise Failure(f"cachestat: {os.strerror(error)}")
    return counts.cache * PAGE, counts.dirty * PAGE


class PagesProbe:
    """The page cache that a run fills with its two files, and the dirty
    pages of its destination, sampled while the run goes on. Counted per
    file (cachestat), so that other work on the machine does not count."""

    # A sample every 10 ms; a run longer than the bound keeps its last peak.
    INTERVAL = 0.01
    MOST_SAMPLES = 360000

    def __init__(self, source, destination):
        self.source = os.open(source, os.O_RDONLY)
        self.source_cached = file_pages(self.source)[0]
        self.path = destination
        self.destination = None
        self.peak = 0
        self.done = threading.Event()
        self.sampler = threading.Thread(target=self.sample, daemon=True)
        self.sampler.start()

    def look(self):
        # The receiver creates its destination when the stream begins; a
        # read-only descriptor changes nothing for the writer.
        if self.destination is None:
            try:
                self.destination = os.open(self.path, os.O_RDONLY)
            except FileNotFoundError:
                return
        self.peak = max(self.peak, file_pages(self.destination)[1])

    def sample(self):
        for _ in range(self.MOST_SAMPLES):
            self.look()
            if self.done.wait(self.INTERVAL):
                return

    def stop(self):
        """The growth of the two files' cache since the start, and the most
        dirty bytes the destination had."""
        self.done.set()
        self.sampler.join(timeout=10)
        self.look()
        growth = file_pages(self.source)[0] - self.source_cached
        if self.destination is not None:
            growth += file_pages(self.destination)[0]
            os.close(self.destination)
        os.close(self.source)
        return growth, self.peak


def start(end, log, peak_file, cpu):
    argv, stdin_path, stdout_path = end
    if cpu is not None:
        argv = ["taskset", "-c", str(cpu), *argv]
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    stdout = (os.open(stdout_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
              if stdout_path else subprocess.DEVNULL)
    try:
        return subprocess.Popen([TIME, "-f", "%M", "-o", peak_file, *argv], stdin=stdin, stdout=stdout,
                                stderr=log, start_new_session=True)
    finally:
        if stdin_path:
            stdin.close()
        if stdout_path:
            os.close(stdout)


def program(argv):
    """The tool an argv runs, past the `ip netns exec NS` that places it."""
    return argv[4] if argv[:3] == ["ip", "netns", "exec"] else argv[0]


def reap(process, name, peak_file):
    """Waits for a tool; returns its CPU seconds (its waiter's usage includes
    it) and its peak RSS in bytes."""
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise Failure(f"{name} ended with status {process.returncode}")
    with open(peak_file) as peak:
        kib = int(peak.read().split()[-1])
    return usage.ru_utime + usage.ru_stime, kib * 1024


def transfer_limit(size, slowest):
    return 60 + size / slowest


def uncache(path):
    """Drops a clean file's pages from the page cache, so that a run reads it
    from the disk."""
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(descriptor)


def run_once(ends, source, destination, size, log, scratch, cpus, netns=None, watch=None, slowest=20e6,
             memory=False):
    """One transfer, as a Run. With netns, the receiver listens in that
    network namespace. With watch, a probe runs beside the transfer and
    gives the round trip and the segments sent again. With memory, the page
    cache and dirty memory are measured, and the time until a sync after
    the run ends."""
    port = free_port()
    sender_peak, receiver_peak = (os.path.join(scratch, name) for name in ("sender.peak", "receiver.peak"))
    receiver_end, sender_end, copies = ends(source, destination, port)
    processes = []
    expired = threading.Event()
    figures = {}

    def kill_all():
        expired.set()
        for process in processes:
            if process.returncode is None:
                os.killpg(process.pid, signal.SIGKILL)

    # A stuck tool is killed after this long; nothing here runs slower than
    # `slowest` bytes a second on a machine that works.
    limit = threading.Timer(transfer_limit(size, slowest), kill_all)
    limit.start()
    try:
        receiver = None
        if receiver_end:
            receiver = start(receiver_end, log, receiver_peak, cpus[0])
            processes.append(receiver)
            for _ in range(500):
                if is_listening(port, netns) or receiver.poll() is not None:
                    break
                time.sleep(0.01)
            if not is_listening(port, netns):
                raise Failure(f"{program(receiver_end.argv)} is not listening on port {port}")
        pages_probe = PagesProbe(source, destination) if memory else None
        began = time.monotonic()
        sender = start(sender_end, log, sender_peak, cpus[1 if receiver else 0])
        processes.append(sender)
        probe = watch() if watch else None
        try:
            send_cpu, send_rss = reap(sender, program(sender_end.argv), sender_peak)
            receive_cpu, receive_rss = (reap(receiver, program(receiver_end.argv), receiver_peak) if receiver
                                        else (0, None))
            wall = time.monotonic() - began
        finally:
            if probe:
                figures["rtt"], figures["retransmitted"] = probe.stop()
            if pages_probe:
                figures["cache_growth"], figures["dirty_peak"] = pages_probe.stop()
        if memory:
            os.sync()
            figures["durable"] = time.monotonic() - began
    except Failure:
        if expired.is_set():
            raise Failure("killed after the time limit") from None
        raise
    finally:
        limit.cancel()
        for process in processes:
            if process.returncode is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
    if callable(copies):
        if not copies(source, destination):
            raise Failure("the copy differs from the source")
    elif copies and subprocess.run(["cmp", "-s", source, destination]).returncode != 0:
        raise Failure("the copy differs from the source")
    return Run(wall, send_cpu, receive_cpu, send_rss, receive_rss, **figures)


def measure(tools, source, directory, size, rounds, log, cpus, uncached=False, **run_options):
    """Runs every tool once a round, in an order that turns each round so
    that no tool always follows the same one; returns the runs per tool.
    With uncached, every run reads a source that is not in the page cache."""
    runs = {name: [] for name, _ in tools}
    destination = os.path.join(directory, "copy.bin")
    for round_number in range(rounds):
        turn = round_number % len(tools)
        for name, ends in tools[turn:] + tools[:turn]:
            # Each run starts with no dirty pages of the one before it.
            os.sync()
            if uncached:
                uncache(source)
            try:
                runs[name].append(run_once(ends, source, destination, size, log, directory, cpus, **run_options))
            except Failure as failure:
                raise Failure(f"{name}, round {round_number + 1}: {failure}") from None
            finally:
                # A tree unpacked by a command, or a file.
                if os.path.isdir(destination) and not os.path.islink(destination):
                    shutil.rmtree(destination)
                elif os.path.lexists(destination):
                    os.unlink(destination)
    os.sync()
    return runs
