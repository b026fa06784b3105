#pragma once
// The report page, index.html: job and system facts, the thread timelines
// with a zoom slider, and the memory and runtime flamegraphs, each embedded
// from the SVG files beside it.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "performance/timeline_html.h"

namespace korvane::report {

inline constexpr const char* KORVANE_VERSION = "2023.3.3";

struct ReportTemplate {
  std::string command;
  std::string job_finished;
  std::string job_id;
  std::string job_started;
  std::vector<performance::TimelineHTMLElement> elements;
  std::string version = KORVANE_VERSION;
  uint64_t cpus = 0;
  std::string python_version;
  std::string os;
  std::string hostname;
};

// Every interpolated value is HTML-escaped.
Result<std::string> render_report_page(const ReportTemplate& page);

}  // namespace korvane::report
