"""Address space of a profiled process at start-up.

A short script (a few allocations, a thread, a child process, half a second
of sleep, as the profiler's threads settle) prints its VmSize and VmRSS from
/proc/self/status; it runs with plain python3.10 and under `bin/korvane run`
(release and debug library), in turn. Printed: the median of each figure over
the rounds, the profiled minus plain difference in MiB and the ratio.

The reservation comes from the profiler's thread stacks and from whatever
allocator arenas its threads make the C library create; the goal is a few MiB,
far below the 48 MiB bound that tests/e2e/test_address_space.py holds.

  bench/address_space [--rounds N] [--build-dir DIR]
"""
import argparse
import pathlib
import statistics
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
import end_to_end as e2e  # noqa: E402

SCRIPT = r'''
import subprocess, sys, threading, time
blocks = [bytearray(200000) for _ in range(100)]
del blocks
worker = threading.Thread(target=lambda: [bytearray(50000) for _ in range(20)])
worker.start()
worker.join()
subprocess.run([sys.executable, "-c", "pass"], check=True)
time.sleep(0.5)
with open("/proc/self/status") as status:
    for line in status:
        if line.startswith(("VmSize:", "VmRSS:")):
            print(line.split()[0], int(line.split()[1]) * 1024)
'''

MiB = 1024 * 1024


def figures(run):
    return {line.split()[0].rstrip(":"): int(line.split()[1]) for line in run.stdout.splitlines()}


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--build-dir", default=str(ROOT / "build"))
    args = parser.parse_args(argv)
    python = e2e.find_python()
    with tempfile.TemporaryDirectory(prefix="korvane-bench-") as directory:
        work = pathlib.Path(directory)
        script = work / "address_space.py"
        script.write_text(SCRIPT)
        env = e2e.clean_environment(args.build_dir, python, work)
        korvane_env = dict(env, KORVANE_OUTPUT_PATH=str(work / "report"))
        launcher = str(ROOT / "bin" / "korvane")
        variants = {
            "plain": ([python, str(script)], env),
            "korvane": ([launcher, "run", str(script)], korvane_env),
            "korvane --debug": ([launcher, "run", "--debug", str(script)], korvane_env),
        }
        seen = {name: [] for name in variants}
        for _ in range(args.rounds):
            for name, (command, environment) in variants.items():
                seen[name].append(figures(e2e.timed(command, environment)[2]))
    plain = {key: statistics.median(f[key] for f in seen["plain"]) for key in ("VmSize", "VmRSS")}
    for name, runs in seen.items():
        for key in ("VmSize", "VmRSS"):
            value = statistics.median(f[key] for f in runs)
            print("%-16s %-7s %8.1f MiB  %+7.1f MiB over plain  ratio %.2f"
                  % (name, key, value / MiB, (value - plain[key]) / MiB, value / plain[key]))


if __name__ == "__main__":
    main(sys.argv[1:])
