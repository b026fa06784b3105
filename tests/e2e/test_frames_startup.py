"""Frame tracking as installed by the real start-up (bin/korvane run)."""
import re
import textwrap
import unittest

from korvane_testing import describe, run_korvane

SCRIPT = textwrap.dedent(
    """
    import ctypes, threading
    lib = ctypes.PyDLL(None)
    lib.korvane_get_callstack_fingerprint.restype = ctypes.c_uint64

    def nested():
        def inner():
            lib.korvane_assert_frame_correct()
            return lib.korvane_get_callstack_fingerprint()
        lib.korvane_assert_frame_correct()
        return inner(), lib.korvane_get_callstack_fingerprint()

    deep, shallow = nested()
    assert deep != shallow
    results = []
    threads = [threading.Thread(target=lambda: results.append(nested())) for _ in range(3)]
    for t in threads: t.start()
    for t in threads: t.join()
    assert len(set(results)) == 1, results
    print("hooked")
    """
)


class StartupInstalledHookTest(unittest.TestCase):
    def test_hook_tracks_frames_in_both_modes_and_builds(self):
        for api in (False, True):
            for debug in (False, True):
                with self.subTest(api=api, debug=debug):
                    result = run_korvane(SCRIPT, api=api, debug=debug, env={"KORVANE_NO_REPORT": "1"})
                    self.assertEqual(result.returncode, 0, describe(result))
                    self.assertIn("hooked", result.stdout)

    def test_a_callstack_is_registered_once(self):
        script = textwrap.dedent(
            """
            import ctypes, os
            lib = ctypes.PyDLL(None)
            lib.korvane_get_callstack_fingerprint.restype = ctypes.c_uint64
            def here():
                return [lib.korvane_get_callstack_fingerprint() for _ in range(3)]
            values = here()
            # A memory query is answered after every earlier command has run,
            # so the registration is in the trace before the process exits.
            from korvane.api import _load_module
            jobs = _load_module("_korvane_jobs")
            jobs.start_job("trace")
            jobs.job_status()
            jobs.finish_job()
            # One write: the state thread's trace shares standard output.
            os.write(1, ("\\nFINGERPRINTS %d %d %d\\n" % tuple(values)).encode())
            """
        )
        result = run_korvane(script, api=True, env={"KORVANE_TRACE": "1", "KORVANE_NO_REPORT": "1"})
        self.assertEqual(result.returncode, 0, describe(result))
        values = set(re.search(r"FINGERPRINTS (\d+) (\d+) (\d+)", result.stdout).groups())
        self.assertEqual(len(values), 1, values)
        registered = [
            int(h1) ^ int(h2)
            for h1, h2 in re.findall(
                r"RegisterCallstackCommand \{ fingerprint: CallstackFingerprint \{ hash1: (\d+), hash2: (\d+)",
                result.stdout,
            )
        ]
        self.assertEqual(registered.count(int(values.pop())), 1, result.stdout[-2000:])

    def test_broken_profiling_restores_the_default_evaluator(self):
        script = textwrap.dedent(
            """
            import ctypes, time
            from korvane.api import _load_module
            jobs = _load_module("_korvane_jobs")
            lib = ctypes.PyDLL(None)
            lib.korvane_get_callstack_fingerprint.restype = ctypes.c_uint64
            def probe(): return lib.korvane_get_callstack_fingerprint()
            def a(): return probe()
            def b(): return probe()
            # Tracked, a and b show up in the callstack; untracked, both calls
            # see the same stack (the comprehension's caller at one instruction).
            def tracked(): return len(set([f() for f in (a, b)])) == 2
            assert tracked()
            jobs.abort_profiling()
            for _ in range(500):
                time.sleep(0.01)  # lets the restoring thread take the interpreter lock
                if not tracked():
                    print("restored")
                    break
            """
        )
        result = run_korvane(script, api=True)
        self.assertEqual(result.returncode, 0, describe(result))
        self.assertIn("restored", result.stdout)

    def test_frame_check_fails_on_a_thread_without_tracked_frames(self):
        # After abort_profiling the default evaluator is back, so a thread
        # started then has no tracked stack: the check fails with a panic,
        # which ends the process (SIGABRT), instead of a crash.
        script = textwrap.dedent(
            """
            import ctypes, threading, time
            from korvane.api import _load_module
            jobs = _load_module("_korvane_jobs")
            lib = ctypes.PyDLL(None)
            lib.korvane_get_callstack_fingerprint.restype = ctypes.c_uint64
            def probe(): return lib.korvane_get_callstack_fingerprint()
            def a(): return probe()
            def b(): return probe()
            def tracked(): return len(set([f() for f in (a, b)])) == 2
            jobs.abort_profiling()
            for _ in range(3000):
                time.sleep(0.01)  # lets the restoring thread take the interpreter lock
                if not tracked():
                    print("restored", flush=True)
                    break
            # Code the hook never saw: neither it nor the thread has an id.
            namespace = {"lib": lib}
            exec("def fresh():\\n    lib.korvane_assert_frame_correct()\\n", namespace)
            worker = threading.Thread(target=namespace["fresh"])
            worker.start()
            worker.join()
            print("not reached")
            """
        )
        for debug in (False, True):
            with self.subTest(debug=debug):
                result = run_korvane(script, api=True, debug=debug, timeout=60)
                self.assertIn("restored", result.stdout, describe(result))
                self.assertEqual(result.returncode, -6, describe(result))
                self.assertIn("korvane_assert_frame_correct: no tracked frame", result.stderr)
                self.assertIn("a panic escaped from korvane_assert_frame_correct", result.stderr)
                self.assertNotIn("not reached", result.stdout)


if __name__ == "__main__":
    unittest.main()
