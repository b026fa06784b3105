// Frame colours: a palette hue varied by a hash of the frame's name, so that
// one function keeps its colour across graphs.
#include <algorithm>
#include <cmath>

#include "render/flamegraph_internal.h"

namespace korvane::render::flamegraph_detail {
namespace {

struct Variation {
  double v1, v2, v3;  // each in [0, 1)
};

// Fixed FNV-1a with three differently weighted folds; the same in every run.
Variation name_variation(std::string_view name) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : name) {
    h ^= uint8_t(c);
    h *= 0x100000001b3ULL;
  }
  auto part = [&](int shift) { return double((h >> shift) & 0xffff) / 65536.0; };
  return {part(0), part(21), part(42)};
}

struct Rgbf {
  double r, g, b;
};

Rgbf palette_color(Palette palette, Variation v) {
  switch (palette) {
    case Palette::Hot: return {205 + 50 * v.v3, 230 * v.v1, 55 * v.v2};
    case Palette::Mem: return {0, 190 + 50 * v.v2, 210 * v.v1};
    case Palette::Io: return {80 + 60 * v.v1, 80 + 60 * v.v1, 190 + 55 * v.v2};
    case Palette::Red: return {200 + 55 * v.v1, 50 + 80 * v.v1, 50 + 80 * v.v1};
    case Palette::Green: return {50 + 60 * v.v1, 200 + 55 * v.v1, 50 + 60 * v.v1};
    case Palette::Blue: return {80 + 60 * v.v1, 80 + 60 * v.v1, 205 + 50 * v.v1};
    case Palette::Aqua: return {50 + 60 * v.v1, 165 + 55 * v.v1, 165 + 55 * v.v1};
    case Palette::Yellow: return {175 + 55 * v.v1, 175 + 55 * v.v1, 50 + 20 * v.v1};
    case Palette::Purple: return {190 + 65 * v.v1, 80 + 60 * v.v1, 190 + 65 * v.v1};
    case Palette::Orange: return {190 + 65 * v.v1, 90 + 65 * v.v1, 0};
  }
  return {0, 0, 0};
}

uint8_t to_byte(double x) { return uint8_t(std::lround(std::clamp(x, 0.0, 255.0))); }

}  // namespace

Rgb frame_color(std::string_view name, Palette palette, bool diffusion, double share) {
  Rgbf c = palette_color(palette, name_variation(name));
  if (diffusion && std::isfinite(share)) {
    // Wide frames move towards the palette's deepest colour.
    Rgbf deep = palette_color(palette, {0, 0, 0});
    double k = 0.7 * std::sqrt(std::clamp(share, 0.0, 1.0));
    c = {c.r + (deep.r - c.r) * k, c.g + (deep.g - c.g) * k, c.b + (deep.b - c.b) * k};
  }
  return {to_byte(c.r), to_byte(c.g), to_byte(c.b)};
}

}  // namespace korvane::render::flamegraph_detail
