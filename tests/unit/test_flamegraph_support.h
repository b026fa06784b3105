#pragma once
// Helpers shared by the flamegraph tests: XML validity through xmllint and a
// small reader of the frames of a rendered SVG.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace flamegraph_test {

// xmllint's complaints about `svg`, or "" when it is well-formed.
inline std::string xmllint_errors(const std::string& svg) {
  char path[] = "/tmp/korvane-flamegraph-XXXXXX.svg";
  int fd = mkstemps(path, 4);
  if (fd < 0) return "cannot create a temporary file";
  FILE* f = fdopen(fd, "wb");
  fwrite(svg.data(), 1, svg.size(), f);
  fclose(f);
  std::string command = std::string("xmllint --noout ") + path + " 2>&1";
  std::string output;
  FILE* p = popen(command.c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
  int status = pclose(p);
  unlink(path);
  if (status != 0 && output.empty()) output = "xmllint failed with status " + std::to_string(status);
  return output;
}

#define EXPECT_WELL_FORMED(svg) EXPECT_EQ(::flamegraph_test::xmllint_errors(svg), "")

struct DrawnFrame {
  std::string attributes;  // of the <g>, as written
  std::string title;
  double x, y, width;
  std::string label;
};

inline std::vector<DrawnFrame> drawn_frames(const std::string& svg) {
  static const std::regex frame_re(
      R"re(<g([^>]*)>\s*<title>([^<]*)</title>\s*<rect x="([^"]*)" y="([^"]*)" width="([^"]*)"[^>]*/>\s*<text[^>]*>([^<]*)</text>\s*</g>)re");
  std::vector<DrawnFrame> out;
  for (std::sregex_iterator it(svg.begin(), svg.end(), frame_re), end; it != end; ++it) {
    const auto& m = *it;
    out.push_back({m[1], m[2], std::stod(m[3]), std::stod(m[4]), std::stod(m[5]), m[6]});
  }
  return out;
}

// The frame whose tooltip starts with `name` and " (".
inline const DrawnFrame* find_frame(const std::vector<DrawnFrame>& frames, const std::string& name) {
  for (const auto& f : frames) {
    if (f.title.rfind(name + " (", 0) == 0) return &f;
  }
  return nullptr;
}

inline size_t count_frames(const std::vector<DrawnFrame>& frames, const std::string& name) {
  size_t n = 0;
  for (const auto& f : frames) n += f.title.rfind(name + " (", 0) == 0;
  return n;
}

}  // namespace flamegraph_test
