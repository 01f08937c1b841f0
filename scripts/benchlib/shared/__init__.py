"""A shared link: how much of it kalmirod leaves to other traffic.

As root, builds three network namespaces: a sender host, a router and a
receiver host, the router's queue towards the receiver the bottleneck (tbf,
100 Mbit/s, 200 ms deep). A foreground TCP flow (one iperf3 stream, cubic and
then bbr) runs alone, and then beside a bulk copy from the same sender: kalmirod,
OpenBSD netcat (nc -N) and socat -b 4194304 in turn. Each copy also runs
alone, ping measures the round trip idle and under every load, and after each
foreground stops the time the copy takes to fill the line again is taken.
Then, on the delay line of the two-host benchmark (vde2's wirefilter, no
bottleneck of its own), kalmirod alone is set against one iperf3 stream at
round trips of 0, 20 and 100 ms.

    python3 -m benchlib.shared --kalmirod PATH [--rounds N] [--short]
        [--plot FILE] [--json FILE] [--record FILE] [--only-kalmirod]
        [--no-line | --line-only]          (from scripts/)

Every figure is its min, median and max over the rounds; a goal is met or
missed only with at least three rounds and where the ranges are apart.
--plot draws the throughput of the foreground and of the copy over time, one
panel per tool, from the last round; --record writes kalmirod's connection as
the stack reported it (time, smoothed and least round trip, bytes
acknowledged), one sample a line, for the sender's own tests. --short runs
every phase for a few seconds on small files, to show the run works;
--only-kalmirod, --no-line and --line-only leave parts out, for tuning.

Its parts: testbed (the namespaces, the router and the line), flows (the
copies, the foreground and the samplers), measure (the rounds and the
figures they give), verdicts (the goals and the report), plot, and main (the
run and its command line).
"""
