#!/usr/bin/env python3
"""How far the report's whole-process peak lies from tracemalloc's, for
repeating loops that keep one object a turn beside temporaries (the loops of
tests/e2e/repeating_loops.py), under the default allocator and under
PYTHONMALLOC=malloc. Each loop runs once under tracemalloc (traced from the
interpreter's start) and RUNS times under bin/korvane; the table gives
tracemalloc's peak, the report's median and the spread of the runs, in MiB
and as the error of the median.

Sampling error: a sample stands for about 1 MiB, so at K MiB kept, with a
share f of the requested bytes kept, the relative error of one run is about
sqrt((1 + 1/3) (1 - f) / K) (the 1/3 is the spread of the sampling
thresholds); 9 % at 100 MiB for f = 1/3.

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


def measure(directory, allocator, name, kept_bytes, body):
    truth = loops.tracemalloc_peak(body, KEPT_MIB, kept_bytes, allocator)
    peaks = []
    for run in range(RUNS):
        out = pathlib.Path(directory) / ("%s-%s-%d" % (allocator, abs(hash(name)), run))
        peaks.append(loops.report_peak(body, KEPT_MIB, kept_bytes, allocator, out, BUILD_DIR))
    return allocator, name, truth, peaks


def main():
    print("Peak MiB, %d MiB kept, %d runs (build %s)" % (KEPT_MIB, RUNS, BUILD_DIR or "build/"))
    with tempfile.TemporaryDirectory(prefix="korvane-bench-peaks-") as directory, \
            concurrent.futures.ThreadPoolExecutor(2) as pool:
        jobs = [pool.submit(measure, directory, allocator, name, kept, body)
                for allocator in loops.ALLOCATORS for name, kept, body in loops.LOOPS]
        last_allocator = None
        for job in jobs:
            allocator, name, truth, peaks = job.result()
            if allocator != last_allocator:
                print("\nallocator: %s\n%-40s %11s %8s %17s %9s" % (allocator, "loop", "tracemalloc", "median",
                                                                    "runs (low-high)", "error"))
                last_allocator = allocator
            median = statistics.median(peaks)
            print("%-40s %11.1f %8.1f %8.1f-%-8.1f %+8.1f%%" % (
                name, truth / MiB, median / MiB, min(peaks) / MiB, max(peaks) / MiB, 100.0 * (median - truth) / truth))
    return 0


if __name__ == "__main__":
    sys.exit(main())
