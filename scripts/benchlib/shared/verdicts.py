"""The goals of the shared link and their verdicts, and the report of a run:
its tables, its goals and its JSON record."""

from benchlib.shared.flows import COPIES
from benchlib.shared.measure import FOREGROUNDS, REFILL_SHARE, RISE_BASE_MS, RISE_MS
from benchlib.shared.testbed import BOTTLENECK, QUEUE_MS
from benchlib.stats import VERDICT_ROUNDS, Spread, spread

VERDICT_RULE = ("a goal is met or missed only where the ranges it compares are apart, every round on one "
                "side of the bound; otherwise not shown by this run")

# Goal bounds: the share of its throughput alone that the foreground keeps
# beside kalmirod, in either order of arrival; kalmirod's share of one
# iperf3 stream on a line to itself; the queuing delay it may add; how soon
# it fills the line again after a foreground, and after a round trip that
# rose.
FOREGROUND_SHARE = 0.9
ALONE_SHARE = 0.9
ADDED_DELAY_MS = 25
REFILL_S = 5.0
RISE_S = 30.0

# The two orders of arrival, as the names of their figures: the
# foreground's beside kalmirod, kalmirod's beside it, kalmirod's refill.
ORDERS = {"kalmirod first": ("{fg} beside kalmirod", "kalmirod beside {fg}", "kalmirod refill {fg}"),
          "foreground first": ("{fg} first beside kalmirod", "kalmirod beside {fg} first",
                               "kalmirod refill {fg} first")}


def text(figure, form="{:.1f}"):
    return "-" if figure is None else "/".join(form.format(value) for value in figure)


def at_least(mine, bound_of, share):
    """A goal that mine is at least `share` of another figure: met where every
    round of mine is above the bound of every round of the other."""
    if mine is None or bound_of is None:
        return "not shown by this run"
    if mine.low >= share * bound_of.high:
        return "met"
    if mine.high < share * bound_of.low:
        return "missed"
    return "not shown by this run"


def at_most(mine, bound):
    if mine is None:
        return "missed"
    if mine.high <= bound:
        return "met"
    if mine.low > bound:
        return "missed"
    return "not shown by this run"


def mbit(figure):
    return None if figure is None else Spread(*(value * 8 / 1e6 for value in figure))


def refill_status(values, bound):
    return "missed" if any(value is None for value in values) else at_most(spread(values), bound)


def with_nevers(values, form="{:.1f}"):
    never = sum(value is None for value in values)
    return text(spread(values), form) + (f" ({never} never)" if never else "")


def report(results, rounds):
    runs = results["runs"]
    spreads = {name: spread(values) for name, values in runs.items()}
    judged = rounds >= VERDICT_ROUNDS
    print(f"A shared link: sender, router and receiver in network namespaces, the router's queue towards the\n"
          f"receiver {BOTTLENECK}/s and {QUEUE_MS} ms deep. Each figure: min/median/max over "
          f"{rounds} round{'s' if rounds != 1 else ''}.")
    # A namespace may only default to the congestion controls the machine
    # allows every user, so the copies run with the machine's own.
    with open("/proc/sys/net/ipv4/tcp_congestion_control") as default:
        print(f"The copies use this machine's default congestion control, {default.read().strip()}.")
    print(f"Verdicts: {VERDICT_RULE}." if judged else
          f"No verdicts from {rounds} round{'s' if rounds != 1 else ''}: they need at least {VERDICT_ROUNDS}.")
    print()
    if any(name.endswith(" alone") for name in runs):
        report_shared(runs, spreads)
        report_orders(runs, spreads)
    if "kalmirod back after the rise" in runs:
        report_rise(runs, spreads)
    line = results["line"]
    if line:
        print(f"{'alone on a line, Mbit/s':<28}" + "".join(f"{f'{rtt} ms':>22}" for rtt in line))
        for tool in ("kalmirod", "iperf3"):
            print(f"{tool:<28}" + "".join(f"{text(mbit(spread(line[rtt][tool]))):>22}" for rtt in line))
        print()
    if not judged:
        return
    print("goals:")
    for order, (kept, _, refill) in ORDERS.items():
        for name in FOREGROUNDS:
            if kept.format(fg=name) not in runs:
                continue
            status = at_least(spreads.get(kept.format(fg=name)), spreads.get(f"{name} alone"), FOREGROUND_SHARE)
            print(f"  {status:<23}an iperf3 {name} foreground keeps {FOREGROUND_SHARE:.0%} of its throughput "
                  f"alone beside kalmirod, {order}")
    for order, (_, _, refill) in ORDERS.items():
        for name in FOREGROUNDS:
            values = runs.get(refill.format(fg=name))
            if values:
                print(f"  {refill_status(values, REFILL_S):<23}kalmirod is back at {REFILL_SHARE:.0%} of the line "
                      f"within {REFILL_S:.0f} s after the {name} foreground stops, {order}")
    if "kalmirod back after the rise" in runs:
        print(f"  {refill_status(runs['kalmirod back after the rise'], RISE_S):<23}kalmirod alone is back at "
              f"{REFILL_SHARE:.0%} of the line within {RISE_S:.0f} s after its round trip rose by {RISE_MS} ms")
    for rtt in line:
        status = at_least(spread(line[rtt]["kalmirod"]), spread(line[rtt]["iperf3"]), ALONE_SHARE)
        print(f"  {status:<23}kalmirod alone gets {ALONE_SHARE:.0%} of one iperf3 stream at {rtt} ms")
    if "ping under kalmirod" in runs:
        idle = spreads.get("ping idle")
        under = spreads.get("ping under kalmirod")
        added = None if under is None or idle is None else Spread(*(value - idle.median for value in under))
        print(f"  {at_most(added, ADDED_DELAY_MS):<23}kalmirod alone adds at most {ADDED_DELAY_MS} ms of queuing "
              f"delay ({text(added, '{:.2f}')} ms)")
    print()


