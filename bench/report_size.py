"""Time to write the report of a job with many sampled Python threads, and
the bytes written: runs bench/report_size_job.py under `bin/korvane run --api`
(release library), which starts one job, lets THREADS worker threads run
while about SAMPLES samples are taken, and times the job's finish (the report
written, packed into the archive and unpacked). Target: under 5 s.

  bench/report_size [BUILD_DIR] [THREADS] [SAMPLES]
"""
import pathlib
import sys

import benchlib

TARGET_SECONDS = 5
JOB = pathlib.Path(__file__).resolve().parent / "report_size_job.py"


def main(argv):
    build = argv[0] if argv else None
    threads, samples = (int(argv[1]) if len(argv) > 1 else 250), (int(argv[2]) if len(argv) > 2 else 80)
    side = benchlib.Launch(build).profiled(api=True).check()
    result = benchlib.figures(side.run(JOB, threads, samples).stdout)
    print("report of %d threads x %d samples: %d files, %d bytes (%d in thread timelines)" % (
        threads, samples, result["files"], result["bytes"], result["timelines"]))
    target = benchlib.Target("seconds to write, pack and unpack", result["seconds"], TARGET_SECONDS, " s", 2)
    return 0 if benchlib.all_met([target]) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
