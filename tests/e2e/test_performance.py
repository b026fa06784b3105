"""Runtime sampling end to end: a real interpreter with the library preloaded
runs Python threads while the sampling tracker samples them, and the runtime
files are read back. The scenario runs twice: as a job of the jobs module
(release library, report unpacked into a directory) and with the tracker
alone, through the debug library's test entry points."""
import json
import pathlib
import re
import select
import subprocess
import tempfile
import unittest

import korvane_testing as kt

# The script under test: one busy and one sleeping thread for 3 s, and a
# third thread that starts 1.5 s late. Without a job the functions' names
# reach the report through the list handed to the finish call.
SCRIPT = r'''
import ctypes, sys, threading, time

output, as_job = sys.argv[1], sys.argv[2] == "job"
lib = ctypes.CDLL(None)
DURATION = 3.0

def busy_worker():
    end = time.monotonic() + DURATION
    spins = 0
    while time.monotonic() < end:
        spins += 1

def sleeping_worker():
    time.sleep(DURATION)

def late_worker():
    time.sleep(0.5)

def function_list():
    codes = [busy_worker.__code__, sleeping_worker.__code__, late_worker.__code__]
    return "".join("%s\t%s\t%d\t%s\n" % (c.co_filename, c.co_name, c.co_firstlineno, c.co_linetable.hex())
                   for c in codes)

if as_job:
    from korvane.api import _load_module
    jobs = _load_module("_korvane_jobs")
    jobs.start_job("runtime-e2e", output)
else:
    assert lib.korvane_debug_performance_start() == 0
threads = [threading.Thread(target=busy_worker), threading.Thread(target=sleeping_worker)]
for t in threads:
    t.start()
time.sleep(1.5)
late = threading.Thread(target=late_worker)
late.start()
for t in threads + [late]:
    t.join()
print("idents", threads[0].ident, threads[1].ident, late.ident)
sys.stdout.flush()
if as_job:
    jobs.finish_job()
else:
    sys.exit(lib.korvane_debug_performance_finish(output.encode(), function_list().encode()))
'''

EXPECTED_SAMPLES = 3000 / 47


