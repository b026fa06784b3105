"""Opens the unpacked report page in headless Chromium (Debian's package) and
checks that the page and its graphs load from the report folder. Skipped
when Chromium is not installed. Name resolution is switched off, so the
page's links to public hosts fail at once and nothing leaves the machine."""
import html
import json
import re
import shutil
import subprocess
import textwrap
import unittest

import korvane_testing as kt
from test_jobs import HOLD_SCRIPT

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

# Loaded next to index.html: reports every flamegraph <object> of the page,
# whether the browser rendered it, and the root element of its file (fetched
# from the report folder when the browser has not rendered it, e.g. in a
# hidden tab).
CHECK_PAGE = textwrap.dedent(
    """
    <!DOCTYPE html><html><body>
    <iframe id="report" src="index.html" width="1280" height="1000"></iframe>
    <pre id="result">pending</pre>
    <script>
    function rootOf(path) {
      const request = new XMLHttpRequest();
      request.open("GET", path, false);
      request.send();
      const doc = new DOMParser().parseFromString(request.responseText, "image/svg+xml");
      return doc.querySelector("parsererror") ? "parsererror" : doc.documentElement.nodeName;
    }
    function check() {
      const doc = document.getElementById("report").contentDocument;
      const objects = [];
      for (const o of doc.querySelectorAll("object")) {
        const rendered = o.contentDocument && o.contentDocument.documentElement;
        objects.push({
          data: o.getAttribute("data"),
          type: o.getAttribute("type"),
          rendered: rendered ? rendered.nodeName : null,
          rects: rendered ? rendered.querySelectorAll("rect").length : 0,
          root: rootOf(o.getAttribute("data")),
        });
      }
      document.getElementById("result").textContent =
        JSON.stringify({title: doc.title, headings: doc.querySelectorAll("h1, h2").length, objects: objects});
    }
    window.addEventListener("load", () => setTimeout(check, 300));
    </script></body></html>
    """
)

# Sixteen threads whose timelines have from three to seven rows of frames;
# they end once the job's sampler has seen them all waiting.
SIXTEEN_THREADS_SCRIPT = kt.JOB_SAMPLED + textwrap.dedent(
    """
    import threading

    waiting, go = threading.Semaphore(0), threading.Event()

    def leaf():
        waiting.release()
        go.wait(60)

    def nested(depth):
        return nested(depth - 1) if depth else leaf()

    threads = [threading.Thread(target=nested, args=(i % 5,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        waiting.acquire()
    sampled()
    go.set()
    for t in threads:
        t.join()
    """
)

# Reports, for every thread timeline box of the page, how far below the box's
# visible part the lowest run-state frame (the thread's bottom row) ends;
# measured after the page's own sizing at load and one second later.
CHECK_TIMELINE_BOXES = textwrap.dedent(
    """
    <!DOCTYPE html><html><body>
    <iframe id="report" src="index.html" width="1280" height="1000"></iframe>
    <pre id="result">pending</pre>
    <script>
    function check() {
      const doc = document.getElementById("report").contentDocument;
      const boxes = [];
      for (const box of doc.querySelectorAll(".svg-container")) {
        const object = box.querySelector("object");
        const svg = object.contentDocument;
        let statusBottom = null;
        if (svg) {
          for (const rect of svg.querySelectorAll(".running-frame rect, .waiting-frame rect")) {
            statusBottom = Math.max(statusBottom || 0, rect.getBoundingClientRect().bottom);
          }
        }
        const objectTop = object.getBoundingClientRect().top - box.getBoundingClientRect().top - box.clientTop;
        boxes.push({
          data: object.getAttribute("data"),
          visible: box.clientHeight,
          object: object.offsetHeight,
          statusBottom: statusBottom === null ? null : objectTop + statusBottom,
        });
      }
      document.getElementById("result").textContent = JSON.stringify(boxes);
    }
    window.addEventListener("load", () => setTimeout(check, 2500));
    </script></body></html>
    """
)

# Shows one native-thread chart at two widths, as the report page stretches
# it, and reports the rendered size of each of its texts and the width of its
# x axis (its widest line); also the size of the chart's image on the page.
CHECK_NATIVE_CHART = textwrap.dedent(
    """
    <!DOCTYPE html><html><body style="margin: 0">
    <object id="wide" type="image/svg+xml" data="CHART" width="1400" height="288"></object>
    <object id="narrow" type="image/svg+xml" data="CHART" width="700" height="288"></object>
    <iframe id="report" src="index.html" width="1280" height="1000"></iframe>
    <pre id="result">pending</pre>
    <script>
    function sizes(id) {
      const svg = document.getElementById(id).contentDocument;
      const size = e => { const r = e.getBoundingClientRect(); return [r.width, r.height]; };
      return {
        texts: Array.from(svg.querySelectorAll("text")).map(t => [t.textContent].concat(size(t))),
        axis: Math.max(...Array.from(svg.querySelectorAll("line")).map(l => size(l)[0])),
      };
    }
    function check() {
      const image = document.getElementById("report").contentDocument.querySelector(".svg-container-2 img");
      document.getElementById("result").textContent = JSON.stringify({
        wide: sizes("wide"),
        narrow: sizes("narrow"),
        image: image ? [image.offsetWidth, image.offsetHeight] : null,
      });
    }
    window.addEventListener("load", () => setTimeout(check, 300));
    </script></body></html>
    """
)

