"""The benchmark's parts: tools (what each tool runs), run (one transfer and
the rounds), stats (spread, verdict, goals), report (the tables, the JSON
record and the markdown made from it), loopback and two_hosts (the two
kinds of run). scripts/benchmark holds the command line and main."""
