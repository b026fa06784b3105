"""Run by bench/report_size.py under the profiler (API mode, release library):
one job in which THREADS Python worker threads (and a feeder) run tasks of a
few kinds from a queue and are sampled about SAMPLES times; then the job
is finished, which writes the report, packs it into the archive and unpacks it.
Prints the seconds the finish took (the report written, packed and
unpacked) and the bytes of the unpacked report files."""
import pathlib
import queue
import random
import sys
import tempfile
import threading
import time

from korvane.api import _load_module

THREADS = int(sys.argv[1])
SAMPLES = int(sys.argv[2])
SAMPLE_SECONDS = 0.047

# A pool of workers: each takes tasks from a shared queue and runs one of a
# few task kinds, each a fixed chain of calls of its own depth, busy for a
# while or waiting; between tasks it waits on the queue. So stacks repeat
# across threads, as in a real job, while every thread's timeline changes
# from sample to sample.
namespace = {"time": time}
KINDS = 6
for kind in range(KINDS):
    depth = 4 + 3 * kind
    for level in range(depth):
        callee = "kind_%d_level_%d(rng, stop)" % (kind, level + 1) if level + 1 < depth else "work(rng, stop)"
        exec("def kind_%d_level_%d(rng, stop):\n    return %s\n" % (kind, level, callee), namespace)


def work(rng, stop):
    end = time.monotonic() + rng.random() * 0.03
    while time.monotonic() < end and not stop.is_set():
        pass
    stop.wait(rng.random() * 0.05)


namespace["work"] = work
TASKS = [namespace["kind_%d_level_0" % kind] for kind in range(KINDS)]


def worker(seed, tasks, stop):
    rng = random.Random(seed)
    while not stop.is_set():
        try:
            kind = tasks.get(timeout=0.01)
        except queue.Empty:
            continue
        TASKS[kind](rng, stop)


def feeder(tasks, stop):
    rng = random.Random(1)
    while not stop.is_set():
        if tasks.qsize() < THREADS // 2:
            tasks.put(rng.randrange(KINDS))
        else:
            time.sleep(0.001)


def main():
    jobs = _load_module("_korvane_jobs")
    with tempfile.TemporaryDirectory(prefix="korvane-report-size-") as directory:
        out = pathlib.Path(directory) / "report"
        jobs.start_job("report-size-bench", str(out))
        stop = threading.Event()
        tasks = queue.Queue()
        threads = [threading.Thread(target=worker, args=(i, tasks, stop)) for i in range(THREADS)]
        threads.append(threading.Thread(target=feeder, args=(tasks, stop)))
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
        print("RESULT seconds=%f files=%d bytes=%d timelines=%d" % (seconds, len(files), total, timelines))


main()
