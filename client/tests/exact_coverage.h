// The reference the rasteriser is held against: for each pixel, the exact area of
// (polygons ∩ pixel square) counted with the polygons' winding, computed by clipping each
// polygon to the square (Sutherland-Hodgman) and adding the signed areas of what is left.
// Curves become polygons here by fine uniform subdivision.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "client/window/rasterizer.h"

namespace lumbrake::client::test_support {

using Polygon = std::vector<PathPoint>;

// The part of `polygon` where coordinate `axis` (0: x, 1: y) is >= bound (keep_above) or
// <= bound.
inline Polygon clip_half_plane(const Polygon& polygon, int axis, double bound, bool keep_above) {
  const auto value = [axis](const PathPoint& p) { return axis == 0 ? p.x : p.y; };
  const auto inside = [&](const PathPoint& p) {
    return keep_above ? value(p) >= bound : value(p) <= bound;
  };
  Polygon out;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const PathPoint& previous = polygon[(i + polygon.size() - 1) % polygon.size()];
    const PathPoint& current = polygon[i];
    if (inside(current) != inside(previous)) {
      const double t = (bound - value(previous)) / (value(current) - value(previous));
      out.push_back(
          {previous.x + t * (current.x - previous.x), previous.y + t * (current.y - previous.y)});
    }
    if (inside(current)) out.push_back(current);
  }
  return out;
}

inline double signed_area(const Polygon& polygon) {
  double twice = 0;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const PathPoint& a = polygon[i];
    const PathPoint& b = polygon[(i + 1) % polygon.size()];
    twice += a.x * b.y - b.x * a.y;
  }
  return twice / 2;
}

// Coverage of each cell of a width x height grid, row-major: |sum of the clipped signed areas|.
inline std::vector<double> exact_coverage(const std::vector<Polygon>& polygons, std::uint64_t width,
                                          std::uint64_t height) {
  std::vector<double> cells(width * height);
  for (std::uint64_t row = 0; row < height; ++row) {
    std::vector<Polygon> strips;
    for (const Polygon& polygon : polygons) {
      const auto y = static_cast<double>(row);
      strips.push_back(clip_half_plane(clip_half_plane(polygon, 1, y, true), 1, y + 1, false));
    }
    for (std::uint64_t column = 0; column < width; ++column) {
      const auto x = static_cast<double>(column);
      double area = 0;
      for (const Polygon& strip : strips) {
        if (strip.empty()) continue;
        area += signed_area(clip_half_plane(clip_half_plane(strip, 0, x, true), 0, x + 1, false));
      }
      cells[row * width + column] = std::abs(area);
    }
  }
  return cells;
}

// Appends the curve from polygon.back() through the control points to `to`, cut into
// `steps` pieces of equal parameter.
inline void append_quad(Polygon& polygon, PathPoint control, PathPoint to, int steps) {
  const PathPoint from = polygon.back();
  for (int i = 1; i <= steps; ++i) {
    const double t = static_cast<double>(i) / steps;
    const double u = 1 - t;
    polygon.push_back({u * u * from.x + 2 * u * t * control.x + t * t * to.x,
                       u * u * from.y + 2 * u * t * control.y + t * t * to.y});
  }
}

inline void append_cubic(Polygon& polygon, PathPoint c1, PathPoint c2, PathPoint to, int steps) {
  const PathPoint from = polygon.back();
  for (int i = 1; i <= steps; ++i) {
    const double t = static_cast<double>(i) / steps;
    const double u = 1 - t;
    polygon.push_back(
        {u * u * u * from.x + 3 * u * u * t * c1.x + 3 * u * t * t * c2.x + t * t * t * to.x,
         u * u * u * from.y + 3 * u * u * t * c1.y + 3 * u * t * t * c2.y + t * t * t * to.y});
  }
}

}  // namespace lumbrake::client::test_support
