"""Cost of Python-level forks under the profiler.

The workload starts 200 `multiprocessing` children with the fork start
method, one after the other; each child does a little work (some Python
calls and a few allocations, one of them sampled) and ends as multiprocessing
children do. The script times its own fork loop, so the profiler's start-up
and report are not part of the figure; it also notes, for every child, the
time from just before `Process.start()` to the first line of the child's
target (the fork and the child's re-initialisation).

Each round runs the workload with plain python3.10 and under `bin/korvane
run` (report written to a temporary directory), in turn; the ratio printed
is the median over the rounds of the profiled loop time over the plain one
(runs next to each other share the machine's momentary speed); the same for
the loop's CPU time (parent and children), steadier on a busy machine. The
loop starts after a full collection in both runs (see the workload).

  bench/fork [--rounds N] [--children N] [--build-dir DIR] [--cpus LIST]
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
import end_to_end as e2e  # noqa: E402

WORKLOAD = r'''
import gc, multiprocessing, resource, statistics, sys, time

def work(started_at, pipe):
    pipe.send(time.perf_counter() - started_at)
    pipe.close()
    total = 0
    for i in range(20_000):
        total += i * i % 7
    blocks = [bytearray(64 * 1024) for _ in range(24)]  # 1.5 MiB: about one sampled allocation
    rows = sorted(str(i) for i in range(2_000))
    return total + len(blocks) + len(rows)

def cpu_seconds():
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime

def main(children):
    ctx = multiprocessing.get_context("fork")
    startup = []
    # Both runs start the loop from an empty young generation: otherwise where
    # the start-up left the collector's counts decides whether every child's
    # first allocations set off a collection (whose writes copy the pages of
    # every young object), which is not the cost of a fork.
    gc.collect()
    begin, begin_cpu = time.perf_counter(), cpu_seconds()
    for _ in range(children):
        reader, writer = ctx.Pipe(duplex=False)
        process = ctx.Process(target=work, args=(time.perf_counter(), writer))
        process.start()
        writer.close()
        startup.append(reader.recv())
        process.join()
        if process.exitcode != 0:
            sys.exit("child failed with %s" % process.exitcode)
    loop, cpu = time.perf_counter() - begin, cpu_seconds() - begin_cpu
    print("LOOP=%.6f CPU=%.6f STARTUP=%.6f" % (loop, cpu, statistics.median(startup)))

main(int(sys.argv[1]))
'''


def run(command, env):
    """(loop seconds, loop CPU seconds, median child start-up seconds) of one run."""
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=900)
    if done.returncode != 0 or "LOOP=" not in done.stdout:
        raise SystemExit("failed: %s\n%s%s" % (" ".join(command), done.stdout[-2000:], done.stderr[-2000:]))
    [line] = [l for l in done.stdout.splitlines() if l.startswith("LOOP=")]
    fields = dict(item.split("=") for item in line.split())
    return float(fields["LOOP"]), float(fields["CPU"]), float(fields["STARTUP"])


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--children", type=int, default=200)
    parser.add_argument("--build-dir", default=os.environ.get("KORVANE_BUILD_DIR", str(ROOT / "build")))
    parser.add_argument("--cpus", help="pin every run to these CPUs (a taskset list, e.g. 1,3)")
    args = parser.parse_args(argv)
    python = e2e.find_python()
    pin = ["taskset", "-c", args.cpus] if args.cpus else []

    with tempfile.TemporaryDirectory(prefix="korvane-bench-fork-") as tmp:
        work = pathlib.Path(tmp)
        script = work / "forks.py"
        script.write_text(WORKLOAD)
        env = e2e.clean_environment(args.build_dir, python, work)
        korvane_env = dict(env, KORVANE_OUTPUT_PATH=str(work / "report"))
        commands = {
            "plain": (pin + [python, str(script), str(args.children)], env),
            "korvane": (pin + [str(ROOT / "bin" / "korvane"), "run", str(script), str(args.children)], korvane_env),
        }
        run(commands["plain"][0][:-1] + ["2"], env)  # fills the bytecode cache
        loops = {name: [] for name in commands}
        cpus = {name: [] for name in commands}
        startups = {name: [] for name in commands}
        for _ in range(args.rounds):
            for name, (command, command_env) in commands.items():
                loop, cpu, startup = run(command, command_env)
                loops[name].append(loop)
                cpus[name].append(cpu)
                startups[name].append(startup)
        ratio = statistics.median(k / p for k, p in zip(loops["korvane"], loops["plain"]))
        cpu_ratio = statistics.median(k / p for k, p in zip(cpus["korvane"], cpus["plain"]))
        print("%d children, %d rounds%s" % (args.children, args.rounds,
                                           ", pinned to CPUs " + args.cpus if args.cpus else ""))
        for name in commands:
            print("%-8s loop %7.3f s, %6.2f ms per child, CPU %6.2f ms per child, child start-up %6.2f ms"
                  " (medians)" % (name, statistics.median(loops[name]),
                                  1000 * statistics.median(loops[name]) / args.children,
                                  1000 * statistics.median(cpus[name]) / args.children,
                                  1000 * statistics.median(startups[name])))
        print("ratio korvane / plain (median of per-round ratios): wall %.3f (target <= 1.10), CPU %.3f" % (
            ratio, cpu_ratio))


if __name__ == "__main__":
    main(sys.argv[1:])
