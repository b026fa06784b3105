"""Threads the profiled program starts: their allocations are tracked (also
when another thread frees them), Python threads charge their own functions,
threads of a native library charge the library's "non-python-thread" label
and get a native-thread chart, and thread creation stays correct when the
system refuses a thread, when threads end early and across a fork from C."""
import json
import pathlib
import re
import shutil
import subprocess
import textwrap
import unittest

import korvane_testing as kt

MiB = 1024 * 1024
LIBRARY_SOURCE = pathlib.Path(__file__).resolve().parent / "native_threads_lib.c"


def build_library(directory, name="libholders.so"):
    path = pathlib.Path(directory) / name
    subprocess.run(["cc", "-O1", "-shared", "-fPIC", "-pthread", "-o", str(path), str(LIBRARY_SOURCE)],
                   check=True, capture_output=True)
    return path


def peak_kib(result):
    return int(re.search(r"peak memory=(\d+) KiB", result.stderr).group(1))


def peak_by_frame(out):
    """Bytes at the peak by every frame text that appears in a callstack."""
    totals = {}
    for stack in kt.read_folded(out / "peak-memory.prof"):
        for frame in set(stack.frames):
            totals[frame] = totals.get(frame, 0) + stack.weight
    return totals


def bytes_under_function(totals, function):
    return max((w for frame, w in totals.items() if frame.endswith("(%s)" % function)), default=0)


class NativeThreadsTestCase(kt.TempDirTestCase):
    @classmethod
    def setUpClass(cls):
        kt.require_build()

    def run_job(self, script, *args, debug=False):
        out = self.tmp / "out"
        out.mkdir(exist_ok=True)
        result = kt.run_korvane(textwrap.dedent(script), *args, debug=debug,
                                env={"KORVANE_OUTPUT_PATH": str(out)}, timeout=180)
        self.assertEqual(result.returncode, 0, kt.describe(result))
        return result, out


class CrossThreadFreeTest(NativeThreadsTestCase):
    def test_blocks_freed_on_another_thread_leave_the_tracker(self):
        # Each 10 MiB block is dropped by the worker before the next is made,
        # so the peak is the final 150 MiB, not 350 MiB.
        result, _ = self.run_job(
            """
            import queue, threading
            MiB = 1024 * 1024
            blocks = queue.Queue()
            def drop():
                while blocks.get() is not None:
                    blocks.task_done()
                blocks.task_done()
            worker = threading.Thread(target=drop)
            worker.start()
            for _ in range(20):
                blocks.put(bytearray(10 * MiB))
                blocks.join()
            blocks.put(None)
            worker.join()
            final = bytearray(150 * MiB)
            """
        )
        self.assertGreaterEqual(peak_kib(result), 150 * 1024)
        self.assertLess(peak_kib(result), 190 * 1024, kt.describe(result))

    def test_arenas_unmapped_on_another_thread_leave_the_tracker(self):
        # About 100 MiB of small objects live in the interpreter's arenas; the
        # worker drops the last reference, so the arenas are unmapped there.
        result, _ = self.run_job(
            """
            import threading
            MiB = 1024 * 1024
            small = [(i, float(i)) for i in range(1_000_000)]
            def drop(holder):
                holder.clear()
            holder = [small]
            del small
            worker = threading.Thread(target=drop, args=(holder,))
            worker.start()
            worker.join()
            final = bytearray(150 * MiB)
            """
        )
        self.assertGreaterEqual(peak_kib(result), 150 * 1024)
        self.assertLess(peak_kib(result), 190 * 1024, kt.describe(result))


