"""The interposed allocation and mapping functions, driven through the
preloaded library from a profiled script that calls libc with ctypes.

The script's main thread tracks (korvane_initialize switched it on). Between
two ctypes calls the interpreter makes no malloc calls of its own, so with
the debug build's "fixed_sampling_threshold" failpoint, which makes every
countdown to the next sample 1 MiB long, the script steers the thread's
countdown exactly: a 1 MiB request always samples and starts the next
countdown. Without it each countdown is drawn at random: a call under test is
repeated until one of its blocks comes back padded to 16 KiB (sampled), and
the sections that need an exact countdown are left out. Either way a sampled
request reports its own weight, s / (1 - exp(-s / 1 MiB)).
"""
import errno
import json
import math
import os
import re
import subprocess
import tempfile
import unittest

import korvane_testing as kt

MiB = 1 << 20
MAP_FAILED = (1 << 64) - 1
ARENA_SIZE = 256 * 1024  # the interpreter's small-object arenas
MARK_BASE = 1000 * 4096 + 123  # odd mapping lengths that delimit sections


def weight(size):
    """A sampled request's weight: its size over its chance of being sampled."""
    return size / -math.expm1(-size / MiB)

SCRIPT = r"""
import ctypes, json, mmap, os, sys

libc = ctypes.CDLL(None, use_errno=True)
vp, sz, ci = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int
for name, restype, argtypes in [
    ("malloc", vp, [sz]), ("calloc", vp, [sz, sz]), ("aligned_alloc", vp, [sz, sz]),
    ("posix_memalign", ci, [ctypes.POINTER(vp), sz, sz]), ("free", None, [vp]),
    ("malloc_usable_size", sz, [vp]), ("memset", vp, [vp, ci, sz]),
    ("mmap", vp, [vp, sz, ci, ci, ci, ctypes.c_long]), ("mmap64", vp, [vp, sz, ci, ci, ci, ctypes.c_long]),
    ("munmap", ci, [vp, sz]),
]:
    getattr(libc, name).restype = restype
    getattr(libc, name).argtypes = argtypes

MiB = 1 << 20
PROT_RW = mmap.PROT_READ | mmap.PROT_WRITE
ANON = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS
results = {}
marks = [0]

def mark():
    # An anonymous mapping of an odd length that nothing else uses: its
    # report delimits a section in the state thread's trace.
    marks[0] += 1
    libc.mmap(None, MARK_BASE + marks[0], PROT_RW, ANON, -1, 0)

def section(name, **values):
    results[name] = dict(values, section=marks[0])

EXACT = os.environ.get("KORVANE_FAILPOINT") == "fixed_sampling_threshold"

def count_is(n):
    # With the countdowns fixed: leaves n bytes (< 1 MiB) of the thread's
    # countdown spent.
    if EXACT:
        libc.free(libc.malloc(MiB))
        if n:
            libc.free(libc.malloc(n))

def usable(p):
    return libc.malloc_usable_size(p) if p else 0

def sampled(make, release=libc.free):
    # The block of the call that samples: with the countdowns fixed, the
    # first (count_is made it so); otherwise the first padded one.
    while True:
        p = make()
        if EXACT or usable(p) >= 16384:
            return p
        release(p)

if EXACT:
    # The countdown: one byte short gives no sample, the next byte samples.
    count_is(MiB - 11)
    mark()
    short = libc.malloc(10)
    at_threshold = libc.malloc(1)
    mark()
    section("threshold", short=short, short_usable=usable(short), sampled=at_threshold,
            sampled_usable=usable(at_threshold))

count_is(MiB - 1)
mark()
ten = sampled(lambda: libc.malloc(10))
mark()
section("malloc_10", address=ten, usable=usable(ten))

# Dirty some heap first, so that zero-fill is not the heap's fresh state.
dirty = [libc.malloc(n) for n in (16384, 40000, 4000)]
for p, n in zip(dirty, (16384, 40000, 4000)):
    libc.memset(p, 0xFF, n)
for p in dirty:
    libc.free(p)
count_is(MiB - 4000)
mark()
small_calloc = sampled(lambda: libc.calloc(4, 1000))
mark()
section("calloc_small", address=small_calloc, usable=usable(small_calloc),
        zero=ctypes.string_at(small_calloc, 16384) == bytes(16384))
if EXACT:
    # Blocks of 16 KiB or more are the same whether sampled or not: only the
    # countdown tells which call sampled.
    count_is(MiB - 40000)
    mark()
    large_calloc = libc.calloc(4, 10000)
    mark()
    section("calloc_large", address=large_calloc, usable=usable(large_calloc),
            zero=ctypes.string_at(large_calloc, 40000) == bytes(40000))

count_is(MiB - 100)
mark()
aligned = sampled(lambda: libc.aligned_alloc(64, 100))
mark()
section("aligned_alloc", address=aligned, usable=usable(aligned))
# An alignment that is not a power of two: the C library rounds it up.
odd_plain = libc.aligned_alloc(24, 100)
count_is(MiB - 100)
odd_sampled = sampled(lambda: libc.aligned_alloc(24, 100))
section("aligned_alloc_odd", plain=odd_plain, sampled=odd_sampled, sampled_usable=usable(odd_sampled))
libc.free(odd_plain)
libc.free(odd_sampled)
codes = []

def memalign():
    result = vp(0)
    codes.append(libc.posix_memalign(ctypes.byref(result), 256, 100))
    return result.value

count_is(MiB - 100)
mark()
memaligned = sampled(memalign)
mark()
section("posix_memalign", address=memaligned, code=codes[-1], usable=usable(memaligned))

# Sampled calls that fail: nothing may be reported for them.
count_is(MiB - 1)
mark()
huge = libc.malloc(1 << 62)
mark()
section("failed_malloc", address=huge)
count_is(MiB - 1)
mark()
huge_calloc = libc.calloc(1 << 31, 1 << 31)
mark()
section("failed_calloc", address=huge_calloc)
count_is(MiB - 1)
mark()
bad_aligned = libc.aligned_alloc(64, 1 << 62)
mark()
section("failed_aligned_alloc", address=bad_aligned)
sentinel = vp(0x5A5A5000)
count_is(MiB - 1)
mark()
bad_code = libc.posix_memalign(ctypes.byref(sentinel), 3, 10)
mark()
section("failed_posix_memalign", code=bad_code, location=sentinel.value)

# free: reported by usable size alone (16 KiB or more), sampled or not.
below = libc.malloc(16000)
while usable(below) >= 16384:  # sampled (only without fixed countdowns)
    below = libc.malloc(16000)
unsampled_large = libc.malloc(16384)
mark()
libc.free(below)
libc.free(unsampled_large)
libc.free(ten)
libc.free(None)
mark()
section("free", large=unsampled_large, sampled=ten)

# Mappings: anonymous ones are reported one by one; file-backed and failed
# ones are not; munmap reports whatever it is asked to unmap.
path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mapped")
with open(path, "wb") as out:
    out.write(b"x" * 8192)
fd = os.open(path, os.O_RDONLY)
mark()
anon = libc.mmap(None, 10000, PROT_RW, ANON, -1, 0)
anon64 = libc.mmap64(None, 3 * 4096, PROT_RW, ANON, -1, 0)
file_backed = libc.mmap(None, 8192, mmap.PROT_READ, mmap.MAP_PRIVATE, fd, 0)
failed_anon = libc.mmap(None, 0, PROT_RW, ANON, -1, 0)
failed_errno = ctypes.get_errno()
partial = libc.munmap(anon64 + 4096, 4096)
unmapped_file = libc.munmap(file_backed, 8192)
mark()
section("mmap", anon=anon, anon64=anon64, file_backed=file_backed, failed_anon=failed_anon,
        failed_errno=failed_errno, partial_code=partial, unmapped_file=unmapped_file)
os.close(fd)

# A plain block comes back from the debug deliverable with its first and
# last requested byte cleared.
first = libc.malloc(64)
libc.memset(first, 0xFF, 64)
libc.free(first)
again = libc.malloc(64)
section("reuse", first=first, again=again, bytes=list(ctypes.string_at(again, 64)))

with open(sys.argv[1], "w") as out:
    json.dump(results, out)
""".replace("MARK_BASE", str(MARK_BASE))

