// The glyph rasteriser: the area that a closed outline covers in each cell of a pixel grid.
//
// Every line of the outline (curves are flattened into lines first) adds, to each cell it
// crosses, the signed area it encloses towards the right edge of the cell and carries the rest of
// its height to the next cell. A running sum over the whole grid in row-major order then gives
// each cell's coverage, the integral of the outline's winding number over the cell; the grid
// holds its absolute value, which is not clamped: where two contours of the same direction
// overlap, a cell is covered twice.
//
// Thread safety: pure functions and value types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumbrake::client {

struct PathPoint {
  double x = 0;
  double y = 0;
};

// Closed contours of lines, quadratic and cubic Bézier curves. Each move_to starts a contour;
// every contour is closed by a line back to its start.
class Path {
 public:
  enum class Verb : std::uint8_t { move_to, line_to, quad_to, cubic_to };

  struct Bounds {
    double x_min = 0;
    double y_min = 0;
    double x_max = 0;
    double y_max = 0;
  };

  void move_to(PathPoint to);
  void line_to(PathPoint to);
  void quad_to(PathPoint control, PathPoint to);
  void cubic_to(PathPoint control1, PathPoint control2, PathPoint to);

  bool empty() const { return verbs_.empty(); }
  const std::vector<Verb>& verbs() const { return verbs_; }
  const std::vector<PathPoint>& points() const { return points_; }  // 1, 1, 2 or 3 per verb

  // The control box: the smallest rectangle that holds every point, control points included.
  // All zero for an empty path.
  Bounds control_box() const;

 private:
  std::vector<Verb> verbs_;
  std::vector<PathPoint> points_;
};

// Where path coordinates land on the grid: (x, y) -> (offset_x + x * scale_x,
// offset_y + y * scale_y); a negative scale_y turns y up into y down.
struct PathPlacement {
  double scale_x = 1;
  double scale_y = 1;
  double offset_x = 0;
  double offset_y = 0;
};

// Coverage per cell, row-major; cell (x, y) spans x..x+1 and y..y+1 in grid coordinates.
struct CoverageGrid {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::vector<float> cells;  // width * height

  float at(std::uint64_t x, std::uint64_t y) const { return cells[y * width + x]; }
};

// Curves are cut into lines that stray at most this far, in grid cells, from the true curve.
inline constexpr double kFlatness = 1.0 / 128;

// Rasterises `path` placed on a width x height grid. Parts of the outline outside the grid
// are cut off exactly: what lies left of the grid still covers the cells to its right.
// Points that are not finite make their lines count for nothing.
CoverageGrid rasterize(const Path& path, const PathPlacement& placement, std::uint64_t width,
                       std::uint64_t height);

}  // namespace lumbrake::client