class PythonThreadsTest(NativeThreadsTestCase):
    def test_memory_of_python_threads_is_charged_to_their_functions(self):
        cases = {
            "threading.Thread": """
                import threading
                kept = []
                def grow():
                    kept.append(bytearray(100 * 1024 * 1024))
                t = threading.Thread(target=grow)
                t.start()
                t.join()
                """,
            "concurrent.futures": """
                import concurrent.futures, threading
                all_held = threading.Barrier(8)
                def grow():
                    block = bytearray(25 * 1024 * 1024)
                    all_held.wait()
                    return block
                with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
                    kept = list(pool.map(lambda _: grow(), range(8)))
                """,
        }
        for name, script in cases.items():
            with self.subTest(name):
                out = self.tmp / name
                shutil.rmtree(self.tmp / "out", ignore_errors=True)
                _, out = self.run_job(script)
                grown = bytes_under_function(peak_by_frame(out), "grow")
                self.assertAlmostEqual(grown / MiB, 100 if name == "threading.Thread" else 200,
                                       delta=(2 if name == "threading.Thread" else 4))


# `hold_until_sampled(lib, count, size)`: the library's `count` threads hold
# `size` bytes each until the job (debug library) has sampled them together.
HOLD_UNTIL_SAMPLED = kt.JOB_SAMPLED + textwrap.dedent(
    """
    import ctypes, threading
    def hold_until_sampled(lib, count, size):
        def release_once_sampled():
            lib.wait_for_holders(count)
            sampled(count=2)  # one sample wholly while they hold
            lib.release_holders()
        releaser = threading.Thread(target=release_once_sampled)
        releaser.start()
        assert lib.hold_on_threads(count, ctypes.c_size_t(size)) == 0
        releaser.join()
    """
)


class NativeLibraryThreadsTest(NativeThreadsTestCase):
    SCRIPT = HOLD_UNTIL_SAMPLED + """
import sys
hold_until_sampled(ctypes.CDLL(sys.argv[1]), 4, 16 * 1024 * 1024)
"""

    def run_library(self, name):
        library = build_library(self.tmp, name)
        result, out = self.run_job(self.SCRIPT, library, debug=True)
        return library, out

    def native_charts(self, out):
        charts = {}
        for path in sorted((out / "performance").glob("nativethreads-*.json")):
            data = json.loads(path.read_text(encoding="utf-8"))
            charts[data["shared_library"]] = (path, data)
        return charts

    def test_library_threads_are_charged_to_the_library_label(self):
        # Only the exact lower-case "libopenblas" keeps a library's threads
        # from tracking; each library gets its own chart either way.
        for name, tracks in (("libholders.so", True), ("libopenblas_holders.so", False),
                             ("LibOpenBLAS_holders.so", True)):
            with self.subTest(name):
                shutil.rmtree(self.tmp / "out", ignore_errors=True)
                library, out = self.run_library(name)
                label = "%s:0 (non-python-thread)" % library
                held = peak_by_frame(out).get(label, 0)
                if tracks:
                    self.assertAlmostEqual(held / MiB, 64, delta=64 * 0.03)
                else:
                    self.assertEqual(held, 0)
                charts = self.native_charts(out)
                self.assertIn(name, charts, sorted(charts))
                path, data = charts[name]
                self.assertEqual(data["max_threads"], 4)
                self.assertGreater(max(data["status_counts"]["Waiting"] or [0]), 3.5)
                self.assertTrue(path.with_suffix(".svg").is_file())
                page = (out / "index.html").read_text(encoding="utf-8")
                self.assertIn("%s threads" % name, page)


    def test_library_loaded_where_an_unloaded_one_was_gets_its_own_label(self):
        # The same code under two paths: once the first is unloaded, the
        # second usually lands at its address, so its threads start from the
        # same routine address as the first one's.
        (self.tmp / "first").mkdir()
        first = build_library(self.tmp / "first")
        second = build_library(self.tmp, "libopenblas_holders.so")
        script = HOLD_UNTIL_SAMPLED + """
import _ctypes, sys
def run(path):
    lib = ctypes.CDLL(path)
    hold_until_sampled(lib, 2, 1024 * 1024)
    address = ctypes.cast(lib.hold_on_threads, ctypes.c_void_p).value
    _ctypes.dlclose(lib._handle)
    return address
print("same address", run(sys.argv[1]) == run(sys.argv[2]))
"""
        result, out = self.run_job(script, first, second, debug=True)
        self.assertIn("same address True", result.stdout)
        charts = self.native_charts(out)
        self.assertIn(first.name, charts, sorted(charts))
        self.assertIn(second.name, charts, sorted(charts))
        self.assertEqual(charts[second.name][1]["max_threads"], 2)


