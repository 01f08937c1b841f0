"""The run of the shared link, from scripts/benchmark --shared or on its own
(python3 -m benchlib.shared, from scripts/): the checks, the measurement,
the report, the record and the plot."""

import argparse
import collections
import json
import os
import subprocess
import sys
import tempfile

from benchlib.run import Failure
from benchlib.shared.flows import COPIES
from benchlib.shared.measure import Phases, measure_line, measure_rise, measure_shared
from benchlib.shared.plot import plot
from benchlib.shared.testbed import remove_stale_namespaces
from benchlib.shared.verdicts import as_json, report
from benchlib.tools import ROOT
from benchlib.two_hosts import SKIPPED

DEBIAN_PYTHON = "/usr/bin/python3"


def has_matplotlib(python):
    return os.access(python, os.X_OK) and subprocess.run(
        [python, "-c", "import matplotlib"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def same_command(python):
    """This run's command line under another python: the script that started
    it, or this package as a module, found from the directory above it."""
    if sys.modules["__main__"].__package__ is None:
        return [python, os.path.abspath(sys.argv[0]), *sys.argv[1:]], os.environ
    scripts = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return [python, "-m", __package__, *sys.argv[1:]], {**os.environ, "PYTHONPATH": scripts}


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
    if args.plot and not has_matplotlib(sys.executable):
        # Debian's matplotlib is for Debian's python; a python first on the
        # PATH (pyenv's, say) lacks it, so the run starts again under it.
        if os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON) and has_matplotlib(DEBIAN_PYTHON):
            sys.stdout.flush()
            argv, environment = same_command(DEBIAN_PYTHON)
            os.execve(DEBIAN_PYTHON, argv, environment)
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
        if getattr(args, "rise", True):
            rise = measure_rise(args, phases, scratch, log)
            results["runs"].update(rise["runs"])
            results["traces"].update(rise["traces"])
        results["line"] = measure_line(args, phases, scratch, log) if getattr(args, "line", True) else {}
    except Failure as failure:
        log.flush()
        print(f"shared-link benchmark failed: {failure}; its log: {log.name}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        # Interrupted, nothing is kept: the sources in the scratch directory
        # are hundreds of megabytes of memory.
        log.close()
        subprocess.run(["rm", "-rf", scratch])
        raise
    report(results, args.rounds)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(as_json(results), out, indent=1)
    if args.plot and results["traces"]:
        plot(results["traces"], args.plot)
    log.close()
    subprocess.run(["rm", "-rf", scratch])
    return 0


def main():
    parser = argparse.ArgumentParser(description="kalmirod on a shared link (as root).")
    parser.add_argument("--kalmirod", default=os.path.join(ROOT, "build", "linux", "kalmirod"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--short", action="store_true", help="a few seconds a phase, small files")
    parser.add_argument("--plot", help="draw the throughputs over time into this file (matplotlib)")
    parser.add_argument("--json", help="write every figure into this file")
    parser.add_argument("--record", metavar="DIRECTORY",
                        help="write kalmirod's connection samples into files in this directory")
    parser.add_argument("--only-kalmirod", dest="copies", action="store_const", const=("kalmirod",),
                        default=COPIES, help="no other copies (for tuning)")
    parser.add_argument("--no-line", dest="line", action="store_false", help="skip the two-host line")
    parser.add_argument("--no-rise", dest="rise", action="store_false", help="skip the round trip that rises")
    parser.add_argument("--line-only", action="store_true", help="only the two-host line")
    parser.add_argument("--rise-only", action="store_true", help="only the round trip that rises")
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    if args.line_only and args.rise_only:
        parser.error("--line-only and --rise-only leave nothing to run together")
    args.shared = not (args.line_only or args.rise_only)
    args.line = args.line and not args.rise_only
    args.rise = args.rise and not args.line_only
    if args.record and not os.path.isdir(args.record):
        parser.error(f"not a directory: {args.record}")
    if not os.access(args.kalmirod, os.X_OK):
        parser.error(f"not a program: {args.kalmirod}")
    return run(args)
