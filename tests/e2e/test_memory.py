"""Memory tracking end to end: the state thread's trace of a real run
(KORVANE_TRACE=1) and the peak attribution that reaches the report."""
import pathlib
import re
import textwrap
import unittest

import korvane_testing as kt

MiB = 1024 * 1024

_FINGERPRINT = r"CallstackFingerprint \{ hash1: (\d+), hash2: (\d+) \}"
_REGISTER = re.compile(r"^COMMAND: RegisterCallstackCommand\(RegisterCallstackCommand \{ fingerprint: " + _FINGERPRINT)
_ADD = re.compile(
    r"^COMMAND: (AddAllocationCommand|AddMmapCommand)\(\1 \{ pid: ProcessUid\((\d+)\), callstack_fingerprint: "
    + _FINGERPRINT
    + r", address: (\d+), size: (\d+) \}\)$"
)
_REMOVE_ALLOCATION = re.compile(
    r"^COMMAND: RemoveAllocationCommand\(RemoveAllocationCommand \{ pid: ProcessUid\((\d+)\), address: (\d+) \}\)$"
)
_REMOVE_MMAP = re.compile(
    r"^COMMAND: RemoveMmapCommand\(RemoveMmapCommand \{ pid: ProcessUid\((\d+)\), address: (\d+), size: (\d+) \}\)$"
)

# Allocates from several threads that share one callstack (so their first
# sample races to register it), maps anonymous and file-backed memory.
TRACED_SCRIPT = textwrap.dedent(
    """
    import mmap, os, sys, tempfile, threading
    os.write(1, b"PID=%d\\n" % os.getpid())

    barrier = threading.Barrier(8)
    def worker():
        barrier.wait()
        keep = [bytearray(3 * 1024 * 1024) for _ in range(4)]
        del keep
    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads: t.start()
    for t in threads: t.join()

    main_thread_blocks = [bytearray(3 * 1024 * 1024) for _ in range(4)]

    anonymous = mmap.mmap(-1, 10000)
    anonymous.close()

    with tempfile.TemporaryFile() as f:
        f.write(b"x" * 50000)
        f.flush()
        backed = mmap.mmap(f.fileno(), 50000)
        backed.close()
    """
)


class TraceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        kt.require_build()
        cls.result = kt.run_korvane(TRACED_SCRIPT, env={"KORVANE_TRACE": "1"})
        cls.lines = cls.result.stdout.splitlines()
        cls.commands = [line for line in cls.lines if line.startswith("COMMAND: ")]
        cls.pid = int(next(line for line in cls.lines if line.startswith("PID="))[4:])

    def test_run_succeeds_with_whole_trace_lines(self):
        self.assertEqual(self.result.returncode, 0, kt.describe(self.result))
        for line in self.lines:
            # A trace line that another write cut into would not start the line.
            self.assertTrue(line.startswith("COMMAND: ") or "COMMAND:" not in line, line)
            if line.startswith("COMMAND: "):
                self.assertTrue(line.endswith(")"), line)

    def test_every_add_follows_the_registration_of_its_fingerprint(self):
        registered = set()
        adds = 0
        for line in self.commands:
            match = _REGISTER.match(line)
            if match:
                registered.add(match.groups())
                continue
            match = _ADD.match(line)
            if match:
                adds += 1
                self.assertIn(match.group(3, 4), registered, line)
        self.assertGreaterEqual(adds, 4)

    def test_every_add_and_remove_carries_the_process_id(self):
        pids = set(re.findall(r"pid: ProcessUid\((\d+)\)", "\n".join(self.commands)))
        self.assertEqual(pids, {str(self.pid)})

    def test_every_request_of_2_mib_or_more_is_a_sample(self):
        # The 36 blocks of 3 MiB, each at its own size.
        sizes = [int(m.group(6)) for m in map(_ADD.match, self.commands) if m and m.group(1) == "AddAllocationCommand"]
        self.assertGreaterEqual(len([size for size in sizes if size >= 3 * MiB]), 9 * 4, sizes)
        self.assertTrue(all(size > 0 for size in sizes), sizes)

    def test_anonymous_mapping_is_added_and_removed_and_a_file_mapping_is_not_added(self):
        adds = [m for m in map(_ADD.match, self.commands) if m and m.group(1) == "AddMmapCommand"]
        removes = [m for m in map(_REMOVE_MMAP.match, self.commands) if m]
        added = [m.group(5) for m in adds if m.group(6) == "10000"]
        self.assertEqual(len(added), 1, "\n".join(self.commands[-40:]))
        self.assertIn((added[0], "10000"), [m.group(2, 3) for m in removes])
        # munmap cannot tell a file mapping from an anonymous one, so only the
        # add is absent; the tracker holds nothing to remove.
        self.assertNotIn("50000", [m.group(6) for m in adds])


