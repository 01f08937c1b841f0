"""The loopback run: each tool over 127.0.0.1 into a new file on the disk
and in memory, from a source on the disk that is not cached, from a pipe,
and a tree through tar into tar."""

import os
import shutil
import tempfile

from benchlib.goals import GOALS
from benchlib.report import (COMMAND_FIGURES, LOOPBACK_FIGURES, PIPE_FIGURES, judge_goals, plural, print_costs, print_goals,
                             print_legend, print_table, size_label)
from benchlib.run import GiB, free_port, free_space, make_source, measure, memory_available
from benchlib.stats import COMMAND, DISK, DISK_TO_DISK, MEMORY, PIPE, summarize
from benchlib.tools import (DD_DIRECT, NETCAT, NO_PIPE_SOURCE, PIPE_NETCAT, PIPE_SOCAT, SOCAT, SOCAT_BUFFER,
                            TAR_NETCAT, TAR_SOCAT, can_receive_into_command, cp_ends, dd_direct_ends,
                            has_pipe_source, kalmirod_ends, kalmirod_pipe_ends, kalmirod_tar_ends, netcat_ends,
                            netcat_pipe_ends, netcat_tar_ends, socat_ends, socat_pipe_ends, socat_tar_ends)


def loopback_tools(kalmirod, direct):
    tools = [("kalmirod", kalmirod_ends(kalmirod)),
             (NETCAT, netcat_ends()),
             ("socat", socat_ends(None)),
             (SOCAT, socat_ends(SOCAT_BUFFER)),
             ("cp", cp_ends)]
    # O_DIRECT is the disk's pace; in memory it says nothing.
    return tools + [(DD_DIRECT, dd_direct_ends)] if direct else tools


def pipe_tools(kalmirod, piped):
    tools = [(PIPE_NETCAT, netcat_pipe_ends), (PIPE_SOCAT, socat_pipe_ends)]
    return [("kalmirod", kalmirod_pipe_ends(kalmirod))] + tools if piped else tools


def placement(cpus):
    if cpus[0] is None:
        return "one machine: the ends not pinned, sharing its CPUs"
    return f"as on two hosts: receivers (and cp) on CPU {cpus[0]}, senders on CPU {cpus[1]}"


def room_for(directory, size, in_memory, also=0):
    room = free_space(directory)
    if in_memory:
        room = min(room, memory_available() - GiB)
    return room >= (size + also) * 11 // 10


def run_loopback(options, kalmirod, log, scratch, record):
    if options.command_only:
        print_legend(options.rounds, goals=True)
        for size in options.sizes or [4 * GiB]:
            run_into_command(options, kalmirod, log, scratch, record, size)
        return
    source_dir = tempfile.mkdtemp(prefix="kalmirod-bench.", dir=options.source_dir)
    scratch.append(source_dir)
    print_legend(options.rounds, goals=True)
    costs = []
    for size in options.sizes or [4 * GiB]:
        sparse = options.sparse or 3 * size > memory_available()
        kind = "sparse" if sparse else "random"
        source = os.path.join(source_dir, "source.bin")
        make_source(source, size, sparse)
        # (place, label, where the destination goes, whether the source is on the disk)
        places = [(DISK, "disk", options.disk_dir, False)]
        if not options.no_memory:
            places.append((MEMORY, "memory", options.memory_dir, False))
        if not options.no_disk_source:
            places.append((DISK_TO_DISK, "disk to disk", options.disk_dir, True))
        for place, label, directory, from_disk in places:
            directory = tempfile.mkdtemp(prefix="kalmirod-bench.", dir=directory)
            scratch.append(directory)
            if not room_for(directory, size, place == MEMORY, also=size if from_disk else 0):
                print(f"{size_label(size)}, {'source and ' if from_disk else ''}destination {place} in "
                      f"{os.path.dirname(directory)}: skipped, not enough room\n")
                continue
            here = source
            if from_disk:
                here = os.path.join(directory, "source.bin")
                shutil.copyfile(source, here)
            tools = loopback_tools(kalmirod, place != MEMORY)
            runs = measure(tools, here, directory, size, options.rounds, log, options.cpus, uncached=from_disk,
                           memory=True)
            if from_disk:
                os.unlink(here)
            summaries = {name: summarize(runs[name], size) for name, _ in tools}
            origin = (f"uncached source on the disk in {os.path.dirname(directory)}" if from_disk
                      else f"source in {options.source_dir}")
            title = (f"{size_label(size)} {kind} {origin}, destination {'' if from_disk else place + ' '}"
                     f"in {os.path.dirname(directory)}, {plural(options.rounds, 'round')}; "
                     f"{placement(options.cpus)}")
            print_table(title, summaries, LOOPBACK_FIGURES, options.rounds)
            results = judge_goals(GOALS, summaries, options.rounds, place)
            print_goals(results, place)
            record.add("loopback", label, title, size, options.rounds, runs, summaries, results,
                       group=placement_label(options.cpus))
            if place == DISK:
                costs.append((size, kind, summaries["kalmirod"], summaries["cp"]))
        if not options.no_pipe:
            run_pipe(options, kalmirod, log, scratch, record, source, size, kind)
        os.unlink(source)
        if not options.no_command:
            run_into_command(options, kalmirod, log, scratch, record, size)
    if len(costs) > 1:
        print_costs(costs)


