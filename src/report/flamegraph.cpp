/*
 * Gives the report's flamegraph entry points fixed results: frame attributes parse to defaults,
 * rendering returns an error, and escaping returns the text unchanged.
 */
#include "report/flamegraph.h"

namespace korvane::report {

Result<FrameAttributes> parse_frame_attributes(std::string_view) { return FrameAttributes{}; }

Result<std::string> render_flamegraph(std::span<const std::string>, const FlamegraphOptions&) {
  return Error("flamegraph rendering is not available yet");
}

std::string xml_escape(std::string_view text, bool) { return std::string(text); }

}  // namespace korvane::report