class PeakAttributionTest(kt.TempDirTestCase):
    def test_peak_keeps_f_and_g_and_nothing_of_h(self):
        out = self.tmp / "out"
        out.mkdir()
        result = kt.run_korvane(kt.PEAK_SCRIPT, env={"KORVANE_OUTPUT_PATH": str(out)})
        self.assertEqual(result.returncode, 0, kt.describe(result))
        # The job's log line gives the peak: 500 MiB and the interpreter's own.
        peak_kib = int(re.search(r"peak memory=(\d+) KiB", result.stderr).group(1))
        self.assertGreaterEqual(peak_kib, 500 * 1024)
        self.assertLess(peak_kib, 520 * 1024)
        # The report's peak callstacks: f and g as they were, nothing of h.
        kt.assert_peak_holds_f_and_g(self, kt.peak_by_function(out, unit=MiB), delta=2)


# f holds 100 MiB in 4 MiB blocks; g later holds 40 MiB. Around both, blocks
# of 64 KiB that were never sampled (taken from the C library's allocator
# directly, beside the interposed malloc) are freed through the interposed
# free by the thousand: each free is reported and must change nothing.
FREES_BETWEEN_SAMPLES_SCRIPT = textwrap.dedent(
    """
    import ctypes
    MiB = 1024 * 1024
    libc = ctypes.CDLL(None)
    libc.__libc_malloc.restype = ctypes.c_void_p
    libc.__libc_malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    def churn():
        for _ in range(3000):
            libc.free(libc.__libc_malloc(64 * 1024))
    def f():
        return [bytearray(4 * MiB) for _ in range(25)]
    def g():
        return [bytearray(4 * MiB) for _ in range(10)]
    churn()
    a = f()
    churn()
    del a
    churn()
    b = g()
    churn()
    del b
    churn()
    """
)


class FreesBetweenSamplesTest(kt.TempDirTestCase):
    def test_unsampled_frees_leave_the_peak_as_it_was(self):
        out = self.tmp / "out"
        out.mkdir()
        result = kt.run_korvane(FREES_BETWEEN_SAMPLES_SCRIPT, env={"KORVANE_OUTPUT_PATH": str(out)})
        self.assertEqual(result.returncode, 0, kt.describe(result))
        peak_kib = int(re.search(r"peak memory=(\d+) KiB", result.stderr).group(1))
        self.assertGreaterEqual(peak_kib, 100 * 1024)
        self.assertLess(peak_kib, 115 * 1024)
        # Bytes under each function anywhere on the stack (the blocks are made
        # in list comprehensions inside f and g).
        by_function = kt.peak_by_function(out, anywhere=True)
        # Each 4 MiB block is sampled at its own size.
        self.assertAlmostEqual(by_function.get("f", 0) / MiB, 100, delta=5)
        self.assertNotIn("g", by_function)
        self.assertNotIn("churn", by_function)


# A thread recurses past 65,535 frames (a big thread stack and a raised
# recursion limit, the usual idiom), returns, and then allocates in after(),
# called from body(): its stack must be whole again.
DEEP_RECURSION_SCRIPT = textwrap.dedent(
    """
    import sys, threading
    MiB = 1024 * 1024
    sys.setrecursionlimit(1_000_000)
    threading.stack_size(64 * MiB)
    def recurse(n):
        return 0 if n == 0 else recurse(n - 1)
    def after():
        return bytearray(100 * MiB)
    def body():
        recurse(70_000)
        held.append(after())
    held = []
    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    """
)


class DeepRecursionTest(kt.TempDirTestCase):
    def test_stacks_are_true_after_a_recursion_past_the_deepest_count(self):
        out = self.tmp / "out"
        result = kt.run_korvane(DEEP_RECURSION_SCRIPT, env={"KORVANE_OUTPUT_PATH": str(out)})
        self.assertEqual(result.returncode, 0, kt.describe(result))
        by_caller = {}
        for stack in kt.read_folded(out / "peak-memory.prof"):
            names = [kt.function_of(frame) for frame in stack.frames]
            if names[-1] == "after":
                caller = names[-2] if len(names) > 1 else None
                by_caller[caller] = by_caller.get(caller, 0) + stack.weight / MiB
        self.assertEqual(list(by_caller), ["body"], by_caller)
        self.assertAlmostEqual(by_caller["body"], 100, delta=2, msg=by_caller)


if __name__ == "__main__":
    unittest.main()
