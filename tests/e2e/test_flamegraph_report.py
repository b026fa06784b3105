"""Flamegraphs of a real report: a job whose code lives in a file with markup
characters in its name, a non-ASCII function name and a tab-indented source
line holding ";" writes its report into an output directory; every SVG must be
well-formed XML and show the source line as written."""
import pathlib
import shutil
import subprocess
import unittest

import korvane_testing as kt

# The profiled code lives in its own file so that linecache can read it back.
MODULE = (
    "import time\n"
    "\n"
    "def naïve_分配():\n"
    "\theld = [bytearray(2 * 1024 * 1024) for _ in range(40)]; time.sleep(0.3)  # a;b\n"
    "\treturn held\n"
    "\n"
    "def spin():\n"
    "    total = 0\n"
    "    for i in range(3000000): total += i\n"
    "    return total\n"
)

MODULE_NAME = 'we<ir>d & "odd" \'name\'.py'

SCRIPT = r'''
import sys
path = sys.argv[1]
namespace = {"__name__": "profiled"}
exec(compile(open(path, encoding="utf-8").read(), path, "exec"), namespace)
kept = namespace["naïve_分配"]()
namespace["spin"]()
'''

SOURCE_LINE = "\u00a0" * 8 + "held\u00a0=\u00a0[bytearray(2\u00a0*\u00a01024"
ESCAPES = ("\u2800", "\u12e4", "\uff1b")


class FlamegraphReportTest(kt.TempDirTestCase):
    @classmethod
    def setUpClass(cls):
        kt.require_build()

    def run_job(self):
        module = self.tmp / MODULE_NAME
        module.write_text(MODULE, encoding="utf-8")
        out = self.tmp / "out"
        out.mkdir()
        result = kt.run_korvane(SCRIPT, module, env={"KORVANE_OUTPUT_PATH": str(out)}, timeout=60)
        self.assertEqual(result.returncode, 0, kt.describe(result))
        return out

    def test_report_flamegraphs(self):
        out = self.run_job()
        svgs = sorted(out.rglob("*.svg"))
        names = {p.relative_to(out).as_posix() for p in svgs}
        for expected in ("peak-memory.svg", "peak-memory-reversed.svg", "performance.svg",
                         "performance-reversed.svg"):
            self.assertIn(expected, names)

        if shutil.which("xmllint"):
            lint = subprocess.run(["xmllint", "--noout"] + [str(p) for p in svgs],
                                  capture_output=True, text=True)
            self.assertEqual(lint.returncode, 0, lint.stderr)

        memory = (out / "peak-memory.svg").read_text(encoding="utf-8")
        self.assertIn("naïve_分配", memory)
        self.assertIn(SOURCE_LINE, memory)
        self.assertIn("time.sleep(0.3)\u00a0\u00a0#\u00a0a;b", memory)
        self.assertIn('we&lt;ir&gt;d &amp; "odd" \'name\'.py:4 (naïve_分配)', memory)
        self.assertNotIn("we<ir>", memory)
        for svg in svgs:
            text = svg.read_text(encoding="utf-8")
            for escape in ESCAPES:
                self.assertNotIn(escape, text, svg.name)

        # The .prof files carry no source lines; the markup is written raw.
        prof = (out / "peak-memory.prof").read_text(encoding="utf-8")
        self.assertIn("we<ir>d & \"odd\" 'name'.py:4 (naïve_分配)", prof)
        self.assertNotIn("bytearray", prof)
        self.assertNotIn("\u2800", prof)


if __name__ == "__main__":
    unittest.main()
