"""How long a profiled process takes to end while other threads are busy.

The workload runs 400 distinct functions on the main thread (each with source
lines of its own, so the report shows 400 of them), starts THREADS daemon
threads that sort a 1M-item list over and over (each sort holds the
interpreter lock throughout, so every other take of the lock waits for one),
and prints the time when its last line runs. What is timed is from there to
the end of the process: the profiler's report is written and unpacked in
that stretch. Each round runs the workload under `bin/korvane run` with no
busy thread and with --threads of them, and with plain python3.10 and the
busy threads for reference; the figures are medians over the rounds.

  bench/job_end [--rounds N] [--threads N] [--build-dir DIR] [--launcher PATH]
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
import end_to_end as e2e  # noqa: E402

FUNCTIONS = 400

WORKLOAD = r'''
import random, sys, threading, time
sys.path.insert(0, sys.argv[2])
import work

work.run_all()
DATA = [random.random() for _ in range(1_000_000)]

def busy():
    while True:
        sorted(DATA)

for _ in range(int(sys.argv[1])):
    threading.Thread(target=busy, daemon=True).start()
time.sleep(0.5)  # the threads are sorting
print("END=%.6f" % time.time(), flush=True)
'''


def write_functions(directory):
    lines = ["TOTAL = []\n"]
    for i in range(FUNCTIONS):
        lines.append("def work_%d():\n    TOTAL.append(sum(range(20000)) + %d)\n" % (i, i))
    lines.append("def run_all():\n    for _ in range(3):\n")
    lines.extend("        work_%d()\n" % i for i in range(FUNCTIONS))
    (directory / "work.py").write_text("".join(lines))


def exit_seconds(command, env):
    """Seconds from the workload's last line to the end of its process."""
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=1800)
    ended = time.time()
    ends = [line for line in done.stdout.splitlines() if line.startswith("END=")]
    if done.returncode != 0 or not ends:
        raise SystemExit("failed: %s\n%s%s" % (" ".join(command), done.stdout[-2000:], done.stderr[-2000:]))
    return ended - float(ends[0][4:])


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--build-dir", default=os.environ.get("KORVANE_BUILD_DIR", str(ROOT / "build")))
    parser.add_argument("--launcher", default=str(ROOT / "bin" / "korvane"),
                        help="another checkout's bin/korvane (with its python/ and --build-dir)")
    args = parser.parse_args(argv)
    python = e2e.find_python()

    with tempfile.TemporaryDirectory(prefix="korvane-bench-job-end-") as tmp:
        work = pathlib.Path(tmp)
        write_functions(work)
        script = work / "job_end.py"
        script.write_text(WORKLOAD)
        env = e2e.clean_environment(args.build_dir, python, work)
        korvane_env = dict(env, KORVANE_OUTPUT_PATH=str(work / "out"))
        runs = {
            "korvane, no busy thread": ([args.launcher, "run", str(script), "0", str(work)], korvane_env),
            "korvane, %d busy" % args.threads: ([args.launcher, "run", str(script), str(args.threads), str(work)],
                                                korvane_env),
            "plain, %d busy" % args.threads: ([python, str(script), str(args.threads), str(work)], env),
        }
        figures = {name: [] for name in runs}
        for _ in range(args.rounds):
            for name, (command, command_env) in runs.items():
                figures[name].append(exit_seconds(command, command_env))
        print("%d functions, %d rounds; seconds from the script's end to the process's end, medians:" % (
            FUNCTIONS, args.rounds))
        for name, values in figures.items():
            print("%-26s %8.2f s  (rounds: %s)" % (name, statistics.median(values),
                                                   ", ".join("%.2f" % v for v in values)))
        quiet, busy = (statistics.median(v) for v in list(figures.values())[:2])
        print("busy minus quiet: %.2f s; ratio busy / quiet: %.2f" % (busy - quiet, busy / quiet))


if __name__ == "__main__":
    main(sys.argv[1:])
