#pragma once
// One entry of the report page's timeline list: per process a heading, then
// its thread timelines, then its native-thread charts.
#include <string>
#include <variant>

namespace korvane::performance {

struct ProcessHeading {
  std::string text;
};
struct ThreadTimeline {
  std::string title;
  std::string path;
};
struct NativeThreadChart {
  std::string title;
  std::string path;
};
using TimelineHTMLElement = std::variant<ProcessHeading, ThreadTimeline, NativeThreadChart>;

}  // namespace korvane::performance
