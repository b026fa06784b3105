"""Peaks across the process tree. Children that have ended leave the
parent's memory tracker: children run one after another, each holding the
same block when it ends, give the same peak however many of them ran. A
child that sends well-formed but impossible values loses its connection and
the parent keeps its report. Each parent follows its own state thread's
trace (KORVANE_TRACE, its standard output sent to a file) to go on only once
a child's memory has been dropped, after everything the child sent."""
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
    total = sum(stack.weight for stack in kt.read_folded(out / "peak-memory.prof")) / MiB
    return kt.peak_by_function(out, unit=MiB), total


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


# A fake child (not profiled: -S) that registers an empty callstack and sends
# commands of the kind named by its argument, with values no process can
# produce, then exits. The first such command ends its connection.
ABSURD_CHILD = textwrap.dedent(
    """
    import os, socket, struct, sys
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.connect(os.path.join(os.environ["__KORVANE_IPC_DIRECTORY"], "memory.sock"))
    FINGERPRINT = struct.pack("<QQ", 7, 8)
    def update(command):
        payload = struct.pack("<I", 0) + command + b"\\x01"
        try:
            conn.sendall(struct.pack("<II", len(payload), 0) + payload)
        except OSError:
            pass  # the parent has ended the connection
    def add(index, address, size):
        update(struct.pack("<II", index, os.getpid()) + FINGERPRINT + struct.pack("<QQ", address, size))
    update(struct.pack("<I", 5) + FINGERPRINT + struct.pack("<QB", 0, 0))
    ALLOCATION, MAPPING = 0, 2
    if sys.argv[1] == "wrapping mapping":
        add(MAPPING, 2**64 - 4096, 8192)
    elif sys.argv[1] == "huge allocations":
        add(ALLOCATION, 0x10000, 2**63)
        add(ALLOCATION, 0x20000, 2**63)
    else:
        add(MAPPING, 0x10000, 2**63)
        add(MAPPING, 0x20000, 2**63)
    """
)

ABSURD_PARENT = kt.TRACE_READER + textwrap.dedent(
    """
    import subprocess, sys

    def parent_block():
        return bytearray(50 * 1024 * 1024)

    trace = follow_trace(sys.argv[2])
    child = subprocess.Popen([sys.executable, "-S", sys.argv[1], sys.argv[3]])
    assert child.wait() == 0
    trace.dropped(child.pid)
    block = parent_block()
    """
)


class AbsurdValuesTest(kt.TempDirTestCase):
    def test_impossible_values_end_the_connection_and_the_report_stays(self):
        fake = self.tmp / "fake_child.py"
        fake.write_text(ABSURD_CHILD)
        errors = {
            "wrapping mapping": "span of 8192 bytes at address 0xfffffffffffff000 passes the end of the address space",
            "huge allocations": "size `9223372036854775808`, expected at most 72057594037927936 bytes",
            "huge mappings": "size `9223372036854775808`, expected at most 72057594037927936 bytes",
        }
        for debug in (True, False):
            for kind, error in errors.items():
                with self.subTest(kind=kind, debug=debug):
                    out = self.tmp / ("out-%s-%s" % (kind.replace(" ", "-"), debug))
                    out.mkdir()
                    trace = self.tmp / ("trace-%s-%s" % (kind.replace(" ", "-"), debug))
                    result = kt.run_korvane(ABSURD_PARENT, fake, trace, kind, debug=debug,
                                            env={"KORVANE_OUTPUT_PATH": str(out), "KORVANE_TRACE": "1"})
                    self.assertEqual(result.returncode, 0, kt.describe(result))
                    self.assertIn("=Korvane= Error handling subprocess IPC in parent: Err(invalid value: %s)" % error,
                                  result.stderr)
                    self.assertEqual(result.stderr.count("=Korvane="), 1, kt.describe(result))
                    self.assertTrue((out / "peak-memory.prof").is_file(), kt.describe(result))
                    by_function, _ = peak_report(out)
                    self.assertAlmostEqual(by_function.get("parent_block", 0), 50, delta=6, msg=by_function)
                    self.assertNotIn("TRACE WAIT RAN OUT", result.stderr, kt.describe(result))


if __name__ == "__main__":
    unittest.main()
