"""Failpoints: they fire in the debug library only, break profiling, and the
profiled program keeps running."""
import unittest

from korvane_testing import TempDirTestCase, describe, run_korvane

# Allocates enough to send tracking commands, then reports it ran to the end.
WORKLOAD = r'''
import threading
blocks = [bytearray(1 << 20) for _ in range(32)]
t = threading.Thread(target=lambda: [bytearray(1 << 20) for _ in range(8)])
t.start(); t.join()
print("finished", len(blocks))
'''


class FailpointTest(TempDirTestCase):
    def run_workload(self, debug, **variables):
        out = self.tmp / ("out-%d" % len(list(self.tmp.iterdir())))
        result = run_korvane(WORKLOAD, debug=debug, env=dict(variables, KORVANE_OUTPUT_PATH=str(out)))
        self.assertEqual(result.returncode, 0, describe(result))
        self.assertIn("finished 32", result.stdout)
        return result, (out / "index.html").is_file()

    def test_debug_library_fires_and_breaks_profiling(self):
        cases = [
            ("run_state_thread", {"KORVANE_FAILPOINT": "run_state_thread"}),
            ("api_try_send", {"KORVANE_FAILPOINT_PREINIT": "api_try_send"}),
            # Once the hook is installed the pre-init point fires even though
            # KORVANE_FAILPOINT names another one.
            ("api_try_send", {"KORVANE_FAILPOINT": "dump_command", "KORVANE_FAILPOINT_PREINIT": "api_try_send"}),
        ]
        for point, variables in cases:
            with self.subTest(**variables):
                result, report = self.run_workload(True, **variables)
                self.assertIn("Failpoint injected: %s" % point, result.stderr)
                self.assertFalse(report, "a broken profiler finished its job")

    def test_release_library_ignores_failpoints(self):
        variables = {"KORVANE_FAILPOINT": "run_state_thread", "KORVANE_FAILPOINT_PREINIT": "api_try_send"}
        result, report = self.run_workload(False, **variables)
        self.assertNotIn("Failpoint injected", result.stderr)
        self.assertTrue(report, describe(result))

    def test_unnamed_point_changes_nothing(self):
        result, report = self.run_workload(True, KORVANE_FAILPOINT="no_such_point")
        self.assertNotIn("Failpoint injected", result.stderr)
        self.assertTrue(report, describe(result))


if __name__ == "__main__":
    unittest.main()
