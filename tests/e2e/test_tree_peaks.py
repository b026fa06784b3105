"""Peaks across the process tree. Children that have ended leave the
parent's memory tracker: children run one after another, each holding the
same block when it ends, give the same peak however many of them ran. The
parent follows its own state thread's trace (KORVANE_TRACE, its standard
output sent to a file) to go on only once a child's memory has been dropped,
after everything the child sent."""
import re
import textwrap
import unittest

import korvane_testing as kt

MiB = 1024 * 1024
HELD_MIB = 40

# argv: kind, number of children, trace file, seconds to wait for each drop.
SEQUENTIAL_CHILDREN_SCRIPT = kt.TRACE_READER + textwrap.dedent(
    """
    import multiprocessing, os, subprocess, sys
    HELD_MIB = %d

    def child_holds():
        global HELD
        HELD = bytearray(HELD_MIB * 1024 * 1024)

    CHILD_CODE = "def child_holds():\\n    global HELD\\n    HELD = bytearray(%%d * 1024 * 1024)\\nchild_holds()\\n" %% HELD_MIB

    # Each runs one child to its end; the child is reaped only once its
    # memory has been dropped, so it is a zombie meanwhile.
    def run_subprocess(trace):
        child = subprocess.Popen([sys.executable, "-c", CHILD_CODE])
        trace.dropped(child.pid)
        assert child.wait() == 0

    def run_killed(trace):
        child = subprocess.Popen([sys.executable, "-c", CHILD_CODE + "import time\\ntime.sleep(600)\\n"])
        trace.holding(child.pid, HELD_MIB * 1024 * 1024)
        child.kill()
        trace.dropped(child.pid)
        child.wait()

    def run_process(context):
        def run(trace):
            child = multiprocessing.get_context(context).Process(target=child_holds)
            child.start()
            trace.dropped(child.pid)
            child.join()
            assert child.exitcode == 0
        return run

    def run_forked(trace):
        pid = os.fork()
        if pid == 0:
            child_holds()
            os._exit(0)
        trace.dropped(pid)
        assert os.waitpid(pid, 0)[1] == 0

    RUNS = {"subprocess": run_subprocess, "sigkill": run_killed, "fork": run_process("fork"),
            "spawn": run_process("spawn"), "os.fork": run_forked}

    if __name__ == "__main__":
        kind, count = sys.argv[1], int(sys.argv[2])
        trace = follow_trace(sys.argv[3], float(sys.argv[4]))
        for _ in range(count):
            RUNS[kind](trace)
    """
    % HELD_MIB
)

KINDS = ("subprocess", "sigkill", "fork", "spawn", "os.fork")


def run_children(test, kind, count, patience=60.0, build_dir=None):
    """Runs `count` children of `kind` one after another; returns the peak
    report's bytes by innermost function and in total."""
    out = test.tmp / ("out-%s-%d" % (kind, count))
    out.mkdir()
    trace = test.tmp / ("trace-%s-%d" % (kind, count))
    env = {"KORVANE_OUTPUT_PATH": str(out), "KORVANE_TRACE": "1"}
    if build_dir:
        env["KORVANE_BUILD_DIR"] = str(build_dir)
    result = kt.run_korvane(SEQUENTIAL_CHILDREN_SCRIPT, kind, count, trace, patience, env=env, timeout=300)
    test.assertEqual(result.returncode, 0, kt.describe(result))
    test.assertNotIn("TRACE WAIT RAN OUT", result.stderr, kt.describe(result))
    return peak_report(out)


def peak_report(out):
    """({innermost function: MiB}, total MiB) of the peak report in `out`."""
    by_function, total = {}, 0
    for line in (out / "peak-memory.prof").read_text().splitlines():
        stack, weight = line.rsplit(" ", 1)
        total += int(weight) / MiB
        innermost = re.search(r"\((\S+)\)$", stack.split(";")[-1])
        if innermost:
            by_function[innermost.group(1)] = by_function.get(innermost.group(1), 0) + int(weight) / MiB
    return by_function, total


class EndedChildrenTest(kt.TempDirTestCase):
    def test_peak_does_not_grow_with_the_number_of_children_run_one_after_another(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                peaks = {}
                for count in (1, 4):
                    by_function, peaks[count] = run_children(self, kind, count)
                    self.assertAlmostEqual(by_function.get("child_holds", 0), HELD_MIB, delta=6,
                                           msg="%d children: %s" % (count, by_function))
                self.assertLess(peaks[4], peaks[1] + HELD_MIB / 2, peaks)


if __name__ == "__main__":
    unittest.main()
