"""The reports: the legend, one table per run, the goals, the cost per GiB,
the JSON record of every figure, and the markdown tables made from it."""

import dataclasses
import datetime
import json
import os
import platform

from benchlib.stats import (VERDICT_ROUNDS, VERDICT_RULE, GiB, MemoryGoal, goal_references, goals_for, judge,
                            memory_status, ranges, ratio, verdict)

MiB = 1 << 20

# The figures of a loopback table: key, heading, format, and whether less is
# better (None: no verdict on it).
LOOPBACK_FIGURES = [
    ("wall", "wall s", "{:.2f}", True),
    ("rate", "GB/s", "{:.2f}", False),
    ("cpu", "CPU s, both ends", "{:.2f}", True),
    ("receive_cpu", "receiver CPU s", "{:.2f}", True),
    ("send", "sender peak RSS MB", "{:.1f}", True),
    ("receive", "receiver peak RSS MB", "{:.1f}", True),
    ("cache", "page cache growth MB", "{:.0f}", True),
    ("dirty", "dirty peak MB", "{:.0f}", True),
    ("durable", "until durable s", "{:.2f}", True),
]
# The pipe row: what it shows is the sender's work.
PIPE_FIGURES = [
    ("wall", "wall s", "{:.2f}", True),
    ("rate", "GB/s", "{:.2f}", False),
    ("send_cpu", "sender CPU s, with cat", "{:.2f}", True),
    ("cpu", "CPU s, both ends", "{:.2f}", True),
    ("send", "sender peak RSS MB", "{:.1f}", True),
    ("receive", "receiver peak RSS MB", "{:.1f}", True),
]
# The row into a command: what it shows is the receiver's work, its tar's
# included.
COMMAND_FIGURES = [
    ("wall", "wall s", "{:.2f}", True),
    ("rate", "GB/s", "{:.2f}", False),
    ("receive_cpu", "receiver CPU s, with tar", "{:.2f}", True),
    ("cpu", "CPU s, both ends", "{:.2f}", True),
    ("receive", "receiver peak RSS MB", "{:.1f}", True),
]
RTT_FIGURES = [
    ("wall", "wall s", "{:.2f}", True),
    ("rate", "MB/s", "{:.1f}", False),
    ("rtt", "RTT under load ms", "{:.2f}", None),
    ("retransmitted", "segments sent again", "{:.0f}", None),
]
FIGURES = {"loopback": LOOPBACK_FIGURES, "pipe": PIPE_FIGURES, "command": COMMAND_FIGURES, "two hosts": RTT_FIGURES}


def size_label(size):
    for unit, scale in (("GiB", GiB), ("MiB", MiB), ("KiB", 1 << 10)):
        if size % scale == 0:
            return f"{size // scale} {unit}"
    return f"{size} bytes"


def plural(count, noun):
    return f"{count} {noun}" + ("" if count == 1 else "s")


def print_legend(rounds, goals):
    print(f"Each figure: its min, median and max over {plural(rounds, 'round')}. x TOOL: the ratio of the medians.\n"
          "Ranges to kalmirod: the gap between the tool's range and kalmirod's, or the length they share.")
    if rounds >= VERDICT_ROUNDS:
        print(f"Verdict: {VERDICT_RULE}.")
        if goals:
            print("Timed goals by the same rule: met or missed only where the ranges are apart, otherwise\n"
                  "not shown by this run. Memory goals by the largest peak of the rounds.")
    else:
        print(f"No verdicts from {plural(rounds, 'round')}: they need at least {VERDICT_ROUNDS}."
              + (" Memory goals, which do not vary, by the largest peak." if goals else ""))
    print()


def print_table(title, summaries, figures, rounds, references=("kalmirod",), absent=None):
    """One block per figure: for each tool its min, median and max over the
    rounds, its median as a multiple of each reference's, and, set against
    kalmirod's, how far apart the two ranges are and kalmirod's verdict.
    A tool in `absent` was not measured, for the reason given."""
    absent = absent or {}
    print(title)
    base = summaries.get("kalmirod")
    for key, heading, form, less_is_better in figures:
        judged = rounds >= VERDICT_ROUNDS and less_is_better is not None and base is not None
        print(f"{heading:<24}{'min':>10}{'median':>10}{'max':>10}"
              + "".join(f"{'x ' + reference:>12}" for reference in references)
              + (f"   {'ranges to kalmirod':<20}verdict" if judged else "   ranges to kalmirod"))
        for name, reason in absent.items():
            print(f"{name:<24}{reason}")
        for name, summary in summaries.items():
            mine = summary[key]
            if mine is None:
                print(f"{name:<24}" + f"{'-':>10}" * 3)
                continue
            line = (f"{name:<24}" + "".join(f"{form.format(value):>10}" for value in mine)
                    + "".join(f"{ratio(mine, summaries[reference][key] if reference in summaries else None):>12}"
                              for reference in references))
            if name != "kalmirod" and base is not None and base[key] is not None:
                line += f"   {ranges(mine, base[key], form):<20}"
                if judged:
                    line += verdict(base[key], mine, less_is_better)
            print(line.rstrip())
        print()


