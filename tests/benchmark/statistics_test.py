"""The benchmark's statistics over fixed inputs: the spread of a figure,
the verdict and goal rule, the summaries of recorded runs, and the markdown
made from a record. Figures named "recorded" are those of a default run
written up in docs/benchmark.md."""

import unittest

from benchlib.goals import GOALS
from benchlib.report import judge_goals, markdown_tables
from benchlib.run import Run
from benchlib.stats import (DISK, MEMORY, PIPE, GiB, MemoryGoal, Spread, TimedGoal, judge, memory_status, ranges,
                            spread, summarize, verdict)

# Wall seconds of the recorded 4 GiB run, destination on the disk: min,
# median, max over 7 rounds.
KALMIROD = Spread(2.85, 4.02, 10.36)
CP = Spread(3.42, 4.14, 5.72)
SOCAT_DEFAULT = Spread(13.91, 16.27, 26.86)
SOCAT_B = Spread(3.78, 5.08, 8.94)


class SpreadTest(unittest.TestCase):
    def test_odd_count_takes_the_middle(self):
        self.assertEqual(spread([3.0, 1.0, 2.0]), Spread(1.0, 2.0, 3.0))

    def test_even_count_takes_the_mean_of_the_middle_two(self):
        self.assertEqual(spread([4.0, 1.0, 2.0, 3.0]), Spread(1.0, 2.5, 4.0))

    def test_figures_a_tool_lacks_are_left_out(self):
        self.assertEqual(spread([None, 5.0, None, 7.0]), Spread(5.0, 6.0, 7.0))

    def test_a_figure_no_round_has_is_none(self):
        self.assertIsNone(spread([None, None]))
        self.assertIsNone(spread([]))

    def test_a_generator_is_read_once(self):
        self.assertEqual(spread(value for value in (2.0, 1.0)), Spread(1.0, 1.5, 2.0))


class VerdictTest(unittest.TestCase):
    def test_recorded_win_over_socat_with_its_default_buffer(self):
        self.assertEqual(verdict(KALMIROD, SOCAT_DEFAULT, less_is_better=True), "won")

    def test_recorded_ranges_that_overlap_are_even(self):
        self.assertEqual(verdict(KALMIROD, CP, less_is_better=True), "even")
        self.assertEqual(verdict(KALMIROD, SOCAT_B, less_is_better=True), "even")

    def test_a_loss_where_every_round_is_worse(self):
        self.assertEqual(verdict(SOCAT_DEFAULT, KALMIROD, less_is_better=True), "lost")

    def test_more_is_better_turns_it_round(self):
        faster = Spread(1.0, 1.1, 1.2)
        slower = Spread(0.5, 0.6, 0.7)
        self.assertEqual(verdict(faster, slower, less_is_better=False), "won")
        self.assertEqual(verdict(slower, faster, less_is_better=False), "lost")

    def test_ranges_that_touch_are_even(self):
        self.assertEqual(verdict(Spread(1.0, 1.5, 2.0), Spread(2.0, 2.5, 3.0), less_is_better=True), "even")

    def test_ranges_says_the_gap_or_the_overlap(self):
        self.assertEqual(ranges(SOCAT_DEFAULT, KALMIROD, "{:.2f}"), "gap 3.55")
        self.assertEqual(ranges(CP, KALMIROD, "{:.2f}"), "overlap 2.30")
        self.assertEqual(ranges(Spread(1.0, 1.0, 1.0), Spread(1.0, 1.0, 1.0), "{:.0f}"), "overlap 0")


