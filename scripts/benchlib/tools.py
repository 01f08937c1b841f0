"""The tools the benchmark drives: how each one's two ends start, and the
check that they are installed."""

import collections
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOCAT_BUFFER = 4194304

NETCAT = "nc -N"
SOCAT = f"socat -b {SOCAT_BUFFER}"
NETWORK_TOOLS = ["kalmirod", NETCAT, "socat", SOCAT]
DD_DIRECT = "dd oflag=direct"
# The pipe row's tools: each sender reads what `cat SOURCE` writes.
PIPE_KALMIROD = "kalmirod - cat"
PIPE_NETCAT = f"cat | {NETCAT}"
PIPE_SOCAT = f"cat | {SOCAT}"

# A child's peak RSS counts what it had before its exec, and every child of
# this script starts as a copy of it, tens of MB of Python; so each tool runs
# under GNU time, a small C program, which reports the tool's own peak.
TIME = "/usr/bin/time"

# How one end of a tool starts: a file on its standard input or output, if
# any. A receiver that writes its standard output gets the destination there,
# created new, as kalmirod creates its own.
End = collections.namedtuple("End", "argv stdin stdout", defaults=(None, None))
# A tool's two ends; cp and dd have no receiver, and iperf3 makes no copy.
# `copies` may instead be how the copy is compared: given the source and the
# destination, true when they are the same.
Ends = collections.namedtuple("Ends", "receiver sender copies", defaults=(True,))


# Each tool: its two ends, given source, destination and port. The receiver
# listens on its own address `to`; kalmirod's also names the sender's, `peer`,
# the only one it accepts.
def kalmirod_ends(kalmirod, to="127.0.0.1", peer="127.0.0.1"):
    def ends(source, destination, port):
        return Ends(End([kalmirod, "sr", peer, str(port), destination]),
                    End([kalmirod, "cs", to, str(port), source]))
    return ends


def netcat_ends(to="127.0.0.1"):
    def ends(source, destination, port):
        return Ends(End(["nc", "-l", to, str(port)], stdout=destination),
                    End(["nc", "-N", to, str(port)], stdin=source))
    return ends


def socat_ends(buffer, to="127.0.0.1"):
    def ends(source, destination, port):
        option = ["-b", str(buffer)] if buffer else []
        return Ends(End(["socat", *option, "-u", f"TCP-LISTEN:{port},bind={to},reuseaddr",
                         f"OPEN:{destination},creat,excl"]),
                    End(["socat", *option, "-u", f"OPEN:{source},rdonly", f"TCP:{to}:{port}"]))
    return ends


# One TCP stream from memory to nowhere: what one connection can carry. It
# makes no copy.
def iperf3_ends(size, to):
    def ends(source, destination, port):
        return Ends(End(["iperf3", "-s", "-1", "-B", to, "-p", str(port)]),
                    End(["iperf3", "-c", to, "-p", str(port), "-Z", "-n", str(size)]), copies=False)
    return ends


# cp would leave the holes of a sparse source as holes; the others write
# every byte.
def cp_ends(source, destination, port):
    return Ends(None, End(["cp", "--sparse=never", source, destination]))


# The disk's own pace: every block straight to the device, past the page
# cache; dd writes a last partial block without O_DIRECT.
def dd_direct_ends(source, destination, port):
    return Ends(None, End(["dd", f"if={source}", f"of={destination}", "bs=4M", "oflag=direct", "conv=excl",
                           "status=none"]))


# The pipe row. kalmirod starts `cat` itself and waits for it, so its
# sender's CPU under GNU time includes cat's; the others run as a shell
# pipeline, whose shell waits for both cat and the tool, so theirs includes
# cat's and the shell's few milliseconds.
def kalmirod_pipe_ends(kalmirod):
    def ends(source, destination, port):
        return Ends(End([kalmirod, "sr", "127.0.0.1", str(port), destination]),
                    End([kalmirod, "cs", "127.0.0.1", str(port), "-", "cat", source]))
    return ends


def pipeline(source, argv):
    return ["sh", "-c", 'source=$1; shift; cat "$source" | "$@"', "sh", source, *argv]


def netcat_pipe_ends(source, destination, port):
    return Ends(End(["nc", "-l", "127.0.0.1", str(port)], stdout=destination),
                End(pipeline(source, ["nc", "-N", "127.0.0.1", str(port)])))


def socat_pipe_ends(source, destination, port):
    buffer = str(SOCAT_BUFFER)
    return Ends(End(["socat", "-b", buffer, "-u", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr",
                     f"OPEN:{destination},creat,excl"]),
                End(pipeline(source, ["socat", "-b", buffer, "-u", "STDIN", f"TCP:127.0.0.1:{port}"])))


