/*
 * Builds the report's index.html as one string, appending fixed HTML, CSS and script texts in page
 * order and passing every ReportTemplate value through the HTML escaping helper on the way in. A
 * small Page builder holds the growing text: raw appends as given, text escapes first. Helper
 * functions write the job facts, each timeline element and each flamegraph block, and fill
 * replaces {name} markers in the fixed texts with link constants. Timelines and flamegraphs are
 * referenced by relative file names, so the page shows them only when those files sit beside it.
 */
#include "report/page.h"

#include <fmt/format.h>

#include <new>
#include <string_view>
#include <variant>

#include "core/escape.h"

namespace korvane::report {

namespace {

// Assets from a CDN that serves the npm package files unchanged; the
// integrity hashes are those of the files in the packages of these versions.
constexpr std::string_view FOUNDATION_CSS =
    R"HTML(<link rel="stylesheet" href="https://cdn.jsdelivr.net/npm/foundation-sites@6.7.4/dist/css/foundation.min.css" integrity="sha384-amcVvNHXnWYXZUrDw6vvXDHGauVAtED5XPLIkmSOO0n83xuXntAlc8fBQkjizLt5" crossorigin="anonymous">)HTML";
// Kept before FOUNDATION_JS in the page, because the Foundation script and the closing script's
// $(document).foundation() call both need jQuery loaded first.
constexpr std::string_view JQUERY =
    R"HTML(<script src="https://cdn.jsdelivr.net/npm/jquery@3.6.0/dist/jquery.min.js" integrity="sha384-vtXRMe3mGCbOeY7l30aIg8H9p3GdeSe4IFlP6G8JMa7o7lXvnz3GFKzPxzJdPfGK" crossorigin="anonymous"></script>)HTML";
constexpr std::string_view FOUNDATION_JS =
    R"HTML(<script src="https://cdn.jsdelivr.net/npm/foundation-sites@6.7.4/dist/js/foundation.min.js" integrity="sha384-hSrFuHFG94AMvSngvj7veESymunHuxMiX0gZpmZcsns3RjOe31ZUrmJBehnXwF+R" crossorigin="anonymous"></script>)HTML";

// These link constants go into href attributes and script strings unescaped, through fmt::format
// or fill, so they must hold no quote or angle bracket.
constexpr std::string_view DOCS_URL = "https://korvane.dev/docs/";
constexpr std::string_view SUPPORT_EMAIL = "support@korvane.dev";
constexpr std::string_view RUNTIME_ARTICLES_URL = "https://korvane.dev/articles/faster/";
constexpr std::string_view MEMORY_ARTICLES_URL = "https://korvane.dev/articles/memory/";
constexpr std::string_view LIMITATIONS_URL = "https://korvane.dev/docs/limitations/";
constexpr std::string_view RELEASE_NOTES_URL = "https://korvane.dev/docs/changelog/";
constexpr std::string_view PACKAGE_INDEX_URL = "https://pypi.org/pypi/korvane/json";

// The <head> opened here stays open through the inline style, script and asset tags, and
// render_report_page closes it just before <body>.
constexpr std::string_view HEAD_START = R"HTML(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
)HTML";

// Runs in the head, before the body exists, so it only defines functions and registers handlers.
// The load listener uses the capture phase because load events of <object> elements do not bubble
// to document. setTimeout runs loaded once more a second after the script runs, whatever the load
// events did.
constexpr std::string_view STYLE_AND_SCRIPT = R"HTML(<style>
body {
  font-family: 'Helvetica Neue','Arial Nova',Helvetica,Arial,sans-serif !important;
  line-height: 1.4 !important;
  font-size: 18px !important;
}
summary { text-decoration: underline; }
details { cursor: pointer; }
h1, h2, h3 { margin-top: 2rem !important; }
.svg-container { resize: vertical; overflow-y: scroll; height: fit-content; }
.svg-container-2 { padding: 10px; }
.slider-handle { box-shadow: 1px 1px 2px #666666; }
.timeline-headline { position: relative; margin-bottom: 10px; padding-bottom: 0px; margin-left: 10px; }
</style>
<script>
function compatRequestFullscreen(elem) {
  if (elem.requestFullscreen) {
    return elem.requestFullscreen();
  } else if (elem.webkitRequestFullscreen) {
    return elem.webkitRequestFullscreen();
  } else if (elem.mozRequestFullScreen) {
    return elem.mozRequestFullScreen();
  } else if (elem.msRequestFullscreen) {
    return elem.msRequestFullscreen();
  }
}
function fullScreen(id) {
  var elem = document.querySelector(id);
  var currentHeight = elem.style.height;
  elem.style.height = "100%";
  Promise.resolve(compatRequestFullscreen(elem)).finally(function () {
    elem.style.height = currentHeight;
  });
}
// Caps a timeline box at the height that shows its whole timeline, so that
// resizing cannot open empty space below it. Measured from the content, not
// from the box: an <object> that has not taken its SVG's size yet makes the
// box small, and a cap taken from the box then would stay.
function capHeight(elem) {
  var frame = elem.offsetHeight - elem.clientHeight;
  elem.style.maxHeight = (elem.scrollHeight + frame) + "px";
}
function loaded() {
  document.querySelectorAll(".svg-container").forEach(capHeight);
}
// Each timeline's <object> is measured again once it has loaded its SVG.
document.addEventListener("load", function (event) {
  var elem = event.target.parentElement;
  if (elem && elem.classList && elem.classList.contains("svg-container")) capHeight(elem);
}, true);
window.addEventListener("load", loaded);
setTimeout(loaded, 1000);
</script>
)HTML";

// {runtime_articles} is the only marker here; render_report_page fills it through fill before
// appending the text.
constexpr std::string_view TIMELINE_INTRO = R"HTML(<h2>Runtime performance: per-thread timeline</h2>
<details>
<summary>What information does this graph provide?</summary>
<p>Time runs from left to right, with one graph per thread. Each graph shows the callstack the thread was in and, at the bottom, whether it was running on the CPU or waiting: sleeping, waiting for a lock or a queue, or reading from a file or the network.</p>
<p>The graph is sampled: about 500 to 1000 samples are spread evenly over the job's runtime, so one sample may stand for a long stretch of time, while lines that run for longer are more likely to be sampled.</p>
<p>Each sample stands for about 47 ms of runtime of one live thread.</p>
<p>Each callstack ends with "CPU" when the thread was working, or "Waiting" when it was blocking or waiting on some operation.</p>
<p>Read <a href="{runtime_articles}">these articles</a> to learn how to reduce the runtime of your code.</p>
</details>
<details>
<summary>Tips and tricks</summary>
<ul>
<li>Drag the sliders on top to zoom in.</li>
<li>Hover over a frame to see the full text as a tooltip.</li>
<li>You can resize each thread timeline vertically by dragging the bottom-right corner.</li>
</ul>
</details>
)HTML";