class GoalTest(unittest.TestCase):
    def test_recorded_goal_against_cp_is_not_shown(self):
        self.assertEqual(judge(KALMIROD, [CP], 1.05), "not shown by this run")

    def test_met_needs_the_worst_round_inside_the_bound_of_every_best(self):
        self.assertEqual(judge(Spread(1.0, 1.1, 1.2), [Spread(1.2, 1.3, 1.4)], 1.05), "met")
        self.assertEqual(judge(Spread(1.0, 1.1, 1.2), [Spread(1.2, 1.3, 1.4), Spread(1.0, 1.1, 1.1)], 1.05),
                         "not shown by this run")

    def test_missed_by_one_tool_is_missed(self):
        self.assertEqual(judge(Spread(3.0, 3.1, 3.2), [Spread(1.0, 1.1, 1.2), Spread(5.0, 5.1, 5.2)], 1.1),
                         "missed")

    def test_a_speed_up_is_a_bound_below_one(self):
        netcat = Spread(5.83, 7.55, 10.37)
        self.assertEqual(judge(Spread(2.5, 3.0, 3.8), [netcat], 1 / 1.5), "met")
        self.assertEqual(judge(KALMIROD, [netcat], 1 / 1.5), "not shown by this run")

    def test_memory_bound_strict_or_inclusive(self):
        under = MemoryGoal("under 8 MB", "send", 8, (DISK,))
        at_most = MemoryGoal("at most 64 MB", "dirty", 64, (DISK,), inclusive=True)
        self.assertEqual(memory_status(under, 7.9), "met")
        self.assertEqual(memory_status(under, 8.0), "missed")
        self.assertEqual(memory_status(at_most, 64.0), "met")
        self.assertEqual(memory_status(at_most, 64.1), "missed")


def run(wall, send_cpu=0.5, receive_cpu=1.0, receive_rss=3_000_000, **figures):
    return Run(wall=wall, send_cpu=send_cpu, receive_cpu=receive_cpu, send_rss=1_700_000, receive_rss=receive_rss,
               **figures)


class SummaryTest(unittest.TestCase):
    def test_figures_of_recorded_runs(self):
        runs = [run(2.0, receive_cpu=1.0, cache_growth=10_000_000, dirty_peak=4_000_000, durable=2.5),
                run(4.0, receive_cpu=3.0, cache_growth=30_000_000, dirty_peak=2_000_000, durable=4.5),
                run(3.0, receive_cpu=2.0, cache_growth=20_000_000, dirty_peak=6_000_000, durable=3.5)]
        summary = summarize(runs, 2 * GiB)
        self.assertEqual(summary["wall"], Spread(2.0, 3.0, 4.0))
        self.assertAlmostEqual(summary["rate"].high, 2 * GiB / 1e9 / 2.0)
        self.assertEqual(summary["cpu"], Spread(1.5, 2.5, 3.5))
        self.assertEqual(summary["receive_cpu_gib"], Spread(0.5, 1.0, 1.5))
        self.assertEqual(summary["cache"], Spread(10.0, 20.0, 30.0))
        self.assertEqual(summary["dirty"], Spread(2.0, 4.0, 6.0))
        self.assertEqual(summary["durable"], Spread(2.5, 3.5, 4.5))
        self.assertEqual(summary["send"], Spread(1.7, 1.7, 1.7))

    def test_a_tool_with_no_receiving_end_has_no_receiver_figures(self):
        summary = summarize([run(1.0, receive_cpu=0, receive_rss=None)], GiB)
        self.assertIsNone(summary["receive"])
        self.assertIsNone(summary["receive_cpu"])
        self.assertIsNone(summary["receive_cpu_gib"])
        self.assertIsNone(summary["cache"])


def summary(**figures):
    keys = ("wall", "cpu", "send_cpu", "receive_cpu_gib", "send", "receive", "cache", "dirty", "durable")
    return {key: figures.get(key) for key in keys}