class ThreadCreationTest(NativeThreadsTestCase):
    def test_refused_thread_returns_the_system_error_and_leaks_nothing(self):
        library = build_library(self.tmp)
        script = """
            import ctypes, sys
            lib = ctypes.CDLL(sys.argv[1])
            lib.bytes_in_use.restype = ctypes.c_size_t
            print("error", lib.create_refused(1))
            # A first round of the same size lets the profiler's own queues
            # reach the size they keep; a leak grows with every round.
            lib.create_refused(20000)
            state_thread_caught_up()
            before = lib.bytes_in_use()
            lib.create_refused(20000)
            state_thread_caught_up()
            print("grown", lib.bytes_in_use() - before)
            print("started", lib.refused_thread_started())
            """
        plain = kt.run_plain_python("def state_thread_caught_up(): pass\n" + textwrap.dedent(script), library)
        self.assertEqual(plain.returncode, 0, kt.describe(plain))
        expected = re.search(r"error (\d+)", plain.stdout).group(1)
        self.assertNotEqual(expected, "0")
        result, _ = self.run_job(kt.STATE_THREAD_BARRIER + textwrap.dedent(script), library, debug=True)
        self.assertIn("error %s\n" % expected, result.stdout)
        self.assertIn("started 0\n", result.stdout)
        # 20,000 leaked start records would be about 1 MiB.
        grown = int(re.search(r"grown (-?\d+)", result.stdout).group(1))
        self.assertLess(grown, 128 * 1024, result.stdout)

    def test_threads_ending_by_pthread_exit_or_cancellation(self):
        library = build_library(self.tmp)
        script = """
            import ctypes, sys
            lib = ctypes.CDLL(sys.argv[1])
            lib.bytes_in_use.restype = ctypes.c_size_t
            assert lib.exit_and_cancel(2000) == 0
            state_thread_caught_up()
            before = lib.bytes_in_use()
            assert lib.exit_and_cancel(2000) == 0
            state_thread_caught_up()
            print("grown", lib.bytes_in_use() - before)
            """
        result, _ = self.run_job(kt.STATE_THREAD_BARRIER + textwrap.dedent(script), library, debug=True)
        grown = int(re.search(r"grown (-?\d+)", result.stdout).group(1))
        self.assertLess(grown, 128 * 1024, result.stdout)

    def test_ended_threads_leave_the_label_table(self):
        # The table holds the threads alive (here the keeper alone), not every
        # thread the program ever started, however they ended.
        library = build_library(self.tmp)
        script = """
            import ctypes, sys, threading, time
            lib = ctypes.CDLL(sys.argv[1])
            hooks = ctypes.CDLL(None)
            hooks.korvane_debug_native_thread_labels.restype = ctypes.c_size_t
            labels = hooks.korvane_debug_native_thread_labels
            before = labels()
            assert lib.end_threads(200) == 0
            go = threading.Event()
            pool = [threading.Thread(target=go.wait) for _ in range(200)]
            for t in pool:
                t.start()
            go.set()
            for t in pool:
                t.join()
            assert lib.start_keeper() == 0
            # The detached threads may still be between their routine's end
            # and their own.
            deadline = time.monotonic() + 60
            while labels() != before + 1 and time.monotonic() < deadline:
                time.sleep(0.01)
            print("labels", labels() - before)
            lib.stop_keeper()
            """
        result, _ = self.run_job(script, library, debug=True)
        self.assertIn("labels 1\n", result.stdout)

    def test_fork_from_c_while_threads_allocate(self):
        library = build_library(self.tmp)
        script = """
            import ctypes, sys
            lib = ctypes.CDLL(sys.argv[1])
            print("children", lib.fork_while_allocating(40, 4))
            """
        result, _ = self.run_job(script, library)
        self.assertIn("children 40\n", result.stdout)


if __name__ == "__main__":
    unittest.main()
