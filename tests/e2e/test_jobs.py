"""Jobs end to end: process mode and the jobs module (API mode), the report
files in the output directory, the result handed to korvane.api._log_result
(recorded by the stand-in package as JSON lines), KORVANE_NO_REPORT."""
import json
import re
import shutil
import pathlib
import textwrap
import time
import unittest

import korvane_testing as kt

MiB = 1024 * 1024

FIXED_FILES = [
    "peak-memory.svg",
    "peak-memory-reversed.svg",
    "peak-memory.prof",
    "performance.prof",
    "performance.svg",
    "performance-reversed.svg",
    "performance/timeline_axis.svg",
]

HOLD_SCRIPT = textwrap.dedent(
    """
    def hold():
        block = bytearray(300 * 1024 * 1024)
        return len(block)

    def main():
        small = [bytearray(100_000) for _ in range(50)]
        print(hold(), len(small))

    main()
    """
)


# HOLD_SCRIPT under the debug library, holding on until the job has a
# runtime sample of its thread.
HOLD_SCRIPT_SAMPLED = kt.JOB_SAMPLED + HOLD_SCRIPT.replace("main()\n", "main()\nsampled(count=1)\n")


def single_thread_report_files(out=None):
    """The report files of a one-thread job. With `out`, a release run's
    report directory, the thread's timeline only when the sampler took a
    sample of it: that library offers no way to wait for one, and a short
    job may end before the sampler's first instant."""
    timeline = ["performance/thread-1.svg"]
    if out is not None and (pathlib.Path(out) / "performance.prof").read_text().startswith("No runtime data"):
        timeline = []
    return FIXED_FILES + timeline + ["index.html"]


NATIVE_CHART = re.compile(r"performance/nativethreads-\d+\.(svg|json)$")


def without_native_charts(names):
    """The report files other than native-thread charts, in their order.

    A Python thread whose tracked stack is empty for a moment (between the
    launcher's frames and the script's, say) counts as a native thread, so a
    sample taken then adds a chart; whether one falls there is timing."""
    charts = [n for n in names if NATIVE_CHART.match(n)]
    assert len(charts) % 2 == 0, charts
    return [n for n in names if not NATIVE_CHART.match(n)]


def files_under(directory):
    files = (str(p.relative_to(directory)) for p in pathlib.Path(directory).rglob("*") if p.is_file())
    return sorted(without_native_charts(list(files)))


