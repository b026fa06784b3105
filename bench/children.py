"""Overhead of profiling a process tree: a pool of 8 multiprocessing workers
(start method fork unless --start-method says otherwise), each running the
cpu workload of bench/end_to_end once, profiled and plain in turn. Prints the
median wall time of the plain run and the median of the per-round ratios;
every child reports to the parent over the process channel.

Usage:
  bench/children [--rounds N] [--build-dir DIR] [--start-method fork|spawn|forkserver] [--cpus LIST]
"""
import argparse
import pathlib
import statistics
import sys
import tempfile

import benchlib
import end_to_end

WORKERS = 8
TARGET = 1.10


def pool_script(start_method):
    workload = end_to_end.WORKLOADS["cpu"].rstrip()
    assert workload.endswith("main()")
    return workload[: -len("main()")] + (
        "\n\ndef work(_):\n    main()\n\n"
        "if __name__ == '__main__':\n"
        "    import multiprocessing\n"
        "    with multiprocessing.get_context(%r).Pool(%d) as pool:\n"
        "        pool.map(work, range(%d), chunksize=1)\n" % (start_method, WORKERS, WORKERS)
    )


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    benchlib.add_options(parser, rounds=3, cpus=True)
    parser.add_argument("--start-method", default="fork", choices=("fork", "spawn", "forkserver"))
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="korvane-bench-children-") as directory:
        work = pathlib.Path(directory)
        launch = benchlib.Launch.from_options(args, work)
        script = benchlib.write_script(work, "pool.py", pool_script(args.start_method))
        sides = end_to_end.sides(launch, work)[:2]
        runs = end_to_end.run_in_turn(sides, script, args.rounds, warm_up=True)
    wall = {name: end_to_end.column(values, 0) for name, values in runs.items()}
    cpu = {name: end_to_end.column(values, 1) for name, values in runs.items()}
    print("%d workers (%s), %d rounds: plain %.2f s, cpu ratio %.3f" % (
        WORKERS, args.start_method, args.rounds, statistics.median(wall["plain"]),
        benchlib.paired_ratio(cpu["korvane"], cpu["plain"])))
    target = benchlib.Target("wall ratio", benchlib.paired_ratio(wall["korvane"], wall["plain"]), TARGET)
    return 0 if benchlib.all_met([target]) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
