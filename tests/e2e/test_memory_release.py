"""Memory that leaves the tracker other than by a plain free or unmap on the
thread that made it: mappings resized or moved with mremap, and blocks and
mappings that a tracking thread hands to a thread that never tracks, which
then frees or unmaps them. Each test reads the peak of a real report."""
import re
import subprocess
import textwrap
import unittest

import korvane_testing as kt

MiB = 1024 * 1024


def peak_mib(result):
    return int(re.search(r"peak memory=(\d+) KiB", result.stderr).group(1)) / 1024


class ReleaseTestCase(kt.TempDirTestCase):
    @classmethod
    def setUpClass(cls):
        kt.require_build()

    def run_job(self, script, *args, debug=False):
        out = self.tmp / ("out-debug" if debug else "out")
        out.mkdir()
        result = kt.run_korvane(textwrap.dedent(script), *args, debug=debug, env={"KORVANE_OUTPUT_PATH": str(out)})
        self.assertEqual(result.returncode, 0, kt.describe(result))
        return peak_mib(result), kt.peak_by_function(out, anywhere=True, unit=MiB)


class RemapTest(ReleaseTestCase):
    # A map shrunk in place and one grown (and moved) are closed before the
    # peak; a third, grown from 64 to 256 MiB, is held at the peak beside a
    # 100 MiB block.
    SCRIPT = """
        import mmap
        MiB = 1024 * 1024
        def shrunk():
            m = mmap.mmap(-1, 64 * MiB)
            m.resize(16 * MiB)
            m.close()
        def moved():
            m = mmap.mmap(-1, 64 * MiB)
            m.resize(128 * MiB)
            m.close()
        def grown():
            m = mmap.mmap(-1, 64 * MiB)
            m.resize(256 * MiB)
            return m
        def block():
            return bytearray(100 * MiB)
        shrunk()
        moved()
        kept = grown()
        b = block()
        """

    def test_resized_mappings_count_at_their_new_size(self):
        peak, by_function = self.run_job(self.SCRIPT)
        self.assertGreaterEqual(peak, 356)
        self.assertLess(peak, 372)
        for function, held in (("shrunk", 0), ("moved", 0), ("grown", 256), ("block", 100)):
            with self.subTest(function):
                self.assertAlmostEqual(by_function.get(function, 0), held, delta=2)


# A library whose file name holds "libopenblas": the thread it starts never
# tracks, and frees and unmaps what it is handed.
HANDOVER_SOURCE = r"""
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>

struct handed { void* block; void* mapping; size_t length; };

static void* release(void* argument) {
  struct handed* h = argument;
  free(h->block);
  munmap(h->mapping, h->length);
  return NULL;
}

int release_on_own_thread(void* block, void* mapping, size_t length) {
  struct handed h = {block, mapping, length};
  pthread_t thread;
  if (pthread_create(&thread, NULL, release, &h) != 0) return -1;
  return pthread_join(thread, NULL);
}
"""


class HandoverTest(ReleaseTestCase):
    # 100 MiB from malloc and a 50 MiB mapping, both made while hand_over
    # runs, are released on the library's thread; 200 MiB come later.
    SCRIPT = """
        import ctypes, mmap, sys
        MiB = 1024 * 1024
        libc = ctypes.CDLL(None)
        libc.malloc.restype = ctypes.c_void_p
        libc.malloc.argtypes = [ctypes.c_size_t]
        libc.mmap.restype = ctypes.c_void_p
        libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                              ctypes.c_long]
        lib = ctypes.CDLL(sys.argv[1])
        lib.release_on_own_thread.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
        def hand_over():
            block = libc.malloc(100 * MiB)
            mapping = libc.mmap(None, 50 * MiB, mmap.PROT_READ | mmap.PROT_WRITE,
                                mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
            assert lib.release_on_own_thread(block, mapping, 50 * MiB) == 0
        def later():
            return bytearray(200 * MiB)
        hand_over()
        kept = later()
        """

    def test_frees_and_unmaps_on_a_thread_that_never_tracks_leave_the_tracker(self):
        source = self.tmp / "handover.c"
        source.write_text(HANDOVER_SOURCE)
        library = self.tmp / "libopenblas_handover.so"
        subprocess.run(["cc", "-O1", "-shared", "-fPIC", "-pthread", "-o", str(library), str(source)], check=True)
        for debug in (False, True):
            with self.subTest(debug=debug):
                peak, by_function = self.run_job(self.SCRIPT, library, debug=debug)
                self.assertGreaterEqual(peak, 200)
                self.assertLess(peak, 215)
                self.assertEqual(by_function.get("hand_over", 0), 0)
                self.assertAlmostEqual(by_function.get("later", 0), 200, delta=2)


if __name__ == "__main__":
    unittest.main()
