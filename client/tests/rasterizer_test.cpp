/*
 * Checks the coverage grids that rasterize makes from outlines against exact_coverage, values
 * worked out by hand and a known area formula. In the shape and curve cases one outline takes two
 * routes, as a Path into rasterize and as polygons into exact_coverage, and the two results are
 * compared cell by cell in row order. Coverage here is area weighted by winding, with the sign
 * dropped: overlaps can exceed 1, and a contour's direction matters only relative to the others.
 * Straight shapes must agree almost to rounding, curves only to within kFlatness.
 */
#include "client/window/rasterizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "case_name.h"
#include "exact_coverage.h"

namespace lumbrake::client {
namespace {

using test_support::exact_coverage;
using test_support::Polygon;

// Starts one contour per polygon and does not draw the line back to its first point, so the
// expected areas hold only if rasterize closes contours itself. A polygon needs at least one
// point, because polygon[0] is read without a check.
Path path_of(const std::vector<Polygon>& polygons) {
  Path path;
  for (const Polygon& polygon : polygons) {
    path.move_to(polygon[0]);
    for (std::size_t i = 1; i < polygon.size(); ++i) path.line_to(polygon[i]);
  }
  return path;
}

// For x0 < x1 and y0 < y1 the corners run clockwise as seen on a grid whose rows grow downwards.
// Cases that need the opposite winding pass the result through reversed.
Polygon rect(double x0, double y0, double x1, double y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// Works on its own copy. Alone, the reversed outline must give the same coverage; inside a contour
// of the usual direction it cancels the winding and makes a hole.
Polygon reversed(Polygon polygon) {
  std::reverse(polygon.begin(), polygon.end());
  return polygon;
}

// The expected value of one cell. It may be above 1: a cell wholly inside two contours of the same
// direction expects 2.
struct Spot {
  std::uint64_t x;
  std::uint64_t y;
  float coverage;
};

// With no spots, as in the slanted cases, a shape is checked against exact_coverage alone.
struct ShapeCase {
  std::string name;
  std::vector<Polygon> polygons;
  std::uint64_t width;
  std::uint64_t height;
  std::vector<Spot> spots;  // values worked out by hand
};

class ShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeTest, CoversTheExactArea) {
  const ShapeCase& c = GetParam();
  const CoverageGrid grid = rasterize(path_of(c.polygons), {}, c.width, c.height);
  // The sizes are asserted rather than expected, since the loops below index by them and must not
  // run on a grid of another size. For the 0 by 0 grid the loops do nothing.
  ASSERT_EQ(grid.width, c.width);
  ASSERT_EQ(grid.height, c.height);
  ASSERT_EQ(grid.cells.size(), c.width * c.height);
  const std::vector<double> exact = exact_coverage(c.polygons, c.width, c.height);
  for (std::uint64_t y = 0; y < c.height; ++y) {
    for (std::uint64_t x = 0; x < c.width; ++x) {
      EXPECT_NEAR(grid.at(x, y), exact[y * c.width + x], 1e-5) << "cell " << x << ", " << y;
    }
  }
  // These values do not come from exact_coverage, so they would also show a mistake that it shared
  // with rasterize.
  for (const Spot& spot : c.spots) {
    EXPECT_NEAR(grid.at(spot.x, spot.y), spot.coverage, 1e-6)
        << "cell " << spot.x << ", " << spot.y;
  }
}

// A five-pointed star drawn in one stroke: its centre is wound twice.
Polygon pentagram(double cx, double cy, double r) {
  Polygon star;
  for (int i = 0; i < 5; ++i) {
    // Each step turns 144 degrees, two fifths of a circle, so the stroke skips a corner every time
    // and goes round twice before it closes. The sine is subtracted because y grows downwards,
    // which puts the first corner at the top: (5.5, 1) for centre (5.5, 5.5) and radius 4.5.
    const double angle = std::numbers::pi / 2 + i * 4 * std::numbers::pi / 5;
    star.push_back({cx + r * std::cos(angle), cy - r * std::sin(angle)});
  }
  return star;
}

// Example for SquareAtFractions: cell (0, 0) is covered from x 0.25 to 1 and y 0.5 to 1, so 0.75 *
// 0.5 = 0.375, while cell (1, 0) is covered over its full width and half its height, 0.5. The cut
// shapes check that parts beyond the left side still fill the cells they enclose, and that parts
// beyond the right side leave the following row at 0.
INSTANTIATE_TEST_SUITE_P(
    Polygons, ShapeTest,
    ::testing::Values(
        ShapeCase{"SquareOnTheGrid",
                  {rect(1, 1, 3, 3)},
                  4,
                  4,
                  {{1, 1, 1}, {2, 2, 1}, {0, 0, 0}, {3, 3, 0}}},
        ShapeCase{"SquareAtFractions",
                  {rect(0.25, 0.5, 2.75, 1.5)},
                  4,
                  3,
                  {{0, 0, 0.375f}, {1, 0, 0.5f}, {1, 1, 0.5f}, {2, 1, 0.375f}, {3, 0, 0}}},
        ShapeCase{"SquareTheOtherWayRound",
                  {reversed(rect(0.25, 0.5, 2.75, 1.5))},
                  4,
                  3,
                  {{0, 0, 0.375f}, {1, 0, 0.5f}, {2, 1, 0.375f}}},
        ShapeCase{"Triangle",
                  {{{0, 0}, {4, 0}, {0, 4}}},
                  4,
                  4,
                  {{0, 0, 1}, {3, 0, 0.5f}, {1, 2, 0.5f}, {2, 2, 0}}},
        ShapeCase{"OverlapOfOneDirectionCountsTwice",
                  {rect(0, 0, 3, 3), rect(1, 1, 4, 4)},
                  4,
                  4,
                  {{1, 1, 2}, {2, 2, 2}, {0, 0, 1}, {3, 3, 1}}},
        ShapeCase{"HoleOfTheOtherDirectionIsEmpty",
                  {rect(0, 0, 4, 4), reversed(rect(1, 1, 3, 3))},
                  4,
                  4,
                  {{1, 1, 0}, {2, 2, 0}, {0, 0, 1}, {3, 2, 1}}},
        ShapeCase{
            "SelfIntersectingStar", {pentagram(5.5, 5.5, 4.5)}, 11, 11, {{5, 5, 2}, {0, 0, 0}}},
        ShapeCase{"CutOnTheLeft",
                  {rect(-2.5, 1, 1.5, 3)},
                  4,
                  4,
                  {{0, 1, 1}, {1, 2, 0.5f}, {2, 1, 0}, {0, 0, 0}, {0, 3, 0}}},
        ShapeCase{"CutOnTheRightCarriesNothingIntoTheNextRow",
                  {rect(2.5, 1, 9, 3)},
                  4,
                  4,
                  {{2, 1, 0.5f}, {3, 2, 1}, {0, 2, 0}, {0, 3, 0}, {1, 3, 0}}},
        ShapeCase{"CutAboveAndBelow", {rect(1, -5, 3, 9)}, 4, 4, {{1, 0, 1}, {2, 3, 1}, {0, 0, 0}}},
        ShapeCase{"BeyondEverySide", {rect(-5, -5, 9, 9)}, 4, 4, {{0, 0, 1}, {3, 3, 1}, {2, 1, 1}}},
        ShapeCase{"SlantedAcrossTheLeftSide", {{{-3, 0}, {2, 4}, {-3, 4}}}, 4, 4, {}},
        ShapeCase{"SlantedAcrossTheRightSide", {{{1, 0}, {7.5, 3.5}, {7, 0.25}}}, 4, 4, {}},
        ShapeCase{
            "SteepAndShallowEdges", {{{0.1, 0.1}, {5.9, 0.35}, {3.2, 4.9}, {0.2, 4.8}}}, 6, 5, {}},
        ShapeCase{"Sliver", {{{0.1, 0.1}, {3.9, 0.2}, {0.1, 0.3}}}, 4, 1, {}},
        ShapeCase{"EntirelyOutside", {rect(10, 10, 12, 12)}, 4, 4, {{0, 0, 0}, {3, 3, 0}}},
        ShapeCase{"EmptyGrid", {rect(0, 0, 2, 2)}, 0, 0, {}}),
    test_support::CaseName());

// Both outlines must describe the same curve, or the comparison would measure their difference
// instead of the flattening error.
struct CurveCase {
  std::string name;
  Path path;
  std::vector<Polygon> fine;  // the same outline cut into very many lines
  std::uint64_t width;
  std::uint64_t height;
};

// The same curves as a path and as a finely cut polygon, so that both go through the same
// points.
struct CurveBuilder {
  Path path;
  std::vector<Polygon> fine;

