"""What runs on the testbed: a bulk copy by each tool, the foreground
iperf3 flow, and the samplers beside them (the copy's connection as `ss`
reports it, and ping)."""

import json
import os
import signal
import subprocess
import threading
import time

from benchlib.run import Failure, is_listening, netns_argv
from benchlib.shared.testbed import RECEIVER, next_port, wait_for
from benchlib.tools import NETCAT, SOCAT, SOCAT_BUFFER

def copy_ends(tool, kalmirod, source, destination, port, to, peer):
    """A bulk copy's receiver and sender: argv, and the file on the
    receiver's standard output, if any."""
    if tool == "kalmirod":
        return ([kalmirod, "sr", peer, str(port), destination], None), ([kalmirod, "cs", to, str(port), source], None)
    if tool == NETCAT:
        return (["nc", "-l", to, str(port)], destination), (["nc", "-N", to, str(port)], source)
    return ((["socat", "-b", str(SOCAT_BUFFER), "-u", f"TCP-LISTEN:{port},bind={to},reuseaddr",
              f"OPEN:{destination},creat,excl"], None),
            (["socat", "-b", str(SOCAT_BUFFER), "-u", f"OPEN:{source},rdonly", f"TCP:{to}:{port}"], None))


COPIES = ("kalmirod", NETCAT, SOCAT)


class Copy:
    """A bulk copy from the sender host to the receiver host, running until
    it is stopped or its source is all sent."""

    def __init__(self, tool, kalmirod, hosts, source, destination, to, peer, log):
        self.port = next_port()
        (receive, receive_out), (send, send_in) = copy_ends(tool, kalmirod, source, destination, self.port, to,
                                                             peer)
        self.processes = []
        out = os.open(receive_out, os.O_WRONLY | os.O_CREAT | os.O_EXCL) if receive_out else subprocess.DEVNULL
        self.processes.append(subprocess.Popen(netns_argv(hosts.receiver, receive), stdout=out, stderr=log,
                                               stdin=subprocess.DEVNULL, start_new_session=True))
        if receive_out:
            os.close(out)
        wait_for(lambda: is_listening(self.port, hosts.receiver), f"{tool}'s receiver", self.processes)
        source_in = open(send_in, "rb") if send_in else subprocess.DEVNULL
        self.started = time.monotonic()
        self.processes.append(subprocess.Popen(netns_argv(hosts.sender, send), stdin=source_in, stdout=log,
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


def bits_a_second(text):
    """ss's rate, such as 1.5Mbps; None for one it does not write so."""
    scale = {"K": 1e3, "M": 1e6, "G": 1e9}
    number = text.removesuffix("bps")
    try:
        return float(number[:-1]) * scale[number[-1]] if number[-1:] in scale else float(number)
    except ValueError:
        return None


class Sampler:
    """What the sender's stack reports of one connection (by its peer's
    port), a few times a second: a shell loop inside the sender's namespace
    prints the clock and `ss -ti`, so that no process is started per sample."""

    def __init__(self, netns, port, period=0.05):
        # Any state: a sender whose receiver closed its direction is in
        # CLOSE-WAIT while it sends.
        script = (f"while :; do date +%s%N; ss -tinH '( dport = :{port} )'; echo .; "
                  f"sleep {period}; done")
        self.process = subprocess.Popen(netns_argv(netns, ["sh", "-c", script]), stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.samples = []
        # The cap the sender set, where ss shows one (pacing_rate X/CAP):
        # (the sample's time, bits a second).
        self.caps = []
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
                    self.caps.append((taken, fields.get("cap")))
                taken, fields = None, {}
            elif line.isdigit() and taken is None:
                taken = int(line) / 1e9
            else:
                words = line.split()
                for word, following in zip(words, words[1:] + [""]):
                    if word == "pacing_rate" and "/" in following:
                        fields["cap"] = bits_a_second(following.split("/")[1])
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


class Ping:
    """ping from the sender to the receiver, 20 a second, until stopped;
    the average round trip in ms."""

    def __init__(self, netns, address):
        self.process = subprocess.Popen(netns_argv(netns, ["ping", "-n", "-q", "-i", "0.05", address]),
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
    server = subprocess.Popen(netns_argv(hosts.receiver, ["iperf3", "-s", "-1", "-B", address, "-p", str(port)]),
                              stdout=log, stderr=log, stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_for(lambda: is_listening(port, hosts.receiver), "iperf3's server", [server])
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


class ForegroundFlow:
    """iperf3 from the sender to the receiver for `seconds`, with the given
    congestion control and number of streams, running while the caller
    does other things; finish() waits for its end."""

    def __init__(self, hosts, congestion, streams, seconds, log):
        self.congestion = congestion
        self.port, self.server = start_iperf3_server(hosts, RECEIVER, log)
        self.began = time.time()
        self.client = subprocess.Popen(
            netns_argv(hosts.sender, ["iperf3", "-c", RECEIVER, "-p", str(self.port), "-C", congestion, "-P",
                                      str(streams), "-t", str(seconds), "-i", "0.5", "-J"]),
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True,
            start_new_session=True)
        self.seconds = seconds

    def finish(self):
        """Its throughput in bytes a second, and its half-second intervals as
        (seconds from its start, bytes a second), all its streams together."""
        try:
            output = self.client.communicate(timeout=self.seconds + 60)[0]
            self.server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.client.pid, signal.SIGKILL)
            self.client.wait()
            raise Failure(f"iperf3 -C {self.congestion} did not end") from None
        finally:
            end_iperf3_server(self.server)
        if self.client.returncode != 0:
            raise Failure(f"iperf3 -C {self.congestion} failed: {output[-300:]}")
        result = json.loads(output)
        rate = result["end"]["sum_received"]["bits_per_second"] / 8
        intervals = [(interval["sum"]["end"], interval["sum"]["bits_per_second"] / 8)
                     for interval in result["intervals"]]
        return rate, intervals


def foreground(hosts, flow, seconds, log):
    """A foreground flow (congestion, streams) for `seconds`, waited for: its
    throughput, when it began (clock of time.time) and its intervals."""
    running = ForegroundFlow(hosts, flow.congestion, flow.streams, seconds, log)
    rate, intervals = running.finish()
    return rate, running.began, intervals
