"""Run by bench/report_size under the profiler (API mode, release library):
one job in which THREADS Python threads, each in callstacks of its own that
change from sample to sample, are sampled about SAMPLES times; then the job
is finished, which writes the report, packs it into the archive and unpacks it.
Prints the seconds the finish took (the report written, packed and
unpacked) and the bytes of the unpacked report files. Target: under 5 s."""
import os
import pathlib
import random
import sys
import tempfile
import threading
import time

from korvane.api import _load_module

THREADS = int(sys.argv[1])
SAMPLES = int(sys.argv[2])
SAMPLE_SECONDS = 0.047

# A few dozen distinct functions, so that each thread's stacks differ from its
# neighbours' and change between samples.
namespace = {}
for i in range(40):
    exec(
        "def step_%d(depth, rng, stop):\n"
        "    if depth > 0:\n"
        "        return STEPS[rng.randrange(len(STEPS))](depth - 1, rng, stop)\n"
        "    end = time.monotonic() + rng.random() * 0.02\n"
        "    while time.monotonic() < end and not stop.is_set():\n"
        "        pass\n"
        "    stop.wait(rng.random() * 0.05)\n" % i,
        namespace,
    )
namespace["STEPS"] = [namespace["step_%d" % i] for i in range(40)]
namespace["time"] = time


def worker(seed, stop):
    rng = random.Random(seed)
    while not stop.is_set():
        namespace["STEPS"][rng.randrange(40)](rng.randrange(5, 30), rng, stop)


def main():
    jobs = _load_module("_korvane_jobs")
    with tempfile.TemporaryDirectory(prefix="korvane-report-size-") as directory:
        out = pathlib.Path(directory) / "report"
        jobs.start_job("report-size-bench", str(out))
        stop = threading.Event()
        threads = [threading.Thread(target=worker, args=(i, stop)) for i in range(THREADS)]
        for t in threads:
            t.start()
        time.sleep(SAMPLES * SAMPLE_SECONDS)
        stop.set()
        for t in threads:
            t.join()
        start = time.monotonic()
        jobs.finish_job()
        seconds = time.monotonic() - start
        files = [p for p in out.rglob("*") if p.is_file()]
        total = sum(p.stat().st_size for p in files)
        timelines = sum(p.stat().st_size for p in files if p.name.startswith("thread-"))
        print("report of %d threads x %d samples: %.2f s to write, pack and unpack (target < 5 s)"
              % (THREADS, SAMPLES, seconds))
        print("  %d files, %d bytes (%d in thread timelines)" % (len(files), total, timelines))


main()