  // Has to come before quad or cubic, which extend fine.back(); with no polygon started there is
  // nothing to extend.
  CurveBuilder& move(PathPoint p) {
    path.move_to(p);
    fine.push_back({p});
    return *this;
  }
  CurveBuilder& quad(PathPoint c, PathPoint to) {
    path.quad_to(c, to);
    test_support::append_quad(fine.back(), c, to, 4096);
    return *this;
  }
  CurveBuilder& cubic(PathPoint c1, PathPoint c2, PathPoint to) {
    path.cubic_to(c1, c2, to);
    test_support::append_cubic(fine.back(), c1, c2, to, 4096);
    return *this;
  }
};

// Copies the path and polygons out of the builder, so a chain on a temporary CurveBuilder may be
// passed: the temporary lives until the call has returned.
CurveCase curve_case(std::string name, const CurveBuilder& b, std::uint64_t w, std::uint64_t h) {
  return {std::move(name), b.path, b.fine, w, h};
}

// A circle of four cubic arcs.
CurveBuilder circle(double cx, double cy, double r) {
  // The usual control distance for a quarter circle, about 2.87 for radius 5.2. The arcs are only
  // nearly circular, but that does not count as error here, because the fine polygon follows the
  // same cubics.
  const double k = 0.5522847498 * r;
  CurveBuilder b;
  b.move({cx + r, cy})
      .cubic({cx + r, cy + k}, {cx + k, cy + r}, {cx, cy + r})
      .cubic({cx - k, cy + r}, {cx - r, cy + k}, {cx - r, cy})
      .cubic({cx - r, cy - k}, {cx - k, cy - r}, {cx, cy - r})
      .cubic({cx + k, cy - r}, {cx + r, cy - k}, {cx + r, cy});
  return b;
}

class CurveTest : public ::testing::TestWithParam<CurveCase> {};

// Each cell within the flattening error (kFlatness) of the exact area under the curves.
TEST_P(CurveTest, StaysWithinTheFlatnessOfTheExactArea) {
  const CurveCase& c = GetParam();
  const CoverageGrid grid = rasterize(c.path, {}, c.width, c.height);
  const std::vector<double> exact = exact_coverage(c.fine, c.width, c.height);
  // Only the largest deviation is kept, so a failure reports one number for the whole grid.
  double worst = 0;
  for (std::size_t i = 0; i < exact.size(); ++i) {
    worst = std::max(worst, std::abs(grid.cells[i] - exact[i]));
  }
  EXPECT_LT(worst, kFlatness) << "worst cell " << worst;
}

// QuadraticBow ends away from its start, so its closing chord is part of the area.
// CircleCutOnEverySide spans x -1.1 to 7.1 and y -1.6 to 6.6 on a grid of 6 by 5.
INSTANTIATE_TEST_SUITE_P(
    Curves, CurveTest,
    ::testing::Values(
        curve_case("QuadraticBow", CurveBuilder{}.move({0.5, 7.5}).quad({4, -6}, {7.5, 7.5}), 8, 8),
        curve_case("QuadraticsBothWays",
                   CurveBuilder{}.move({1, 1}).quad({9, 2}, {5, 9}).quad({0.3, 6}, {1, 1}), 10, 10),
        curve_case("CubicS",
                   CurveBuilder{}
                       .move({0.2, 0.2})
                       .cubic({12, 0}, {-4, 10}, {9.7, 9.8})
                       .quad({0, 9}, {0.2, 0.2}),
                   10, 10),
        curve_case("Circle", circle(6, 6, 5.2), 12, 12),
        curve_case("CircleCutOnEverySide", circle(3, 2.5, 4.1), 6, 5),
        curve_case("TinyCircle", circle(1.3, 1.6, 0.4), 3, 3)),
    test_support::CaseName());

// The region between a parabola and its chord has two thirds of the area of the triangle of
// its control points. The lines that stand for the curve stray at most kFlatness from it, so
// they miss less than its length times that.
TEST(RasterizerTest, ParabolaSegmentHasTwoThirdsOfItsTriangle) {
  Path path;
  path.move_to({1, 9});
  path.quad_to({6, -7}, {11, 9});
  // The curve peaks at y = (9 - 2 * 7 + 9) / 4 = 1, so the whole segment lies inside the 12 by 10
  // grid and the sum of the cells is its full area.
  const CoverageGrid grid = rasterize(path, {}, 12, 10);
  double total = 0;
  for (const float c : grid.cells) total += c;
  // Base 10 and height 16 give 80, so the segment should have an area of about 53.33. The two
  // control legs, about 33.5 together, are longer than the curve and so bound its length from
  // above.
  const double triangle = 0.5 * 10 * 16;
  const double control_polygon_length = 2 * std::hypot(5, 16);
  EXPECT_NEAR(total, triangle * 2 / 3, control_polygon_length * kFlatness);
  EXPECT_LT(total, triangle * 2 / 3);  // chords cut the convex side
}

// The placement maps path units onto the grid, y flipped by a negative scale.
TEST(RasterizerTest, PlacementScalesFlipsAndMoves) {
  Path path;
  const Polygon unit = rect(0, 0, 10, 20);
  path.move_to(unit[0]);
  for (std::size_t i = 1; i < 4; ++i) path.line_to(unit[i]);
  // The flip also reverses the winding of the outline, and the coverage must still come out
  // positive.
  const CoverageGrid grid = rasterize(path, {0.1, -0.1, 0.5, 3.0}, 3, 4);
  // x: 0.5 .. 1.5, y: 3 - 2 .. 3 = 1 .. 3
  const std::vector<double> exact = exact_coverage({rect(0.5, 1, 1.5, 3)}, 3, 4);
  for (std::size_t i = 0; i < exact.size(); ++i) EXPECT_NEAR(grid.cells[i], exact[i], 1e-6) << i;
}

// The contour enters the infinite and NaN points from a finite one and leaves them to another, so
// edges on both sides of them are tried. No cell may end up infinite or NaN.
TEST(RasterizerTest, NonFinitePointsAddNothing) {
  Path path;
  path.move_to({1, 1});
  path.line_to({std::numeric_limits<double>::infinity(), 2});
  path.line_to({std::numeric_limits<double>::quiet_NaN(), 3});
  path.line_to({1, 3});
  const CoverageGrid grid = rasterize(path, {}, 4, 4);
  for (const float c : grid.cells) EXPECT_TRUE(std::isfinite(c));
}

}  // namespace
}  // namespace lumbrake::client
