"""The report's peak for chunked loops, as a data job reads its input: each
turn reads or slices a chunk of 512 KiB to 16 MiB, keeps a part of it and
drops the chunk. Every sampled request weighs its own bytes over its chance
of being sampled, so the kept parts count in full however large the chunks
dropped beside them; a weight that took in the bytes requested before it
would leave the kept parts out of the peak (45-91 % low) and name the chunk
reader as the holder.

Each row's median over RUNS runs must lie within three standard deviations
of one run's sampling error (repeating_loops.sampling_error) of tracemalloc's
peak, traced from the interpreter's start; the mean of the rows' errors must
show no systematic sign."""
import concurrent.futures
import math
import re
import statistics
import unittest

import korvane_testing as kt
import repeating_loops as loops

MiB = kt.MiB
RUNS = 3


class ChunkedLoopsPeak:
    allocator = None

    def row(self, name, kept_bytes, kept_mib, body):
        truth = loops.tracemalloc_peak(body, kept_mib, kept_bytes, self.allocator)
        tag = re.sub(r"\W+", "_", name)
        peaks = [loops.report_peak(body, kept_mib, kept_bytes, self.allocator, self.tmp / ("%s-%d" % (tag, run)))
                 for run in range(RUNS)]
        errors = [100.0 * (peak - truth) / truth for peak in peaks]
        return statistics.median(errors), errors, 100.0 * loops.sampling_error(kept_bytes, kept_mib)

    def test_peak_within_sampling_error_of_tracemalloc(self):
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            futures = {name: pool.submit(self.row, name, kept, mib, body) for name, kept, mib, body in loops.CHUNKED}
            rows = {name: future.result() for name, future in futures.items()}
        table = "\n".join("%-45s median %+6.1f%%  runs %s  (one run's error %.1f%%)" % (
            name, median, " ".join("%+.1f" % e for e in errors), sigma) for name, (median, errors, sigma) in rows.items())
        for name, (median, _, sigma) in rows.items():
            with self.subTest(name):
                self.assertLess(abs(median), 3 * sigma, table)
        # The median of three runs spreads about 0.67 of one run's error.
        overall = statistics.mean(median for median, _, _ in rows.values())
        overall_sigma = math.sqrt(sum((0.67 * sigma) ** 2 for _, _, sigma in rows.values())) / len(rows)
        self.assertLess(abs(overall), 3 * overall_sigma, table)


class DefaultAllocatorTest(ChunkedLoopsPeak, kt.TempDirTestCase):
    allocator = "default"


class MallocAllocatorTest(ChunkedLoopsPeak, kt.TempDirTestCase):
    """PYTHONMALLOC=malloc: every object is a malloc or a realloc."""
    allocator = "malloc"


# record() keeps 200 records of 1,000 bytes a turn, chunk() reads a 4 MiB
# chunk a turn and every 16th is kept: 128 MiB of records and 160 MiB of
# chunks at the peak, interleaved on one thread.
SHARES_SCRIPT = """
TURNS = 640
def record(i):
    return bytes(1000)
def chunk(f):
    return f.read(4 * 1024 * 1024)
def run():
    records, chunks = [], []
    with open("/dev/zero", "rb") as f:
        for i in range(TURNS):
            for j in range(200):
                records.append(record(i))
            data = chunk(f)
            if i % 16 == 0:
                chunks.append(data)
    return records, chunks
held = run()
"""
RECORD_BYTES = 640 * 200 * 1033
CHUNK = 4 * MiB + 33
KEPT_CHUNK_BYTES = 40 * CHUNK

# load() keeps 200 KiB of each 2 MiB chunk, 100 MiB in all, and drops it;
# then summarize() holds 40 MiB in 4 MiB blocks: the peak is load()'s.
FIRST_MOMENT_SCRIPT = """
def load():
    kept = []
    with open("/dev/zero", "rb") as f:
        for i in range(512):
            kept.append(f.read(2 * 1024 * 1024)[:200 * 1024])
    return kept
def summarize():
    return [bytearray(4 * 1024 * 1024) for i in range(10)]
data = load()
del data
summary = summarize()
"""


class PeakHoldersTest(kt.TempDirTestCase):
    """The functions the report names at the peak, and their bytes."""

    def peaks_by_function(self, script, anywhere=False, runs=RUNS):
        results = []
        for run in range(runs):
            out = self.tmp / ("run-%d" % run)
            result = kt.run_korvane(script, env={"KORVANE_OUTPUT_PATH": str(out)}, timeout=600)
            self.assertEqual(result.returncode, 0, kt.describe(result))
            results.append(kt.peak_by_function(out, anywhere=anywhere))
        return results

    def test_kept_records_and_kept_chunks_get_their_own_bytes(self):
        runs = self.peaks_by_function(SHARES_SCRIPT)
        records = statistics.median(run.get("record", 0) for run in runs)
        chunks = statistics.median(run.get("chunk", 0) for run in runs)
        sigma = loops.sampling_error(1000, RECORD_BYTES // MiB)
        self.assertAlmostEqual(records / RECORD_BYTES, 1.0, delta=3 * sigma, msg=runs)
        # 4 MiB reads are always sampled, at their own size; at the peak the
        # last chunk read, and the one before it while the next is read, may
        # be held too.
        self.assertGreaterEqual(chunks, KEPT_CHUNK_BYTES, runs)
        self.assertLessEqual(chunks, KEPT_CHUNK_BYTES + 2 * CHUNK, runs)

    def test_peak_is_the_first_and_larger_moment(self):
        runs = self.peaks_by_function(FIRST_MOMENT_SCRIPT, anywhere=True)
        loaded = statistics.median(run.get("load", 0) for run in runs)
        sigma = loops.sampling_error(200 * 1024, 100)
        self.assertAlmostEqual(loaded / (100 * MiB), 1.0, delta=3 * sigma, msg=runs)
        for run in runs:
            self.assertNotIn("summarize", run)


if __name__ == "__main__":
    kt.require_build()
    unittest.main()
