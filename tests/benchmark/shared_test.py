"""The shared link's figures and verdicts over fixed samples: the time back
at the line after a change, and the goal rules. Nothing runs."""

import unittest

from benchlib.shared.measure import back_after, refill_time
from benchlib.shared.verdicts import at_least, at_most, refill_status
from benchlib.stats import Spread

LINE = 12.5e6


def samples_at(rates, step=0.05):
    """Samples every `step` seconds, delivering each rate in turn for one
    step: (taken, rtt, minrtt, bytes acknowledged)."""
    taken, acked, out = 0.0, 0, [(0.0, 1.0, 1.0, 0)]
    for rate in rates:
        taken += step
        acked += int(rate * step)
        out.append((taken, 1.0, 1.0, acked))
    return out


class BackAfterTest(unittest.TestCase):
    def test_a_copy_that_never_fell_is_back_at_once(self):
        self.assertEqual(back_after(samples_at([LINE] * 100), 0.0, LINE, 5.0), 0.0)

    def test_the_time_counts_from_the_change_to_the_first_window_back_after_a_fall(self):
        samples = samples_at([LINE] * 10 + [LINE / 64] * 40 + [LINE] * 60)
        back = back_after(samples, 0.0, LINE, 5.5)
        self.assertIsNotNone(back)
        self.assertGreater(back, 2.0)
        self.assertLess(back, 2.6)

    def test_a_copy_that_fell_and_never_came_back_has_no_time(self):
        self.assertIsNone(back_after(samples_at([LINE] * 10 + [LINE / 64] * 90), 0.0, LINE, 5.0))

    def test_a_refill_is_the_first_window_at_the_line(self):
        samples = samples_at([LINE / 64] * 20 + [LINE] * 40)
        self.assertAlmostEqual(refill_time(samples, 0.0, LINE, 3.0), 1.0, delta=0.06)


class GoalTest(unittest.TestCase):
    def test_a_share_is_met_only_with_every_round_above_the_bound(self):
        alone = Spread(95.0, 95.5, 96.0)
        self.assertEqual(at_least(Spread(87.0, 90.0, 93.0), alone, 0.9), "met")
        self.assertEqual(at_least(Spread(80.0, 82.0, 85.0), alone, 0.9), "missed")
        self.assertEqual(at_least(Spread(85.0, 88.0, 90.0), alone, 0.9), "not shown by this run")

    def test_a_time_never_reached_misses_its_goal(self):
        self.assertEqual(refill_status([1.0, None, 2.0], 5.0), "missed")
        self.assertEqual(refill_status([1.0, 1.5, 2.0], 5.0), "met")
        self.assertEqual(at_most(Spread(4.0, 6.0, 8.0), 5.0), "not shown by this run")


if __name__ == "__main__":
    unittest.main()
