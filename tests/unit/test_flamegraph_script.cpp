// The flamegraph's embedded script, run in a headless browser: click-to-zoom,
// reset, search, and a later script replacing zoom(). Skipped where no
// browser is installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "render/flamegraph.h"

using namespace korvane::render;

namespace {

// Tries each name with the shell's "command -v" and returns the first found. An empty result makes
// SetUp skip the test.
std::string find_browser() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) return name;
  }
  return {};
}

// Collects the command's whole output until end of file. The exit status is ignored, and a failed
// popen gives an empty string.
std::string run(const std::string& command) {
  std::string output;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
  pclose(p);
  return output;
}

// Loads `svg` with `driver` appended as a last script; the driver writes its
// findings into the element "details", whose text is returned.
std::string run_in_browser(const std::string& browser, const std::string& svg, const std::string& driver) {
  // Cuts the SVG before its last "</svg>" and appends the driver as a load handler, so it runs
  // after the document's own scripts are defined. CDATA keeps the driver's '<' and '&' out of the
  // XML parsing.
  std::string document = svg.substr(0, svg.rfind("</svg>")) + "<script type=\"text/ecmascript\"><![CDATA[\n" +
                         "window.addEventListener('load', function () {\n" + driver + "\n});\n]]></script></svg>";
  // The 4 in mkstemps keeps the ".svg" suffix, so the browser loads the file as SVG.
  char path[] = "/tmp/korvane-flamegraph-script-XXXXXX.svg";
  int fd = mkstemps(path, 4);
  if (fd < 0) return "cannot create a temporary file";
  FILE* f = fdopen(fd, "wb");
  fwrite(document.data(), 1, document.size(), f);
  fclose(f);
  // "timeout 50" bounds a hung browser. --dump-dom prints the DOM after the scripts have run, so
  // the details text holds the driver's report.
  std::string dom = run("timeout 50 " + browser + " --headless --no-sandbox --disable-gpu --dump-dom file://" + path +
                        " 2>/dev/null");
  unlink(path);
  size_t start = dom.find("id=\"details\"");
  if (start == std::string::npos) return "no details element in the dumped document";
  // The result is the text from the first '>' after the details id up to the next "</text>".
  start = dom.find('>', start) + 1;
  return dom.substr(start, dom.find("</text>", start) - start);
}

// Helpers the drivers share: frames by name, their geometry and classes.
const char* DRIVER_PRELUDE = R"JS(
var out = [];
function frame(name) {
  var list = document.getElementById("frames").children;
  for (var i = 0; i < list.length; i++) if (list[i]._name === name) return list[i];
}
function state(name) {
  var g = frame(name), r = g.querySelector("rect");
  return name + ":" + r.getAttribute("x") + "/" + r.getAttribute("width") + "/" + (g.getAttribute("class") || "");
}
function click(name) {
  frame(name).querySelector("rect").dispatchEvent(new MouseEvent("click", {bubbles: true}));
}
function report() { document.getElementById("details").firstChild.nodeValue = out.join(" | "); }
)JS";

class FlamegraphScript : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_ = find_browser();
    if (browser_.empty()) GTEST_SKIP() << "no headless browser installed";
  }
  std::string browser_;
};

std::string render(const std::vector<std::string>& lines, const FlamegraphOptions& options = {}) {
  auto svg = render_flamegraph(lines, options);
  EXPECT_TRUE(svg.ok());
  return svg.ok() ? svg.value() : std::string();
}

// 8 samples over 1180 pixels: a 4 (b 3, c 1), d 4.
const std::vector<std::string> LINES = {"a;b 3", "a;c 1", "d 4"};

// Clicking b, which is 3 of 8 samples and 442.5 px wide, widens it to 1180. Its ancestors a and
// "all" become full-width parents, while c (1/8, 147.5 px) and d are hidden in place. The unzoom
// button loses its class while zoomed. Reset rewrites b and d with two decimals and hides the
// button again.
TEST_F(FlamegraphScript, ClickZoomsResetRestores) {
  std::string driver = std::string(DRIVER_PRELUDE) + R"JS(
click("b");
out.push(state("b"), state("a"), state("all"), state("c"), state("d"));
out.push(document.getElementById("unzoom").getAttribute("class"));
document.getElementById("unzoom").dispatchEvent(new MouseEvent("click", {bubbles: true}));
out.push(state("b"), state("d"), document.getElementById("unzoom").getAttribute("class"));
report();
)JS";
  FlamegraphOptions icicle;  // as the report's graphs
  icicle.inverted = true;
  EXPECT_EQ(run_in_browser(browser_, render(LINES, icicle), driver),
            "b:0.00/1180.00/ | a:0.00/1180.00/parent | all:0.00/1180.00/parent | c:442.5/147.5/hide | "
            "d:590/590/hide |  | b:0.00/442.50/ | d:590.00/590.00/ | hide");
}

// "^(a|b)$" matches a and its child b. b lies inside a, so the total is a's 4 of 8 samples, 50.0%.
// After the reset each fill equals the frame's stored _fill. "(" matches no name, so the Matched
// label is hidden.
TEST_F(FlamegraphScript, SearchHighlightsAndCountsNestedMatchesOnce) {
  std::string driver = std::string(DRIVER_PRELUDE) + R"JS(
search("^(a|b)$");
out.push(document.getElementById("matched").firstChild.nodeValue);
out.push(frame("b").querySelector("rect").getAttribute("fill"));
var before = frame("d").querySelector("rect").getAttribute("fill");
reset_search();
out.push(frame("b").querySelector("rect").getAttribute("fill") === frame("b")._fill);
out.push(frame("d").querySelector("rect").getAttribute("fill") === before);
search("(");  // not a valid expression: searched as plain text
out.push(document.getElementById("matched").getAttribute("class"));
report();
)JS";
  EXPECT_EQ(run_in_browser(browser_, render(LINES), driver), "Matched: 50.0% | rgb(230,0,230) | true | true | hide");
}

// The timeline page replaces zoom() by an empty function in a later script:
// clicks must then change nothing.
TEST_F(FlamegraphScript, ALaterZoomFunctionReplacesTheBuiltInOne) {
  // This declaration comes after the renderer's script, so it replaces zoom(). The driver,
  // appended later still, then clicks with no effect.
  std::string svg = render(LINES);
  svg = svg.substr(0, svg.rfind("</svg>")) +
        "<script type=\"text/ecmascript\"><![CDATA[\nfunction zoom(obj) {}\n]]></script></svg>";
  std::string driver = std::string(DRIVER_PRELUDE) + R"JS(
click("b");
out.push(state("b"), state("d"));
report();
)JS";
  // b and d keep the renderer's own numbers and classes, as in the unzoomed graph.
  EXPECT_EQ(run_in_browser(browser_, svg, driver), "b:0/442.5/ | d:590/590/");
}

}  // namespace
