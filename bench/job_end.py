"""How long a profiled process takes to end while other threads are busy.

The workload runs 400 distinct functions on the main thread (each with source
lines of its own, so the report shows 400 of them), starts THREADS daemon
threads that sort a 1M-item list over and over (each sort holds the
interpreter lock throughout, so every other take of the lock waits for one),
and prints the time when its last line runs. What is timed is from there to
the end of the process: the profiler's report is written and unpacked in
that stretch. Each round runs the workload under `bin/korvane run` with no
busy thread and with --threads of them, and with plain python3.10 and the
busy threads for reference; the figures are medians over the rounds. The
workload imports pathlib, as the libraries of most data jobs do; one more run
leaves it out (the job's result then goes to the package as a str), and both
are held to the target.

  bench/job_end [--rounds N] [--threads N] [--build-dir DIR] [--launcher PATH]
"""
import argparse
import pathlib
import statistics
import sys
import tempfile
import time

import benchlib

FUNCTIONS = 400

WORKLOAD = r'''
import random, sys, threading, time
sys.path.insert(0, sys.argv[2])
import work
if sys.argv[3:] != ["no-pathlib"]:
    import pathlib  # as most data jobs' libraries do

work.run_all()
DATA = [random.random() for _ in range(1_000_000)]

def busy():
    while True:
        sorted(DATA)

for _ in range(int(sys.argv[1])):
    threading.Thread(target=busy, daemon=True).start()
time.sleep(0.5)  # the threads are sorting
print("END=%.6f" % time.time(), flush=True)
'''


def write_functions(directory):
    lines = ["TOTAL = []\n"]
    for i in range(FUNCTIONS):
        lines.append("def work_%d():\n    TOTAL.append(sum(range(20000)) + %d)\n" % (i, i))
    lines.append("def run_all():\n    for _ in range(3):\n")
    lines.extend("        work_%d()\n" % i for i in range(FUNCTIONS))
    (pathlib.Path(directory) / "work.py").write_text("".join(lines))


def exit_seconds(side, script, threads, work, *extra):
    """Seconds from the workload's last line to the end of its process."""
    done = side.run(script, threads, work, *extra, timeout=3600)
    ended = time.time()
    ends = [line for line in done.stdout.splitlines() if line.startswith("END=")]
    if not ends:
        benchlib.fail("no END line from %s:\n%s" % (side.name, done.stdout[-2000:]))
    return ended - float(ends[0][4:])


# Seconds a job's end may take more with the busy threads than without.
TARGET_SECONDS = 3


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    benchlib.add_options(parser, rounds=3, launcher=True)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory(prefix="korvane-bench-job-end-") as work:
        launch = benchlib.Launch.from_options(args, work)
        write_functions(work)
        script = benchlib.write_script(work, "job_end.py", WORKLOAD)
        korvane = launch.profiled(KORVANE_OUTPUT_PATH=str(pathlib.Path(work) / "out"))
        busy = "%d busy" % args.threads
        # Nothing may be imported at the job's end: every file an import
        # reads would let the busy threads take the lock.
        runs = {  # name: (side, the workload's arguments after the script)
            "korvane, no busy thread": (korvane, (0, work)),
            "korvane, " + busy: (korvane, (args.threads, work)),
            "korvane, %s, no pathlib" % busy: (korvane, (args.threads, work, "no-pathlib")),
            "plain, " + busy: (launch.plain(), (args.threads, work)),
        }
        sides = [side.with_env(name=name) for name, (side, _) in runs.items()]
        figures = benchlib.in_turn(sides, args.rounds, lambda side: exit_seconds(side, script, *runs[side.name][1]))
    print("%d functions, %d rounds; seconds from the script's end to the process's end, medians:" % (
        FUNCTIONS, args.rounds))
    for name, values in figures.items():
        print("%-26s %8.2f s  (rounds: %s)" % (name, statistics.median(values), ", ".join("%.2f" % v for v in values)))
    quiet, busy_seconds, busy_without_pathlib = (statistics.median(v) for v in list(figures.values())[:3])
    print("ratio busy / quiet: %.2f" % (busy_seconds / quiet))
    targets = [
        benchlib.Target("busy minus quiet", busy_seconds - quiet, TARGET_SECONDS, " s", 2),
        benchlib.Target("busy, no pathlib, minus quiet", busy_without_pathlib - quiet, TARGET_SECONDS, " s", 2),
    ]
    return 0 if benchlib.all_met(targets) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
