"""The end of a job while the program's other threads keep the interpreter
busy: the report's source lines cost a few takes of the interpreter lock, not
one per line, a report that outlasts the wait at exit leaves the program its
own exit status, and nothing is imported at the end that the program did not
import itself."""
import json
import os
import re
import subprocess
import textwrap
import unittest

import korvane_testing as kt

FUNCTIONS = 150


def write_module(directory, functions=FUNCTIONS):
    """A module of `functions` functions that each keep 2 MiB (every such
    request is sampled), every one with a source line of its own ("# keeps
    N")."""
    lines = ["KEPT = []\n"]
    for i in range(functions):
        lines.append("def keep_%d():\n    KEPT.append(bytearray(2097152))  # keeps %d\n" % (i, i))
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
        shown = set(re.findall("KEPT\\.append\\(bytearray\\(2097152\\)\\)\u00a0\u00a0#\u00a0keeps\u00a0(\\d+)", svg))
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


# API mode under the debug library, whose failpoint cuts finish_job's wait to
# 2 s and holds the report's writing 5 s before it reads its source lines:
# once finish_job has given up, the report is still being written. The program
# churns (blocks of 16 KiB or more, each free reported) for a second, then a
# second job starts and asks for its status.
WRITING_SCRIPT = kt.PROGRAM_GOES_ON + textwrap.dedent(
    """
    import json, os, sys, time
    from korvane.api import _load_module
    jobs = _load_module("_korvane_jobs")

    def churn(seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for _ in range(100):
                churn_once()

    jobs.start_job("first", sys.argv[1])
    kept = bytearray(8 << 20)
    jobs.finish_job()
    del kept
    churn(0.1)
    before = resident_mib()
    churn(1)
    seen = {"growth_mib": resident_mib() - before}
    next_job_status(jobs, seen)
    seen["first_report_written"] = os.path.exists(os.path.join(sys.argv[1], "index.html"))
    print("SEEN=" + json.dumps(seen))
    """
)


class ReportWrittenBesideTheProgramTest(kt.TempDirTestCase):
    def test_program_and_next_job_go_on_while_a_report_is_written(self):
        out = self.tmp / "out"
        run = kt.run_korvane(WRITING_SCRIPT, out, api=True, debug=True,
                             env={"KORVANE_FAILPOINT": "slow_source_lines"}, timeout=300)
        self.assertEqual(run.returncode, 0, kt.describe(run))
        self.assertIn("Gave up waiting for the Korvane report", run.stderr, kt.describe(run))
        [line] = [l for l in run.stdout.splitlines() if l.startswith("SEEN=")]
        seen = json.loads(line[5:])
        # The program's frees are applied while the report is written.
        self.assertLessEqual(seen["growth_mib"], 64, seen)
        # The next job's status comes at once, with its own peak, while the
        # first report is still being written.
        self.assertLess(seen["status_seconds"], 1, seen)
        self.assertGreaterEqual(seen["peak_kb"], 20 * 1024, seen)
        self.assertFalse(seen["first_report_written"], seen)
        # The first report is finished afterwards, before the process ends or
        # not; either way its result never reports an error.
        self.assertNotIn("ERROR", run.stderr, kt.describe(run))


RESULT_LINE = "INFO:korvane:Korvane job finished: "

# Modules that the profiler's end once imported, or that such imports pull in.
SHADOWED = ("types", "fnmatch", "enum", "re", "functools", "pathlib", "json", "logging", "linecache",
            "tokenize", "ctypes")


