"""End-to-end overhead of the profiler on three workloads.

Each workload takes about 4-5 s under plain python3.10, the length of one
stage of a data job. For each workload it runs the script with plain
python3.10, under `bin/korvane run` (report written to a temporary
directory), under `python3.10 -X tracemalloc` and under
`python3.10 -m cProfile`, in turn, a few times over, and prints the median
wall time of each as a ratio to the plain run; the ratio is the median of
the ratios of each round (runs next to each other share the machine's
momentary speed, which on a shared virtual machine differs between CPUs and
over time by tens of percent). With --cpus every run is pinned to the same
CPUs (taskset), which steadies the numbers further. First it prints the fixed
cost of a run (an empty script, plain and under `bin/korvane run`). For the
allocation-heavy workload it also compares the peak the profiler hands to
the package (peak_memory_kb) with tracemalloc's peak.

  bench/end_to_end [--rounds N] [--build-dir DIR] [--workload NAME] [--cpus LIST]
"""
import argparse
import json
import pathlib
import statistics
import sys
import tempfile
import textwrap

import benchlib

# Each workload prints "TRACEMALLOC_PEAK=<bytes>" when tracemalloc traces.
PEAK_FOOTER = textwrap.dedent(
    """
    import tracemalloc as _tm
    if _tm.is_tracing():
        print("TRACEMALLOC_PEAK=%d" % _tm.get_traced_memory()[1])
    """
)

WORKLOADS = {
    "cpu": textwrap.dedent(
        """
        def fib(n):
            return n if n < 2 else fib(n - 1) + fib(n - 2)

        def churn(n):
            total = 0
            for i in range(n):
                total += (i * i) % 7
            return total

        def aggregate(n):
            totals = {}
            for i in range(n):
                key = "k%d" % (i % 1000)
                totals[key] = totals.get(key, 0) + i
            return sorted(totals.items(), key=lambda item: item[1])[-1]

        def main():
            print(fib(32), churn(32_000_000), aggregate(3_500_000))

        main()
        """
    ),
    "alloc": textwrap.dedent(
        """
        import random

        def make_records(n):
            return [{"id": i, "name": "item-%d" % i, "tags": [i, i + 1, i + 2]} for i in range(n)]

        def make_buffers(n, size):
            return [bytearray(size) for _ in range(n)]

        def main():
            rng = random.Random(1)
            kept = []
            for round_ in range(6):
                records = make_records(150_000)
                buffers = make_buffers(40, rng.randint(1, 4) * 1024 * 1024)
                strings = ["x" * rng.randint(10, 5000) for _ in range(20_000)]
                kept.append((records[:20_000], buffers[:10], strings[:2000]))
                del records, buffers, strings
            peak = [bytearray(8 * 1024 * 1024) for _ in range(30)]
            print(len(kept), len(peak))

        main()
        """
    ),
    "threads": textwrap.dedent(
        """
        import threading, time

        def spin(n):
            total = 0
            for i in range(n):
                total += i % 3
            return total

        def sleeper(rounds):
            for _ in range(rounds):
                time.sleep(0.05)

        def main():
            threads = [threading.Thread(target=spin, args=(12_000_000,)) for _ in range(2)]
            threads += [threading.Thread(target=sleeper, args=(80,)) for _ in range(3)]
            for t in threads: t.start()
            spin(6_000_000)
            for t in threads: t.join()
            print("done")

        main()
        """
    ),
}


# Wall-time ratio to plain python3.10 that `bin/korvane run` must stay within.
TARGETS = {"cpu": 1.03, "alloc": 1.05, "threads": 1.03}
PEAK_TARGET = 0.05  # the profiler's peak within 5% of tracemalloc's


def sides(launch, work):
    """Every variant, in the order they take turns."""
    return [
        launch.plain(),
        launch.profiled(KORVANE_OUTPUT_PATH=work / "report", KORVANE_TEST_RESULT_FILE=work / "results.jsonl"),
        launch.plain("-X", "tracemalloc", name="tracemalloc"),
        launch.plain("-m", "cProfile", "-o", str(work / "cprofile.out"), name="cProfile"),
    ]


