"""Failpoints: they fire in the debug library only, break profiling, and the
profiled program keeps running."""
import unittest

from korvane_testing import DEBUG_LIBRARY, RELEASE_LIBRARY, TempDirTestCase, describe, run_korvane, run_plain_python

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


# Reaches a failpoint through an exported C function without starting the
# profiler, so the panic hook is not installed. A panic escaping from an
# exported function ends the process.
BEFORE_STARTUP = r'''
import ctypes, os
library = ctypes.PyDLL(os.environ["KORVANE_LIBRARY"])
library.korvane_get_callstack_fingerprint.restype = ctypes.c_uint64
library.korvane_get_callstack_fingerprint()
print("returned")
'''


class FailpointBeforeStartupTest(unittest.TestCase):
    def test_only_the_pre_init_variable_fires_before_the_hook_is_installed(self):
        point = "get_current_thread_callstack_fingerprint"
        cases = [
            (DEBUG_LIBRARY, {"KORVANE_FAILPOINT_PREINIT": point}, True),
            # A set KORVANE_FAILPOINT silences every point until the hook is installed.
            (DEBUG_LIBRARY, {"KORVANE_FAILPOINT_PREINIT": point, "KORVANE_FAILPOINT": "other"}, False),
            (DEBUG_LIBRARY, {"KORVANE_FAILPOINT": point}, False),
            (RELEASE_LIBRARY, {"KORVANE_FAILPOINT_PREINIT": point}, False),
        ]
        for library, variables, fires in cases:
            with self.subTest(library=library.name, **variables):
                env = dict(variables, KORVANE_LIBRARY=str(library))
                result = run_plain_python(BEFORE_STARTUP, env=env, preload=library)
                self.assertEqual("Failpoint injected: %s" % point in result.stderr, fires, describe(result))
                self.assertEqual(result.returncode != 0, fires, describe(result))


if __name__ == "__main__":
    unittest.main()
