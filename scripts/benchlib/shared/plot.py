"""The plot of a run: the throughput of the foreground and of the copy over
time, one panel per tool, from the last round (matplotlib)."""

from benchlib.shared.flows import COPIES
from benchlib.shared.measure import FOREGROUNDS
from benchlib.shared.testbed import BOTTLENECK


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