class RuntimeProfileTest(kt.TempDirTestCase):
    @classmethod
    def setUpClass(cls):
        kt.require_build()

    def run_script(self, as_job):
        out = self.tmp / "out"
        out.mkdir()
        result = kt.run_korvane(SCRIPT, out, "job" if as_job else "tracker", api=True, debug=not as_job,
                                timeout=60)
        self.assertEqual(result.returncode, 0, kt.describe(result))
        idents = re.search(r"idents (\d+) (\d+) (\d+)", result.stdout)
        self.assertIsNotNone(idents, kt.describe(result))
        return out, [int(i) for i in idents.groups()]

    def test_busy_and_sleeping_threads_in_a_job(self):
        out, idents = self.run_script(as_job=True)
        self.check_runtime_files(out)
        page = (out / "index.html").read_text(encoding="utf-8")
        for ident in idents:
            self.assertIn("Thread %d timeline" % ident, page)

    def test_busy_and_sleeping_threads_with_the_tracker_alone(self):
        out, idents = self.run_script(as_job=False)
        self.check_runtime_files(out)
        # The page's list: one process, the three workers among its threads.
        listing = [line.split("\t") for line in (out / "timelines.txt").read_text().splitlines()]
        self.assertEqual(listing[0][0], "heading")
        titles = [row[1] for row in listing if row[0] == "thread"]
        for ident in idents:
            self.assertIn("Thread %d timeline" % ident, titles)

    def check_runtime_files(self, out):
        prof = (out / "performance.prof").read_text(encoding="utf-8")
        self.assertFalse(prof.endswith("\n"))

        def samples(function, status):
            return sum(w for frames, w in kt.read_folded(out / "performance.prof")
                       if any(f.endswith("(%s)" % function) for f in frames) and frames[-1] == status)

        for function, status in (("busy_worker", "➤ CPU ➤"), ("sleeping_worker", "⧗ Waiting ⧗")):
            with self.subTest(function=function):
                count = samples(function, status)
                self.assertGreater(count, EXPECTED_SAMPLES * 0.8, prof)
                self.assertLess(count, EXPECTED_SAMPLES * 1.2, prof)
        # Source-line frames only in the SVGs, never in the .prof file.
        self.assertNotIn("\u2800", prof)
        svg = (out / "performance.svg").read_text(encoding="utf-8")
        self.assertIn("busy_worker", svg)
        self.assertIn("spins\u00a0+=\u00a01", svg)  # source lines with no-break spaces

        timelines = {}
        extra_end = "function zoom(obj) {}\n]]></script>\n</svg>\n"
        for path in sorted((out / "performance").glob("thread-*.svg")):
            text = path.read_text(encoding="utf-8")
            self.assertTrue(text.endswith(extra_end), path)
            self.assertNotIn('font-family:"monospace";', text)
            for worker in ("busy_worker", "sleeping_worker", "late_worker"):
                if "(%s)" % worker in text:
                    timelines[worker] = text
        self.assertEqual(sorted(timelines), ["busy_worker", "late_worker", "sleeping_worker"])
        self.assertIn('class="unstarted-frame"', timelines["late_worker"])
        self.assertIn('class="dead-frame"', timelines["late_worker"])
        self.assertIn('class="running-frame"', timelines["busy_worker"])
        self.assertIn('class="waiting-frame"', timelines["sleeping_worker"])

        axis = (out / "performance" / "timeline_axis.svg").read_text(encoding="utf-8")
        self.assertIn("\n 0.000s\n", axis)
        # About 3 s of samples; a busy machine may lose the last one.
        self.assertRegex(axis, r"\n (2\.[89]|3\.)\d+s\n</text>\n\n</svg>$")

    def test_failpoint_ends_sampling_but_not_the_program(self):
        script = (
            "import ctypes, sys, time\n"
            "lib = ctypes.CDLL(None)\n"
            "import os\n"
            "before = set(os.listdir('/proc/self/task'))\n"
            "assert lib.korvane_debug_performance_start() == 0\n"
            "sampler = set(os.listdir('/proc/self/task')) - before\n"
            "while sampler & set(os.listdir('/proc/self/task')):  # until the failpoint has ended it\n"
            "    time.sleep(0.01)\n"
            "print('samples', lib.korvane_debug_performance_samples())\n"
            "sys.stdout.flush()\n"
            "sys.exit(lib.korvane_debug_performance_finish(sys.argv[1].encode(), b''))\n"
        )
        out = self.tmp / "out"
        out.mkdir()
        result = kt.run_korvane(script, out, api=True, debug=True, timeout=60,
                                env={"KORVANE_FAILPOINT": "performance_thread"})
        self.assertEqual(result.returncode, 0, kt.describe(result))
        self.assertIn("Failpoint injected: performance_thread", result.stderr)
        self.assertIn("samples 0", result.stdout)
        self.assertEqual((out / "performance.prof").read_text(encoding="utf-8"),
                         "No runtime data available, perhaps the job was too short-lived 1")

    def test_native_thread_chart(self):
        # faulthandler's watchdog is a C thread that never runs Python code:
        # it waits through 16 samples, then ends while the job goes on for 6.
        script = kt.JOB_SAMPLED + (
            "import faulthandler, sys\n"
            "from korvane.api import _load_module\n"
            "jobs = _load_module('_korvane_jobs')\n"
            "jobs.start_job('native-e2e', sys.argv[1])\n"
            "faulthandler.dump_traceback_later(600)\n"
            "sampled(count=16)\n"
            "faulthandler.cancel_dump_traceback_later()\n"
            "sampled(count=6)\n"
            "jobs.finish_job()\n"
        )
        out = self.tmp / "out"
        out.mkdir()
        result = kt.run_korvane(script, out, api=True, debug=True, timeout=60)
        self.assertEqual(result.returncode, 0, kt.describe(result))
        charts = sorted((out / "performance").glob("nativethreads-*.json"))
        self.assertEqual(len(charts), 1, kt.describe(result))
        data = json.loads(charts[0].read_text(encoding="utf-8"))
        self.assertEqual(list(data), ["max_threads", "status_counts", "num_samples", "shared_library"])
        self.assertEqual(data["max_threads"], 1)
        waiting = data["status_counts"]["Waiting"]
        self.assertEqual(len(waiting), data["num_samples"])
        # The watchdog runs only for the moment it is woken to end.
        running = data["status_counts"]["Running"]
        self.assertTrue(running is None or sum(running) <= 1.0, running)
        # Waiting while the watchdog lived, none after it ended.
        self.assertGreater(waiting.count(1.0), 15)
        self.assertGreater(waiting.count(0.0), 5)
        self.assertEqual(waiting[-1], 0.0)
        svg = charts[0].with_suffix(".svg")
        text = svg.read_text(encoding="utf-8")
        self.assertTrue(text.startswith('<svg height="288" '), text[:100])
        subprocess.run(["xmllint", "--noout", str(svg)], check=True)
        self.assertIn("%s threads" % data["shared_library"], (out / "index.html").read_text(encoding="utf-8"))


