"""Repeating Python loops that keep one object per turn and drop temporaries
beside it, and how their whole-process peak compares between the report
and tracemalloc. The end-to-end test and bench/peak_accuracy share them.

Each body runs `work(TURNS)`, which keeps KEPT_BYTES a turn (about 1,000
bytes, or 100 KiB for the last row), and holds the result to the end."""
import math
import re
import textwrap

import korvane_testing as kt

MiB = kt.MiB

# (name, bytes kept a turn, script body): the body sees TURNS.
LOOPS = [
    ("bytes slice, no temporary", 1033, """
        def work(turns):
            data = bytes(range(256)) * 8
            kept = []
            for i in range(turns):
                rec = data[i % 1000:i % 1000 + 1000]
                kept.append(rec)
            return kept
        """),
    *(
        ("bytes slice + %s" % temporary, 1033, """
        def work(turns):
            data = bytes(range(256)) * 8
            kept = []
            for i in range(turns):
                rec = data[i %% 1000:i %% 1000 + 1000]
                tmp = %s
                kept.append(rec)
            return kept
        """ % temporary)
        for temporary in ("rec[:500]", "rec.upper()", "rec + rec[:500]", "rec * 2", "rec.hex()")
    ),
    ("formatted str", 1058, """
        PAD = "p" * 500
        def work(turns):
            return ["%s:%07d:%s" % (PAD, i, PAD) for i in range(turns)]
        """),
    ("dict", 1176, """
        KEYS = ["key%02d" % k for k in range(40)]
        def work(turns):
            kept = []
            for i in range(turns):
                kept.append(dict.fromkeys(KEYS, i))
            return kept
        """),
    ("list comprehension", 1080, """
        SOURCE = list(range(110))
        def work(turns):
            kept = []
            for i in range(turns):
                kept.append([x for x in SOURCE])
            return kept
        """),
    ("100 KiB kept + 300 KiB temporary", 100 * 1024, """
        def work(turns):
            kept = []
            for i in range(turns):
                kept.append(bytes(100 * 1024))
                tmp = bytes(300 * 1024)
            return kept
        """),
]

# Chunked loops, as a data job reads its input: each turn reads or slices a
# chunk, keeps a part of it and drops the chunk. A sample's weight that took
# in the bytes requested before it would move the kept parts' bytes onto the
# dropped chunks (and out of the peak).
# (name, bytes kept a turn, MiB kept in all, script body): the body sees TURNS.
CHUNKED = [
    *(
        ("f.read %s, keep %s" % (chunk_name, kept_name), kept, kept_mib, """
        def work(turns):
            kept = []
            with open("/dev/zero", "rb") as f:
                for i in range(turns):
                    chunk = f.read(%d)
                    kept.append(chunk[:%d])
            return kept
        """ % (chunk, kept))
        for chunk_name, chunk, kept_name, kept, kept_mib in (
            ("512 KiB", 512 * 1024, "10 KiB", 10 * 1024, 100),
            ("1 MiB", MiB, "100 KiB", 100 * 1024, 256),
            ("2 MiB", 2 * MiB, "200 KiB", 200 * 1024, 256),
            ("4 MiB", 4 * MiB, "50 KiB", 50 * 1024, 100),
            ("4 MiB", 4 * MiB, "1 MiB", MiB, 256),
        )
    ),
    ("16 MiB slices of a buffer, keep 512 KiB", 512 * 1024, 128, """
        BUFFER = bytes(32 * 1024 * 1024)
        def work(turns):
            kept = []
            for i in range(turns):
                start = (i * 4096) % (16 * 1024 * 1024)
                chunk = BUFFER[start:start + 16 * 1024 * 1024]
                kept.append(chunk[:512 * 1024])
            return kept
        """),
    ("mmap'd file in 4 MiB windows, keep 50 KiB", 50 * 1024, 100, """
        import mmap, tempfile
        def work(turns):
            kept = []
            with tempfile.TemporaryFile() as f:
                f.truncate(8 * 1024 * 1024)
                with mmap.mmap(f.fileno(), 0) as mapped:
                    for i in range(turns):
                        start = (i * 4096) % (4 * 1024 * 1024)
                        window = mapped[start:start + 4 * 1024 * 1024]
                        kept.append(window[:50 * 1024])
            return kept
        """),
    ("4 threads read 1 MiB, keep 100 KiB", 100 * 1024, 256, """
        import threading
        def read_chunks(turns, kept):
            with open("/dev/zero", "rb") as f:
                for i in range(turns):
                    chunk = f.read(1024 * 1024)
                    kept.append(chunk[:100 * 1024])
        def work(turns):
            kept = []
            threads = [threading.Thread(target=read_chunks, args=(turns // 4, kept)) for _ in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            return kept
        """),
]

ALLOCATORS = {"default": None, "malloc": "malloc"}


def sampling_error(kept_bytes, kept_mib):
    """One run's relative error (standard deviation) for a loop that keeps
    `kept_mib` MiB in objects of `kept_bytes`: each kept request of s bytes
    is sampled with the chance p = 1 - exp(-s / 1 MiB) and weighs s / p, so
    N of them add up to their bytes within sqrt((1/p - 1) / N); about
    sqrt(1 / K) for small objects at K MiB, none for objects of 2 MiB or
    more."""
    size = kept_bytes + 33  # a bytes object's header
    if size >= 2 * MiB:
        return 0.0
    chance = -math.expm1(-size / MiB)
    return math.sqrt((1 / chance - 1) / (kept_mib * MiB // kept_bytes))


def script(body, kept_mib, kept_bytes, tracemalloc=False):
    """The script of one loop keeping about `kept_mib` MiB; under tracemalloc
    it prints "TRACEMALLOC_PEAK <bytes>" at its end."""
    turns = kept_mib * MiB // kept_bytes
    text = textwrap.dedent(body) + "kept = work(%d)\n" % turns
    if tracemalloc:
        text = "import tracemalloc\n" + text + "print('TRACEMALLOC_PEAK', tracemalloc.get_traced_memory()[1])\n"
    return text


def allocator_env(allocator, env=None):
    env = dict(env or {})
    env["PYTHONMALLOC"] = ALLOCATORS[allocator]
    return env


def tracemalloc_peak(body, kept_mib, kept_bytes, allocator):
    """tracemalloc's peak in bytes, traced from the interpreter's start."""
    env = allocator_env(allocator, {"PYTHONTRACEMALLOC": "1"})
    result = kt.run_plain_python(script(body, kept_mib, kept_bytes, tracemalloc=True), env=env, timeout=600)
    if result.returncode != 0:
        raise AssertionError(kt.describe(result))
    return int(re.search(r"TRACEMALLOC_PEAK (\d+)", result.stdout).group(1))


def report_peak(body, kept_mib, kept_bytes, allocator, out, build_dir=None):
    """The peak in bytes that the profiled run's result line gives."""
    env = allocator_env(allocator, {"KORVANE_OUTPUT_PATH": str(out)})
    if build_dir is not None:
        env["KORVANE_BUILD_DIR"] = str(build_dir)
    result = kt.run_korvane(script(body, kept_mib, kept_bytes), env=env, timeout=600)
    if result.returncode != 0:
        raise AssertionError(kt.describe(result))
    return int(re.search(r"peak memory=(\d+) KiB", result.stderr).group(1)) * 1024

