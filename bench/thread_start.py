"""Prints the ratio of the time to start and join 20,000 short threads in a
profiled job (bin/korvane run, no report written) to the same under plain
python3.10. Both run alternately, several rounds; each side's best round
counts. The CPU-time ratio (all threads) is printed too: on a loaded
machine it is steadier than wall time."""
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
THREADS = 20_000
PYTHON = subprocess.run([ROOT / "scripts" / "find-python"], capture_output=True, text=True,
                        check=True).stdout.strip()

WORKLOAD = r'''
import ctypes, sys, threading, time

def short(results, i):
    results.append(i)

def profiled():
    try:
        return ctypes.CDLL(None).korvane_get_callstack_fingerprint is not None
    except AttributeError:
        return False

results = []
start, cpu_start = time.perf_counter(), time.process_time()
for i in range(int(sys.argv[1])):
    t = threading.Thread(target=short, args=(results, i))
    t.start()
    t.join()
elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu_start
assert len(results) == int(sys.argv[1])
print(elapsed, cpu, profiled())
'''


def run(command, script):
    env = dict(os.environ, KORVANE_NO_REPORT="1")
    out = subprocess.run(command + [script, str(THREADS)], capture_output=True, text=True, check=True,
                         env=env).stdout.split()
    return (float(out[0]), float(out[1])), out[2] == "True"


def main():
    env_build = os.environ.get("KORVANE_BUILD_DIR", str(ROOT / "build"))
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "workload.py")
        with open(script, "w") as f:
            f.write(WORKLOAD)
        plain, profiled = [], []
        for _ in range(ROUNDS):
            t, hooked = run([PYTHON], script)
            assert not hooked
            plain.append(t)
            t, hooked = run([str(ROOT / "bin" / "korvane"), "run"], script)
            if not hooked:
                sys.exit("the profiler was not loaded under bin/korvane run")
            profiled.append(t)
    print(f"build: {env_build}, {ROUNDS} rounds, {THREADS} threads, best of each side")
    for i, what in ((0, "wall"), (1, "cpu")):
        best_plain = min(t[i] for t in plain)
        best_profiled = min(t[i] for t in profiled)
        print(f"{what}: plain python3.10 {best_plain:.3f} s, korvane run {best_profiled:.3f} s, "
              f"ratio {best_profiled / best_plain:.3f} (target <= 1.20)")


if __name__ == "__main__":
    main()