def judge_goals(goals, summaries, rounds, place):
    """Every goal of a place, as dicts for the report and the record."""
    k = summaries.get("kalmirod")
    results = []
    for goal in goals_for(goals, place):
        if k is None or k[goal.figure] is None:
            results.append({"text": goal.text, "status": "not measured"})
            continue
        mine = k[goal.figure]
        if isinstance(goal, MemoryGoal):
            results.append({"text": goal.text, "status": memory_status(goal, mine.high), "largest": mine.high,
                            "most": goal.most, "what": "growth" if goal.figure == "cache" else "peak"})
            continue
        references = goal_references(goal, summaries, place)
        if any(other is None for _, other in references):
            results.append({"text": goal.text, "status": "no figure to compare"})
            continue
        results.append({
            "text": goal.text,
            "status": judge(mine, [other for _, other in references], goal.most) if rounds >= VERDICT_ROUNDS
            else "no verdict",
            "kalmirod": list(mine), "unit": goal.unit,
            "bounds": [{"tool": name, "most": goal.most, "low": goal.most * other.low,
                        "high": goal.most * other.high, "ratio": ratio(mine, other)} for name, other in references],
        })
    return results


def print_goals(results, place):
    if not results:
        return
    print(f"goals, {'destination ' if place in ('on the disk', 'in memory') else ''}{place}:")
    for result in results:
        if "bounds" in result:
            low, _, high = result["kalmirod"]
            unit = result["unit"]
            bounds = ", ".join(f"{bound['most']:.3g}x {bound['tool']}'s {bound['low']:.2f}-{bound['high']:.2f} "
                               f"{unit} (kalmirod's median {bound['ratio']} theirs)" for bound in result["bounds"])
            print(f"  {result['status']:<23}{result['text']}: kalmirod {low:.2f}-{high:.2f} {unit}, bound {bounds}")
        elif "largest" in result:
            print(f"  {result['status']:<23}{result['text']}: largest {result['what']} {result['largest']:.1f} MB")
        else:
            print(f"  {result['status']:<23}{result['text']}")
    print()


def print_costs(costs):
    print("kalmirod's cost per GiB, destination on the disk, each as min/median/max over the rounds:")
    print(f"{'size':<20}{'wall s/GiB':>22}{'CPU s/GiB':>22}{'cp wall s/GiB':>22}"
          f"{'send RSS MB':>18}{'recv RSS MB':>18}")

    def cell(figure, per, form):
        return "/".join(form.format(value / per) for value in figure)

    for size, kind, k, cp in costs:
        gibs = size / GiB
        print(f"{size_label(size) + ' ' + kind:<20}{cell(k['wall'], gibs, '{:.3f}'):>22}"
              f"{cell(k['cpu'], gibs, '{:.3f}'):>22}{cell(cp['wall'], gibs, '{:.3f}'):>22}"
              f"{cell(k['send'], 1, '{:.1f}'):>18}{cell(k['receive'], 1, '{:.1f}'):>18}")


class Record:
    """Every figure of a run, written to a JSON file after each table, so
    that a run stopped halfway keeps what it measured."""

    def __init__(self, path, options, kalmirod):
        self.path = path
        self.data = {
            "started": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
            "kalmirod": kalmirod,
            "options": {key: value for key, value in vars(options).items() if key not in ("json", "tables")},
            "machine": {"kernel": platform.release(), "cpus": os.cpu_count()},
            "tables": [],
        }

    def add(self, kind, label, title, size, rounds, runs, summaries, goals=(), absent=None, group=None):
        """One table: kind names its figures (FIGURES), label names it in a
        markdown row, group joins the tables of one markdown table."""
        self.data["tables"].append({
            "kind": kind, "label": label, "title": title, "size": size, "rounds": rounds,
            "group": group or kind,
            "absent": absent or {},
            "runs": {name: [dataclasses.asdict(run) for run in tool_runs] for name, tool_runs in runs.items()},
            "summaries": {name: {key: list(value) if value else None for key, value in summary.items()}
                          for name, summary in summaries.items()},
            "goals": list(goals),
        })
        self.write()

    def write(self):
        if not self.path:
            return
        temporary = self.path + ".partial"
        with open(temporary, "w") as out:
            json.dump(self.data, out, indent=1)
            out.write("\n")
        os.replace(temporary, self.path)


def cell_text(text):
    # A tool named for its pipeline holds the column separator.
    return text.replace("|", "\\|")


def markdown_tables(record):
    """The markdown tables of docs/benchmark.md from a JSON record: one for
    each group of tables of one size, a row per table and figure, a column
    per tool, each cell min / median / max."""
    groups = []
    for table in record["tables"]:
        key = (table["group"], table["size"], table["rounds"])
        if not groups or groups[-1][0] != key:
            groups.append((key, []))
        groups[-1][1].append(table)
    out = []
    for (group, size, rounds), tables in groups:
        tools = []
        for table in tables:
            tools += [name for name in [*table["absent"], *table["summaries"]] if name not in tools]
        out.append(f"| {size_label(size)}, {plural(rounds, 'round')}, {group} | "
                   + " | ".join(map(cell_text, tools)) + " |")
        out.append("|---" * (len(tools) + 1) + "|")
        for table in tables:
            for key, heading, form, _ in FIGURES[table["kind"]]:
                cells = []
                for name in tools:
                    figure = table["summaries"].get(name, {}).get(key)
                    cells.append(" / ".join(form.format(value) for value in figure) if figure else "–")
                if any(cell != "–" for cell in cells):
                    out.append(f"| {table['label']}, {heading} | " + " | ".join(cells) + " |")
        for table in tables:
            for name, reason in table["absent"].items():
                out.append("")
                out.append(f"{table['label']}: {name}: {reason}.")
        goals = [(table["label"], goal) for table in tables for goal in table["goals"]]
        if goals:
            out.append("")
            for label, goal in goals:
                out.append(f"- {label}: {goal['text']}: {goal['status']}")
        out.append("")
    return "\n".join(out)


def print_markdown(path):
    with open(path) as source:
        record = json.load(source)
    print(markdown_tables(record), end="")
