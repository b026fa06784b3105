"""End-to-end overhead of the profiler on three workloads.

For each workload it runs the script with plain python3.10, under
`bin/korvane run` (report written to a temporary directory), under
`python3.10 -X tracemalloc` and under `python3.10 -m cProfile`, a few times
each, and prints the median wall time of each as a ratio to the plain run.
For the allocation-heavy workload it also compares the peak the profiler
hands to the package (peak_memory_kb) with tracemalloc's peak.

  bench/end_to_end [--repeat N] [--build-dir DIR] [--workload NAME]
"""
import argparse
import json
import os
import pathlib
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

        def main():
            print(fib(30), churn(10_000_000))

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
            threads = [threading.Thread(target=spin, args=(8_000_000,)) for _ in range(2)]
            threads += [threading.Thread(target=sleeper, args=(60,)) for _ in range(3)]
            for t in threads: t.start()
            spin(4_000_000)
            for t in threads: t.join()
            print("done")

        main()
        """
    ),
}


def find_python():
    return subprocess.run([str(ROOT / "scripts" / "find-python")], check=True, capture_output=True,
                          text=True).stdout.strip()


def clean_environment(build_dir, python):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVANE_") and k != "LD_PRELOAD"}
    env["KORVANE_BUILD_DIR"] = str(build_dir)
    # The launcher would otherwise look the interpreter up through pyenv on
    # every run, which is not the profiler's cost.
    env["KORVANE_PYTHON"] = python
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def timed(command, env):
    start = time.perf_counter()
    run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=600)
    elapsed = time.perf_counter() - start
    if run.returncode != 0:
        raise SystemExit("failed: %s\n%s" % (" ".join(command), run.stderr[-2000:]))
    return elapsed, run


def run_variants(python, script, build_dir, work):
    """One run of each variant: {name: (seconds, completed process)}."""
    env = clean_environment(build_dir, python)
    out = work / "report"
    results = work / "results.jsonl"
    korvane_env = dict(env, KORVANE_OUTPUT_PATH=str(out), KORVANE_TEST_RESULT_FILE=str(results))
    if results.exists():
        results.unlink()
    return {
        "plain": timed([python, str(script)], env),
        "korvane": timed([str(ROOT / "bin" / "korvane"), "run", str(script)], korvane_env),
        "tracemalloc": timed([python, "-X", "tracemalloc", str(script)], env),
        "cProfile": timed([python, "-m", "cProfile", "-o", str(work / "cprofile.out"), str(script)], env),
    }, results


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--build-dir", default=os.environ.get("KORVANE_BUILD_DIR", str(ROOT / "build")))
    parser.add_argument("--workload", choices=sorted(WORKLOADS), action="append")
    args = parser.parse_args(argv)
    python = find_python()
    names = args.workload or list(WORKLOADS)

    print("median wall time of %d runs; ratio = variant / plain python3.10" % args.repeat)
    print("%-8s %9s %9s %9s %9s %9s" % ("workload", "plain s", "korvane", "tracemal.", "cProfile", "target"))
    peaks = None
    for name in names:
        with tempfile.TemporaryDirectory(prefix="korvane-bench-") as tmp:
            work = pathlib.Path(tmp)
            script = work / ("%s.py" % name)
            script.write_text(WORKLOADS[name] + PEAK_FOOTER)
            times = {}
            for _ in range(args.repeat):
                runs, results = run_variants(python, script, args.build_dir, work)
                for variant, (seconds, _) in runs.items():
                    times.setdefault(variant, []).append(seconds)
            medians = {variant: statistics.median(values) for variant, values in times.items()}
            plain = medians["plain"]
            print("%-8s %9.3f %9.3f %9.3f %9.3f %9s" % (
                name, plain, medians["korvane"] / plain, medians["tracemalloc"] / plain,
                medians["cProfile"] / plain, "<= 1.10"))
            if name == "alloc":
                tracemalloc_peak = int(runs["tracemalloc"][1].stdout.split("TRACEMALLOC_PEAK=")[1].split()[0])
                [record] = [json.loads(l) for l in results.read_text().splitlines() if l.strip()]
                peaks = (record["peak_memory_kb"] * 1024, tracemalloc_peak)
    if peaks:
        ours, theirs = peaks
        print("alloc peak: korvane %.1f MiB, tracemalloc %.1f MiB, ratio %.3f (target within 5%%)" % (
            ours / 2**20, theirs / 2**20, ours / theirs))


if __name__ == "__main__":
    main(sys.argv[1:])
