"""The report's peak for repeating loops (tests/e2e/repeating_loops.py): each
turn keeps one object and drops temporaries beside it, so a sampler whose
samples followed the loop's phase would land on the same object of every
turn and miss the peak several-fold, the same way on every run.

The sampling error: each request is sampled with a chance that grows with
its size and then weighs its size over that chance, so with K MiB kept in
small objects one run's relative error is about sqrt(1 / K), whatever is
dropped beside them: at 256 MiB kept, 6.3 % a run and 3.6 % for the mean of
three. Each row's mean must lie within 16 % of tracemalloc's peak (traced
from the interpreter's start), each run within 32 %, and the mean error over
all rows within 5 %: no systematic sign."""
import concurrent.futures
import statistics
import unittest

import korvane_testing as kt
import repeating_loops as loops

KEPT_MIB = 256
RUNS = 3
ROW_TOLERANCE, RUN_TOLERANCE, OVERALL_TOLERANCE = 16.0, 32.0, 5.0


class RepeatingLoopsPeak:
    allocator = None

    def errors_of(self, name, kept_bytes, body):
        """The relative errors in percent of each run's peak."""
        truth = loops.tracemalloc_peak(body, KEPT_MIB, kept_bytes, self.allocator)
        peaks = [loops.report_peak(body, KEPT_MIB, kept_bytes, self.allocator, self.tmp / ("%s-%d" % (name, run)))
                 for run in range(RUNS)]
        return [100.0 * (peak - truth) / truth for peak in peaks]

    def test_peak_within_sampling_error_of_tracemalloc(self):
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            rows = {name: pool.submit(self.errors_of, name.replace(" ", "_"), kept, body)
                    for name, kept, body in loops.LOOPS}
            rows = {name: future.result() for name, future in rows.items()}
        table = "\n".join("%-40s mean %+6.1f%%  runs %s" % (name, statistics.mean(errors),
                                                            " ".join("%+.1f" % e for e in errors))
                          for name, errors in rows.items())
        for name, errors in rows.items():
            with self.subTest(name):
                self.assertLess(abs(statistics.mean(errors)), ROW_TOLERANCE, table)
                self.assertLess(max(abs(e) for e in errors), RUN_TOLERANCE, table)
        overall = statistics.mean(statistics.mean(errors) for errors in rows.values())
        self.assertLess(abs(overall), OVERALL_TOLERANCE, table)


class DefaultAllocatorTest(RepeatingLoopsPeak, kt.TempDirTestCase):
    allocator = "default"


class MallocAllocatorTest(RepeatingLoopsPeak, kt.TempDirTestCase):
    """PYTHONMALLOC=malloc: every object is a malloc or a realloc."""
    allocator = "malloc"


if __name__ == "__main__":
    kt.require_build()
    unittest.main()