def read_results(path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


class ProcessModeTest(kt.TempDirTestCase):
    def test_report_files_peak_and_result(self):
        out = self.tmp / "reports" / "out"
        results = self.tmp / "results.jsonl"
        before = int(time.time())
        run = kt.run_korvane(
            HOLD_SCRIPT, env={"KORVANE_OUTPUT_PATH": str(out), "KORVANE_TEST_RESULT_FILE": str(results)}
        )
        after = int(time.time())
        self.assertEqual(run.returncode, 0, kt.describe(run))

        self.assertEqual(files_under(out), sorted(single_thread_report_files(out)))
        held = kt.peak_by_function(out).get("hold", 0)
        self.assertAlmostEqual(held / (300 * MiB), 1.0, delta=0.02, msg=(out / "peak-memory.prof").read_text())
        # A job without an id is "unknown" inside the report, None for the package.
        self.assertIn("unknown", (out / "index.html").read_text())

        [result] = read_results(results)
        self.assertTrue(before <= result["start"] <= after, result)
        self.assertIsNone(result["job_id"])
        self.assertIsNone(result["download_key"])
        self.assertIsNone(result["decryption_key"])
        self.assertEqual(result["output_path"], str(out))
        # The script never imported pathlib: the path comes as a str.
        self.assertFalse(result["output_path_is_path"])
        self.assertGreaterEqual(result["peak_memory_kb"], 300 * 1024)
        self.assertLess(result["peak_memory_kb"], 340 * 1024)

    def test_debug_build_writes_the_same_report(self):
        out = self.tmp / "out"
        results = self.tmp / "results.jsonl"
        run = kt.run_korvane(
            HOLD_SCRIPT_SAMPLED, debug=True,
            env={"KORVANE_OUTPUT_PATH": str(out), "KORVANE_TEST_RESULT_FILE": str(results)},
        )
        self.assertEqual(run.returncode, 0, kt.describe(run))
        self.assertEqual(files_under(out), sorted(single_thread_report_files()))
        [result] = read_results(results)
        self.assertEqual(result["output_path"], str(out))

    def test_relative_output_path_is_taken_against_the_start_directory(self):
        start = self.tmp / "start"
        elsewhere = self.tmp / "elsewhere"
        start.mkdir()
        elsewhere.mkdir()
        results = self.tmp / "results.jsonl"
        script = "import os, sys\nos.chdir(sys.argv[1])\nx = bytearray(1 << 20)\n"
        run = kt.run_korvane(script, elsewhere, cwd=start,
                             env={"KORVANE_OUTPUT_PATH": "rel/out", "KORVANE_TEST_RESULT_FILE": str(results)})
        self.assertEqual(run.returncode, 0, kt.describe(run))
        self.assertIn("index.html", files_under(start / "rel" / "out"))
        self.assertEqual(list(elsewhere.iterdir()), [])
        [result] = read_results(results)
        self.assertEqual(result["output_path"], str(start / "rel" / "out"))

    def test_failed_unpack_leaves_the_earlier_report_or_nothing(self):
        # The debug library's failpoints fill the disk after three files
        # while the archive is unpacked, or when the page, the last of the
        # files that move in, does; the files moved before it (added to a
        # folder the move made, or replacing earlier ones) go back.
        out = self.tmp / "out"
        script = "x = bytearray(1 << 20)\n"
        run = kt.run_korvane(script, env={"KORVANE_OUTPUT_PATH": str(out)})
        self.assertEqual(run.returncode, 0, kt.describe(run))
        shutil.rmtree(out / "performance")
        earlier = {p: p.read_bytes() for p in out.rglob("*") if p.is_file()}
        self.assertIn(out / "index.html", earlier)

        fresh = self.tmp / "fresh" / "out"
        for target, failpoint in ((out, "unpack_disk_full"), (fresh, "unpack_disk_full"),
                                  (out, "report_move_disk_full")):
            with self.subTest(target=str(target), failpoint=failpoint):
                run = kt.run_korvane(script, debug=True,
                                     env={"KORVANE_OUTPUT_PATH": str(target), "KORVANE_FAILPOINT": failpoint})
                self.assertEqual(run.returncode, 0, kt.describe(run))
                self.assertIn("Failed to write report to disk: ", run.stderr)
                self.assertIn("No space left on device (os error 28)", run.stderr)
        self.assertEqual({p: p.read_bytes() for p in out.rglob("*") if p.is_file()}, earlier)
        self.assertFalse((out / "performance").exists())
        self.assertEqual(sorted(p.name for p in self.tmp.iterdir()), ["fresh", "out"])
        self.assertEqual(list((self.tmp / "fresh").iterdir()), [])

    def test_no_report_writes_nothing_and_calls_nothing(self):
        out = self.tmp / "out"
        results = self.tmp / "results.jsonl"
        run = kt.run_korvane(
            HOLD_SCRIPT,
            env={
                "KORVANE_OUTPUT_PATH": str(out),
                "KORVANE_TEST_RESULT_FILE": str(results),
                "KORVANE_NO_REPORT": "1",
            },
        )
        self.assertEqual(run.returncode, 0, kt.describe(run))
        self.assertEqual(files_under(out) if out.exists() else [], [])
        self.assertEqual(read_results(results), [])

    def test_job_id_from_the_environment(self):
        out = self.tmp / "out"
        results = self.tmp / "results.jsonl"
        run = kt.run_korvane(
            "print('hi')\n",
            env={
                "KORVANE_OUTPUT_PATH": str(out),
                "KORVANE_TEST_RESULT_FILE": str(results),
                "KORVANE_JOB_ID": "nightly-42",
            },
        )
        self.assertEqual(run.returncode, 0, kt.describe(run))
        [result] = read_results(results)
        self.assertEqual(result["job_id"], "nightly-42")
        self.assertIn("nightly-42", (out / "index.html").read_text())


API_SCRIPT = kt.JOB_SAMPLED + textwrap.dedent(
    """
    import inspect, json, pathlib, sys
    from korvane.api import _load_module
    jobs = _load_module("_korvane_jobs")
    out = pathlib.Path(sys.argv[1])
    seen = {}

    def expect_error(kind, call):
        try:
            call()
        except kind as e:
            return str(e)
        return "no error"

    seen["signatures"] = {n: getattr(jobs, n).__text_signature__ for n in
        ("set_job_id", "start_job", "finish_job", "job_status", "abort_profiling", "is_parent_process")}
    seen["docs"] = {n: getattr(jobs, n).__doc__ for n in ("start_job", "job_status")}
    seen["module_doc"] = jobs.__doc__
    seen["is_parent"] = jobs.is_parent_process()
    seen["status_idle"] = jobs.job_status()
    jobs.set_job_id("dropped")  # no job: discarded
    seen["finish_idle"] = jobs.finish_job()

    seen["bytes_path"] = expect_error(TypeError, lambda: jobs.start_job("x", output_path=b"/tmp/x"))
    seen["int_id"] = expect_error(TypeError, lambda: jobs.start_job(5))
    seen["missing_id"] = expect_error(TypeError, lambda: jobs.start_job())
    seen["surplus"] = expect_error(TypeError, lambda: jobs.start_job("a", None, 3))
    seen["unknown_kw"] = expect_error(TypeError, lambda: jobs.start_job("a", path=None))
    seen["noargs"] = expect_error(TypeError, lambda: jobs.job_status(1))

    class MyPath(type(pathlib.Path())):
        pass

    jobs.start_job(job_id="first", output_path=MyPath(out / "first"))
    seen["status_running"] = jobs.job_status()
    seen["second_start"] = expect_error(RuntimeError, lambda: jobs.start_job("again"))
    jobs.set_job_id("renamed")
    seen["status_renamed_id"] = jobs.job_status()["id"]

    def hold():
        return bytearray(64 * 1024 * 1024)
    block = hold()
    seen["peak_while_holding"] = jobs.job_status()["peak_memory_kb"]
    del block
    sampled(count=1)  # a runtime sample of the main thread
    jobs.finish_job()
    seen["status_after"] = jobs.job_status()

    jobs.start_job("second")
    jobs.finish_job()
    jobs.start_job("third", str(out / "third"))
    sampled(count=1)  # a runtime sample of the main thread
    jobs.finish_job()
    print("SEEN=" + json.dumps(seen))
    """
)


class ApiModeTest(kt.TempDirTestCase):
    def run_api(self, script, *args, env=None, debug=False):
        results = self.tmp / "results.jsonl"
        environment = {"KORVANE_TEST_RESULT_FILE": str(results)}
        environment.update(env or {})
        run = kt.run_korvane(script, *args, api=True, debug=debug, env=environment)
        self.assertEqual(run.returncode, 0, kt.describe(run))
        lines = [l for l in run.stdout.splitlines() if l.startswith("SEEN=")]
        self.assertEqual(len(lines), 1, kt.describe(run))
        return json.loads(lines[0][5:]), read_results(results), run

    def test_jobs_module_lifecycle(self):
        out = self.tmp / "out"
        seen, results, run = self.run_api(API_SCRIPT, out, debug=True)

        self.assertEqual(
            seen["signatures"],
            {
                "set_job_id": "(job_id)",
                "start_job": "(job_id, output_path=...)",
                "finish_job": "()",
                "job_status": "($module)",
                "abort_profiling": "()",
                "is_parent_process": "()",
            },
        )
        self.assertEqual(seen["docs"], {"start_job": "Start a new job, the Python API.", "job_status": "Get the job status."})
        self.assertEqual(seen["module_doc"], "Define a new Python module.")
        self.assertIs(seen["is_parent"], True)
        self.assertEqual(seen["status_idle"], {"in_job": False})
        self.assertIsNone(seen["finish_idle"])
        self.assertIn("output_path", seen["bytes_path"])
        self.assertIn("job_id", seen["int_id"])
        self.assertIn("job_id", seen["missing_id"])
        self.assertNotEqual(seen["surplus"], "no error")
        self.assertIn("path", seen["unknown_kw"])
        self.assertNotEqual(seen["noargs"], "no error")

        running = seen["status_running"]
        self.assertEqual(list(running), ["in_job", "id", "peak_memory_kb", "download_key", "decryption_key"])
        self.assertEqual(running["id"], "first")
        self.assertEqual((running["download_key"], running["decryption_key"]), ("N/A", "N/A"))
        self.assertEqual(seen["second_start"], "Can't start a job if a job is already running")
        self.assertEqual(seen["status_renamed_id"], "renamed")
        self.assertGreaterEqual(seen["peak_while_holding"], 64 * 1024)
        self.assertEqual(seen["status_after"], {"in_job": False})

        self.assertEqual([r["job_id"] for r in results], ["renamed", "second", "third"])
        self.assertEqual([r["output_path"] for r in results], [str(out / "first"), None, str(out / "third")])
        self.assertEqual([r["output_path_is_path"] for r in results], [True, False, True])
        self.assertEqual(files_under(out / "first"), sorted(single_thread_report_files()))
        self.assertEqual(files_under(out / "third"), sorted(single_thread_report_files()))

    def test_output_path_with_a_null_byte_is_refused(self):
        script = textwrap.dedent(
            """
            import json, pathlib
            from korvane.api import _load_module
            jobs = _load_module("_korvane_jobs")
            seen = []
            for value in ("out\\0x", pathlib.Path("out\\0x")):
                try:
                    jobs.start_job("j", value)
                    jobs.finish_job()
                    seen.append("started")
                except ValueError as error:
                    seen.append(str(error))
            seen.append(jobs.job_status()["in_job"])
            print("SEEN=" + json.dumps(seen))
            """
        )
        seen, results, _ = self.run_api(script)
        self.assertEqual(seen, ["embedded null byte", "embedded null byte", False])
        self.assertEqual(results, [])

    def test_unwritable_output_directory_is_logged_and_not_claimed(self):
        blocker = self.tmp / "a-file"
        blocker.write_text("not a directory")
        script = textwrap.dedent(
            """
            import json, sys
            from korvane.api import _load_module
            jobs = _load_module("_korvane_jobs")
            jobs.start_job("j", sys.argv[1])
            jobs.finish_job()
            print("SEEN=" + json.dumps({}))
            """
        )
        _, results, run = self.run_api(script, blocker / "out")
        self.assertIn("Failed to create report directory: ", run.stderr)
        self.assertIn("Failed to write report to disk: ", run.stderr)
        [result] = results
        self.assertIsNone(result["output_path"])

    def test_job_status_and_set_job_id_from_two_threads_do_not_deadlock(self):
        # job_status gives up the interpreter lock while it waits for the
        # state thread; set_job_id holds it while it takes the job slot.
        script = textwrap.dedent(
            """
            import json, threading, time
            from korvane.api import _load_module
            jobs = _load_module("_korvane_jobs")
            jobs.start_job("j")
            stop = time.monotonic() + 1.5
            counts = {"status": 0, "set": 0}
            def statuses():
                while time.monotonic() < stop:
                    jobs.job_status()
                    counts["status"] += 1
            def setter():
                while time.monotonic() < stop:
                    jobs.set_job_id("id-%d" % counts["set"])
                    counts["set"] += 1
            threads = [threading.Thread(target=statuses), threading.Thread(target=setter)]
            for t in threads: t.start()
            for t in threads: t.join()
            counts["last_id"] = jobs.job_status()["id"]
            jobs.finish_job()
            print("SEEN=" + json.dumps(counts))
            """
        )
        seen, results, _ = self.run_api(script)
        self.assertGreater(seen["status"], 10)
        self.assertGreater(seen["set"], 10)
        self.assertEqual(seen["last_id"], "id-%d" % (seen["set"] - 1))
        self.assertEqual([r["job_id"] for r in results], [seen["last_id"]])

    def test_job_started_while_another_finishes_keeps_out_of_its_report(self):
        # A worker thread retries start_job while the main thread finishes
        # its job: the next job starts only once the finished one's report
        # is on its way, and each report holds its own job's memory.
        script = textwrap.dedent(
            """
            import json, sys, threading
            from korvane.api import _load_module
            jobs = _load_module("_korvane_jobs")
            MiB = 1024 * 1024
            def hold_first():
                return bytearray(50 * MiB)
            def hold_second():
                return bytearray(5 * MiB)
            refused = []
            def next_job():
                while True:
                    try:
                        jobs.start_job("second", sys.argv[2])
                        break
                    except RuntimeError as error:
                        refused.append(str(error))
                held = hold_second()
                jobs.finish_job()
            jobs.start_job("first", sys.argv[1])
            held = hold_first()
            worker = threading.Thread(target=next_job)
            worker.start()
            while not refused:
                pass
            jobs.finish_job()
            worker.join()
            print("SEEN=" + json.dumps(sorted(set(refused))))
            """
        )
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                (self.tmp / "results.jsonl").unlink(missing_ok=True)
                first, second = self.tmp / ("first-%d" % attempt), self.tmp / ("second-%d" % attempt)
                seen, results, _ = self.run_api(script, first, second)
                self.assertEqual(seen, ["Can't start a job if a job is already running"])
                # Each job's end goes on beside the program: their results come
                # in either order.
                results.sort(key=lambda r: r["job_id"])
                self.assertEqual([r["job_id"] for r in results], ["first", "second"])
                peaks = [r["peak_memory_kb"] * 1024 / MiB for r in results]
                self.assertTrue(50 <= peaks[0] < 55 and 5 <= peaks[1] < 10, peaks)
                by_function = [kt.peak_by_function(out, unit=MiB) for out in (first, second)]
                # Blocks of 2 MiB or more count exactly.
                self.assertAlmostEqual(by_function[0].get("hold_first", 0), 50, delta=0.5, msg=by_function)
                self.assertAlmostEqual(by_function[1].get("hold_second", 0), 5, delta=0.5, msg=by_function)
                self.assertNotIn("hold_first", by_function[1])

    def test_abort_profiling_leaves_the_job_in_place(self):
        script = textwrap.dedent(
            """
            import json
            from korvane.api import _load_module
            jobs = _load_module("_korvane_jobs")
            jobs.start_job("j")
            jobs.abort_profiling()
            seen = {"finish": jobs.finish_job(), "status": jobs.job_status()}
            print("SEEN=" + json.dumps(seen))
            # Gives the restore of the default frame evaluator time to run
            # before the interpreter finalises.
            import time; time.sleep(0.5)
            """
        )
        seen, results, _ = self.run_api(script)
        self.assertIsNone(seen["finish"])
        self.assertEqual(seen["status"]["in_job"], True)
        self.assertEqual(seen["status"]["peak_memory_kb"], 0)
        self.assertEqual(results, [])


if __name__ == "__main__":
    kt.require_build()
    unittest.main()
