"""Runs a workload of N Python threads under the profiler and reports the
sampling thread's CPU time as a share of wall time, next to an unprofiled run
of the same workload. By default the release library runs one job through the
jobs module (no report written); with BENCH_DEBUG=1 the debug library's test
entry points run the tracker alone and write its files.

With valgrind installed it also prints the instructions of one sampling step
(callgrind; the inclusive cost of the sampling thread's step, divided by the
number of threads the process has, every one of which the step reads the run
state of). BENCH_SECONDS=0 prints only that."""
import os
import pathlib
import subprocess
import sys
import tempfile

import callgrind

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("KORVANE_BUILD_DIR", ROOT / "build"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "5"))
DEBUG = os.environ.get("BENCH_DEBUG") == "1"

WORKLOAD = r'''
import ctypes, glob, os, sys, threading, time

n_threads, seconds, mode = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
profiled = mode != "plain"
lib = ctypes.CDLL(None) if mode == "debug" else None
if mode == "release":
    from korvane.api import _load_module
    jobs = _load_module("_korvane_jobs")

def sampler_cpu_ns():
    for task in glob.glob("/proc/self/task/*"):
        try:
            if open(task + "/comm").read().strip() == "PerformanceTrac":
                return int(open(task + "/schedstat").read().split()[0])
        except OSError:
            pass
    return 0

def worker(stop):
    # Alternates short bursts of Python work with short waits, with a few frames on the stack.
    def level(depth):
        if depth:
            return level(depth - 1)
        total = 0
        for i in range(2000):
            total += i
        return total
    while not stop.is_set():
        level(5)
        time.sleep(0.002)

stop = threading.Event()
threads = [threading.Thread(target=worker, args=(stop,)) for _ in range(n_threads)]
if mode == "debug":
    assert lib.korvane_debug_performance_start() == 0
elif mode == "release":
    jobs.start_job("sampler-bench")
start = time.monotonic()
for t in threads:
    t.start()
time.sleep(seconds)
THREADS_SEEN = len(os.listdir("/proc/self/task"))
cpu = sampler_cpu_ns()
wall = time.monotonic() - start
samples = lib.korvane_debug_performance_samples() if mode == "debug" else int(wall / 0.047)
stop.set()
for t in threads:
    t.join()
elapsed = time.monotonic() - start
if mode == "debug":
    assert lib.korvane_debug_performance_finish(sys.argv[4].encode(), b"") == 0
elif mode == "release":
    jobs.finish_job()
print(cpu, wall, samples, os.times().user + os.times().system, elapsed)
print("THREADS", THREADS_SEEN)
'''


def run(n_threads, profiled, out):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    env["PYTHONPATH"] = str(ROOT / "python")
    if profiled:
        env["KORVANE_BUILD_DIR"] = str(BUILD)
        env["KORVANE_NO_REPORT"] = "1"
        cmd = [str(ROOT / "bin" / "korvane"), "run", "--api"] + (["--debug"] if DEBUG else [])
    else:
        python = subprocess.run([str(ROOT / "scripts" / "find-python")], check=True, capture_output=True,
                                text=True).stdout.strip()
        cmd = [python]
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as script:
        script.write(WORKLOAD)
    try:
        result = subprocess.run(cmd + [script.name, str(n_threads), str(SECONDS), ("debug" if DEBUG else "release") if profiled else "plain", out],
                                capture_output=True, text=True, timeout=SECONDS * 10 + 60)
    finally:
        os.unlink(script.name)
    if result.returncode != 0:
        sys.exit("workload failed:\n%s\n%s" % (result.stdout, result.stderr))
    cpu_ns, wall, samples, process_cpu, elapsed = [l for l in result.stdout.splitlines() if not l.startswith("THREADS ")][-1].split()[-5:]
    return int(cpu_ns), float(wall), int(samples), float(process_cpu), float(elapsed)


STEP = "PerformanceTrackerInner::add_all_samples"


def instructions_per_thread(n_threads, seconds=4.0):
    """(instructions per sampling step and thread, steps, threads)."""
    library = BUILD / "_korvane.cpython-310-x86_64-linux-gnu.so"
    python = subprocess.run([str(ROOT / "scripts" / "find-python")], check=True, capture_output=True,
                            text=True).stdout.strip()
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVANE_") and k != "LD_PRELOAD"}
    env.update(PYTHONPATH=str(ROOT / "python"), KORVANE_NO_REPORT="1", KORVANE_LIBRARY=str(library))
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as script:
        script.write(WORKLOAD)
    try:
        profile = callgrind.run(["env", "LD_PRELOAD=%s" % library, python, "-m", "korvane._bootstrap", "--api",
                                 script.name, str(n_threads), str(seconds), "release", ""], env=env)
    finally:
        os.unlink(script.name)
    threads = int(next(l for l in profile.stdout.splitlines() if l.startswith("THREADS ")).split()[1])
    steps, per_step = 0, 0.0
    for thread in profile.threads:
        calls, cost = thread.per_call(STEP)
        if calls:
            steps, per_step = calls, cost
    return per_step / threads, steps, threads


def main():
    if callgrind.available():
        for n in (1, 8):
            per_thread, steps, threads = instructions_per_thread(n)
            print("instructions per sampling step and thread (callgrind, %d Python threads, %d threads in all, "
                  "%d steps): %.0f (target <= 3000)" % (n, threads, steps, per_thread))
    if SECONDS == 0:
        return
    print("sampler benchmark: %.0f s per run, %s library in %s" % (SECONDS, "debug" if DEBUG else "release", BUILD))
    print("%8s %10s %14s %18s %22s" % ("threads", "samples" if DEBUG else "~samples", "sampler CPU", "share of 1 core", "process CPU vs plain"))
    for n in (1, 8, 32):
        with tempfile.TemporaryDirectory() as out:
            cpu_ns, wall, samples, process_cpu, _ = run(n, True, out)
        _, _, _, plain_cpu, _ = run(n, False, "")
        share = cpu_ns / 1e9 / wall
        print("%8d %10d %12.1fms %17.3f%% %21.2fx" % (n, samples, cpu_ns / 1e6, share * 100, process_cpu / plain_cpu))


if __name__ == "__main__":
    main()