# faulthandler's watchdog: a C thread that never runs Python code, so the
# report has a native-thread chart once the sampler has seen it.
WATCHDOG_SCRIPT = kt.JOB_SAMPLED + textwrap.dedent(
    """
    import faulthandler
    faulthandler.dump_traceback_later(600)
    sampled()
    faulthandler.cancel_dump_traceback_later()
    """
)


@unittest.skipIf(CHROMIUM is None, "chromium is not installed")
class BrowserTest(kt.TempDirTestCase):
    def chromium(self, *args):
        command = [
            CHROMIUM,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--user-data-dir=%s" % (self.tmp / "profile"),
            "--host-resolver-rules=MAP * ~NOTFOUND",
            "--allow-file-access-from-files",
            "--virtual-time-budget=10000",
        ] + list(args)
        return subprocess.run(command, capture_output=True, text=True, timeout=120)

    def test_report_page_and_graphs_load(self):
        out = self.tmp / "out"
        run = kt.run_korvane(HOLD_SCRIPT, env={"KORVANE_OUTPUT_PATH": str(out), "KORVANE_JOB_ID": "browser-job"})
        self.assertEqual(run.returncode, 0, kt.describe(run))
        (out / "check.html").write_text(CHECK_PAGE)

        browser = self.chromium("--dump-dom", (out / "check.html").as_uri())
        found = re.search(r'<pre id="result">(.*?)</pre>', browser.stdout, re.S)
        self.assertIsNotNone(found, browser.stderr[-3000:])
        page = json.loads(html.unescape(found.group(1)))

        self.assertIn("Korvane", page["title"])
        self.assertGreater(page["headings"], 0)
        by_file = {o["data"]: o for o in page["objects"]}
        for name in ("peak-memory.svg", "peak-memory-reversed.svg", "performance.svg",
                     "performance-reversed.svg", "performance/timeline_axis.svg", "performance/thread-1.svg"):
            self.assertIn(name, by_file, page)
            self.assertEqual(by_file[name]["type"], "image/svg+xml")
            self.assertEqual(by_file[name]["root"], "svg", by_file[name])
        # The visible memory flamegraph is drawn, with its frames.
        self.assertEqual(by_file["peak-memory.svg"]["rendered"], "svg")
        self.assertGreater(by_file["peak-memory.svg"]["rects"], 3)

        shot = self.tmp / "page.png"
        self.chromium("--window-size=1280,1600", "--screenshot=%s" % shot, (out / "index.html").as_uri())
        self.assertGreater(shot.stat().st_size, 10_000)

    def test_timeline_boxes_show_every_row(self):
        out = self.tmp / "out"
        run = kt.run_korvane(SIXTEEN_THREADS_SCRIPT, debug=True, env={"KORVANE_OUTPUT_PATH": str(out)})
        self.assertEqual(run.returncode, 0, kt.describe(run))
        (out / "check.html").write_text(CHECK_TIMELINE_BOXES)

        browser = self.chromium("--dump-dom", (out / "check.html").as_uri())
        found = re.search(r'<pre id="result">(.*?)</pre>', browser.stdout, re.S)
        self.assertIsNotNone(found, browser.stderr[-3000:])
        boxes = json.loads(html.unescape(found.group(1)))
        # The main thread and the sixteen workers.
        self.assertGreaterEqual(len(boxes), 17, boxes)
        for box in boxes:
            with self.subTest(box["data"]):
                self.assertIsNotNone(box["statusBottom"], box)
                self.assertLessEqual(box["statusBottom"], box["visible"] + 1, box)

    def test_native_thread_chart_stretches_its_plot_but_not_its_text(self):
        out = self.tmp / "out"
        run = kt.run_korvane(WATCHDOG_SCRIPT, debug=True, env={"KORVANE_OUTPUT_PATH": str(out)})
        self.assertEqual(run.returncode, 0, kt.describe(run))
        charts = sorted((out / "performance").glob("nativethreads-*.svg"))
        self.assertEqual(len(charts), 1, kt.describe(run))
        chart = charts[0].relative_to(out).as_posix()
        (out / "check.html").write_text(CHECK_NATIVE_CHART.replace("CHART", chart))

        browser = self.chromium("--dump-dom", (out / "check.html").as_uri())
        found = re.search(r'<pre id="result">(.*?)</pre>', browser.stdout, re.S)
        self.assertIsNotNone(found, browser.stderr[-3000:])
        result = json.loads(html.unescape(found.group(1)))

        wide, narrow = result["wide"], result["narrow"]
        # The plot follows the width it is given...
        self.assertAlmostEqual(wide["axis"] / narrow["axis"], 2.0, delta=0.05, msg=result)
        # ...while every label keeps its size.
        self.assertGreater(len(wide["texts"]), 10, result)
        self.assertEqual([t[0] for t in wide["texts"]], [t[0] for t in narrow["texts"]])
        for (text, wide_width, wide_height), (_, narrow_width, narrow_height) in zip(wide["texts"], narrow["texts"]):
            with self.subTest(text):
                self.assertGreater(wide_width, 0)
                self.assertAlmostEqual(wide_width, narrow_width, delta=1.0)
                self.assertAlmostEqual(wide_height, narrow_height, delta=1.0)
        # On the page the chart spans the page's width at its own height.
        width, height = result["image"]
        self.assertGreater(width, 1000, result)
        self.assertEqual(height, 288, result)


if __name__ == "__main__":
    kt.require_build()
    unittest.main()