class JudgeGoalsTest(unittest.TestCase):
    def test_a_fixed_figure_of_an_earlier_program_is_a_range_of_one(self):
        goal = TimedGoal("receiver CPU per GiB at most 0.6x before", "receive_cpu_gib", ("before",), 0.6, (MEMORY,),
                         fixed={MEMORY: 1.0})
        summaries = {"kalmirod": summary(receive_cpu_gib=Spread(0.40, 0.45, 0.55))}
        (result,) = judge_goals([goal], summaries, 3, MEMORY)
        self.assertEqual(result["status"], "met")
        self.assertEqual((result["bounds"][0]["low"], result["bounds"][0]["high"]), (0.6, 0.6))
        summaries = {"kalmirod": summary(receive_cpu_gib=Spread(0.61, 0.7, 0.8))}
        self.assertEqual(judge_goals([goal], summaries, 3, MEMORY)[0]["status"], "missed")

    def test_fewer_rounds_than_a_verdict_needs_judge_only_memory(self):
        summaries = {"kalmirod": summary(wall=Spread(1.0, 1.0, 1.0), send=Spread(9.0, 9.0, 9.0)),
                     "cp": summary(wall=Spread(5.0, 5.0, 5.0))}
        goals = [TimedGoal("within 1.05x cp", "wall", ("cp",), 1.05, (DISK,)),
                 MemoryGoal("sender under 8 MB", "send", 8, (DISK,))]
        self.assertEqual([result["status"] for result in judge_goals(goals, summaries, 2, DISK)],
                         ["no verdict", "missed"])

    def test_goals_of_other_places_are_left_out(self):
        summaries = {"kalmirod": summary(wall=Spread(1.0, 1.0, 1.0))}
        goals = [TimedGoal("within 1.05x cp in memory", "wall", ("cp",), 1.05, (MEMORY,))]
        self.assertEqual(judge_goals(goals, summaries, 3, DISK), [])

    def test_a_kalmirod_that_was_not_measured(self):
        summaries = {"cat | nc -N": summary(send_cpu=Spread(1.0, 1.0, 1.0))}
        statuses = [result["status"] for result in judge_goals(GOALS, summaries, 3, PIPE)]
        self.assertEqual(statuses, ["not measured"])

    def test_every_goal_names_a_figure_the_summaries_have(self):
        figures = set(summarize([run(1.0)], GiB))
        for goal in GOALS:
            self.assertIn(goal.figure, figures, goal.text)


class MarkdownTest(unittest.TestCase):
    def test_tables_of_a_record(self):
        def table(label, summaries, goals=(), absent=None, group="pinned", kind="loopback"):
            return {"kind": kind, "label": label, "title": label, "size": 4 * GiB, "rounds": 7, "group": group,
                    "absent": absent or {}, "runs": {}, "goals": list(goals),
                    "summaries": {name: {key: list(value) if value else None for key, value in figures.items()}
                                  for name, figures in summaries.items()}}

        record = {"tables": [
            table("disk", {"kalmirod": summary(wall=KALMIROD), "cp": summary(wall=CP)},
                  goals=[{"text": "wall time within 1.05x cp's", "status": "not shown by this run"}]),
            table("memory", {"kalmirod": summary(wall=Spread(3.42, 3.84, 4.55))}),
            table("pipe", {"cat | nc -N": {"send_cpu": [1.0, 1.25, 1.5]}}, group="pipe source, pinned", kind="pipe",
                  absent={"kalmirod": "no pipe source"}),
        ]}
        self.assertEqual(markdown_tables(record).splitlines(), [
            "| 4 GiB, 7 rounds, pinned | kalmirod | cp |",
            "|---|---|---|",
            "| disk, wall s | 2.85 / 4.02 / 10.36 | 3.42 / 4.14 / 5.72 |",
            "| memory, wall s | 3.42 / 3.84 / 4.55 | – |",
            "",
            "- disk: wall time within 1.05x cp's: not shown by this run",
            "",
            "| 4 GiB, 7 rounds, pipe source, pinned | kalmirod | cat \\| nc -N |",
            "|---|---|---|",
            "| pipe, sender CPU s, with cat | – | 1.00 / 1.25 / 1.50 |",
            "",
            "pipe: kalmirod: no pipe source.",
        ])


if __name__ == "__main__":
    unittest.main()
