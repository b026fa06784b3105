"""Frame tracking as installed by the real start-up (bin/korvane run)."""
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


if __name__ == "__main__":
    unittest.main()
