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
import argparse
import sys
import tempfile

import benchlib
import callgrind

TIME_TARGET = 1.10
INSTRUCTIONS_TARGET = 45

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
print("RESULT wall=%f cpu=%f hooked=%d" % (elapsed, cpu, hook_installed()))
'''


# Workload scales of the instruction count (about 0.1 and 0.2 of the timed one).
SMALL, LARGE = 0.05, 0.1
EVALUATOR = "_PyEval_EvalFrameDefault"


def timed_round(side, script):
    result = benchlib.figures(side.run(script).stdout)
    if result["hooked"] != side.profiled:
        benchlib.fail("side %s: frame hook installed %d" % (side.name, result["hooked"]))
    return result


def callgrind_targets(launch, script):
    """Hook instructions per Python call (callgrind, all threads)."""
    def cost(side):
        small, large = (callgrind.run(side.command(script, scale), env=side.env) for scale in (SMALL, LARGE))
        return large.instructions - small.instructions, large.calls_to(EVALUATOR) - small.calls_to(EVALUATOR)

    plain, plain_calls = cost(launch.plain(PYTHONHASHSEED=0).check())
    with_hook, calls = cost(launch.profiled_interpreter(api=True, PYTHONHASHSEED=0).check())
    name = "instructions per Python call (%d more frame evaluations in the large run; plain side %d)" % (
        calls, plain_calls)
    return [benchlib.Target(name, (with_hook - plain) / calls, INSTRUCTIONS_TARGET, digits=1)]


def check_targets(launch):
    with tempfile.TemporaryDirectory(prefix="korvane-bench-eval-") as work:
        return callgrind_targets(launch, benchlib.write_script(work, "workload.py", WORKLOAD))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    benchlib.add_options(parser, rounds=7)  # 0 rounds: instructions only
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="korvane-bench-eval-") as work:
        launch = benchlib.Launch.from_options(args, work)
        script = benchlib.write_script(work, "workload.py", WORKLOAD)
        targets = []
        if args.rounds:
            rounds = benchlib.in_turn([launch.plain(), launch.profiled(api=True)], args.rounds,
                                      lambda side: timed_round(side, script))
            print("build: %s, %d rounds, best of each side (plain python3.10 against korvane run --api)" % (
                launch.build, args.rounds))
            for what in ("wall", "cpu"):
                plain = [r[what] for r in rounds["plain"]]
                profiled = [r[what] for r in rounds["korvane"]]
                print("%s: plain %.3f s, korvane run --api %.3f s" % (what, min(plain), min(profiled)))
                targets.append(benchlib.Target("%s ratio" % what, benchlib.best_ratio(profiled, plain), TIME_TARGET))
        if callgrind.available():
            targets += callgrind_targets(launch, script)
        return 0 if benchlib.all_met(targets) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
