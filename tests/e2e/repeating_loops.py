"""Repeating Python loops that keep one object per turn and drop temporaries
beside it, and how their whole-process peak compares between the report
and tracemalloc. The end-to-end test and bench/peak_accuracy share them.

Each body runs `work(TURNS)`, which keeps KEPT_BYTES a turn (about 1,000
bytes, or 100 KiB for the last row), and holds the result to the end."""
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

ALLOCATORS = {"default": None, "malloc": "malloc"}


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

