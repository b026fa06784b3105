"""The profiler's own memory while it writes, packs and unpacks a job's
report: a run that ends with a report of several MB peaks at most
REPORT_MEMORY_BOUND above the same run without a report, however many CPUs
the machine has (the README states the bound)."""
import os
import subprocess
import textwrap
import unittest

import korvane_testing as kt

MiB = 1024 * 1024
REPORT_MEMORY_BOUND = 64 * MiB

# Threads that keep switching between deep call chains of different
# functions, so that every sample adds a column of new frames to their
# timelines: a report of several MB in a few seconds. The run ends once the
# job has taken enough samples, however loaded the machine is.
SCRIPT = kt.JOB_SAMPLED + textwrap.dedent(
    """
    import random, threading, time

    THREADS, KINDS, DEPTH = 16, 16, 40
    namespace = {"time": time}
    for kind in range(KINDS):
        for level in range(DEPTH):
            callee = "kind_%d_%d(stop)" % (kind, level + 1) if level + 1 < DEPTH else "stop.wait(0.003)"
            exec("def kind_%d_%d(stop):\\n    %s\\n" % (kind, level, callee), namespace)
    CHAINS = [namespace["kind_%d_0" % kind] for kind in range(KINDS)]

    def worker(seed, stop):
        rng = random.Random(seed)
        while not stop.is_set():
            rng.choice(CHAINS)(stop)

    stop = threading.Event()
    threads = [threading.Thread(target=worker, args=(i, stop)) for i in range(THREADS)]
    for t in threads:
        t.start()
    sampled(count=50)
    stop.set()
    for t in threads:
        t.join()
    """
)


def run_measuring_peak(script, directory, env):
    """Runs `script` profiled (debug library) and returns its exit status and
    standard error, and its peak resident memory in bytes."""
    script_path = directory / "job.py"
    script_path.write_text(script)
    with open(directory / "stdout", "w+") as out, open(directory / "stderr", "w+") as err:
        process = subprocess.Popen(
            [str(kt.LAUNCHER), "run", "--debug", str(script_path)], env=kt.base_environment(env), stdout=out, stderr=err
        )
        # The launcher execs the interpreter: the child is the profiled process.
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        return process.returncode, err.read(), usage.ru_maxrss * 1024


class ReportMemoryTest(kt.TempDirTestCase):
    def test_report_adds_a_bounded_amount_of_memory(self):
        without_dir = self.tmp / "without"
        with_dir = self.tmp / "with"
        without_dir.mkdir()
        with_dir.mkdir()
        out = self.tmp / "report"
        status, stderr, peak_without = run_measuring_peak(SCRIPT, without_dir, {"KORVANE_NO_REPORT": "1"})
        self.assertEqual(status, 0, stderr)
        status, stderr, peak_with = run_measuring_peak(SCRIPT, with_dir, {"KORVANE_OUTPUT_PATH": str(out)})
        self.assertEqual(status, 0, stderr)
        self.assertTrue((out / "index.html").is_file(), stderr)

        report_bytes = sum(p.stat().st_size for p in out.rglob("*") if p.is_file())
        self.assertGreater(report_bytes, 5 * MiB, "the report is too small to show the profiler's memory")
        extra = peak_with - peak_without
        self.assertLessEqual(
            extra,
            REPORT_MEMORY_BOUND,
            "a report of %.1f MB took %.1f MiB (peak %.1f MiB, %.1f MiB without a report)"
            % (report_bytes / 1e6, extra / MiB, peak_with / MiB, peak_without / MiB),
        )


if __name__ == "__main__":
    kt.require_build()
    unittest.main()
