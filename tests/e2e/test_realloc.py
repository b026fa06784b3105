"""Memory resized by realloc: grown, shrunk, moved and freed blocks count at
their true size in the report's peak, in the default allocator mode (blocks
over 512 bytes) and in C code that calls realloc itself."""
import re
import textwrap
import unittest

import korvane_testing as kt

MiB = kt.MiB

# Every script defines `work()`, whose callstack is the one measured; it
# prints "TRUE <bytes>", the bytes the function holds at the peak as the
# interpreter or the C library counts them.
C_HELPERS = """
import ctypes
MiB = 1024 * 1024
libc = ctypes.CDLL(None)
for name in ("malloc", "realloc", "reallocarray"):
    getattr(libc, name).restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.realloc.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
libc.reallocarray.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
libc.malloc_usable_size.restype = ctypes.c_size_t
libc.malloc_usable_size.argtypes = [ctypes.c_void_p]
def big():
    # The peak comes here: 100 MiB held by another function.
    return bytearray(100 * MiB)
"""

# (name, script body, expected MiB under `work`, or None when the script
# prints the true figure, tolerance in MiB)
PATTERNS = [
    (
        "list append",
        """
        import sys
        def work():
            items = []
            for _ in range(12_000_000):
                items.append(None)
            print("TRUE", sys.getsizeof(items))
            return items
        kept = work()
        """,
        None,
        4,
    ),
    (
        "bytearray +=",
        """
        import sys
        def work():
            data = bytearray()
            chunk = b"x" * 65536
            while len(data) < 120 * 1024 * 1024:
                data += chunk
            print("TRUE", sys.getsizeof(data))
            return data
        kept = work()
        """,
        None,
        4,
    ),
    (
        "BytesIO writes",
        """
        import io
        def work():
            stream = io.BytesIO()
            chunk = b"y" * 65536
            for _ in range(1600):
                stream.write(chunk)
            print("TRUE", stream.getbuffer().nbytes)
            return stream
        kept = work()
        """,
        None,
        # The buffer's capacity lies up to 1/8 above what was written.
        15,
    ),
    (
        "os.read shrinks its buffer",
        """
        import os
        def work():
            reader, writer = os.pipe()
            chunks = []
            for _ in range(10_000):
                os.write(writer, b"0123456789")
                chunks.append(os.read(reader, 32768))
            return chunks
        kept = work()
        held = bytearray(100 * 1024 * 1024)
        """,
        0,
        # The 10,000 small blocks hold about 0.5 MiB: half a sample of about
        # 1 MiB on average (six or more: once in 70,000 runs); their 32 KiB
        # before the shrink would be 320 MiB.
        6,
    ),
]

C_PATTERNS = [
    (
        "C grow",
        """
        def work():
            p = libc.malloc(1024)
            return libc.realloc(p, 64 * MiB)
        kept = work()
        """,
        64,
    ),
    (
        "C shrink",
        """
        def work():
            p = libc.malloc(64 * MiB)
            return libc.realloc(p, 1024)
        kept = work()
        other = big()
        """,
        0,
    ),
    (
        "realloc(NULL, n)",
        """
        def work():
            return libc.realloc(None, 48 * MiB)
        kept = work()
        """,
        48,
    ),
    (
        "realloc(p, 0) frees",
        """
        def work():
            p = libc.malloc(40 * MiB)
            libc.realloc(p, 0)
        work()
        other = big()
        """,
        0,
    ),
    (
        "reallocarray",
        """
        def work():
            p = libc.malloc(1024)
            return libc.reallocarray(p, 1024, 32 * 1024)
        kept = work()
        """,
        32,
    ),
    *(
        (
            "moved and freed %d times" % times,
            """
            def work(times):
                for i in range(times):
                    p = libc.malloc((10 + i) * MiB)
                    q = libc.realloc(p, (50 + i) * MiB)
                    libc.free(q)
            work(%d)
            other = big()
            """ % times,
            0,
        )
        for times in (1, 30)
    ),
    (
        "failed growth keeps the block",
        """
        def work():
            p = libc.malloc(24 * MiB)
            assert not libc.realloc(p, 1 << 60)
            return p
        kept = work()
        """,
        24,
    ),
]


class ReallocPeakTest(kt.TempDirTestCase):
    def peak_of(self, script):
        out = self.tmp / "out"
        result = kt.run_korvane(textwrap.dedent(script), env={"KORVANE_OUTPUT_PATH": str(out)})
        self.assertEqual(result.returncode, 0, kt.describe(result))
        return result, kt.peak_by_function(out, anywhere=True, unit=MiB)

    def test_python_objects_resized_by_the_c_library(self):
        for name, body, expected, tolerance in PATTERNS:
            with self.subTest(name):
                result, by_function = self.peak_of(body)
                if expected is None:
                    expected = int(re.search(r"TRUE (\d+)", result.stdout).group(1)) / MiB
                self.assertAlmostEqual(by_function.get("work", 0), expected, delta=tolerance,
                                       msg=by_function)

    def test_c_code_that_calls_realloc(self):
        for name, body, expected in C_PATTERNS:
            with self.subTest(name):
                _, by_function = self.peak_of(C_HELPERS + textwrap.dedent(body))
                self.assertAlmostEqual(by_function.get("work", 0), expected, delta=2, msg=by_function)


if __name__ == "__main__":
    kt.require_build()
    unittest.main()
