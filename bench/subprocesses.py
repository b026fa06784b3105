"""Cost of Python children started with subprocess under the profiler.

The workload runs `subprocess.run([sys.executable, "-c", "pass"])` 200 times,
one after the other, and times its own loop: the wall time and the CPU time
of the parent (with the profiler's threads) and of the children. A profiled
child is executed again with the library preloaded (python/sitecustomize.py),
starts the profiler as a child of the parent and reports to it until it
exits; each child checks that it came up profiled.

Each round runs the workload with plain python3.10 and under `bin/korvane
run` (no report), in turn; the figures are medians over the rounds, the ratio
the median of the per-round ratios (runs next to each other share the
machine's momentary speed). --cpus pins every run to the given CPUs.

Where a child's cost goes, in instructions (callgrind, bytecode cached): a
plain `python -c pass` takes 42.9 M. A profiled one starts twice: 37.6 M up
to the re-execution (the interpreter's start-up and `site`, all before
sitecustomize can run), then 47.6 M for the second start with the profiler,
up 4.7 M on a plain one (0.6 M of them the profiler's start-up, 0.4 M
linking the library, the rest its modules, threads and exit). What is left
is about one more interpreter start-up; it was 67.5 M for the second start
while sitecustomize imported importlib.util (contextlib, collections,
functools and more) to run a sitecustomize of the user's.

  bench/subprocesses [--rounds N] [--children N] [--build-dir DIR] [--cpus LIST] [--launcher PATH]
"""
import argparse
import statistics
import sys
import tempfile

import benchlib

# The child fails unless it is profiled exactly when its parent is.
CHILD = "import os, sys; sys.exit(('_korvane_setup' in sys.modules) != bool(os.environ.get('__KORVANE_IPC_DIRECTORY')))"

WORKLOAD = r'''
import resource, subprocess, sys, time

def cpu_seconds(who):
    usage = resource.getrusage(who)
    return usage.ru_utime + usage.ru_stime

def main(children, child):
    begin = time.perf_counter()
    begin_own, begin_children = cpu_seconds(resource.RUSAGE_SELF), cpu_seconds(resource.RUSAGE_CHILDREN)
    for _ in range(children):
        subprocess.run([sys.executable, "-c", child], check=True)
    print("RESULT loop=%.6f parent=%.6f children=%.6f" % (
        time.perf_counter() - begin, cpu_seconds(resource.RUSAGE_SELF) - begin_own,
        cpu_seconds(resource.RUSAGE_CHILDREN) - begin_children))

main(int(sys.argv[1]), sys.argv[2])
'''


def run(side, script, children):
    """{"loop", "parent", "children", "cpu"}: seconds of one run's loop."""
    figures = benchlib.figures(side.run(script, children, CHILD).stdout)
    figures["cpu"] = figures["parent"] + figures["children"]
    return figures


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    benchlib.add_options(parser, rounds=5, cpus=True, launcher=True)
    parser.add_argument("--children", type=int, default=200)
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory(prefix="korvane-bench-subprocesses-") as work:
        launch = benchlib.Launch.from_options(args, work)
        script = benchlib.write_script(work, "subprocesses.py", WORKLOAD)
        sides = [launch.plain(), launch.profiled(KORVANE_NO_REPORT=1)]
        figures = benchlib.in_turn(sides, args.rounds, lambda side: run(side, script, args.children),
                                   warm_up=lambda side: run(side, script, 2))
    print("%d children, %d rounds%s; per child, medians:" % (
        args.children, args.rounds, ", pinned to CPUs " + args.cpus if args.cpus else ""))
    for name, rounds in figures.items():
        per_child = {key: 1000 * statistics.median(r[key] for r in rounds) / args.children for key in rounds[0]}
        print("%-8s wall %6.2f ms, CPU %6.2f ms (children %6.2f ms, parent %6.2f ms)" % (
            name, per_child["loop"], per_child["cpu"], per_child["children"], per_child["parent"]))

    def ratio(key):
        return benchlib.paired_ratio([r[key] for r in figures["korvane"]], [r[key] for r in figures["plain"]])

    print("ratio korvane / plain (median of per-round ratios): wall %.3f, CPU %.3f, children's CPU %.3f" % (
        ratio("loop"), ratio("cpu"), ratio("children")))


if __name__ == "__main__":
    main(sys.argv[1:])