def report_shared(runs, spreads):
    """The copies in one order, each there first and each foreground
    arriving beside it."""
    print(f"{'foreground Mbit/s':<28}" + "".join(f"{name:>22}" for name in ("alone",) + COPIES))
    for name in FOREGROUNDS:
        cells = [text(mbit(spreads.get(f"{name} alone")))]
        cells += [text(mbit(spreads.get(f"{name} beside {tool}"))) for tool in COPIES]
        print(f"{'iperf3 ' + name:<28}" + "".join(f"{cell:>22}" for cell in cells))
    print()
    print(f"{'copy Mbit/s':<28}" + "".join(f"{name:>22}" for name in ("alone",) + tuple(f"beside {c}"
                                                                                   for c in FOREGROUNDS)))
    for tool in COPIES:
        cells = [text(mbit(spreads.get(f"{tool} alone")))]
        cells += [text(mbit(spreads.get(f"{tool} beside {name}"))) for name in FOREGROUNDS]
        print(f"{tool:<28}" + "".join(f"{cell:>22}" for cell in cells))
    print()
    print(f"{'refill s (to 90% of line)':<28}" + "".join(f"{'after ' + c:>22}" for c in FOREGROUNDS))
    for tool in COPIES:
        cells = [with_nevers(runs.get(f"{tool} refill {name}", [])) for name in FOREGROUNDS]
        print(f"{tool:<28}" + "".join(f"{cell:>22}" for cell in cells))
    print()
    print(f"{'ping ms':<28}{'min/median/max':>22}")
    for name in ["ping idle"] + [f"ping under {c}" for c in FOREGROUNDS] + [f"ping under {t}" for t in COPIES]:
        print(f"{name[5:]:<28}{text(spreads.get(name), '{:.2f}'):>22}")
    print()


def report_orders(runs, spreads):
    """kalmirod in both orders of arrival, side by side, for each
    foreground: what the foreground kept, what kalmirod took, how soon it
    filled the line again."""
    if not any(ORDERS["foreground first"][0].format(fg=name) in runs for name in FOREGROUNDS):
        return
    heads = [f"{what}, {order}" for what in ("kept", "kalmirod", "refill s") for order in ("k first", "fg first")]
    print("both orders: what the foreground kept and kalmirod took (Mbit/s), and kalmirod's refill after it (s);\n"
          "k first: kalmirod was there first, fg first: the foreground was")
    print(f"{'':<20}" + "".join(f" {head:>21}" for head in heads))
    for name in FOREGROUNDS:
        cells = []
        for column in range(3):
            for order in ORDERS.values():
                values = runs.get(order[column].format(fg=name), [])
                cells.append(with_nevers(values) if column == 2 else text(mbit(spread(values))))
        print(f"{'iperf3 ' + name:<20}" + "".join(f" {cell:>21}" for cell in cells))
    print()


def report_rise(runs, spreads):
    print(f"{f'round trip {RISE_BASE_MS} ms, then +{RISE_MS} ms':<36}{'min/median/max':>22}")
    print(f"{'kalmirod before, Mbit/s':<36}{text(mbit(spreads.get('kalmirod before the rise'))):>22}")
    print(f"{'back at 90% of the line after, s':<36}{with_nevers(runs['kalmirod back after the rise']):>22}")
    print()


def as_json(results):
    runs = results["runs"]
    return {"runs": runs, "spreads": {name: spread(values) and spread(values)._asdict()
                                      for name, values in runs.items()},
            "line": {str(rtt): figures for rtt, figures in results["line"].items()}}