// Leaves three <div> elements open (the outer box, the overflow clip and #timelineView), and
// render_report_page closes them after the timeline elements. The hidden inputs receive the slider
// handles' positions, which hookUpTimelineSlider reads.
constexpr std::string_view TIMELINE_HEADER = R"HTML(<div style="background-color: #fcfcfc; width: 100%;">
<div style="position: sticky; top: 0px; z-index: 1; background-color: #fcfcfc;">
<div style="padding-left: 10px; padding-right: 10px;">
<object type="image/svg+xml" data="performance/timeline_axis.svg" width="100%"></object>
</div>
<div style="padding-left: 10px; padding-right: 10px;">
<div class="slider" data-slider data-initial-start="0" data-initial-end="100" id="timelineSlider">
<span class="slider-handle" data-slider-handle role="slider" tabindex="1" aria-controls="timelineStartPercentage"></span>
<span class="slider-fill" data-slider-fill></span>
<span class="slider-handle" data-slider-handle role="slider" tabindex="1" aria-controls="timelineEndPercentage"></span>
<input type="hidden" id="timelineStartPercentage">
<input type="hidden" id="timelineEndPercentage">
</div>
</div>
</div>
<div style="overflow-x: hidden;">
<div id="timelineView" style="position: relative;">
)HTML";

