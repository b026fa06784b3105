"""The state-thread client through a real run: the memory query answered
while the job runs, the trace switch, and abort_profiling."""
import re
import textwrap
import unittest

import korvane_testing as kt

MiB = 1024 * 1024

JOBS = "from korvane.api import _load_module\njobs = _load_module('_korvane_jobs')\n"


class StateThreadClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        kt.require_build()

    def test_memory_query_answers_the_peak_while_the_job_runs(self):
        script = JOBS + textwrap.dedent(
            """
            import os
            a = bytearray(200 * 1024 * 1024)
            b = bytearray(100 * 1024 * 1024)
            del a
            status = jobs.job_status()
            os.write(1, b"PEAK_KB=%d\\n" % status["peak_memory_kb"])
            """
        )
        result = kt.run_korvane(script)
        self.assertEqual(result.returncode, 0, kt.describe(result))
        peak_kb = int(re.search(r"PEAK_KB=(\d+)", result.stdout).group(1))
        self.assertGreaterEqual(peak_kb, 300 * 1024)
        self.assertLess(peak_kb, 320 * 1024)

    def test_trace_only_with_exactly_one(self):
        script = "x = bytearray(5 * 1024 * 1024)\n"
        for value in (None, "true", " 1", "0"):
            result = kt.run_korvane(script, env={"KORVANE_TRACE": value})
            self.assertEqual(result.returncode, 0, kt.describe(result))
            self.assertNotIn("COMMAND:", result.stdout, value)
        result = kt.run_korvane(script, env={"KORVANE_TRACE": "1"})
        self.assertIn("COMMAND: ResetCommand(ResetCommand)\n", result.stdout)

    def test_abort_profiling_stops_tracking_and_the_program_runs_on(self):
        script = JOBS + textwrap.dedent(
            """
            import os
            before = bytearray(5 * 1024 * 1024)
            jobs.abort_profiling()
            os.write(1, b"ABORTED\\n")
            after = [bytearray(5 * 1024 * 1024) for _ in range(4)]
            os.write(1, b"STILL RUNNING %d\\n" % len(after))
            """
        )
        result = kt.run_korvane(script, env={"KORVANE_TRACE": "1"})
        self.assertEqual(result.returncode, 0, kt.describe(result))
        self.assertIn("STILL RUNNING 4", result.stdout)
        before, after = result.stdout.split("ABORTED\n", 1)
        self.assertIn("AddAllocationCommand", before)
        self.assertNotIn("COMMAND:", after)


if __name__ == "__main__":
    unittest.main()
