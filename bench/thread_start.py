"""Prints the ratio of the time to start and join 20,000 short threads in a
profiled job (bin/korvane run, no report written) to the same under plain
python3.10. Both run alternately, several rounds; each side's best round
counts. The CPU-time ratio (all threads) is printed too: on a loaded
machine it is steadier than wall time.

With valgrind installed it also counts, with callgrind, the instructions a
thread start and join costs more than under plain python3.10 (all threads,
1,500 threads less 500, so that start-up and exit cancel out); bench/check
runs that count alone."""
import argparse
import sys
import tempfile

import benchlib
import callgrind

THREADS = 20_000
TARGET = 1.20
# Counted threads: (large, small) runs.
COUNTED_THREADS = (1500, 500)
INSTRUCTIONS_TARGET = 40_000

WORKLOAD = r'''
import sys, threading, time

def short(results, i):
    results.append(i)

results = []
start, cpu_start = time.perf_counter(), time.process_time()
for i in range(int(sys.argv[1])):
    t = threading.Thread(target=short, args=(results, i))
    t.start()
    t.join()
elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu_start
assert len(results) == int(sys.argv[1])
print("RESULT wall=%f cpu=%f" % (elapsed, cpu))
'''


def instructions(side, script, threads):
    return callgrind.run(side.command(script, threads), env=side.env).instructions


def callgrind_targets(launch, script):
    """Extra instructions per thread start and join, profiled (no report)
    against plain."""
    plain = launch.plain(PYTHONHASHSEED=0).check()
    profiled = launch.profiled_interpreter(KORVANE_NO_REPORT=1, PYTHONHASHSEED=0).check()
    large, small = COUNTED_THREADS
    for side in (plain, profiled):
        side.run(script, 1)  # fills the bytecode caches, which the counted runs then share
    cost = {side.name: instructions(side, script, large) - instructions(side, script, small)
            for side in (plain, profiled)}
    per_thread = {name: value / (large - small) for name, value in cost.items()}
    name = "instructions per thread start and join (plain %.0f), extra" % per_thread["plain"]
    return [benchlib.Target(name, per_thread["korvane"] - per_thread["plain"], INSTRUCTIONS_TARGET, digits=0)]


def check_targets(launch):
    with tempfile.TemporaryDirectory(prefix="korvane-bench-threads-") as work:
        return callgrind_targets(launch, benchlib.write_script(work, "workload.py", WORKLOAD))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    benchlib.add_options(parser, rounds=5)  # 0 rounds: instructions only
    args = parser.parse_args(argv)
    targets = []
    with tempfile.TemporaryDirectory(prefix="korvane-bench-threads-") as work:
        launch = benchlib.Launch.from_options(args, work)
        script = benchlib.write_script(work, "workload.py", WORKLOAD)
        if args.rounds:
            sides = [launch.plain(), launch.profiled(KORVANE_NO_REPORT=1)]
            rounds = benchlib.in_turn(sides, args.rounds,
                                      lambda side: benchlib.figures(side.run(script, THREADS).stdout))
            print("build: %s, %d rounds, %d threads, best of each side" % (launch.build, args.rounds, THREADS))
            for what in ("wall", "cpu"):
                plain = [r[what] for r in rounds["plain"]]
                profiled = [r[what] for r in rounds["korvane"]]
                print("%s: plain python3.10 %.3f s, korvane run %.3f s" % (what, min(plain), min(profiled)))
                targets.append(benchlib.Target("%s ratio" % what, benchlib.best_ratio(profiled, plain), TARGET))
        if callgrind.available():
            targets += callgrind_targets(launch, script)
    return 0 if benchlib.all_met(targets) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
