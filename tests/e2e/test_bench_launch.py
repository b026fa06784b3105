"""The benchmarks measure what they claim: every way they run a script puts
the profiler exactly where they say, and a command that loads the library
without starting the profiler is refused before anything is measured."""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from korvane_testing import BUILD_DIR, PYTHON, SOURCE_DIR, require_build

sys.path.insert(0, str(SOURCE_DIR / "bench"))
import benchlib  # noqa: E402
import callgrind  # noqa: E402

# A loop in one object calls the hook's free, which calls the C library's
# free and then a function of its own object (named by no cob= line).
SAME_NAMES_IN_TWO_OBJECTS = """events: Ir
ob=(1) /work/loop.so
fn=(1) release_large_block
5 4
cob=(2) /work/libhook.so
cfn=(2) free
calls=2 0
5 300
ob=(2)
fn=(2)
1 20
cob=(3) /usr/lib/x86_64-linux-gnu/libc.so.6
cfn=(3) free
calls=2 0
1 260
cfn=(4) count_free
calls=1 0
1 16
ob=(3)
fn=(3)
1 260
totals: 600
"""


class BenchmarkSides(unittest.TestCase):
    def setUp(self):
        require_build()
        patcher = mock.patch.dict(os.environ, {"KORVANE_BUILD_DIR": str(BUILD_DIR)})
        patcher.start()
        self.addCleanup(patcher.stop)
        self.launch = benchlib.Launch()

    def test_every_side_is_profiled_exactly_when_it_says(self):
        sides = {
            "plain": self.launch.plain(),
            "plain with interpreter options": self.launch.plain("-X", "tracemalloc"),
            "launcher": self.launch.profiled(KORVANE_NO_REPORT=1),
            "launcher, api, debug library": self.launch.profiled(api=True, debug=True),
            "interpreter command the launcher execs": self.launch.profiled_interpreter(KORVANE_NO_REPORT=1),
            "the same in api mode": self.launch.profiled_interpreter(api=True),
        }
        for name, side in sides.items():
            with self.subTest(name):
                side.check()

    def test_a_command_that_loads_the_library_without_starting_it_is_refused(self):
        # What the launcher ran before its entry became `-c`: the bootstrap
        # module as a script, which now runs nothing.
        interpreter = self.launch.profiled_interpreter()
        stale_prefix = interpreter.prefix[:interpreter.prefix.index("-c")] + ["-m", "korvane._bootstrap"]
        stale = benchlib.Side("stale", stale_prefix, dict(interpreter.env, PYTHONPATH=str(SOURCE_DIR / "python")), True)
        with self.assertRaises(SystemExit) as failure:
            stale.check()
        self.assertIn("expected 'PROBE mapped=1 started=1'", str(failure.exception))


class CallgrindCounts(unittest.TestCase):
    def test_functions_of_the_same_name_are_told_apart_by_object(self):
        with tempfile.TemporaryDirectory() as directory:
            path = pathlib.Path(directory) / "callgrind.out"
            path.write_text(SAME_NAMES_IN_TWO_OBJECTS)
            thread = callgrind._parse(path)
        self.assertEqual(thread.instructions, 600)
        self.assertEqual(thread.calls_into("free", "libc.so"), (2, 260))
        self.assertEqual(thread.calls_into("free", "libhook"), (2, 300))
        # A call with no cob= line stays in the caller's object.
        self.assertEqual(thread.calls_into("count_free", "libc.so"), (0, 0))
        self.assertEqual(thread.calls_into("count_free", "libhook"), (0, 0))


class BenchmarkOptions(unittest.TestCase):
    def test_benchmarks_with_options_load_and_take_the_shared_ones(self):
        # Loading alone runs their imports (benchlib, other benchmarks, the
        # address-space probe under tests/e2e), which nothing else runs.
        for script in ("address_space.py", "children.py", "end_to_end.py", "eval_overhead.py", "fork.py",
                       "job_end.py", "subprocesses.py", "thread_start.py"):
            with self.subTest(script):
                done = subprocess.run([PYTHON, str(SOURCE_DIR / "bench" / script), "--help"], capture_output=True,
                                      text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                for option in ("--rounds", "--build-dir"):
                    self.assertIn(option, done.stdout)


if __name__ == "__main__":
    unittest.main()
