// Runs the report page's closing script under node with a stubbed DOM: the
// zoom slider arithmetic and the out-of-date notice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "report/page.h"

using namespace korvane::report;

namespace {

// Node script with a stubbed DOM and $. fetch answers with the version given as argv[2], or throws
// for "unreachable". It evaluates the page script from argv[3] and runs its ready handler. Then it
// sets the slider to 25 and 75, fires the slider's moved event, and 10 ms later prints the view
// width, the view left, both headline offsets and the notice text, joined with |.
const char* HARNESS = R"JS(
const elements = {};
function element(id) {
  if (!elements[id]) {
    elements[id] = { id, style: {}, value: "", textContent: "", children: [],
                     appendChild(child) { this.children.push(child); } };
  }
  return elements[id];
}
const headlines = [{ style: {} }, { style: {} }];
const handlers = {};
let ready = null;
global.document = {
  getElementById: element,
  querySelectorAll: (selector) => (selector === ".timeline-headline" ? headlines : []),
  createElement: (tag) => ({ tag, style: {}, textContent: "" }),
  createTextNode: (text) => ({ text }),
};
global.$ = (target) => ({
  on: (event, handler) => { handlers[event] = handler; },
  ready: (handler) => { ready = handler; },
  foundation: () => {},
});
const latest = process.argv[2];
global.fetch = async (url) => {
  if (latest === "unreachable") throw new Error("offline");
  return { json: async () => ({ info: { version: latest } }), url };
};
eval(require("fs").readFileSync(process.argv[3], "utf8"));
ready();
element("timelineStartPercentage").value = "25";
element("timelineEndPercentage").value = "75";
handlers["moved.zf.slider"]();
setTimeout(() => {
  const view = element("timelineView").style;
  const span = element("latestKorvaneVersion");
  const notice = span.textContent + span.children.map((c) => c.textContent || c.text).join("");
  console.log([view.width, view.left, headlines[0].style.left, headlines[1].style.left, notice].join("|"));
}, 10);
)JS";

// The shell finds node on PATH.
bool node_available() { return std::system("command -v node >/dev/null 2>&1") == 0; }

std::string closing_script(const std::string& page) {
  size_t start = page.rfind("<script>");
  size_t end = page.rfind("</script>");
  // Takes the body between the last <script> and the last </script>, where 8 is the length of
  // "<script>". The page must end with an inline script.
  return page.substr(start + 8, end - start - 8);
}

// Renders a default page, writes the harness and the page's closing script to temporary files,
// runs node on them, and returns its output without the trailing newline.
std::string run_node(const std::string& latest) {
  ReportTemplate t;
  std::string page = render_report_page(t).value();
  auto dir = std::filesystem::temp_directory_path();
  // The process id in each file name keeps test processes running at the same time from sharing
  // files.
  std::string harness = (dir / ("page-harness-" + std::to_string(getpid()) + ".js")).string();
  std::string script = (dir / ("page-script-" + std::to_string(getpid()) + ".js")).string();
  std::ofstream(harness) << HARNESS;
  std::ofstream(script) << closing_script(page);
  // The version is passed single-quoted as the harness's first argument, so it must not itself
  // contain a quote.
  std::string cmd = "node " + harness + " '" + latest + "' " + script;
  std::string out;
  FILE* pipe = popen(cmd.c_str(), "r");
  std::array<char, 512> buf;
  while (pipe && fgets(buf.data(), buf.size(), pipe)) out += buf.data();
  if (pipe) pclose(pipe);
  // Both temporary files are removed whether or not node ran.
  std::filesystem::remove(harness);
  std::filesystem::remove(script);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

TEST(ReportPageScript, SliderZoomsAndNoticeShowsOnlyForAnotherVersion) {
  if (!node_available()) GTEST_SKIP() << "needs node";
  // 25 % to 75 %: view twice as wide, shifted by half, titles kept in view.
  EXPECT_EQ(run_node("2023.3.3"), "200%|-50%|25%|25%|");
  EXPECT_EQ(run_node("2024.1.0"), "200%|-50%|25%|25%|(Out-of-date; latest version is 2024.1.0)");
  // A failed fetch shows no notice, just as a matching version does.
  EXPECT_EQ(run_node("unreachable"), "200%|-50%|25%|25%|");
}