# Fills its own standard error (a pipe the test does not read yet), so that
# the sampler's next debug record blocks in its write; then starts and joins
# threads, each of which registers its Python frames on its first call.
BLOCKED_STDERR_SCRIPT = r"""
import fcntl, os, threading, time

flags = fcntl.fcntl(2, fcntl.F_GETFL)
fcntl.fcntl(2, fcntl.F_SETFL, flags | os.O_NONBLOCK)
for chunk in (4096, 1):
    try:
        while True:
            os.write(2, b"x" * chunk)
    except BlockingIOError:
        pass
fcntl.fcntl(2, fcntl.F_SETFL, flags)
time.sleep(0.3)

def work():
    return sum(range(100))

for _ in range(50):
    thread = threading.Thread(target=work)
    thread.start()
    thread.join()
print("rounds done", flush=True)
"""


# Works 20 ms of every 94 ms (twice the sampling interval) for 4 s, on
# deadlines of its own clock, so its cycle stays in step with the sampler's.
PERIODIC = """
import time
def spin(until):
    while time.monotonic() < until:
        pass
def nap(until):
    time.sleep(max(0.0, until - time.monotonic()))
def main():
    start = next_turn = time.monotonic()
    while next_turn - start < 4.0:
        spin(next_turn + 0.020)
        next_turn += 0.094
        nap(next_turn)
main()
"""


class PeriodicProgramTest(kt.TempDirTestCase):
    def test_a_program_in_step_with_the_sampler_is_seen_as_it_works(self):
        """Sampled at the same point of every interval, it would be seen
        working in half of the samples or in none; it works 21 % of the time."""
        out = self.tmp / "out"
        result = kt.run_korvane(PERIODIC, env={"KORVANE_OUTPUT_PATH": str(out)}, timeout=120)
        self.assertEqual(result.returncode, 0, kt.describe(result))
        counts = {"spin": 0, "nap": 0}
        for frames, weight in kt.read_folded(out / "performance.prof"):
            function = kt.function_of(frames[-2]) if len(frames) > 1 else None
            if function in counts:
                counts[function] += weight
        working = counts["spin"] / max(1, counts["spin"] + counts["nap"])
        self.assertGreater(counts["spin"] + counts["nap"], 40, counts)
        self.assertGreater(working, 0.05, counts)
        self.assertLess(working, 0.45, counts)


class BlockedLogTest(unittest.TestCase):
    """A sample may block in a debug record on a stalled standard error; Python
    threads must still start and end meanwhile."""

    def test_threads_start_and_end_while_a_sample_blocks_in_its_log(self):
        kt.require_build()
        env = kt.base_environment({"KORVANE_LOG": "warn,procpeek=debug", "KORVANE_NO_REPORT": "1"})
        with tempfile.TemporaryDirectory(prefix="korvane-blocked-") as directory:
            script = pathlib.Path(directory) / "script.py"
            script.write_text(BLOCKED_STDERR_SCRIPT)
            process = subprocess.Popen([str(kt.LAUNCHER), "run", str(script)], env=env, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
            try:
                # Waits for the rounds without reading standard error.
                ready, _, _ = select.select([process.stdout], [], [], 60)
                line = process.stdout.readline() if ready else b""
            finally:
                stdout, stderr = process.communicate(timeout=120)
        self.assertEqual(line, b"rounds done\n", "the thread rounds did not finish while standard error was "
                         "stalled\n" + stderr.decode(errors="replace")[-2000:])
        self.assertEqual(process.returncode, 0)
        self.assertIn(b"copy_address", stderr)


if __name__ == "__main__":
    unittest.main()
