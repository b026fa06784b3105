"""The report of a real profiled run, unpacked into the output directory:
the files the page embeds exist, the job id is escaped on the page, the
command is the user's, and the memory profile names the allocating function."""
import os
import pathlib
import re
import textwrap
import unittest

import korvane_testing as kt

MiB = 1024 * 1024

SCRIPT = textwrap.dedent(
    """
    import time

    def hold_memory():
        return [bytearray(4 * 1024 * 1024) for _ in range(10)]

    kept = hold_memory()
    time.sleep(0.3)
    """
)

JOB_ID = "<job & \"quoted\" 'single'>"
ARGUMENTS = ("--input", "a&b")


class ReportTest(kt.TempDirTestCase):
    def run_job(self, debug):
        out = self.tmp / ("out-debug" if debug else "out")
        script = self.tmp / "job.py"
        script.write_text(SCRIPT)
        old_umask = os.umask(0o022)
        try:
            result = kt.run_korvane(
                script, *ARGUMENTS, debug=debug, env={"KORVANE_OUTPUT_PATH": str(out), "KORVANE_JOB_ID": JOB_ID}
            )
        finally:
            os.umask(old_umask)
        self.assertEqual(result.returncode, 0, kt.describe(result))
        self.assertTrue((out / "index.html").is_file(), kt.describe(result))
        return out, result

    def check_report(self, out, result):
        page = (out / "index.html").read_text(encoding="utf-8")
        self.assertIn("<code>&lt;job &amp; &quot;quoted&quot; &#x27;single&#x27;&gt;</code>", page)
        self.assertNotIn(JOB_ID, page)
        # The command as the user ran it, without the launcher's own arguments.
        command = " ".join([kt.PYTHON, str(self.tmp / "job.py"), *ARGUMENTS]).replace("&", "&amp;")
        self.assertEqual(re.search(r"<p><b>Command:</b> <code>(.*)</code></p>", page).group(1), command)

        # Every file the page embeds lies beside it.
        embedded = re.findall(r'(?:data|src)="([^":]+)"', page)
        self.assertIn("peak-memory.svg", embedded)
        self.assertIn("performance/timeline_axis.svg", embedded)
        for name in embedded:
            self.assertTrue((out / name).is_file(), name)
        for name in ("peak-memory.prof", "peak-memory-reversed.svg", "performance.prof"):
            self.assertTrue((out / name).is_file(), name)

        prof = (out / "peak-memory.prof").read_text(encoding="utf-8")
        self.assertFalse(prof.endswith("\n"))
        held = sum(stack.weight for stack in kt.read_folded(out / "peak-memory.prof")
                   if any("hold_memory" in frame for frame in stack.frames))
        self.assertGreaterEqual(held, 35 * MiB, prof)

        svg = (out / "peak-memory.svg").read_text(encoding="utf-8")
        title = re.search(r"Peak tracked memory usage \((\d+\.\d) MiB\)", svg)
        self.assertIsNotNone(title)
        self.assertGreaterEqual(float(title.group(1)), 35.0)

        for path in out.rglob("*"):
            if path.is_file():
                self.assertEqual(path.stat().st_mode & 0o777, 0o644, path)

    def test_release_report(self):
        self.check_report(*self.run_job(debug=False))

    def test_debug_report(self):
        self.check_report(*self.run_job(debug=True))


if __name__ == "__main__":
    unittest.main()
