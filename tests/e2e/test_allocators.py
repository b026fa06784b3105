"""Allocators other than the interpreter's default pair (its object allocator
over the C library's malloc).

Another allocator preloaded after the profiler's library
(LD_PRELOAD="<our library> <allocator>"): our malloc is the process's, and
every block must come from and go back to that allocator, whose own mappings
are not counted a second time. The allocators: Debian's jemalloc, and a small
one of the tests' own that aborts on any block it did not make and allocates
from its constructor, before ours has run.

PYTHONMALLOC selecting the C library's allocator: objects then get and grow
their memory through malloc and realloc, counted as in the default mode."""
import pathlib
import re
import subprocess
import textwrap
import unittest

import korvane_testing as kt

MiB = 1024 * 1024
JEMALLOC = pathlib.Path("/usr/lib/x86_64-linux-gnu/libjemalloc.so.2")
TAGGED_SOURCE = pathlib.Path(__file__).resolve().parent / "tagged_allocator.c"

# Threads make, resize and free blocks of every size; then the peak of
# kt.PEAK_SCRIPT.
SCRIPT = textwrap.dedent(
    """
    import ctypes, json, threading
    MiB = 1024 * 1024
    def churn(seed):
        for i in range(1500):
            items = [str(n) * (n % 40) for n in range((i * seed) % 300)]
            data = bytearray((i * 37 * seed) % 70000)
            data.extend(b"x" * (i % 5000))
            json.loads(json.dumps({"items": items}))
    threads = [threading.Thread(target=churn, args=(seed,)) for seed in range(1, 5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.free.argtypes = [ctypes.c_void_p]
    for size in (10, 20000, 3 * MiB):
        libc.free(libc.malloc(size))
    """
) + kt.PEAK_SCRIPT


def peak_mib(result):
    return int(re.search(r"peak memory=(\d+) KiB", result.stderr).group(1)) / 1024


class PreloadedAllocatorTest(kt.TempDirTestCase):
    @classmethod
    def setUpClass(cls):
        kt.require_build()

    def build_tagged(self, *flags):
        path = self.tmp / ("libtagged%s.so" % "".join(flags).replace("-D", "_").lower())
        subprocess.run(["cc", "-O1", "-shared", "-fPIC", *flags, "-o", str(path), str(TAGGED_SOURCE)], check=True)
        return path

    def run_with(self, allocator, debug):
        out = self.tmp / ("out-%s-%s" % (pathlib.Path(allocator).name, debug))
        out.mkdir()
        # The launcher puts the user's preloads after our library.
        result = kt.run_korvane(SCRIPT, debug=debug, timeout=180,
                                env={"KORVANE_OUTPUT_PATH": str(out), "LD_PRELOAD": str(allocator)})
        return result, out

    def test_blocks_go_to_the_preloaded_allocator_and_are_counted_once(self):
        self.assertTrue(JEMALLOC.is_file(), "libjemalloc2 is not installed (scripts/apt-packages.txt)")
        tagged = self.build_tagged()
        for name, allocator, debug in (("jemalloc", JEMALLOC, False), ("jemalloc", JEMALLOC, True),
                                       ("tagged", tagged, False), ("tagged", tagged, True)):
            with self.subTest(name, debug=debug):
                result, out = self.run_with(allocator, debug)
                self.assertEqual(result.returncode, 0, kt.describe(result))
                self.assertNotIn("preloaded allocator", result.stderr)
                by_function = kt.peak_by_function(out, anywhere=True, unit=MiB)
                # A sampled block that realloc moves stays counted (realloc is
                # not seen): the churn may leave some behind.
                beside_churn = peak_mib(result) - by_function.get("churn", 0)
                self.assertGreaterEqual(beside_churn, 500)
                self.assertLess(beside_churn, 530)
                kt.assert_peak_holds_f_and_g(self, by_function, delta=3)

    def test_allocator_without_usable_sizes_runs_untracked_and_says_so(self):
        allocator = self.build_tagged("-DNO_USABLE_SIZE")
        result, out = self.run_with(allocator, debug=False)
        self.assertEqual(result.returncode, 0, kt.describe(result))
        warnings = [line for line in result.stderr.splitlines() if "preloaded allocator" in line]
        self.assertEqual(len(warnings), 1, result.stderr)
        self.assertIn(str(allocator), warnings[0])
        self.assertLess(peak_mib(result), 100)



# A bytearray grown by += to 60 MiB: with PYTHONMALLOC=malloc its memory
# comes from realloc alone, from the first byte on.
GROWN_BYTEARRAY = textwrap.dedent(
    """
    def grow():
        data = bytearray()
        while len(data) < 60 * 1024 * 1024:
            data += bytes(65536)
        return data
    kept = grow()
    """
)


class PythonAllocatorTest(kt.TempDirTestCase):
    def test_objects_from_the_c_library_are_counted_without_a_warning(self):
        kt.require_build()
        for value in ("malloc", "malloc_debug", "pymalloc", None):
            with self.subTest(value):
                out = self.tmp / str(value)
                result = kt.run_korvane(GROWN_BYTEARRAY, env={"PYTHONMALLOC": value, "KORVANE_OUTPUT_PATH": str(out)})
                self.assertEqual(result.returncode, 0, kt.describe(result))
                self.assertNotIn("WARN", result.stderr)
                held = kt.peak_by_function(out, anywhere=True, unit=MiB).get("grow", 0)
                self.assertGreaterEqual(held, 60, result.stderr)
                self.assertLess(held, 60 * 1.125 + 2, result.stderr)


if __name__ == "__main__":
    unittest.main()
