"""The plot of a run: the throughput of the foreground and of the copy over
time, one panel per tool, from the last round (matplotlib)."""

from benchlib.shared.flows import COPIES
from benchlib.shared.measure import FOREGROUNDS
from benchlib.shared.testbed import BOTTLENECK


def panels(traces):
    """Each panel's trace and title: every copy in the order that starts it
    first, kalmirod beside each foreground that was there first, and
    kalmirod through the round trip that rises."""
    found = [(traces[tool], f"{tool} first, each foreground arriving beside it") for tool in COPIES
             if tool in traces]
    found += [(traces[f"{name} first"], f"iperf3 {name} first, kalmirod arriving beside it")
              for name in FOREGROUNDS if f"{name} first" in traces]
    if "rise" in traces:
        found.append((traces["rise"], "kalmirod alone, its round trip rising by 50 ms at the mark"))
    return found


def plot(traces, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot
    shown = panels(traces)
    figure, axes = pyplot.subplots(len(shown), 1, figsize=(10, 2.6 * len(shown)), squeeze=False)
    for axis, (trace, title) in zip(axes[:, 0], shown):
        for name, begin, end in trace["marks"]:
            if name in FOREGROUNDS:
                axis.axvspan(begin, end, alpha=0.08, color="gray")
                axis.text(begin, 102, f"iperf3 {name}", fontsize=8)
            elif name == "rise":
                axis.axvline(begin, color="gray", linestyle="--")
        for key, label, style in (("foreground", "foreground (iperf3)", "-"), ("copy", "copy", "-"),
                                  ("cap", "kalmirod's cap", ":")):
            points = trace.get(key)
            if points:
                axis.plot([t for t, _ in points], [r * 8 / 1e6 for _, r in points], style, label=label)
        axis.set_ylim(0, 110)
        axis.set_ylabel("Mbit/s")
        axis.set_title(f"{title}, {BOTTLENECK}/s bottleneck", fontsize=10)
        axis.legend(loc="lower right", fontsize=8)
    axes[-1, 0].set_xlabel("s")
    figure.tight_layout()
    figure.savefig(path)