// Holds two markers, {memory_articles} and {limitations}, and both are filled in a single fill
// call.
constexpr std::string_view MEMORY_INTRO = R"HTML(<br>
<h2>Memory profiling: combined flamegraph</h2>
<details>
<summary>What information does this graph provide?</summary>
<p>These graphs show how much memory was allocated at the moment of peak memory usage, and by which callstacks.</p>
<p>The wider and redder a bar, the more memory it stands for; a bar that spans the full width stands for all of it.</p>
<p>Left-to-right order has no meaning: it is not the order in which the code ran.</p>
<p>The first graph is the normal callgraph, with the outermost caller at the top. The second graph is reversed: it starts from the innermost function and goes upwards, which merges all calls of a function that is called from many places.</p>
<p>Read <a href="{memory_articles}">these articles</a> to learn how to reduce the memory use of your code.</p>
</details>
<details>
<summary>Known limitations</summary>
<p>OpenBLAS allocations are currently omitted, since they tend to be misleading; for more details see the <a href="{limitations}">known limitations documentation</a>.</p>
</details>
)HTML";

// Has no markers, so it is appended as it stands.
constexpr std::string_view RUNTIME_INTRO = R"HTML(<h2>Runtime performance: combined flamegraph</h2>
<details>
<summary>What information does this graph provide?</summary>
<p>This graph combines all the threads of the timeline above into one graph.</p>
<p>The wider a frame, the larger its share of the runtime; left-to-right order does not matter.</p>
<p><b>You usually don't want to use this graph for multithreaded or multiprocessing jobs; use the timeline instead if possible.</b> Adding threads that only wait in parallel shrinks the share of the other threads in this graph, even though they do not change performance.</p>
</details>
)HTML";

// Filled with the package index link, the escaped version and the release-notes link. The slider
// handler maps the kept percentage range onto the view. For start 20 and end 70, f is 0.5, so the
// view becomes 200% wide and is shifted by -40%. Each headline then gets left 20% of that wider
// view, which puts it back at the visible left edge.
constexpr std::string_view CLOSING_SCRIPT = R"HTML(<script>
(async function checkLatestVersion() {
  try {
    const response = await fetch("{package_index}");
    const data = await response.json();
    const latest = data.info.version;
    if (latest !== "{version}") {
      const span = document.getElementById("latestKorvaneVersion");
      span.textContent = "(Out-of-date; ";
      const link = document.createElement("a");
      link.href = "{release_notes}";
      link.textContent = "latest version is " + latest;
      span.appendChild(link);
      span.appendChild(document.createTextNode(")"));
    }
  } catch (e) {
    // No notice when the package index cannot be reached.
  }
})();
function hookUpTimelineSlider() {
  $("#timelineSlider").on("moved.zf.slider", function () {
    const s = parseFloat(document.getElementById("timelineStartPercentage").value);
    const e = parseFloat(document.getElementById("timelineEndPercentage").value);
    const f = (e - s) / 100.0;
    const w = 100.0 / f;
    const l = -1 * s / f;
    const view = document.getElementById("timelineView");
    view.style.width = w + "%";
    view.style.left = l + "%";
    document.querySelectorAll(".timeline-headline").forEach(function (elem) {
      elem.style.left = (-(l / w) * 100) + "%";
    });
  });
}
$(document).ready(function () {
  $(document).foundation();
  hookUpTimelineSlider();
});
</script>
)HTML";