def run_in_turn(sides, script, rounds, warm_up=False):
    """{name: [(wall seconds, CPU seconds, completed run)]}, after one run of
    each side that is not kept when `warm_up`; the result file holds the last
    profiled run's result."""
    def one(side):
        results = side.env.get("KORVANE_TEST_RESULT_FILE")
        if results and pathlib.Path(results).exists():
            pathlib.Path(results).unlink()
        return benchlib.timed(side, script)

    return benchlib.in_turn(sides, rounds, one, warm_up=one if warm_up else None)


def column(runs, index):
    return [run[index] for run in runs]


def fixed_cost(launch, work, repeat):
    script = benchlib.write_script(work, "empty.py", "")
    variants = sides(launch, work)
    run_in_turn(variants, script, 0, warm_up=True)  # fills the bytecode caches of every variant
    runs = run_in_turn(variants[:2], script, repeat)
    return statistics.median(column(runs["plain"], 0)), statistics.median(column(runs["korvane"], 0))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    benchlib.add_options(parser, rounds=3, cpus=True)
    parser.add_argument("--workload", choices=sorted(WORKLOADS), action="append")
    args = parser.parse_args(argv)
    names = args.workload or list(WORKLOADS)

    with tempfile.TemporaryDirectory(prefix="korvane-bench-") as tmp:
        work = pathlib.Path(tmp)
        launch = benchlib.Launch.from_options(args, work)
        fixed_repeat = max(11, 3 * args.rounds)
        plain, korvane = fixed_cost(launch, work, fixed_repeat)
        print("fixed cost (empty script, median of %d): plain %.3f s, korvane %.3f s, difference %.3f s" % (
            fixed_repeat, plain, korvane, korvane - plain))

        print("%d rounds, variants in turn%s; plain s: median wall time; ratio: median over the rounds of"
              " variant / plain python3.10" % (args.rounds, ", pinned to CPUs " + args.cpus if args.cpus else ""))
        print("(korv.cpu: the same for CPU time, all threads)")
        print("%-8s %9s %9s %9s %9s %9s %9s" % (
            "workload", "plain s", "korvane", "tracemal.", "cProfile", "korv.cpu", "target"))
        targets = []
        for name in names:
            script = benchlib.write_script(work, "%s.py" % name, WORKLOADS[name] + PEAK_FOOTER)
            runs = run_in_turn(sides(launch, work), script, args.rounds)
            plain_times = column(runs["plain"], 0)
            ratios = {variant: benchlib.paired_ratio(column(values, 0), plain_times) for variant, values in runs.items()}
            cpu_ratio = benchlib.paired_ratio(column(runs["korvane"], 1), column(runs["plain"], 1))
            print("%-8s %9.3f %9.3f %9.3f %9.3f %9.3f %9s" % (
                name, statistics.median(plain_times), ratios["korvane"], ratios["tracemalloc"],
                ratios["cProfile"], cpu_ratio, "<= %.2f" % TARGETS[name]))
            targets.append(benchlib.Target("%s: wall ratio" % name, ratios["korvane"], TARGETS[name]))
            if name == "alloc":
                targets.append(peak_target(runs, work))
    return 0 if benchlib.all_met(targets) else 1


def peak_target(runs, work):
    """The peak the profiler hands to the package against tracemalloc's."""
    last = runs["tracemalloc"][-1][2]
    theirs = int(last.stdout.split("TRACEMALLOC_PEAK=")[1].split()[0])
    results = work / "results.jsonl"
    [record] = [json.loads(l) for l in results.read_text().splitlines() if l.strip()]
    ours = record["peak_memory_kb"] * 1024
    return benchlib.Target("alloc peak: korvane %.1f MiB, tracemalloc %.1f MiB, |ratio - 1|" % (
        ours / 2**20, theirs / 2**20), abs(ours / theirs - 1), PEAK_TARGET)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
