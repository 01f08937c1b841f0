"""A shared link: how much of it kalmirod leaves to other traffic.

As root, builds three network namespaces: a sender host, a router and a
receiver host, the router's queue towards the receiver the bottleneck (tbf,
100 Mbit/s, 200 ms deep). Foreground TCP flows (iperf3: one stream with
cubic, bbr and reno, and two bbr streams) run alone, and then beside a bulk
copy from the same sender that was there first: kalmirod beside each,
OpenBSD netcat (nc -N) and socat -b 4194304 beside cubic and bbr. Then each
foreground is there first and kalmirod arrives beside it. Each copy also
runs alone, ping measures the round trip idle and under every load, and
after each foreground stops the time the copy takes to fill the line again
is taken. On the delay line of the two-host benchmark (vde2's wirefilter)
with the same bottleneck, kalmirod runs alone while the round trip rises by
50 ms, and the time until it fills the line again is taken. Then, on that
line without the bottleneck, kalmirod alone is set against one iperf3
stream at round trips of 0, 20 and 100 ms.

    python3 -m benchlib.shared --kalmirod PATH [--rounds N] [--short]
        [--plot FILE] [--json FILE] [--record DIRECTORY] [--only-kalmirod]
        [--no-line | --line-only] [--no-rise | --rise-only]   (from scripts/)

Every figure is its min, median and max over the rounds; a goal is met or
missed only with at least three rounds and where the ranges are apart.
--plot draws the throughput of the foreground and of the copy over time, a
panel for each copy first, each foreground first and the rising round trip,
from the last round; --record writes kalmirod's connection as the stack
reported it (time, smoothed and least round trip, bytes acknowledged, the
cap it had set), one sample a line, a file for each kind of phase, for the
sender's own tests. --short runs every phase for a few seconds on small
files, to show the run works; --only-kalmirod, --no-line, --line-only,
--no-rise and --rise-only leave parts out, for tuning.

Its parts: testbed (the namespaces, the router and the line), flows (the
copies, the foreground and the samplers), measure (the rounds and the
figures they give), verdicts (the goals and the report), plot, and main (the
run and its command line).
"""