// A fixed text with {name} markers replaced by (already safe) values.
std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  // Works on a copy, so text itself is left untouched.
  std::string out(text);
  // Pairs are applied in list order, so a later name's marker that appears inside an earlier value
  // would also be replaced.
  for (const auto& [name, value] : values) {
    std::string marker = "{" + std::string(name) + "}";
    // The next search starts just past the inserted value, so a value that contains its own marker
    // is not expanded again. For example, replacing {version} with 1.0 found at 40 resumes the
    // search at 43.
    for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + value.size())) {
      out.replace(at, marker.size(), value);
    }
  }
  return out;
}

// Accumulates the page in out; calls chain, and content reaches out strictly in call order.
struct Page {
  std::string out;
  Page& raw(std::string_view text) {
    out += text;
    return *this;
  }
  // The path every template value takes: escape::append_html writes the escaped form of value
  // straight into out.
  Page& text(std::string_view value) {
    escape::append_html(out, value);
    return *this;
  }
};

// Writes one timeline entry according to its alternative. A process heading becomes an <h4>. A
// thread timeline becomes an SVG <object> inside a resizable .svg-container, whose height the head
// script caps. A native thread chart becomes a plain <img> limited to 288 pixels.
void timeline_element(Page& page, const performance::TimelineHTMLElement& element) {
  if (auto* heading = std::get_if<performance::ProcessHeading>(&element)) {
    // The <hr> before each process heading and after each thread entry separates processes and
    // threads on the page.
    page.raw("<hr>\n<h4 class=\"timeline-headline\">").text(heading->text).raw("</h4>\n");
  } else if (auto* thread = std::get_if<performance::ThreadTimeline>(&element)) {
    page.raw("<h5 class=\"timeline-headline\">").text(thread->title).raw("</h5>\n");
    // The path is escaped because it sits inside a quoted attribute.
    page.raw("<div class=\"svg-container\"><object type=\"image/svg+xml\" data=\"")
        .text(thread->path)
        .raw("\" width=\"100%\"></object></div>\n<hr>\n");
  } else if (auto* chart = std::get_if<performance::NativeThreadChart>(&element)) {
    page.raw("<h5 class=\"timeline-headline\">").text(chart->title).raw("</h5>\n");
    page.raw("<div class=\"svg-container-2\"><img src=\"")
        .text(chart->path)
        .raw("\" width=\"100%\" style=\"max-height: 288px;\"></div>\n<hr>\n");
  }
}

// names and titles are fixed texts of this file, so they are not escaped.
void graph_block(Page& page, std::string_view name, std::string_view title) {
  // Only the normal memory graph starts expanded; every other block starts collapsed.
  bool open = name == "peak-memory";
  page.raw(open ? "<details open>\n" : "<details>\n");
  page.raw(fmt::format("<summary><b>{}</b></summary>\n", title));
  // {0} appears four times: the button's fullScreen selector must match the object's id, and both
  // the link and the object load name.svg relative to the page.
  page.raw(fmt::format(
      "<p style=\"text-align: center;\"><input type=\"button\" value=\"Full screen\" "
      "onclick=\"fullScreen('#{0}-svg')\"> &middot; <a href=\"{0}.svg\" target=\"_blank\">"
      "<button>Open in new window</button></a></p>\n"
      "<div><object type=\"image/svg+xml\" id=\"{0}-svg\" data=\"{0}.svg\" width=\"100%\"></object></div>\n",
      name));
  page.raw("</details>\n<br><br><br>\n");
}

