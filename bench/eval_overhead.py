"""Prints the ratio of a call-heavy workload's time with the frame hook
installed (bin/korvane run --api) to its time under plain python3.10. Both
run alternately, several rounds; each side's best round counts. The CPU-time
ratio is printed too: on a loaded machine it is steadier than wall time.

With valgrind installed it also prints the hook's instructions per Python
call (callgrind, all threads): a small and a large workload run under each
side, so start-up, exit and the first sight of every code object cancel
out; the extra instructions of the hooked side are divided by the extra
frame evaluations (calls of the interpreter's default evaluator, generator
resumptions included)."""
import os
import pathlib
import subprocess
import sys
import tempfile

import callgrind

ROOT = pathlib.Path(__file__).resolve().parents[1]
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "7"))
PYTHON = subprocess.run([ROOT / "scripts" / "find-python"], capture_output=True, text=True,
                        check=True).stdout.strip()

WORKLOAD = r'''
import ctypes, sys, time

def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)

class Point:
    def __init__(self, x):
        self.x = x
    def moved(self, dx):
        return Point(self.x + dx)
    def norm(self):
        return abs(self.x)

def methods(n):
    p, total = Point(0), 0
    for i in range(n):
        p = p.moved(1)
        total += p.norm()
    return total

def numbers(n):
    for i in range(n):
        yield i

def squares(n):
    for i in numbers(n):
        yield i * i

def generators(n):
    return sum(squares(n)) + sum(x for x in numbers(n))

def hook_installed():
    # With the hook, a nested frame changes the calling thread's fingerprint.
    try:
        f = ctypes.CDLL(None).korvane_get_callstack_fingerprint
    except AttributeError:
        return False
    f.restype = ctypes.c_uint64
    def inner():
        return f()
    return inner() != f()

scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
start, cpu_start = time.perf_counter(), time.process_time()
for _ in range(max(1, round(29 * scale))):  # 29 x fib(20) makes about as many calls as fib(27)
    fib(20)
methods(int(1_000_000 * scale))
generators(int(1_000_000 * scale))
elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu_start
print(elapsed, cpu, hook_installed())
'''


def run(command, script):
    out = subprocess.run(command + [script], capture_output=True, text=True, check=True).stdout.split()
    return (float(out[0]), float(out[1])), out[2] == "True"


LIBRARY_NAME = "_korvane.cpython-310-x86_64-linux-gnu.so"
# Workload scales of the instruction count (about 0.1 and 0.2 of the timed one).
SMALL, LARGE = 0.05, 0.1
EVALUATOR = "_PyEval_EvalFrameDefault"


def hooked_command(build, script, scale):
    """What bin/korvane run --api execs, so that valgrind sees the interpreter."""
    library = pathlib.Path(build) / LIBRARY_NAME
    return ["env", "LD_PRELOAD=%s" % library, "KORVANE_LIBRARY=%s" % library,
            "PYTHONPATH=%s" % (ROOT / "python"), "PYTHONHASHSEED=0",
            PYTHON, "-m", "korvane._bootstrap", "--api", script, str(scale)]


def instructions_per_call(build, script):
    """(hook instructions per Python call, extra frame evaluations counted)."""
    def cost(command):
        small, large = callgrind.run(command(SMALL)), callgrind.run(command(LARGE))
        return large.instructions - small.instructions, large.calls_to(EVALUATOR) - small.calls_to(EVALUATOR)
    plain, plain_calls = cost(lambda scale: ["env", "PYTHONHASHSEED=0", PYTHON, script, str(scale)])
    hooked, hooked_calls = cost(lambda scale: hooked_command(build, script, scale))
    return (hooked - plain) / hooked_calls, hooked_calls, plain_calls


def main():
    env_build = os.environ.get("KORVANE_BUILD_DIR", str(ROOT / "build"))
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "workload.py")
        with open(script, "w") as f:
            f.write(WORKLOAD)
        plain_cmd = [PYTHON]
        hooked_cmd = [str(ROOT / "bin" / "korvane"), "run", "--api"]
        plain, hooked = [], []
        for _ in range(ROUNDS):  # 0 rounds: instructions only
            t, installed = run(plain_cmd, script)
            assert not installed
            plain.append(t)
            t, installed = run(hooked_cmd, script)
            if not installed:
                sys.exit("the frame hook was not installed under bin/korvane run --api")
            hooked.append(t)
        print(f"build: {env_build}, {ROUNDS} rounds, best of each side")
        for i, what in ((0, "wall"), (1, "cpu")):
            if not plain:
                break
            best_plain = min(t[i] for t in plain)
            best_hooked = min(t[i] for t in hooked)
            print(f"{what}: plain python3.10 {best_plain:.3f} s, korvane run --api {best_hooked:.3f} s, "
                  f"ratio {best_hooked / best_plain:.3f} (target <= 1.10)")
        if callgrind.available():
            per_call, calls, plain_calls = instructions_per_call(env_build, script)
            print(f"instructions per Python call (callgrind, all threads, {calls} more frame evaluations "
                  f"in the large run; plain side {plain_calls}): {per_call:.1f} (target <= 45)")


if __name__ == "__main__":
    main()
