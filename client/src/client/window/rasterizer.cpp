#include "client/window/rasterizer.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace lumbrake::client {

void Path::move_to(PathPoint to) {
  verbs_.push_back(Verb::move_to);
  points_.push_back(to);
}

void Path::line_to(PathPoint to) {
  verbs_.push_back(Verb::line_to);
  points_.push_back(to);
}

void Path::quad_to(PathPoint control, PathPoint to) {
  verbs_.push_back(Verb::quad_to);
  points_.insert(points_.end(), {control, to});
}

void Path::cubic_to(PathPoint control1, PathPoint control2, PathPoint to) {
  verbs_.push_back(Verb::cubic_to);
  points_.insert(points_.end(), {control1, control2, to});
}

Path::Bounds Path::control_box() const {
  if (points_.empty()) return {};
  Bounds box{points_[0].x, points_[0].y, points_[0].x, points_[0].y};
  for (const PathPoint& p : points_) {
    box.x_min = std::min(box.x_min, p.x);
    box.y_min = std::min(box.y_min, p.y);
    box.x_max = std::max(box.x_max, p.x);
    box.y_max = std::max(box.y_max, p.y);
  }
  return box;
}

namespace {

// However large a curve is drawn, it is cut into at most this many lines.
constexpr double kMaxCurveLines = 256;

// The signed areas and covers of the lines added so far. The buffer is row-major with the
// grid's width as its stride and two spare cells at the end: what a line carries past the last
// column of a row lands on the first cells of the next row, after the running sum has passed
// the row, and cancels there what the row's lines left over (each row's contributions add up
// to zero once every contour is closed).
class Accumulator {
 public:
  Accumulator(std::uint64_t width, std::uint64_t height)
      : width_(width), height_(height), cells_(width * height + 2, 0.0) {}

  void add_line(PathPoint from, PathPoint to) {
    if (!std::isfinite(from.x) || !std::isfinite(from.y) || !std::isfinite(to.x) ||
        !std::isfinite(to.y) || from.y == to.y) {
      return;
    }
    const double direction = from.y < to.y ? 1.0 : -1.0;
    const PathPoint top = from.y < to.y ? from : to;
    const PathPoint bottom = from.y < to.y ? to : from;
    const double y_begin = std::max(top.y, 0.0);
    const double y_end = std::min(bottom.y, static_cast<double>(height_));
    if (!(y_begin < y_end)) return;

    const auto x_at = [&](double y) {
      return top.x + (y - top.y) / (bottom.y - top.y) * (bottom.x - top.x);
    };
    for (auto row = static_cast<std::uint64_t>(y_begin); static_cast<double>(row) < y_end; ++row) {
      const double y_a = std::max(y_begin, static_cast<double>(row));
      const double y_b = std::min(y_end, static_cast<double>(row + 1));
      add_row_piece(row, x_at(y_a), x_at(y_b), (y_b - y_a) * direction);
    }
  }

  CoverageGrid coverage() && {
    CoverageGrid grid{width_, height_, std::vector<float>(width_ * height_)};
    double sum = 0;
    for (std::size_t i = 0; i < grid.cells.size(); ++i) {
      sum += cells_[i];
      grid.cells[i] = static_cast<float>(std::abs(sum));
    }
    return grid;
  }

 private:
  // The part of a line inside one row, from x_a to x_b, descending by dy (negative: rising).
  // It is cut where it crosses the edges of the columns; beyond the sides of the grid it is
  // not cut, since all of it lands on the side there.
  void add_row_piece(std::uint64_t row, double x_a, double x_b, double dy) {
    const double low = std::min(x_a, x_b);
    const double high = std::max(x_a, x_b);
    if (low == high) {
      add_cell_piece(row, low, high, dy);
      return;
    }
    const double width = static_cast<double>(width_);
    double x = low;
    double edge = low < 0 ? 0 : std::floor(low) + 1;
    while (x < high) {
      const double next = edge > width ? high : std::min(edge, high);
      add_cell_piece(row, x, next, dy * ((next - x) / (high - low)));
      x = next;
      edge += 1;
    }
  }

  // A piece that lies within one column (after clamping onto the grid's sides): the cell takes
  // the area between the piece and its right edge, the next cell the rest of dy.
  void add_cell_piece(std::uint64_t row, double x_a, double x_b, double dy) {
    const double width = static_cast<double>(width_);
    const double middle = (std::clamp(x_a, 0.0, width) + std::clamp(x_b, 0.0, width)) / 2;
    const double column = std::floor(middle);
    const double right_share = middle - column;
    const std::size_t index = row * width_ + static_cast<std::uint64_t>(column);
    cells_[index] += dy * (1 - right_share);
    cells_[index + 1] += dy * right_share;
  }

