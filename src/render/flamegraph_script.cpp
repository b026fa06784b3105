// The script embedded in every flamegraph. It reads the settings from the
// globals `fontsize`, `fontwidth` and `inverted` that the document defines
// before it. A click on a frame calls the global `zoom`, so a later script
// may replace that function.
#include "render/flamegraph_internal.h"

namespace korvane::render::flamegraph_detail {

// Returns a view of a raw string literal, so the view stays valid for the whole program. Before
// any handler, init must run: it fills the globals from the elements with ids details, search,
// unzoom, matched and frames. It also stores on each direct child of frames its rect, text, x,
// width, y and fill as drawn, plus its name, which is the title cut at its last " (". Zoom, unzoom
// and search read only these stored values, so they always work from the original layout.
std::string_view script_text() {
  // Zoom scales by frameswidth / w0. Clicking a frame at x 300, width 150 in a 1200-wide graph
  // gives scale 8, so a child at x 330, width 30 is placed at 240, width 240. Rootward frames that
  // span the clicked frame become full-width parents, and all others are hidden. place keeps
  // floor((w - 6) / (fontsize * fontwidth)) characters, truncating as truncate_label does. An
  // invalid regexp is searched as literal text. Sorted spans merge so nested matches count once:
  // [0,100], [20,50], [150,200] cover 150, or 12.5% of 1200.
  return R"JS(
var details, searchbtn, unzoombtn, matchedtxt, frames, frameswidth, searching = false;

function init(evt) {
  details = document.getElementById("details").firstChild;
  searchbtn = document.getElementById("search");
  unzoombtn = document.getElementById("unzoom");
  matchedtxt = document.getElementById("matched");
  frames = document.getElementById("frames");
  frameswidth = frames.width.baseVal.value;
  each_frame(remember);
  frames.addEventListener("click", function (e) {
    var g = frame_of(e.target);
    if (g) zoom(g);
  });
  frames.addEventListener("mouseover", function (e) {
    var g = frame_of(e.target);
    if (g) details.nodeValue = g.querySelector("title").textContent;
  });
  frames.addEventListener("mouseout", function () { details.nodeValue = " "; });
  unzoombtn.addEventListener("click", function () { unzoom(); });
  searchbtn.addEventListener("click", function () { search_prompt(); });
  window.addEventListener("keydown", function (e) {
    if (e.keyCode === 114 || (e.ctrlKey && e.keyCode === 70)) {
      e.preventDefault();
      search_prompt();
    }
  });
}

function each_frame(f) {
  var list = frames.children;
  for (var i = 0; i < list.length; i++) f(list[i]);
}

function frame_of(node) {
  while (node && node.parentNode !== frames) node = node.parentNode;
  return node && node.tagName === "g" ? node : null;
}

// The name is the tooltip without its " (count, share)" suffix.
function remember(g) {
  var rect = g.querySelector("rect");
  var title = g.querySelector("title").textContent;
  var cut = title.lastIndexOf(" (");
  g._rect = rect;
  g._text = g.querySelector("text");
  g._name = cut >= 0 ? title.substring(0, cut) : title;
  g._x = parseFloat(rect.getAttribute("x"));
  g._w = parseFloat(rect.getAttribute("width"));
  g._y = parseFloat(rect.getAttribute("y"));
  g._fill = rect.getAttribute("fill");
}

function place(g, x, w) {
  g._rect.setAttribute("x", x.toFixed(2));
  g._rect.setAttribute("width", w.toFixed(2));
  g._text.setAttribute("x", (x + 3).toFixed(2));
  var max = Math.floor((w - 6) / (fontsize * fontwidth));
  var chars = Array.from(g._name);
  if (max < 3) g._text.textContent = "";
  else if (chars.length <= max) g._text.textContent = g._name;
  else g._text.textContent = chars.slice(0, max - 2).join("") + "..";
}

function zoom(node) {
  var x0 = node._x, w0 = node._w, y0 = node._y, eps = 0.0001;
  var scale = frameswidth / w0;
  unzoombtn.classList.remove("hide");
  each_frame(function (g) {
    var rootward = inverted ? g._y < y0 : g._y > y0;
    var covers = g._x <= x0 + eps && g._x + g._w >= x0 + w0 - eps;
    var inside = g._x >= x0 - eps && g._x + g._w <= x0 + w0 + eps;
    g.classList.remove("hide");
    g.classList.remove("parent");
    if (rootward && covers) {
      g.classList.add("parent");
      place(g, 0, frameswidth);
    } else if (!rootward && inside) {
      place(g, (g._x - x0) * scale, g._w * scale);
    } else {
      g.classList.add("hide");
    }
  });
}

function unzoom() {
  unzoombtn.classList.add("hide");
  each_frame(function (g) {
    g.classList.remove("hide");
    g.classList.remove("parent");
    place(g, g._x, g._w);
  });
}

function search_prompt() {
  if (searching) {
    reset_search();
    return;
  }
  var term = prompt("Enter a search term (regexp allowed, eg: ^ext4_)", "");
  if (term) search(term);
}

function reset_search() {
  searching = false;
  searchbtn.classList.remove("show");
  searchbtn.firstChild.nodeValue = "Search";
  matchedtxt.classList.add("hide");
  each_frame(function (g) { g._rect.setAttribute("fill", g._fill); });
}

function search(term) {
  var re;
  try {
    re = new RegExp(term);
  } catch (err) {
    re = new RegExp(term.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
  }
  var spans = [];
  each_frame(function (g) {
    if (!re.test(g._name)) return;
    g._rect.setAttribute("fill", "rgb(230,0,230)");
    spans.push([g._x, g._x + g._w]);
  });
  if (spans.length === 0) return;
  // Nested matches count once.
  spans.sort(function (a, b) { return a[0] - b[0]; });
  var covered = 0, end = -1;
  spans.forEach(function (s) {
    if (s[0] >= end) {
      covered += s[1] - s[0];
      end = s[1];
    } else if (s[1] > end) {
      covered += s[1] - end;
      end = s[1];
    }
  });
  searching = true;
  searchbtn.classList.add("show");
  searchbtn.firstChild.nodeValue = "Reset Search";
  matchedtxt.classList.remove("hide");
  matchedtxt.firstChild.nodeValue = "Matched: " + (100 * covered / frameswidth).toFixed(1) + "%";
}
)JS";
}

}  // namespace korvane::render::flamegraph_detail
