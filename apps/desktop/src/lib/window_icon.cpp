/*
 * Draws the icon as 32 by 32 RGBA pixels, row by row from the top, with no image file. Each pixel
 * is tested at 4 by 4 points against shapes given in pixel coordinates: points in the tile set its
 * opacity, and the share of those also in the mark sets its grey.
 */
#include <algorithm>
#include <cmath>

#include "lib/context.hpp"

namespace corvel {
namespace {

constexpr int kSize = 32;
constexpr int kSamples = 4;  // per axis, for smooth edges

struct Point {
  double x, y;
};

// Signed distance to a rounded rectangle (negative inside).
double rounded_rect(Point p, double left, double top, double right, double bottom, double radius) {
  // The nearest point of the rectangle shrunk by the radius; clamp needs the radius to be at most
  // half of each side.
  const double cx = std::clamp(p.x, left + radius, right - radius);
  const double cy = std::clamp(p.y, top + radius, bottom - radius);
  const bool inside_core = p.x > left + radius && p.x < right - radius && p.y > top && p.y < bottom;
  const bool inside_band = p.y > top + radius && p.y < bottom - radius && p.x > left && p.x < right;
  if (inside_core || inside_band) {
    return -std::min({p.x - left, right - p.x, p.y - top, bottom - p.y});
  }
  return std::hypot(p.x - cx, p.y - cy) - radius;
}

// Distance to the stretch from a to b: t is the projection onto the line, held to 0..1 so that
// points past an end measure to that end. The two ends must differ, or the division is by zero.
double segment(Point p, Point a, Point b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// The white tile.
bool in_tile(Point p) { return rounded_rect(p, 1, 1, 31, 31, 7) <= 0; }

// The dark drawing: the balloon outline, its tail at the lower left, and a "C" inside.
bool in_mark(Point p) {
  const double balloon = rounded_rect(p, 6, 7, 26, 22, 4.5);
  // Only a band two units deep inside the edge counts, which leaves the balloon's middle white.
  if (balloon <= 0 && balloon >= -2) return true;
  if (segment(p, {10, 21}, {8.5, 26.5}) <= 1 || segment(p, {8.5, 26.5}, {15, 21.5}) <= 1) return true;
  const double dx = p.x - 16, dy = p.y - 14.5;
  const double ring = std::abs(std::hypot(dx, dy) - 3.8);
  const bool opening = dx > 0 && std::abs(dy) < dx * 0.9;
  return ring <= 1.1 && !opening;
}

}  // namespace

std::vector<std::uint8_t> draw_window_icon() {
  std::vector<std::uint8_t> rgba(kSize * kSize * 4);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      int tile = 0, mark = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Point p{x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples};
          if (in_tile(p)) {
            ++tile;
            if (in_mark(p)) ++mark;
          }
        }
      }
      // Divided by the tile's points, not all 16, so a pixel on the tile's rim fades through alpha
      // without changing its grey. With 8 dark points of 16 the shade is 255 - 0.5 * 239 = 135.5,
      // rounded to 136.
      const double dark = tile == 0 ? 0.0 : static_cast<double>(mark) / tile;
      const auto shade = static_cast<std::uint8_t>(std::lround(255.0 - dark * (255.0 - 16.0)));
      auto* pixel = &rgba[static_cast<std::size_t>((y * kSize + x) * 4)];
      pixel[0] = pixel[1] = pixel[2] = shade;
      pixel[3] = static_cast<std::uint8_t>(std::lround(255.0 * tile / (kSamples * kSamples)));
    }
  }
  return rgba;
}

}  // namespace corvel