  std::uint64_t width_;
  std::uint64_t height_;
  std::vector<double> cells_;
};

// How many lines keep a curve within kFlatness of them, when n lines stray at most
// deviation / n² from it.
int line_count(double deviation) {
  const double lines = std::ceil(std::sqrt(deviation / kFlatness));
  if (!(lines > 1)) return 1;
  return static_cast<int>(std::min(lines, kMaxCurveLines));
}

double length(PathPoint v) { return std::hypot(v.x, v.y); }

// p0 - 2 p1 + p2: the second difference that bounds how far a curve bends from its chords.
PathPoint second_difference(PathPoint p0, PathPoint p1, PathPoint p2) {
  return {p0.x - 2 * p1.x + p2.x, p0.y - 2 * p1.y + p2.y};
}

// Adds the n lines through point_at(i / n) for i = 0..n, from `from` to `to`.
template <typename PointAt>
void add_curve(Accumulator& accumulator, PathPoint from, PathPoint to, int n, PointAt point_at) {
  PathPoint previous = from;
  for (int i = 1; i < n; ++i) {
    const PathPoint next = point_at(static_cast<double>(i) / n);
    accumulator.add_line(previous, next);
    previous = next;
  }
  accumulator.add_line(previous, to);
}

void add_quad(Accumulator& accumulator, PathPoint p0, PathPoint p1, PathPoint p2) {
  // B'' = 2 (p0 - 2 p1 + p2); a chord over 1/n of the parameter strays |B''| / (8 n²).
  const int n = line_count(length(second_difference(p0, p1, p2)) / 4);
  add_curve(accumulator, p0, p2, n, [&](double t) {
    const double u = 1 - t;
    return PathPoint{u * u * p0.x + 2 * u * t * p1.x + t * t * p2.x,
                     u * u * p0.y + 2 * u * t * p1.y + t * t * p2.y};
  });
}

void add_cubic(Accumulator& accumulator, PathPoint p0, PathPoint p1, PathPoint p2, PathPoint p3) {
  // |B''| <= 6 max(|p0 - 2 p1 + p2|, |p1 - 2 p2 + p3|).
  const double bend =
      std::max(length(second_difference(p0, p1, p2)), length(second_difference(p1, p2, p3)));
  const int n = line_count(bend * 3 / 4);
  add_curve(accumulator, p0, p3, n, [&](double t) {
    const double u = 1 - t;
    const double b0 = u * u * u;
    const double b1 = 3 * u * u * t;
    const double b2 = 3 * u * t * t;
    const double b3 = t * t * t;
    return PathPoint{b0 * p0.x + b1 * p1.x + b2 * p2.x + b3 * p3.x,
                     b0 * p0.y + b1 * p1.y + b2 * p2.y + b3 * p3.y};
  });
}

}  // namespace

CoverageGrid rasterize(const Path& path, const PathPlacement& placement, std::uint64_t width,
                       std::uint64_t height) {
  const auto place = [&](PathPoint p) {
    return PathPoint{placement.offset_x + p.x * placement.scale_x,
                     placement.offset_y + p.y * placement.scale_y};
  };
  Accumulator accumulator(width, height);
  const std::vector<PathPoint>& points = path.points();
  std::size_t next = 0;
  PathPoint start;
  PathPoint current;
  for (const Path::Verb verb : path.verbs()) {
    switch (verb) {
      case Path::Verb::move_to:
        accumulator.add_line(current, start);
        start = current = place(points[next]);
        next += 1;
        break;
      case Path::Verb::line_to: {
        const PathPoint to = place(points[next]);
        accumulator.add_line(current, to);
        current = to;
        next += 1;
        break;
      }
      case Path::Verb::quad_to: {
        const PathPoint to = place(points[next + 1]);
        add_quad(accumulator, current, place(points[next]), to);
        current = to;
        next += 2;
        break;
      }
      case Path::Verb::cubic_to: {
        const PathPoint to = place(points[next + 2]);
        add_cubic(accumulator, current, place(points[next]), place(points[next + 1]), to);
        current = to;
        next += 3;
        break;
      }
    }
  }
  accumulator.add_line(current, start);
  return std::move(accumulator).coverage();
}

}  // namespace lumbrake::client