// Writes the job and system facts; every value goes through text, and cpus is first turned into a
// decimal string.
void job_info(Page& page, const ReportTemplate& t) {
  page.raw("<h2>Job and system info</h2>\n");
  page.raw("<p><b>Korvane version:</b> ").text(t.version);
  // The closing script fills this empty span when the package index reports a version other than
  // t.version.
  page.raw(" <span id=\"latestKorvaneVersion\" style=\"color: #ee1111;\"></span></p>\n");
  page.raw("<p><b>Job ID:</b> <code>").text(t.job_id).raw("</code></p>\n");
  page.raw("<details>\n<summary>More details</summary>\n");
  page.raw("<p><b>Job started:</b> ").text(t.job_started).raw("</p>\n");
  page.raw("<p><b>Job finished:</b> ").text(t.job_finished).raw("</p>\n");
  page.raw("<p><b>Command:</b> <code>").text(t.command).raw("</code></p>\n");
  page.raw("<p><b>Hostname:</b> ").text(t.hostname).raw("</p>\n");
  page.raw("<p><b>Python version:</b> ").text(t.python_version).raw("</p>\n");
  page.raw("<p><b>OS:</b> ").text(t.os).raw("</p>\n");
  page.raw("<p><b>Available CPUs:</b> ").text(std::to_string(t.cpus));
  page.raw(
      "&nbsp;<small>(logical CPUs, including where relevant the impact of hyperthreading, "
      "schedaffinity, and cgroups/containers)</small></p>\n");
  page.raw("</details>\n<br>\n");
}

}  // namespace

// Appends the parts in a fixed page order. Any step can allocate, and only std::bad_alloc is
// caught and turned into an error, so a partial page is never returned.
Result<std::string> render_report_page(const ReportTemplate& t) {
  try {
    Page page;
    page.raw(HEAD_START);
    // The title shows the job's finish time, escaped like every template value.
    page.raw("<title>Korvane Profiling Report (").text(t.job_finished).raw(")</title>\n");
    page.raw(STYLE_AND_SCRIPT);
    // The stylesheet and both scripts load inside the head after the inline style, with jQuery
    // before the Foundation script.
    page.raw(FOUNDATION_CSS).raw("\n").raw(JQUERY).raw("\n").raw(FOUNDATION_JS).raw("\n");
    // Closes the head opened by HEAD_START; the grid-container div opened here stays open until
    // the very end.
    page.raw("</head>\n<body>\n<div class=\"grid-container\">\n");
    page.raw("<h1>Korvane Performance + Memory Profiling</h1>\n");
    // DOCS_URL and SUPPORT_EMAIL go into href attributes unescaped, as fixed texts.
    page.raw(
        fmt::format("<div class=\"callout primary\"><b>Need help, or does something look wrong?</b> "
                    "<a href=\"{}\">Read the documentation</a>, and if that doesn't help please "
                    "<a href=\"mailto:{}\">email me</a> and I'll try to help. I love questions!</div>\n",
                    DOCS_URL, SUPPORT_EMAIL));
    job_info(page, t);
    page.raw(fill(TIMELINE_INTRO, {{"runtime_articles", RUNTIME_ARTICLES_URL}}));
    page.raw(TIMELINE_HEADER);
    // Elements are written in the order the template holds them, all inside #timelineView, so the
    // slider's width and offset move them together.
    for (const auto& element : t.elements) timeline_element(page, element);
    // Closes the three <div> elements that TIMELINE_HEADER left open.
    page.raw("</div>\n</div>\n</div>\n");
    page.raw(fill(MEMORY_INTRO, {{"memory_articles", MEMORY_ARTICLES_URL}, {"limitations", LIMITATIONS_URL}}));
    // Each name must match an SVG file beside the page; the memory names match the files that
    // write_memory_profiling adds.
    graph_block(page, "peak-memory", "Normal memory graph");
    graph_block(page, "peak-memory-reversed", "Reversed memory graph");
    page.raw(RUNTIME_INTRO);
    graph_block(page, "performance", "Combined threads flamegraph");
    graph_block(page, "performance-reversed", "Reversed threads flamegraph");
    // The version goes into a JavaScript string: escaped, so it cannot end it.
    page.raw(fill(CLOSING_SCRIPT, {{"package_index", PACKAGE_INDEX_URL},
                                   {"version", escape::html(t.version)},
                                   {"release_notes", RELEASE_NOTES_URL}}));
    // Closes the grid-container div, the body and the html element opened earlier.
    page.raw("</div>\n</body>\n</html>\n");
    // Moving the builder's string avoids copying the whole page.
    return std::move(page.out);
  } catch (const std::bad_alloc&) {
    return Error("failed to render the report page: out of memory");
  }
}

}  // namespace korvane::report
