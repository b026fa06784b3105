// The report page: escaping of every interpolated value, the timeline
// markup, and which graph starts open.
#include <gtest/gtest.h>

#include <regex>

#include "core/escape.h"
#include "report/page.h"

using namespace korvane;
using namespace korvane::report;

namespace {

// Every text field holds characters that need escaping, so any field interpolated raw would show
// in the page.
ReportTemplate sample_page() {
  ReportTemplate t;
  t.command = "python job.py --filter 'a<b' && echo \"done\"";
  t.job_finished = "2026-12-14T10:00:00+00:00";
  t.job_id = "<script>alert('x')</script> & \"q\"";
  t.job_started = "2026-12-14T09:00:00+00:00";
  t.cpus = 12;
  t.python_version = "3.10.13 (main) [GCC 12.2.0]";
  t.os = "Debian GNU/Linux 12 (bookworm) (6.1.0)";
  t.hostname = "host<1>";
  return t;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character past each hit, so overlapping occurrences are counted too.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(HtmlEscape, ReplacesExactlyTheFiveSpecialCharacters) {
  // Only &, <, >, " and ' are replaced, while / and = pass through.
  EXPECT_EQ(escape::html("a&b<c>d\"e'f/g=h"), "a&amp;b&lt;c&gt;d&quot;e&#x27;f/g=h");
  // Bytes outside ASCII are left as they are, not turned into entities.
  EXPECT_EQ(escape::html("\xe2\x9e\xa4 plain"), "\xe2\x9e\xa4 plain");
}

TEST(ReportPage, EscapesEveryInterpolatedValue) {
  ReportTemplate t = sample_page();
  // One element of each kind the page renders: a process heading, a thread timeline and a native
  // thread chart, each with special characters in its text.
  t.elements = {performance::ProcessHeading{"Process <1> & co"},
                performance::ThreadTimeline{"Thread \"main\"", "performance/thread-1.svg?a=1&b=2"},
                performance::NativeThreadChart{"Native 'pool'", "performance/nativethreads-0.svg"}};
  std::string page = render_report_page(t).value();

  // The job id appears only escaped, inside the code element.
  EXPECT_NE(page.find("<code>&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt; &amp; &quot;q&quot;</code>"),
            std::string::npos);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("<code>python job.py --filter &#x27;a&lt;b&#x27; &amp;&amp; echo &quot;done&quot;</code>"),
            std::string::npos);
  EXPECT_NE(page.find("<b>Hostname:</b> host&lt;1&gt;"), std::string::npos);
  // The page title is built from the job's finish time.
  EXPECT_NE(page.find("<title>Korvane Profiling Report (2026-12-14T10:00:00+00:00)</title>"), std::string::npos);
  EXPECT_NE(page.find("<b>Available CPUs:</b> 12&nbsp;<small>"), std::string::npos);

  // A process heading opens a section: a rule followed by an h4.
  EXPECT_NE(page.find("<hr>\n<h4 class=\"timeline-headline\">Process &lt;1&gt; &amp; co</h4>"), std::string::npos);
  // A thread timeline is embedded as an SVG object. The & in its URL is escaped in the attribute,
  // and a rule closes the entry.
  EXPECT_NE(page.find("<h5 class=\"timeline-headline\">Thread &quot;main&quot;</h5>\n"
                      "<div class=\"svg-container\"><object type=\"image/svg+xml\" "
                      "data=\"performance/thread-1.svg?a=1&amp;b=2\" width=\"100%\"></object></div>\n<hr>"),
            std::string::npos);
  // A native thread chart uses an img with a capped height, inside a different container class
  // from thread timelines.
  EXPECT_NE(page.find("<h5 class=\"timeline-headline\">Native &#x27;pool&#x27;</h5>\n"
                      "<div class=\"svg-container-2\"><img src=\"performance/nativethreads-0.svg\" "
                      "width=\"100%\" style=\"max-height: 288px;\"></div>\n<hr>"),
            std::string::npos);
}

TEST(ReportPage, OnlyTheFirstMemoryGraphStartsOpen) {
  std::string page = render_report_page(sample_page()).value();
  EXPECT_EQ(count(page, "<details open>"), 1u);
  // The four graphs must appear in this order, each with its own fullscreen button.
  std::vector<std::string> graphs = {"peak-memory", "peak-memory-reversed", "performance", "performance-reversed"};
  size_t previous = 0;
  for (const auto& name : graphs) {
    SCOPED_TRACE(name);
    size_t at = page.find("id=\"" + name + "-svg\" data=\"" + name + ".svg\"");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, previous);
    // The nearest details element before the graph encloses it. 14 is the length of "<details
    // open>", so only the peak-memory graph may start open.
    size_t details = page.rfind("<details", at);
    EXPECT_EQ(page.compare(details, 14, "<details open>") == 0, name == "peak-memory");
    EXPECT_NE(page.find("fullScreen('#" + name + "-svg')"), std::string::npos);
    previous = at;
  }
}

TEST(ReportPage, EmptyTimelineStillShowsAxisAndSlider) {
  std::string page = render_report_page(sample_page()).value();
  // With no elements the timeline view is an empty div, while the axis image and both slider
  // inputs are still present.
  EXPECT_NE(page.find("<div id=\"timelineView\" style=\"position: relative;\">\n</div>"), std::string::npos);
  EXPECT_NE(page.find("data=\"performance/timeline_axis.svg\""), std::string::npos);
  EXPECT_NE(page.find("id=\"timelineSlider\""), std::string::npos);
  EXPECT_NE(page.find("id=\"timelineStartPercentage\""), std::string::npos);
  EXPECT_NE(page.find("id=\"timelineEndPercentage\""), std::string::npos);
}

TEST(ReportPage, LoadsPinnedAssetsWithIntegrityInOrder) {
  std::string page = render_report_page(sample_page()).value();
  // Matches an https asset whose integrity is sha384 (48 bytes, 64 base64 characters) and which is
  // loaded with crossorigin="anonymous". The capture is the URL.
  std::regex asset(
      R"re(<(?:link|script) [^>]*(?:href|src)="(https://[^"]+)" integrity="sha384-[A-Za-z0-9+/]{64}" crossorigin="anonymous")re");
  std::vector<std::string> urls;
  for (std::sregex_iterator it(page.begin(), page.end(), asset), end; it != end; ++it) {
    urls.push_back((*it)[1]);
  }
  // Exactly three pinned assets, the stylesheet before the two scripts and the first of those
  // before the second.
  ASSERT_EQ(urls.size(), 3u);
  EXPECT_NE(urls[0].find("foundation-sites@6.7.4/dist/css/foundation.min.css"), std::string::npos);
  EXPECT_NE(urls[1].find("jquery@3.6.0/dist/jquery.min.js"), std::string::npos);
  EXPECT_NE(urls[2].find("foundation-sites@6.7.4/dist/js/foundation.min.js"), std::string::npos);
  // The version shown and the package lookup URL are what the page's script compares to show the
  // out-of-date notice.
  EXPECT_NE(page.find("<b>Korvane version:</b> 2023.3.3 <span id=\"latestKorvaneVersion\""), std::string::npos);
  EXPECT_NE(page.find("/pypi/korvane/json"), std::string::npos);
}
