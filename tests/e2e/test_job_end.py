"""The end of a job while the program's other threads keep the interpreter
busy: the report's source lines cost a few takes of the interpreter lock, not
one per line, and a report that outlasts the wait at exit leaves the program
its own exit status."""
import re
import textwrap
import unittest

import korvane_testing as kt

FUNCTIONS = 150


def write_module(directory, functions=FUNCTIONS):
    """A module of `functions` functions that each keep 1 MiB, every one
    with a source line of its own ("# keeps N")."""
    lines = ["KEPT = []\n"]
    for i in range(functions):
        lines.append("def keep_%d():\n    KEPT.append(bytearray(1048576))  # keeps %d\n" % (i, i))
    lines.append("def keep_all():\n" + "".join("    keep_%d()\n" % i for i in range(functions)))
    (directory / "kept.py").write_text("".join(lines))


# Threads that hold the interpreter lock for a whole sort of a long list at a
# time: every take of the lock by another thread waits for one.
BUSY_THREADS = """
import random, threading
DATA = [random.random() for _ in range(SIZE)]
def busy():
    while True:
        sorted(DATA)
for _ in range(THREADS):
    threading.Thread(target=busy, daemon=True).start()
"""


def busy_threads(threads, size):
    return BUSY_THREADS.replace("THREADS", str(threads)).replace("SIZE", str(size))


class SourceLinesTest(kt.TempDirTestCase):
    def test_a_report_takes_the_lock_a_few_times_for_all_its_source_lines(self):
        write_module(self.tmp)
        out = self.tmp / "out"
        script = textwrap.dedent(
            """
            import ctypes, sys
            sys.path.insert(0, sys.argv[1])
            import kept
            from korvane.api import _load_module
            jobs = _load_module("_korvane_jobs")
            holds = ctypes.CDLL(None).korvane_debug_source_line_holds
            holds.restype = ctypes.c_uint64
            jobs.start_job("lines", sys.argv[2])
            kept.keep_all()
            before = holds()
            jobs.finish_job()
            print("HOLDS=%d" % (holds() - before))
            """
        )
        run = kt.run_korvane(script, self.tmp, out, api=True, debug=True)
        self.assertEqual(run.returncode, 0, kt.describe(run))
        [holds] = re.findall(r"^HOLDS=(\d+)$", run.stdout, re.M)
        # One hold each for the memory graphs, the runtime graphs and the
        # timelines, whatever the number of lines.
        self.assertGreaterEqual(int(holds), 1)
        self.assertLessEqual(int(holds), 3)
        svg = (out / "peak-memory.svg").read_text()
        shown = set(re.findall("KEPT\\.append\\(bytearray\\(1048576\\)\\)\u00a0\u00a0#\u00a0keeps\u00a0(\\d+)", svg))
        self.assertGreater(len(shown), FUNCTIONS * 9 // 10)


class ReportOutlastsTheWaitTest(kt.TempDirTestCase):
    def test_program_keeps_its_exit_status(self):
        # The debug library's wait for the report is cut to 2 s and the
        # report asks for its source lines only after that, while a thread
        # sorts for seconds at a time: the interpreter exits while the report
        # goes on, and nothing of ours may touch it then.
        write_module(self.tmp, functions=40)
        script = textwrap.dedent(
            """
            import sys
            sys.path.insert(0, sys.argv[1])
            import kept
            kept.keep_all()
            """
        ) + busy_threads(1, 3_000_000) + "sys.exit(7)\n"
        env = {"KORVANE_FAILPOINT": "slow_source_lines", "KORVANE_OUTPUT_PATH": str(self.tmp / "out")}
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                run = kt.run_korvane(script, self.tmp, debug=True, env=env, timeout=300)
                self.assertNotIn("Fatal Python error", run.stderr, kt.describe(run))
                self.assertEqual(run.returncode, 7, kt.describe(run))
                self.assertIn("Gave up waiting for the Korvane report", run.stderr, kt.describe(run))


if __name__ == "__main__":
    unittest.main()