class NothingImportedAtTheEndTest(kt.TempDirTestCase):
    def read_result(self, path):
        [line] = path.read_text().splitlines()
        return json.loads(line)

    def test_modules_beside_the_script_named_like_standard_ones_never_run(self):
        for name in SHADOWED:
            (self.tmp / (name + ".py")).write_text("open(__file__ + '.ran', 'w').close()\n")
        cases = {  # name: (script, exit status)
            "ends": ("x = bytearray(4 << 20)\n", 0),
            "interrupted": ("x = bytearray(4 << 20)\nraise KeyboardInterrupt\n", -2),
        }
        for case, (text, status) in cases.items():
            with self.subTest(case):
                script = self.tmp / (case + "_script.py")
                script.write_text(text)
                out, results = self.tmp / (case + "_out"), self.tmp / (case + "_results.jsonl")
                env = {"KORVANE_OUTPUT_PATH": str(out), "KORVANE_TEST_RESULT_FILE": str(results)}
                run = kt.run_korvane(script, env=env)
                self.assertEqual(run.returncode, status, kt.describe(run))
                self.assertEqual(sorted(p.name for p in self.tmp.glob("*.ran")), [])
                self.assertIn(RESULT_LINE, run.stderr, kt.describe(run))
                self.assertNotIn("Error logging result", run.stderr)
                self.assertTrue((out / "index.html").is_file())
                # pathlib was never imported: the path comes as it is, a str.
                result = self.read_result(results)
                self.assertEqual((result["output_path"], result["output_path_is_path"]), (str(out), False))

    def test_busy_program_that_never_imported_pathlib_or_logging_sees_no_import_at_its_end(self):
        # Each import reads files, and each read lets the busy threads take
        # the interpreter lock for a whole sort. A module in another encoding
        # than UTF-8 has its report line read only through linecache, which
        # the program never imported either.
        (self.tmp / "latin.py").write_bytes(
            b"# -*- coding: latin-1 -*-\nKEPT = []\ndef keep():\n    KEPT.append(bytearray(8 << 20))  # caf\xe9\n"
        )
        script = self.tmp / "busy_script.py"
        script.write_text(
            "import os, sys\nimport latin\nlatin.keep()\n"
            + busy_threads(4, 300_000)
            + textwrap.dedent(
                """
                assert "pathlib" not in sys.modules and "logging" not in sys.modules
                def seen(event, args):
                    if event == "import":
                        os.write(2, ("IMPORTED AT THE END: %s\\n" % (args[0],)).encode())
                sys.addaudithook(seen)
                """
            )
        )
        results = self.tmp / "results.jsonl"
        env = {"KORVANE_OUTPUT_PATH": str(self.tmp / "out"), "KORVANE_TEST_RESULT_FILE": str(results)}
        run = kt.run_korvane(script, env=env, timeout=600)
        self.assertEqual(run.returncode, 0, kt.describe(run))
        self.assertNotIn("IMPORTED AT THE END", run.stderr, kt.describe(run))
        self.assertIn(RESULT_LINE, run.stderr, kt.describe(run))
        self.assertEqual(self.read_result(results)["output_path"], str(self.tmp / "out"))


class NoStandardErrorTest(kt.TempDirTestCase):
    def test_messages_go_nowhere_when_the_process_started_without_standard_error(self):
        # Started with descriptors 0-2 closed, the program's own files take
        # 0, 1 and 2; the job's end (its result line, the library's own log
        # at debug level) must write into none of them.
        script = self.tmp / "script.py"
        script.write_text(textwrap.dedent(
            """
            import os, sys
            files = [open(os.path.join(sys.argv[1], name), "w") for name in ("a", "b", "c")]
            assert [f.fileno() for f in files] == [0, 1, 2], [f.fileno() for f in files]
            assert sys.stderr is None
            for f in files:
                f.write("own line\\n")
                f.flush()
            """
        ))
        results = self.tmp / "results.jsonl"
        env = kt.base_environment({"KORVANE_OUTPUT_PATH": str(self.tmp / "out"), "KORVANE_LOG": "debug",
                                   "KORVANE_TEST_RESULT_FILE": str(results)})
        closing = lambda: [os.close(fd) for fd in (0, 1, 2)]
        run = subprocess.run([str(kt.LAUNCHER), "run", str(script), str(self.tmp)], env=env, preexec_fn=closing,
                             timeout=120)
        self.assertEqual(run.returncode, 0)
        for name in ("a", "b", "c"):
            self.assertEqual((self.tmp / name).read_text(), "own line\n", name)
        self.assertEqual(self.read_result(results)["output_path"], str(self.tmp / "out"))
        self.assertTrue((self.tmp / "out" / "index.html").is_file())

    def read_result(self, path):
        return json.loads(path.read_text(encoding="utf-8").splitlines()[-1])


if __name__ == "__main__":
    unittest.main()
