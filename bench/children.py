"""Overhead of profiling a process tree: a pool of 8 multiprocessing workers
(start method fork unless --start-method says otherwise), each running the
cpu workload of bench/end_to_end once, profiled and plain in turn. Prints the
median wall time of the plain run and the median of the per-round ratios;
every child reports to the parent over the process channel.

Usage:
  bench/children [--repeat N] [--build-dir DIR] [--start-method fork|spawn|forkserver] [--cpus LIST]
"""
import argparse
import pathlib
import statistics
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import end_to_end as e2e  # noqa: E402

WORKERS = 8


def pool_script(start_method):
    workload = e2e.WORKLOADS["cpu"].rstrip()
    assert workload.endswith("main()")
    return workload[: -len("main()")] + (
        "\n\ndef work(_):\n    main()\n\n"
        "if __name__ == '__main__':\n"
        "    import multiprocessing\n"
        "    with multiprocessing.get_context(%r).Pool(%d) as pool:\n"
        "        pool.map(work, range(%d), chunksize=1)\n" % (start_method, WORKERS, WORKERS)
    )


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--build-dir", type=pathlib.Path, default=e2e.ROOT / "build")
    parser.add_argument("--start-method", default="fork", choices=("fork", "spawn", "forkserver"))
    parser.add_argument("--cpus", help="pin every run to these CPUs (a taskset list)")
    args = parser.parse_args(argv)
    e2e.CPUS = args.cpus
    python = e2e.find_python()
    with tempfile.TemporaryDirectory(prefix="korvane-bench-children-") as directory:
        work = pathlib.Path(directory)
        script = work / "pool.py"
        script.write_text(pool_script(args.start_method))
        commands = e2e.variant_commands(python, script, args.build_dir, work)
        names = ["plain", "korvane"]
        e2e.run_interleaved(commands, 1, names)  # warms the caches
        times, cpu_times, _ = e2e.run_interleaved(commands, args.repeat, names)
        print("%d workers (%s), %d rounds: plain %.2f s, korvane ratio %.3f (target <= 1.10), cpu ratio %.3f" % (
            WORKERS, args.start_method, args.repeat, statistics.median(times["plain"]),
            e2e.paired_ratio(times["korvane"], times["plain"]),
            e2e.paired_ratio(cpu_times["korvane"], cpu_times["plain"])))


if __name__ == "__main__":
    main(sys.argv[1:])
