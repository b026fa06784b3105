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

  bench/end_to_end [--repeat N] [--build-dir DIR] [--workload NAME] [--cpus LIST]
"""
import argparse
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]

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


def find_python():
    return subprocess.run([str(ROOT / "scripts" / "find-python")], check=True, capture_output=True,
                          text=True).stdout.strip()


def clean_environment(build_dir, python, work):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("KORVANE_")
           and k not in ("LD_PRELOAD", "PYTHONDONTWRITEBYTECODE", "__KORVANE_IPC_DIRECTORY")}
    env["KORVANE_BUILD_DIR"] = str(build_dir)
    # The launcher would otherwise look the interpreter up on every run, which
    # is not the profiler's cost.
    env["KORVANE_PYTHON"] = python
    # Bytecode is cached as in an installed package (the profiler's package
    # included), but outside the source tree.
    env["PYTHONPYCACHEPREFIX"] = str(work / "pycache")
    return env


def children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command, env):
    """Wall seconds, CPU seconds (all threads) and the completed process."""
    cpu_before = children_cpu_seconds()
    start = time.perf_counter()
    run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=600)
    elapsed = time.perf_counter() - start
    cpu = children_cpu_seconds() - cpu_before
    if run.returncode != 0:
        raise SystemExit("failed: %s\n%s" % (" ".join(command), run.stderr[-2000:]))
    return elapsed, cpu, run


CPUS = None  # taskset CPU list every run is pinned to, or None

# Wall-time ratio to plain python3.10 that `bin/korvane run` must stay within.
TARGETS = {"cpu": 1.03, "alloc": 1.05, "threads": 1.03}


def variant_commands(python, script, build_dir, work):
    """{name: (command, environment)} in the order they take turns."""
    env = clean_environment(build_dir, python, work)
    korvane_env = dict(env, KORVANE_OUTPUT_PATH=str(work / "report"),
                       KORVANE_TEST_RESULT_FILE=str(work / "results.jsonl"))
    pin = ["taskset", "-c", CPUS] if CPUS else []
    return {
        "plain": (pin + [python, str(script)], env),
        "korvane": (pin + [str(ROOT / "bin" / "korvane"), "run", str(script)], korvane_env),
        "tracemalloc": (pin + [python, "-X", "tracemalloc", str(script)], env),
        "cProfile": (pin + [python, "-m", "cProfile", "-o", str(work / "cprofile.out"), str(script)], env),
    }


def paired_ratio(values, baseline):
    """Median of the per-round ratios."""
    return statistics.median(v / b for v, b in zip(values, baseline))


def run_interleaved(commands, repeat, names=None):
    """Runs the variants in turn, `repeat` times over: {name: [wall seconds]},
    {name: [CPU seconds]} and the last run of each."""
    names = names or list(commands)
    times = {name: [] for name in names}
    cpu_times = {name: [] for name in names}
    last = {}
    for _ in range(repeat):
        for name in names:
            command, env = commands[name]
            results = pathlib.Path(env.get("KORVANE_TEST_RESULT_FILE", "/nonexistent"))
            if results.exists():
                results.unlink()
            seconds, cpu, last[name] = timed(command, env)
            times[name].append(seconds)
            cpu_times[name].append(cpu)
    return times, cpu_times, last


def fixed_cost(python, build_dir, work, repeat):
    script = work / "empty.py"
    script.write_text("")
    commands = variant_commands(python, script, build_dir, work)
    run_interleaved(commands, 1)  # fills the bytecode cache of every variant
    times, _, _ = run_interleaved(commands, repeat, ["plain", "korvane"])
    return statistics.median(times["plain"]), statistics.median(times["korvane"])


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--build-dir", default=os.environ.get("KORVANE_BUILD_DIR", str(ROOT / "build")))
    parser.add_argument("--workload", choices=sorted(WORKLOADS), action="append")
    parser.add_argument("--cpus", help="pin every run to these CPUs (a taskset list, e.g. 1,3)")
    args = parser.parse_args(argv)
    global CPUS
    CPUS = args.cpus
    python = find_python()
    names = args.workload or list(WORKLOADS)

    with tempfile.TemporaryDirectory(prefix="korvane-bench-") as tmp:
        work = pathlib.Path(tmp)
        fixed_repeat = max(11, 3 * args.repeat)
        plain, korvane = fixed_cost(python, args.build_dir, work, fixed_repeat)
        print("fixed cost (empty script, median of %d): plain %.3f s, korvane %.3f s, difference %.3f s" % (
            fixed_repeat, plain, korvane, korvane - plain))

        print("%d rounds, variants in turn%s; plain s: median wall time; ratio: median over the rounds of"
              " variant / plain python3.10" % (args.repeat, ", pinned to CPUs " + CPUS if CPUS else ""))
        print("(korv.cpu: the same for CPU time, all threads)")
        print("%-8s %9s %9s %9s %9s %9s %9s" % (
            "workload", "plain s", "korvane", "tracemal.", "cProfile", "korv.cpu", "target"))
        peaks = None
        for name in names:
            script = work / ("%s.py" % name)
            script.write_text(WORKLOADS[name] + PEAK_FOOTER)
            times, cpu_times, last = run_interleaved(variant_commands(python, script, args.build_dir, work),
                                                     args.repeat)
            ratios = {variant: paired_ratio(values, times["plain"]) for variant, values in times.items()}
            cpu_ratio = paired_ratio(cpu_times["korvane"], cpu_times["plain"])
            print("%-8s %9.3f %9.3f %9.3f %9.3f %9.3f %9s" % (
                name, statistics.median(times["plain"]), ratios["korvane"], ratios["tracemalloc"],
                ratios["cProfile"], cpu_ratio, "<= %.2f" % TARGETS[name]))
            if name == "alloc":
                tracemalloc_peak = int(last["tracemalloc"].stdout.split("TRACEMALLOC_PEAK=")[1].split()[0])
                results = work / "results.jsonl"
                [record] = [json.loads(l) for l in results.read_text().splitlines() if l.strip()]
                peaks = (record["peak_memory_kb"] * 1024, tracemalloc_peak)
        if peaks:
            ours, theirs = peaks
            print("alloc peak: korvane %.1f MiB, tracemalloc %.1f MiB, ratio %.3f (target within 5%%)" % (
                ours / 2**20, theirs / 2**20, ours / theirs))


if __name__ == "__main__":
    main(sys.argv[1:])
