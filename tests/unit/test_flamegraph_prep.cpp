// Choosing the callstacks worth drawing, folded lines of the memory report,
// the report's standard settings and the post-processing of rendered SVGs.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "render/flamegraph_prep.h"
#include "test_flamegraph_support.h"
#include "fake_function_locations.h"

using namespace korvane;
using namespace korvane::render;

namespace {

// Pairs each weight with its position, so the ids in a result show the input order the filter kept
// or changed.
std::vector<std::pair<int, uint64_t>> numbered(const std::vector<uint64_t>& weights) {
  std::vector<std::pair<int, uint64_t>> pairs;
  for (size_t i = 0; i < weights.size(); ++i) pairs.emplace_back(int(i), weights[i]);
  return pairs;
}

// The total that each case passes as the second argument, so the 99% cut is measured against
// exactly these weights.
uint64_t sum(const std::vector<uint64_t>& weights) {
  uint64_t total = 0;
  for (uint64_t w : weights) total += w;
  return total;
}

std::vector<uint64_t> concat(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The expected counts show the rules. Zero weights are dropped. Pairs are kept up to and including
// the one that takes the running sum above 99% of the total. Fewer than 100 are padded up to 100
// where enough non-zero pairs exist. The result is capped at 10000. For 1000 then 200 ones, the
// total is 1200 and 99% is 1188: 1000 + 188 only reaches 1188 at the 189th pair, and 1189 passes
// it at the 190th.
TEST(FilterToUsefulCallstacks, HowManyPairsComeOut) {
  struct Case {
    const char* what;
    std::vector<uint64_t> weights;
    size_t expected;
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"all zero", {0, 0, 0}, 0},
      {"150 of weight 1: the 149th crosses 99%", std::vector<uint64_t>(150, 1), 149},
      {"1000 then 200 of 1: crossing at the 190th", concat({1000}, std::vector<uint64_t>(200, 1)), 190},
      {"two heavy pairs, then padding to 100", concat({5000, 5000}, std::vector<uint64_t>(99, 1)), 100},
      {"never more than 10000", std::vector<uint64_t>(20000, 7), 10000},
      {"fewer than 100 in all", {5, 0, 3}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_to_useful_callstacks(numbered(c.weights), sum(c.weights)).size(), c.expected) << c.what;
  }
}

TEST(FilterToUsefulCallstacks, HeaviestFirstAndEqualWeightsInInputOrder) {
  // Weights 1, 3, 0, 1, 3 give ids 1 and 4 (weight 3), then ids 0 and 3 (weight 1), each tie kept
  // in input order. Id 2 has weight 0 and is dropped.
  auto out = filter_to_useful_callstacks(numbered({1, 3, 0, 1, 3}), 8);
  std::vector<std::pair<int, uint64_t>> expected = {{1, 3}, {4, 3}, {0, 1}, {3, 1}};
  EXPECT_EQ(out, expected);

  // All 20000 weights are equal, so the cap keeps the first 10000 ids, in order.
  auto many = filter_to_useful_callstacks(numbered(std::vector<uint64_t>(20000, 7)), 140000);
  ASSERT_EQ(many.size(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(many[size_t(i)].first, i);
}

using korvane::testing::FakeReader;

// Drops the frames before function 100 and reads bytecode index i as line i.
struct FakeCleaner : python::CallstackCleaner {
  // The stack is cleared before the push, so the frame of function 100 stays as the new first
  // frame. Frames 9, 100, 1, 2 become 100, 1, 2.
  python::Callstack cleanup(const python::Callstack& callstack) const override {
    std::vector<python::CallSiteId> calls;
    for (const auto& c : callstack.calls) {
      if (c.function.value == 100) calls.clear();
      calls.push_back({c.function, python::LineNumberInfo::line_number(uint32_t(c.line_number.as_bytecode_index()))});
    }
    return python::Callstack::from_vec(calls);
  }
};

TEST(FlamegraphCallstacks, LinesAreCleanedCallstacksWithTheirWeights) {
  auto reader = std::make_unique<FakeReader>();
  reader->entries[1] = {"f", "/src/a.py", "a.py"};
  reader->entries[2] = {"g", "/src/b.py", "b.py"};
  reader->entries[100] = {"__magic_korvane_profile", "/src/main.py", "main.py"};
  FakeCleaner cleaner;
  auto frame = [](uint64_t f, int32_t index) {
    return python::CallSiteId{python::FunctionId{f}, python::LineNumberInfo::bytecode_index(index)};
  };
  // The first stack loses frame 9 to the cleaner. The second, empty one is written as "[No Python
  // stack]" with its weight.
  std::vector<std::pair<python::Callstack, uint64_t>> weights = {
      {python::Callstack::from_vec({frame(9, 1), frame(100, 2), frame(1, 3), frame(2, 7)}), 123},
      {python::Callstack{}, 5},
  };
  FlamegraphCallstacks callstacks(std::move(weights), std::move(reader), cleaner);
  std::vector<std::string> plain = {"main.py:2 (__magic_korvane_profile);a.py:3 (f);b.py:7 (g) 123",
                                    "[No Python stack] 5"};
  // Each line is the frames as "short name:line (function)" joined by ';', then a space and the
  // weight.
  EXPECT_EQ(callstacks.to_lines(false), plain);
  // Without a running interpreter every source line is empty.
  EXPECT_EQ(callstacks.to_lines(true)[0],
            "main.py:2 (__magic_korvane_profile);\u2800;a.py:3 (f);\u2800;b.py:7 (g);\u2800 123");
  EXPECT_EQ(callstacks.to_lines(false), plain);  // may be called again
}

// Renders with a fixed title and count name, then checks the SVG with xmllint. On a renderer error
// it records the message and returns an empty string, so the caller's find() checks fail as well.
std::string flamegraph(const std::vector<std::string>& lines, bool reversed, bool post_process,
                       const std::string& subtitle = "the subtitle") {
  auto svg = get_flamegraph(lines, reversed, "Runtime flamegraph", subtitle, "samples", post_process);
  EXPECT_TRUE(svg.ok()) << (svg.ok() ? "" : svg.error().to_string());
  if (!svg.ok()) return {};
  EXPECT_WELL_FORMED(svg.value());
  return svg.value();
}

TEST(GetFlamegraph, TitleGainsReversedWhenReversed) {
  // Only the reversed call gets ", Reversed" appended to the title text.
  EXPECT_NE(flamegraph({"a 1"}, true, false).find(">Runtime flamegraph, Reversed</text>"), std::string::npos);
  EXPECT_NE(flamegraph({"a 1"}, false, false).find(">Runtime flamegraph</text>"), std::string::npos);
}

// The subtitle reaches the SVG only when post-processing is on. It then replaces the placeholder,
// and no copy of the placeholder is left. Without post-processing there is no subtitle element at
// all.
TEST(GetFlamegraph, SubtitleOnlyThroughThePlaceholderWhenPostProcessing) {
  std::string with = flamegraph({"a 1"}, false, true, "⟲ Left/right order ⟲");
  EXPECT_NE(with.find(">⟲ Left/right order ⟲</text>"), std::string::npos);
  EXPECT_EQ(with.find(SUBTITLE_PLACEHOLDER), std::string::npos);
  std::string without = flamegraph({"a 1"}, false, false);
  EXPECT_EQ(without.find("id=\"subtitle\""), std::string::npos);
  EXPECT_EQ(without.find("the subtitle"), std::string::npos);
}

// The subtitle is escaped on its way in, so markup in it cannot break (or
// add to) the document.
TEST(GetFlamegraph, SubtitleWithMarkupIsEscaped) {
  std::string svg = flamegraph({"a 1"}, false, true, "1 < 2 & </text><script>x</script>");
  EXPECT_NE(svg.find(">1 &lt; 2 &amp; &lt;/text&gt;&lt;script&gt;x&lt;/script&gt;</text>"), std::string::npos);
}

TEST(GetFlamegraph, SourceLineEscapesAreUndoneAfterRendering) {
  // A frame with a source line. The expected tooltip shows what each escape character becomes once
  // post-processing has run, and the checks below confirm that none of them is left in the output.
  std::string frame = "a.py:3 (f);\u2800\u12e4\u12e4\u12e4\u12e4x\u12e4=\u12e41\uff1b\u12e4y";
  std::string svg = flamegraph({frame + " 10"}, false, true);
  // "(10 samples" comes from the weight 10 and the helper's count name.
  EXPECT_NE(svg.find("<title>\u00a0\u00a0\u00a0\u00a0x\u00a0=\u00a01;\u00a0y (10 samples"), std::string::npos);
  EXPECT_EQ(svg.find("\u2800"), std::string::npos);
  EXPECT_EQ(svg.find("\u12e4"), std::string::npos);
  EXPECT_EQ(svg.find("\uff1b"), std::string::npos);
  // Without post-processing the text is the renderer's, escapes and all.
  EXPECT_NE(flamegraph({frame + " 10"}, false, false).find("\u2800"), std::string::npos);
}

TEST(GetFlamegraph, StandardSettings) {
  // The first argument adds ", Reversed" to the title. The last one decides whether the subtitle
  // is the placeholder; when it is false, the final check shows there is no subtitle at all.
  FlamegraphOptions o = standard_flamegraph_options(true, "T", "bytes", true);
  EXPECT_EQ(o.title, "T, Reversed");
  EXPECT_EQ(o.subtitle, std::string(SUBTITLE_PLACEHOLDER));
  EXPECT_EQ(o.count_name, "bytes");
  EXPECT_EQ(o.font_type, "monospace");
  EXPECT_EQ(o.font_size, 16);
  EXPECT_EQ(o.frame_height, 22);
  EXPECT_EQ(o.min_width, 0.2);
  EXPECT_TRUE(o.reverse_stack_order && o.inverted && o.color_diffusion && o.pretty_xml);
  EXPECT_EQ(o.palette, Palette::Hot);
  EXPECT_FALSE(o.no_sort || o.flame_chart);
  EXPECT_FALSE(standard_flamegraph_options(false, "T", "bytes", false).subtitle.has_value());
}

TEST(GetFlamegraph, RendererErrorsKeepTheirMessage) {
  // This calls get_flamegraph directly, because the helper would record the error as a failure.
  // "broken" has no space, so the renderer reports the second line.
  auto svg = get_flamegraph({"a;b 1", "broken"}, false, "t", "s", "samples", true);
  ASSERT_FALSE(svg.ok());
  EXPECT_EQ(svg.error().to_string(), "line 2: no sample count after the last space");
}

TEST(GetFlamegraphWithOptions, SubtitleWithoutPlaceholderChangesNothing) {
  // Default options carry no placeholder, so a subtitle passed with post-processing on leaves the
  // output exactly as the renderer wrote it.
  FlamegraphOptions options;
  auto plain = render_flamegraph(std::vector<std::string>{"a 1"}, options);
  auto svg = get_flamegraph_with_options({"a 1"}, true, options, std::string("unused"));
  ASSERT_TRUE(plain.ok() && svg.ok());
  EXPECT_EQ(svg.value(), plain.value());
}

}  // namespace