COMMAND = re.compile(r"^COMMAND: (\w+)\(\w+ \{ (.*) \}\)$")


def parse_commands(stdout):
    """The traced commands, in order, as (name, fields) with the address and
    size fields parsed."""
    commands = []
    for line in stdout.splitlines():
        match = COMMAND.match(line)
        if match:
            fields = dict(re.findall(r"(address|size): (\d+)", match.group(2)))
            commands.append((match.group(1), {k: int(v) for k, v in fields.items()}))
    return commands


class InterposerRun:
    """One run of SCRIPT under one deliverable with the state thread's trace on."""

    def __init__(self, debug):
        with tempfile.TemporaryDirectory(prefix="korvane-interposer-") as directory:
            results = os.path.join(directory, "results.json")
            env = {"KORVANE_TRACE": "1"}
            if debug:
                env["KORVANE_FAILPOINT"] = "fixed_sampling_threshold"
            self.result = kt.run_korvane(SCRIPT, results, debug=debug, env=env)
            if not os.path.exists(results):
                raise AssertionError("the script wrote no results\n" + kt.describe(self.result))
            with open(results) as source:
                self.values = json.load(source)
        self.commands = parse_commands(self.result.stdout)

    def traced(self):
        return any(name == "AddAllocationCommand" for name, _ in self.commands)

    def _mark_position(self, number):
        for i, (name, fields) in enumerate(self.commands):
            if name == "AddMmapCommand" and fields["size"] == MARK_BASE + number:
                return i
        raise AssertionError("mark %d is missing from the trace" % number)

    def section(self, name):
        """The commands sent between the two marks that close section `name`,
        without the traffic of the interpreter's own small-object arenas."""
        end = self.values[name]["section"]
        window = self.commands[self._mark_position(end - 1) + 1 : self._mark_position(end)]
        return [(n, f) for n, f in window if not (n.endswith("MmapCommand") and f["size"] == ARENA_SIZE)]


