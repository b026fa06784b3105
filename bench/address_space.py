"""Address space of a profiled process at start-up.

A short script (a few allocations, a thread, a child process, half a second
of sleep, as the profiler's threads settle) prints its VmSize and VmRSS from
/proc/self/status; it runs with plain python3.10 and under `bin/korvane run`
(release and debug library), in turn. Printed: the median of each figure over
the rounds, the profiled minus plain difference in MiB and the ratio.

The reservation comes from the profiler's thread stacks and from whatever
allocator arenas its threads make the C library create; the goal is a few MiB,
far below the 48 MiB bound that tests/e2e/test_address_space.py holds
(tests/e2e/address_space_probe.py is the script both run).

  bench/address_space [--rounds N] [--build-dir DIR]
"""
import argparse
import statistics
import sys
import tempfile

import benchlib

sys.path.insert(0, str(benchlib.ROOT / "tests" / "e2e"))
import address_space_probe  # noqa: E402  the script tests/e2e/test_address_space.py runs


MiB = 1024 * 1024
TARGET_MIB = address_space_probe.EXTRA_VM_SIZE_BOUND_MIB


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    benchlib.add_options(parser, rounds=5)
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="korvane-bench-") as work:
        launch = benchlib.Launch.from_options(args, work)
        report = "%s/report" % work
        sides = [launch.plain(), launch.profiled(KORVANE_OUTPUT_PATH=report),
                 launch.profiled(debug=True, name="korvane --debug", KORVANE_OUTPUT_PATH=report)]
        script = benchlib.write_script(work, "address_space.py", address_space_probe.SCRIPT)
        seen = benchlib.in_turn(sides, args.rounds, lambda side: benchlib.figures(side.run(script).stdout, address_space_probe.TAG))
    plain = {key: statistics.median(f[key] for f in seen["plain"]) for key in ("VmSize", "VmRSS")}
    targets = []
    for name, runs in seen.items():
        for key in ("VmSize", "VmRSS"):
            value = statistics.median(f[key] for f in runs)
            print("%-16s %-7s %8.1f MiB  %+7.1f MiB over plain  ratio %.2f"
                  % (name, key, value / MiB, (value - plain[key]) / MiB, value / plain[key]))
        if name != "plain":
            extra = statistics.median(f["VmSize"] for f in runs) - plain["VmSize"]
            targets.append(benchlib.Target("%s VmSize over plain" % name, extra / MiB, TARGET_MIB, " MiB", 1))
    return 0 if benchlib.all_met(targets) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
