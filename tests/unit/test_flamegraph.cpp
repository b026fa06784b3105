// The flamegraph renderer: merging, layout options, XML safety and the
// document structure that the timeline post-processing edits.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "render/flamegraph.h"
#include "render/flamegraph_internal.h"
#include "test_flamegraph_support.h"

using namespace korvane::render;
using flamegraph_test::count_frames;
using flamegraph_test::drawn_frames;
using flamegraph_test::find_frame;

namespace {

// Every document a test renders is also checked by xmllint.
std::string render(const std::vector<std::string>& lines, const FlamegraphOptions& options = {}) {
  auto svg = render_flamegraph(lines, options);
  // On failure the error text goes into the test's failure message, and an empty document is
  // returned for the caller to search.
  EXPECT_TRUE(svg.ok()) << (svg.ok() ? "" : svg.error().to_string());
  if (!svg.ok()) return {};
  EXPECT_WELL_FORMED(svg.value());
  return svg.value();
}

// "(no error)" never equals an expected message, so a render that should fail but succeeds is
// reported.
std::string error_of(const std::vector<std::string>& lines, const FlamegraphOptions& options = {}) {
  auto svg = render_flamegraph(lines, options);
  return svg.ok() ? std::string("(no error)") : svg.error().to_string();
}

TEST(FlamegraphMerge, SortedModeMergesEqualStacksWhereverTheyAre) {
  // The two "a;b" lines merge even though "c" lies between them. a has 1 + 3 + 4 = 8 of the 10
  // samples (80%), and b has 4 (40%).
  auto frames = drawn_frames(render({"a;b 1", "c 2", "a;b 3", "a;c 4"}));
  EXPECT_EQ(count_frames(frames, "a"), 1u);
  EXPECT_EQ(count_frames(frames, "b"), 1u);
  EXPECT_EQ(find_frame(frames, "a")->title, "a (8 samples, 80.00%)");
  EXPECT_EQ(find_frame(frames, "b")->title, "b (4 samples, 40.00%)");
  EXPECT_EQ(find_frame(frames, "all")->title, "all (10 samples, 100.00%)");
}

// Sorting whole lines as text would put "a!;z" between "a" and "a;x" and
// split the frame "a" in two.
TEST(FlamegraphMerge, SortsFrameByFrameNotByLineText) {
  auto frames = drawn_frames(render({"a 1", "a!;z 1", "a;x 1"}));
  EXPECT_EQ(count_frames(frames, "a"), 1u);
  // a gets its own sample plus the one of "a;x", 2 of 3 or 66.67%, while "a!" is a frame of its
  // own.
  EXPECT_EQ(find_frame(frames, "a")->title, "a (2 samples, 66.67%)");
}

TEST(FlamegraphMerge, NoSortMergesOnlyAdjacentRunsInInputOrder) {
  FlamegraphOptions options;
  options.no_sort = true;
  // "b;x" and "b;y" are adjacent and share one b of 2 samples. The final "b" comes after "a" and
  // gets a second frame; the title and position checked belong to the first run.
  auto frames = drawn_frames(render({"b;x 1", "b;y 1", "a 1", "b 1"}, options));
  EXPECT_EQ(count_frames(frames, "b"), 2u);
  EXPECT_EQ(find_frame(frames, "b")->title, "b (2 samples, 50.00%)");
  // Input order is kept: the first b starts at the left edge, a after it.
  EXPECT_EQ(find_frame(frames, "b")->x, 0);
  EXPECT_LT(find_frame(frames, "b")->x, find_frame(frames, "a")->x);
}

TEST(FlamegraphMerge, FlameChartLaysLinesOutInReverseOrder) {
  FlamegraphOptions options;
  options.flame_chart = true;
  // The last input line starts at the left edge and the first line ends at the right.
  auto frames = drawn_frames(render({"newest 1", "middle 1", "oldest 1"}, options));
  EXPECT_EQ(find_frame(frames, "oldest")->x, 0);
  EXPECT_LT(find_frame(frames, "oldest")->x, find_frame(frames, "middle")->x);
  EXPECT_LT(find_frame(frames, "middle")->x, find_frame(frames, "newest")->x);
}

TEST(FlamegraphLayout, ReversedStackOrderPutsTheInnermostFrameNextToTheRoot) {
  FlamegraphOptions options;
  options.reverse_stack_order = true;
  options.inverted = true;
  // The stack is read innermost first, so inner sits next to the root. Inverted puts the root at
  // the top, so y grows with depth.
  auto frames = drawn_frames(render({"outer;middle;inner 1"}, options));
  EXPECT_LT(find_frame(frames, "all")->y, find_frame(frames, "inner")->y);
  EXPECT_LT(find_frame(frames, "inner")->y, find_frame(frames, "middle")->y);
  EXPECT_LT(find_frame(frames, "middle")->y, find_frame(frames, "outer")->y);
}

TEST(FlamegraphLayout, InvertedPutsTheRootOnTopOtherwiseAtTheBottom) {
  FlamegraphOptions options;
  // SVG y grows downwards, so by default the root has the largest y and each child sits above its
  // parent.
  auto upright = drawn_frames(render({"a;b 1"}, options));
  EXPECT_GT(find_frame(upright, "all")->y, find_frame(upright, "a")->y);
  EXPECT_GT(find_frame(upright, "a")->y, find_frame(upright, "b")->y);
  options.inverted = true;
  auto icicle = drawn_frames(render({"a;b 1"}, options));
  EXPECT_LT(find_frame(icicle, "all")->y, find_frame(icicle, "a")->y);
  EXPECT_LT(find_frame(icicle, "a")->y, find_frame(icicle, "b")->y);
}

TEST(FlamegraphLayout, FramesNarrowerThanTheMinimumWidthAreLeftOutWithTheirChildren) {
  FlamegraphOptions options;
  options.image_width = 120;  // 100 pixels for 1000 samples
  options.min_width = 0.5;
  // narrow has 4 of 1000 samples, 0.4 pixels, which is under the 0.5 minimum, so it and its child
  // are dropped. With a 0.2 minimum it is drawn.
  auto frames = drawn_frames(render({"wide 996", "narrow;child 4"}, options));
  EXPECT_NE(find_frame(frames, "wide"), nullptr);
  EXPECT_EQ(find_frame(frames, "narrow"), nullptr);
  EXPECT_EQ(find_frame(frames, "child"), nullptr);
  options.min_width = 0.2;
  EXPECT_NE(find_frame(drawn_frames(render({"wide 996", "narrow;child 4"}, options)), "narrow"), nullptr);
}

TEST(FlamegraphLayout, LabelsAreTruncatedToTheFrameWidth) {
  FlamegraphOptions options;
  options.image_width = 220;  // 200 pixels
  options.font_size = 10;
  options.font_width = 0.5;  // 5 pixels a character
  std::string long_name(100, 'x');
  // Across 21 samples on 200 pixels, the long name and short each get 95.24 pixels, and short fits
  // whole. tiny gets 9.52 pixels, room for (9.52 - 6) / 5 = 0.7 characters, so no label.
  auto frames = drawn_frames(render({long_name + " 10", "short 10", "tiny 1"}, options));
  // (95.24 - 6) / 5 = 17 characters: 15 kept and "..".
  EXPECT_EQ(find_frame(frames, long_name)->label, std::string(15, 'x') + "..");
  EXPECT_EQ(find_frame(frames, "short")->label, "short");
  EXPECT_EQ(find_frame(frames, "tiny")->label, "");
}

TEST(FlamegraphLayout, TruncationCountsCharactersNotBytes) {
  // Five é take ten bytes but are five characters, so they fit in 5. Six keep three plus "..", and
  // with room for only 2 nothing is shown.
  EXPECT_EQ(flamegraph_detail::truncate_label("ééééé", 5), "ééééé");
  EXPECT_EQ(flamegraph_detail::truncate_label("éééééé", 5), "ééé..");
  EXPECT_EQ(flamegraph_detail::truncate_label("abc", 2), "");
}

TEST(FlamegraphInput, MalformedInputIsAClearError) {
  struct Case {
    std::vector<std::string> lines;
    std::string error;
  };
  // Line numbers count from 1. The count must be all digits after the last space, and a value
  // beyond 64 bits is too large. 2^64 - 1 plus 1 overflows the total, while zero counts and blank
  // lines leave nothing to draw.
  const Case cases[] = {
      {{"a;b 1", "no-count"}, "line 2: no sample count after the last space"},
      {{"a;b 1x"}, "line 1: the sample count is not a whole number"},
      {{"a;b -1"}, "line 1: the sample count is not a whole number"},
      {{"a 99999999999999999999"}, "line 1: the sample count is too large"},
      {{"a 18446744073709551615", "b 1"}, "the sample counts add up to more than 2^64"},
      {{}, "No stack counts found"},
      {{"a 0", "", "  "}, "No stack counts found"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.lines), c.error) << c.lines.size();
}

TEST(FlamegraphInput, BadOptionsAreErrors) {
  // The width must exceed 20, so 20 itself fails. A NaN font size fails because it does not
  // compare as positive.
  FlamegraphOptions options;
  options.image_width = 20;
  EXPECT_EQ(error_of({"a 1"}, options), "the image width must be more than 20 pixels");
  options = {};
  options.font_size = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(error_of({"a 1"}, options), "the font size must be a positive number");
  options = {};
  options.frame_height = 0;
  EXPECT_EQ(error_of({"a 1"}, options), "the frame height must be a positive number");
}

TEST(FlamegraphInput, TheWeightFollowsTheLastSpaceAndEmptyStacksCountForTheRoot) {
  // Frame names may contain spaces because the count is taken after the last space. " 1" has an
  // empty stack, so its sample counts only for the root, and "a b 0" adds nothing: a b has 3 of 4,
  // 75%.
  auto frames = drawn_frames(render({"a b;c d 3", " 1", "a b 0"}));
  EXPECT_EQ(find_frame(frames, "a b")->title, "a b (3 samples, 75.00%)");
  EXPECT_NE(find_frame(frames, "c d"), nullptr);
  EXPECT_EQ(find_frame(frames, "all")->title, "all (4 samples, 100.00%)");
}

TEST(FlamegraphXml, HostileTextStaysWellFormed) {
  std::string invalid_utf8 = "bad\xff\xfe\xc3(\xed\xa0\x80\xf4\x90\x80\x80";
  std::string controls = std::string("ctl\x01\x02\x0b\x1f\x7f", 8) + "\uFFFE\uFFFF";
  // The lines mix markup, comment and CDATA delimiters, bytes that are not UTF-8, control
  // characters, the noncharacters U+FFFE and U+FFFF, a 5000-character frame, and text outside
  // ASCII.
  std::vector<std::string> lines = {
      "q\"uo'te;<script>alert(1)</script>;&amp;&lt; 5",
      invalid_utf8 + ";" + controls + " 4",
      "]]>;<!--;-->;<?pi?> 3",
      std::string(5000, 'L') + ";" + "日本語 😀 é 2",
  };
  FlamegraphOptions options;
  options.title = "<title> & \"quotes\" \x01";
  options.subtitle = "]]></text><script>";
  options.count_name = "<b>";
  options.font_type = "a\"b\\c</style>";
  options.frame_attributes["q\"uo'te"] = {{"class", "a\"b<c>&d'e\tf\ng"}};
  for (bool pretty : {false, true}) {
    options.pretty_xml = pretty;
    std::string svg = render(lines, options);
    EXPECT_EQ(svg.find("<script>alert"), std::string::npos);
    EXPECT_EQ(svg.find('\x01'), std::string::npos);
    EXPECT_EQ(svg.find("\xff"), std::string::npos);
    EXPECT_EQ(svg.find("\uFFFE"), std::string::npos);
    EXPECT_NE(svg.find("日本語 😀 é"), std::string::npos);  // non-ASCII written as it is
    // Each of the three bytes that cannot start or continue a valid sequence becomes its own
    // U+FFFD.
    EXPECT_NE(svg.find("bad\uFFFD\uFFFD\uFFFD("), std::string::npos);
    EXPECT_NE(svg.find("<title>q\"uo'te ("), std::string::npos);
    // Tab and newline in an attribute value are written as character references, because an XML
    // parser turns literal ones into spaces.
    EXPECT_NE(svg.find(R"(<g class="a&quot;b&lt;c&gt;&amp;d&apos;e&#9;f&#10;g">)"), std::string::npos);
  }
}

TEST(FlamegraphXml, EscapingOfSingleTexts) {
  // The second argument also escapes both quote characters, as attribute values need; text content
  // leaves them.
  EXPECT_EQ(xml_escape("a<b>&\"c'", false), "a&lt;b&gt;&amp;\"c'");
  EXPECT_EQ(xml_escape("a<b>&\"c'", true), "a&lt;b&gt;&amp;&quot;c&apos;");
  // Tab is kept, while backspace, which XML 1.0 does not allow, is dropped.
  EXPECT_EQ(xml_escape("tab\there\x08", false), "tab\there");
  EXPECT_EQ(xml_escape("\xe2\x82", false), "\uFFFD\uFFFD");  // truncated sequence
  EXPECT_EQ(xml_escape("\xc0\xaf", false), "\uFFFD\uFFFD");  // overlong "/"
  EXPECT_EQ(xml_escape("⟲ ok ⟲", false), "⟲ ok ⟲");
}

// The timeline writer edits the rendered text: it replaces "</svg></svg>" by
// its own closing content and unquotes the monospace font.
TEST(FlamegraphStructure, WhatTheTimelinePostProcessingReliesOn) {
  FlamegraphOptions options;
  options.title = "";
  options.font_type = "monospace";
  options.flame_chart = true;
  options.no_sort = true;
  // A flat background is one plain rgb fill, so the document has no gradient.
  options.background = Background::flat({252, 252, 252});
  // Each line is a frame name, a tab, and tab-separated name=value pairs.
  auto attributes = parse_frame_attributes("➤ CPU ➤\tclass=running-frame\n⧗ Waiting ⧗\tclass=waiting-frame\n");
  ASSERT_TRUE(attributes.ok());
  options.frame_attributes = attributes.value();
  // With no_sort the two identical CPU lines are adjacent and merge: 94 of 141 samples, 66.67%.
  std::string svg = render({"f;⧗ Waiting ⧗ 47", "f;g;➤ CPU ➤ 47", "f;g;➤ CPU ➤ 47"}, options);

  ASSERT_GE(svg.size(), 12u);
  // The inner frames element closes directly before the outer svg, with nothing between them.
  EXPECT_EQ(svg.substr(svg.size() - 12), "</svg></svg>");
  EXPECT_NE(svg.find("<svg id=\"frames\""), std::string::npos);
  EXPECT_NE(svg.find("font-family:\"monospace\";"), std::string::npos);
  EXPECT_NE(svg.find("<text id=\"title\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"rgb(252,252,252)\""), std::string::npos);
  EXPECT_EQ(svg.find("linearGradient"), std::string::npos);
  // Clicks go through the global zoom(), which a later script may replace.
  EXPECT_NE(svg.find("\nfunction zoom(node) {"), std::string::npos);
  EXPECT_NE(svg.find("if (g) zoom(g);"), std::string::npos);

  auto frames = drawn_frames(svg);
  EXPECT_EQ(find_frame(frames, "➤ CPU ➤")->attributes, " class=\"running-frame\"");
  EXPECT_EQ(find_frame(frames, "⧗ Waiting ⧗")->attributes, " class=\"waiting-frame\"");
  EXPECT_EQ(find_frame(frames, "f")->attributes, "");
  EXPECT_EQ(find_frame(frames, "➤ CPU ➤")->title, "➤ CPU ➤ (94 samples, 66.67%)");

  // Replacing the last twelve characters closes the inner svg, adds a style and a script that
  // redefines zoom, and closes the outer svg; the result must still parse.
  std::string edited = svg.substr(0, svg.size() - 12) +
                       "\n</svg>\n<style type=\"text/css\">\n.running-frame rect { fill: #b2b2ff; }\n</style>\n"
                       "<script type=\"text/ecmascript\"><![CDATA[\nfunction zoom(obj) {}\n]]></script>\n</svg>\n";
  EXPECT_WELL_FORMED(edited);
}

TEST(FlamegraphStructure, PrettyPrintingPutsElementsOnLinesOfTheirOwn) {
  FlamegraphOptions options;
  options.pretty_xml = true;
  std::string svg = render({"a;b 1"}, options);
  // Pretty output puts each closing tag on its own line, so the compact "</svg></svg>" does not
  // occur.
  EXPECT_EQ(svg.find("</svg></svg>"), std::string::npos);
  EXPECT_EQ(svg.substr(svg.size() - 14), "</svg>\n</svg>\n");
  EXPECT_NE(svg.find("  <g>\n    <title>a (1 samples, 100.00%)</title>\n    <rect "), std::string::npos);
}

TEST(FlamegraphStructure, TitleSubtitleAndCountNameAreShown) {
  FlamegraphOptions options;
  options.title = "Peak <memory>";
  options.subtitle = "sub & title";
  options.count_name = "bytes";
  // count_name replaces "samples" in titles, and counts get thousands separators: 1234567 is shown
  // as 1,234,567.
  std::string svg = render({"a 1234567"}, options);
  EXPECT_NE(svg.find(">Peak &lt;memory&gt;</text>"), std::string::npos);
  EXPECT_NE(svg.find("<text id=\"subtitle\""), std::string::npos);
  EXPECT_NE(svg.find(">sub &amp; title</text>"), std::string::npos);
  EXPECT_NE(svg.find("<title>a (1,234,567 bytes, 100.00%)</title>"), std::string::npos);
  options.subtitle.reset();
  EXPECT_EQ(render({"a 1"}, options).find("id=\"subtitle\""), std::string::npos);
}

TEST(FlamegraphColors, PalettesAndDiffusion) {
  using flamegraph_detail::frame_color;
  for (const char* name : {"a", "main.py:3 (f)", "zzz"}) {
    // Hot keeps red at 205 or more and blue at 55 or less for every name tried.
    Rgb hot = frame_color(name, Palette::Hot, false, 0.5);
    EXPECT_GE(hot.r, 205);
    EXPECT_LE(hot.b, 55);
    EXPECT_EQ(hot, frame_color(name, Palette::Hot, false, 0.01));  // share only matters with diffusion
    Rgb blue = frame_color(name, Palette::Blue, false, 0.5);
    EXPECT_GT(blue.b, blue.r);
  }
  // With diffusion a wide frame moves towards the palette's deepest colour.
  Rgb narrow = frame_color("x", Palette::Hot, true, 0.0);
  Rgb wide = frame_color("x", Palette::Hot, true, 1.0);
  // At share 0 diffusion changes nothing; at share 1 the green drops.
  EXPECT_EQ(narrow, frame_color("x", Palette::Hot, false, 1.0));
  EXPECT_LT(wide.g, narrow.g);
  EXPECT_EQ(frame_color("x", Palette::Hot, true, 0.3), frame_color("x", Palette::Hot, true, 0.3));
}

TEST(FlamegraphAttributes, ParsingAcceptsTabSeparatedPairs) {
  // Lines end at \n with a trailing \r removed, and blank lines are skipped. The frame name runs
  // to the first tab and may hold spaces, and quotes around a value are removed. "c" names class
  // twice, and the later value is kept.
  auto parsed = parse_frame_attributes("a b\tclass=x\tid=\"q r\"\r\n\nc\tclass=y\tclass=z");
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  const auto& map = parsed.value();
  ASSERT_EQ(map.size(), 2u);
  ASSERT_EQ(map.at("a b").size(), 2u);
  EXPECT_EQ(map.at("a b")[1].name, "id");
  EXPECT_EQ(map.at("a b")[1].value, "q r");
  ASSERT_EQ(map.at("c").size(), 1u);  // an element carries each attribute once
  EXPECT_EQ(map.at("c")[0].value, "z");
}

TEST(FlamegraphAttributes, MalformedLinesAreErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Line numbers count from 1. An attribute needs "=" and a name that is a valid XML name not
  // starting with "xml", so a leading digit or a space fails.
  const Case cases[] = {
      {"ok\tclass=a\nno tab", "frame attributes, line 2: no tab after the frame name"},
      {"a\tclass", "frame attributes, line 1: an attribute without \"=\""},
      {"a\t", "frame attributes, line 1: an attribute without \"=\""},
      {"a\t1x=y", "frame attributes, line 1: \"1x\" is not an attribute name"},
      {"a\tx y=z", "frame attributes, line 1: \"x y\" is not an attribute name"},
      {"a\txmlns=z", "frame attributes, line 1: attribute names starting with \"xml\" are reserved"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_frame_attributes(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().to_string(), c.error);
  }
}

}  // namespace