def adds(commands):
    return [(f["address"], f["size"]) for n, f in commands if n == "AddAllocationCommand"]


class InterposerTestBase:
    DEBUG = False
    EXACT = False  # the debug build runs with every countdown 1 MiB long

    @classmethod
    def setUpClass(cls):
        kt.require_build()
        cls.run_ = InterposerRun(cls.DEBUG)

    def setUp(self):
        self.assertEqual(self.run_.result.returncode, 0, kt.describe(self.run_.result))
        self.v = self.run_.values

    def require_trace(self):
        if not self.run_.traced():
            self.skipTest("the state thread printed no trace of the sampled allocations")

    # Behaviour seen through the returned blocks.

    def test_threshold_and_padding(self):
        if self.EXACT:
            t = self.v["threshold"]
            self.assertLess(t["short_usable"], 16384)
            self.assertGreaterEqual(t["sampled_usable"], 16384)
        self.assertGreaterEqual(self.v["malloc_10"]["usable"], 16384)

    def test_calloc_padding_and_zero_fill(self):
        small = self.v["calloc_small"]
        self.assertGreaterEqual(small["usable"], 16384)
        self.assertTrue(small["zero"])
        if self.EXACT:
            large = self.v["calloc_large"]
            self.assertGreaterEqual(large["usable"], 40000)
            self.assertTrue(large["zero"])

    def test_alignment_kept_when_sampled(self):
        a, p = self.v["aligned_alloc"], self.v["posix_memalign"]
        self.assertEqual(a["address"] % 64, 0)
        self.assertGreaterEqual(a["usable"], 16384)
        self.assertEqual(p["code"], 0)
        self.assertEqual(p["address"] % 256, 0)
        self.assertGreaterEqual(p["usable"], 16384)

    def test_alignment_that_is_not_a_power_of_two(self):
        odd = self.v["aligned_alloc_odd"]
        for name in ("plain", "sampled"):
            self.assertIsNotNone(odd[name], name)
            self.assertEqual(odd[name] % 16, 0, name)
        self.assertGreaterEqual(odd["sampled_usable"], 16384)

    def test_failed_sampled_calls_return_failure(self):
        for name in ("failed_malloc", "failed_calloc", "failed_aligned_alloc"):
            self.assertIsNone(self.v[name]["address"], name)
        f = self.v["failed_posix_memalign"]
        self.assertEqual(f["code"], errno.EINVAL)
        self.assertEqual(f["location"], 0x5A5A5000)

    def test_mmap_results(self):
        m = self.v["mmap"]
        self.assertEqual(m["failed_anon"], MAP_FAILED)
        self.assertEqual(m["failed_errno"], errno.EINVAL)
        self.assertEqual((m["partial_code"], m["unmapped_file"]), (0, 0))

    def test_plain_block_probe_bytes(self):
        r = self.v["reuse"]
        self.assertEqual(r["first"], r["again"], "the freed block was not handed out again")
        if self.DEBUG:
            self.assertEqual((r["bytes"][0], r["bytes"][63]), (0, 0))
        else:
            self.assertEqual(r["bytes"][63], 0xFF)

    # Reports seen in the state thread's trace.

    def test_sampled_allocations_report_their_own_weight(self):
        """A sample reports its request's weight, not the block's size nor
        the bytes requested before it: with the countdowns fixed, the call
        that ends the countdown; otherwise whichever call was sampled."""
        self.require_trace()
        cases = [
            ("malloc_10", self.v["malloc_10"]["address"], 10),
            ("calloc_small", self.v["calloc_small"]["address"], 4000),
            ("aligned_alloc", self.v["aligned_alloc"]["address"], 100),
            ("posix_memalign", self.v["posix_memalign"]["address"], 100),
        ]
        if self.EXACT:
            cases += [("threshold", self.v["threshold"]["sampled"], 1),
                      ("calloc_large", self.v["calloc_large"]["address"], 40000)]
        for name, address, request in cases:
            with self.subTest(name):
                reported = adds(self.run_.section(name))
                if not self.EXACT:
                    # The interpreter's own calls between the tries may
                    # sample too.
                    reported = [(a, size) for a, size in reported if a == address]
                self.assertEqual(len(reported), 1, reported)
                self.assertEqual(reported[0][0], address)
                self.assertAlmostEqual(reported[0][1], weight(request), delta=1)

    def test_failed_sampled_calls_report_nothing(self):
        self.require_trace()
        for name in ("failed_malloc", "failed_calloc", "failed_aligned_alloc", "failed_posix_memalign"):
            with self.subTest(name):
                self.assertEqual(adds(self.run_.section(name)), [])

    def test_free_reports_blocks_of_16_kib_or_more(self):
        self.require_trace()
        f = self.v["free"]
        removes = [fields["address"] for n, fields in self.run_.section("free") if n == "RemoveAllocationCommand"]
        self.assertEqual(removes, [f["large"], f["sampled"]])

    def test_mmap_reports(self):
        self.require_trace()
        m = self.v["mmap"]
        reported = [(n, f["address"], f["size"]) for n, f in self.run_.section("mmap") if n.endswith("MmapCommand")]
        self.assertEqual(reported, [
            ("AddMmapCommand", m["anon"], 10000),
            ("AddMmapCommand", m["anon64"], 3 * 4096),
            ("RemoveMmapCommand", m["anon64"] + 4096, 4096),
            ("RemoveMmapCommand", m["file_backed"], 8192),
        ])


class ReleaseInterposerTest(InterposerTestBase, unittest.TestCase):
    DEBUG = False


class DebugInterposerTest(InterposerTestBase, unittest.TestCase):
    DEBUG = True
    EXACT = True


class NonPythonProcessTest(unittest.TestCase):
    """A preloaded program that never starts the profiler passes through."""

    def test_threaded_program_runs_unchanged(self):
        kt.require_build()
        lines = "".join("%d\n" % ((i * 7919) % 100003) for i in range(200000))
        expected = subprocess.run(["sort", "-n"], input=lines, capture_output=True, text=True, check=True).stdout
        for debug in (False, True):
            with self.subTest(debug=debug):
                env = dict(os.environ, LD_PRELOAD=str(kt.library(debug)))
                out = subprocess.run(["sort", "-n", "--parallel=4", "-S", "4M"], input=lines, env=env,
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(out.stdout, expected)


if __name__ == "__main__":
    unittest.main()
