#!/usr/bin/env python3
"""How far the report's whole-process peak lies from tracemalloc's, for the
repeating loops of tests/e2e/repeating_loops.py (one object kept a turn
beside temporaries, at KEPT_MIB) and its chunked loops (a part of each chunk
read or sliced kept, at each row's own size), under the default allocator
and under PYTHONMALLOC=malloc. Each loop runs once under tracemalloc (traced
from the interpreter's start) and RUNS times under bin/korvane; the table
gives tracemalloc's peak, the report's median and the spread of the runs, in
MiB, the error of the median, and one run's expected sampling error.

Sampling error: each request of s bytes is sampled with the chance
p = 1 - exp(-s / 1 MiB) and then weighs s / p, so a run's relative error at
K MiB held in requests of s bytes is sqrt((1/p - 1) s / K MiB): about
sqrt(1 / K) for small objects (10 % at 100 MiB), none for blocks of 2 MiB or
more.

Usage: bench/peak_accuracy.py [BUILD_DIR] [RUNS] [KEPT_MIB]
"""
import concurrent.futures
import pathlib
import statistics
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import repeating_loops as loops  # noqa: E402

BUILD_DIR = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else None
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
KEPT_MIB = int(sys.argv[3]) if len(sys.argv) > 3 else 100
MiB = loops.MiB


def measure(directory, allocator, name, kept_bytes, kept_mib, body):
    truth = loops.tracemalloc_peak(body, kept_mib, kept_bytes, allocator)
    peaks = []
    for run in range(RUNS):
        out = pathlib.Path(directory) / ("%s-%s-%d" % (allocator, abs(hash(name)), run))
        peaks.append(loops.report_peak(body, kept_mib, kept_bytes, allocator, out, BUILD_DIR))
    return allocator, name, truth, peaks, loops.sampling_error(kept_bytes, kept_mib)


def main():
    print("Peak MiB, %d runs (build %s)" % (RUNS, BUILD_DIR or "build/"))
    rows = [("%s (%d MiB)" % (name, KEPT_MIB), kept, KEPT_MIB, body) for name, kept, body in loops.LOOPS]
    rows += [("%s (%d MiB)" % (name, mib), kept, mib, body) for name, kept, mib, body in loops.CHUNKED]
    with tempfile.TemporaryDirectory(prefix="korvane-bench-peaks-") as directory, \
            concurrent.futures.ThreadPoolExecutor(2) as pool:
        jobs = [pool.submit(measure, directory, allocator, name, kept, mib, body)
                for allocator in loops.ALLOCATORS for name, kept, mib, body in rows]
        last_allocator = None
        for job in jobs:
            allocator, name, truth, peaks, sigma = job.result()
            if allocator != last_allocator:
                print("\nallocator: %s\n%-52s %11s %8s %17s %9s %9s" % (
                    allocator, "loop", "tracemalloc", "median", "runs (low-high)", "error", "expected"))
                last_allocator = allocator
            median = statistics.median(peaks)
            print("%-52s %11.1f %8.1f %8.1f-%-8.1f %+8.1f%% %8.1f%%" % (
                name, truth / MiB, median / MiB, min(peaks) / MiB, max(peaks) / MiB,
                100.0 * (median - truth) / truth, 100.0 * sigma))
    return 0


if __name__ == "__main__":
    sys.exit(main())
