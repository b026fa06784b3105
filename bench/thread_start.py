"""Prints the ratio of the time to start and join 20,000 short threads in a
profiled job (bin/korvane run, no report written) to the same under plain
python3.10. Both run alternately, several rounds; each side's best round
counts. The CPU-time ratio (all threads) is printed too: on a loaded
machine it is steadier than wall time."""
import argparse
import sys
import tempfile

import benchlib

THREADS = 20_000
TARGET = 1.20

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


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    benchlib.add_options(parser, rounds=5)
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="korvane-bench-threads-") as work:
        launch = benchlib.Launch.from_options(args, work)
        script = benchlib.write_script(work, "workload.py", WORKLOAD)
        sides = [launch.plain(), launch.profiled(KORVANE_NO_REPORT=1)]
        rounds = benchlib.in_turn(sides, args.rounds, lambda side: benchlib.figures(side.run(script, THREADS).stdout))
    print("build: %s, %d rounds, %d threads, best of each side" % (launch.build, args.rounds, THREADS))
    targets = []
    for what in ("wall", "cpu"):
        plain = [r[what] for r in rounds["plain"]]
        profiled = [r[what] for r in rounds["korvane"]]
        print("%s: plain python3.10 %.3f s, korvane run %.3f s" % (what, min(plain), min(profiled)))
        targets.append(benchlib.Target("%s ratio" % what, benchlib.best_ratio(profiled, plain), TARGET))
    return 0 if benchlib.all_met(targets) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