# The row into a command: a tree goes through `tar -c` at the sender and
# `tar -x` at the receiver, and the receiver's CPU under GNU time includes
# its tar's: kalmirod waits for the tar it starts, and the pipelines' shell
# for both its tools. Each receiver unpacks into a directory that the ends
# make here, as tar needs it to exist.
TAR_KALMIROD = "kalmirod - tar -x"
TAR_NETCAT = "nc -l | tar -x"
TAR_SOCAT = f"{SOCAT} | tar -x"


def same_tree(tree, destination):
    return subprocess.run(["diff", "-r", "--no-dereference", tree, destination],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def kalmirod_tar_ends(kalmirod):
    def ends(tree, destination, port):
        os.mkdir(destination)
        return Ends(End([kalmirod, "sr", "127.0.0.1", str(port), "-", "tar", "-C", destination, "-xf", "-"]),
                    End([kalmirod, "cs", "127.0.0.1", str(port), "-", "tar", "-C", tree, "-cf", "-", "."]),
                    copies=same_tree)
    return ends


def tar_pipeline(tree, argv):
    return ["sh", "-c", 'tree=$1; shift; tar -C "$tree" -cf - . | "$@"', "sh", tree, *argv]


def into_tar(argv, destination):
    return ["sh", "-c", 'destination=$1; shift; "$@" | tar -C "$destination" -xf -', "sh", destination, *argv]


def netcat_tar_ends(tree, destination, port):
    os.mkdir(destination)
    return Ends(End(into_tar(["nc", "-l", "127.0.0.1", str(port)], destination)),
                End(tar_pipeline(tree, ["nc", "-N", "127.0.0.1", str(port)])), copies=same_tree)


def socat_tar_ends(tree, destination, port):
    os.mkdir(destination)
    buffer = str(SOCAT_BUFFER)
    return Ends(End(into_tar(["socat", "-b", buffer, "-u", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr", "STDOUT"],
                             destination)),
                End(tar_pipeline(tree, ["socat", "-b", buffer, "-u", "STDIN", f"TCP:127.0.0.1:{port}"])),
                copies=same_tree)


def can_receive_into_command(kalmirod, port):
    """Whether this kalmirod receives into a command. One that cannot takes
    "-" with a command after it as too many arguments (87) before any
    network activity; one that can runs `true`, then fails to connect to a
    port nobody listens on."""
    probe = subprocess.run([kalmirod, "cr", "127.0.0.1", str(port), "-", "true"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=30)
    return probe.returncode != 87


# The status with which kalmirod refuses "-" where it has no pipe source.
NO_PIPE_SOURCE = 120


def has_pipe_source(kalmirod, port):
    """Whether this kalmirod sends what a command writes. One that has no
    pipe source refuses "-" before any network activity; one that has runs
    `true`, then fails to connect to a port nobody listens on."""
    probe = subprocess.run([kalmirod, "cs", "127.0.0.1", str(port), "-", "true"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=30)
    return probe.returncode != NO_PIPE_SOURCE


def is_openbsd_netcat(path):
    # Only OpenBSD's netcat has -N, which half-closes the socket at the end of
    # its input so that the receiving netcat sees the end of the stream.
    probe = subprocess.run([path, "-h"], capture_output=True, text=True)
    return "-N" in probe.stdout + probe.stderr


def peer_tools_present(commands):
    nc = shutil.which("nc")
    return (nc and is_openbsd_netcat(nc) and os.access(TIME, os.X_OK)
            and all(shutil.which(command) for command in commands))


def ensure_peer_tools(commands):
    """Installs what is missing through the project's own list, which holds
    every tool the benchmark drives."""
    if peer_tools_present(commands):
        return
    if os.geteuid() != 0:
        sys.exit(f"benchmark: needs OpenBSD's nc, GNU time and {', '.join(commands)}; "
                 "install them as root (scripts/install-dependencies)")
    print("installing the tools the benchmark drives...", flush=True)
    subprocess.run([os.path.join(ROOT, "scripts", "install-dependencies")], stdout=subprocess.DEVNULL, check=True)
    if not peer_tools_present(commands):
        sys.exit("benchmark: after scripts/install-dependencies a tool is still missing, "
                 "or nc on the PATH is not OpenBSD's netcat")


def ensure_kalmirod(path):
    if path:
        return os.path.abspath(path)
    subprocess.run([os.path.join(ROOT, "scripts", "build-linux")], check=True)
    return os.path.join(ROOT, "build", "linux", "kalmirod")