def placement_label(cpus):
    return "not pinned" if cpus[0] is None else "pinned"


def run_pipe(options, kalmirod, log, scratch, record, source, size, kind):
    """Each sender reads what `cat SOURCE` writes, into a destination in
    memory, where the sender's work is most of what differs."""
    directory = tempfile.mkdtemp(prefix="kalmirod-bench.", dir=options.memory_dir)
    scratch.append(directory)
    if not room_for(directory, size, True):
        print(f"{size_label(size)}, pipe source, destination in memory in {options.memory_dir}: "
              "skipped, not enough room\n")
        return
    piped = has_pipe_source(kalmirod, free_port())
    absent = {} if piped else {"kalmirod": f"no pipe source: it refused \"-\" with status {NO_PIPE_SOURCE}"}
    tools = pipe_tools(kalmirod, piped)
    runs = measure(tools, source, directory, size, options.rounds, log, options.cpus)
    summaries = {name: summarize(runs[name], size) for name, _ in tools}
    title = (f"{size_label(size)} {kind} source in {options.source_dir} through `cat SOURCE |`, kalmirod "
             f"with `- cat SOURCE`, destination in memory in {options.memory_dir}, "
             f"{plural(options.rounds, 'round')}; {placement(options.cpus)}")
    print_table(title, summaries, PIPE_FIGURES, options.rounds, absent=absent)
    results = judge_goals(GOALS, summaries, options.rounds, PIPE)
    print_goals(results, PIPE)
    record.add("pipe", "pipe", title, size, options.rounds, runs, summaries, results, absent=absent,
               group=f"pipe source, {placement_label(options.cpus)}")


# The tree of the row into a command: this many files of random bytes, of
# equal size, in a few directories, so that tar's work per file counts too.
TREE_FILES = 64


def make_tree(root, size):
    """A tree of TREE_FILES files in 8 directories, `size` bytes in all."""
    each, rest = divmod(size, TREE_FILES)
    for number in range(TREE_FILES):
        directory = os.path.join(root, f"dir {number % 8}")
        os.makedirs(directory, exist_ok=True)
        make_source(os.path.join(directory, f"file {number}"), each + (rest if number == 0 else 0), False)


def run_into_command(options, kalmirod, log, scratch, record, size):
    """A tree through `tar -c` at the sender into `tar -x` at the receiver,
    unpacked in memory, where the receiver's work is most of what differs:
    kalmirod's `- tar -x` against the pipelines into tar of nc and socat."""
    tree = tempfile.mkdtemp(prefix="kalmirod-bench.", dir=options.source_dir)
    scratch.append(tree)
    directory = tempfile.mkdtemp(prefix="kalmirod-bench.", dir=options.memory_dir)
    scratch.append(directory)
    if not room_for(directory, size, True, also=size):
        print(f"{size_label(size)}, a tree into tar, in memory in {options.memory_dir}: skipped, not enough room\n")
        return
    make_tree(tree, size)
    tools = [(TAR_NETCAT, netcat_tar_ends), (TAR_SOCAT, socat_tar_ends)]
    absent = {}
    if can_receive_into_command(kalmirod, free_port()):
        tools.insert(0, ("kalmirod", kalmirod_tar_ends(kalmirod)))
    else:
        absent["kalmirod"] = "no receiving into a command: it took \"-\" with a command as too many arguments"
    runs = measure(tools, tree, directory, size, options.rounds, log, options.cpus)
    shutil.rmtree(tree)
    summaries = {name: summarize(runs[name], size) for name, _ in tools}
    title = (f"{size_label(size)} random in {TREE_FILES} files in {options.source_dir} through `tar -c`, into "
             f"`tar -x` in memory in {options.memory_dir}: kalmirod `- tar` at both ends against "
             f"`tar | nc` into `nc -l | tar` and socat likewise, {plural(options.rounds, 'round')}; "
             f"{placement(options.cpus)}")
    print_table(title, summaries, COMMAND_FIGURES, options.rounds, absent=absent)
    results = judge_goals(GOALS, summaries, options.rounds, COMMAND)
    print_goals(results, COMMAND)
    record.add("command", "into tar", title, size, options.rounds, runs, summaries, results, absent=absent,
               group=f"into a command, {placement_label(options.cpus)}")
