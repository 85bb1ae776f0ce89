/*
 * Paints the viewer's pointer cursors in code as 32 by 32 RGBA images. Each picture is a predicate
 * telling whether a point lies in the shape, put together from a few geometric helpers.
 * cursor_image picks the predicate and its hot spot, and paint samples it into a white fill with a
 * black rim. Nothing is cached or shared, so each call paints a new image.
 */
#include "vyo_explorer/window/cursor.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace vyo_explorer::window {

namespace {

constexpr int CURSOR_SIZE = 32;
// The centre of pixel 15, so a band of half-width 1.5 about it covers the three pixels 14 to 16.
constexpr double MID = 15.5;

using Shape = std::function<bool(double x, double y)>;

// White where the shape is, a one-pixel black rim around it, clear elsewhere; sampled at pixel centres.
CursorImage paint(const Shape& inside, std::array<int, 2> hot_spot) {
  CursorImage image{CURSOR_SIZE, hot_spot, std::vector<std::uint8_t>(4 * CURSOR_SIZE * CURSOR_SIZE, 0)};
  auto in = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < CURSOR_SIZE && y < CURSOR_SIZE && inside(x + 0.5, y + 0.5);
  };
  for (int y = 0; y < CURSOR_SIZE; ++y) {
    for (int x = 0; x < CURSOR_SIZE; ++x) {
      std::uint8_t* p = &image.rgba[4 * (y * CURSOR_SIZE + x)];
      bool rim = false;
      // The 3 by 3 search includes the pixel itself, so rim is also true inside the shape; the
      // fill must therefore be tested first below.
      for (int dy = -1; dy <= 1 && !rim; ++dy)
        for (int dx = -1; dx <= 1 && !rim; ++dx) rim = in(x + dx, y + dy);
      if (in(x, y)) {
        p[0] = p[1] = p[2] = 255;
        p[3] = 255;
      } else if (rim) {
        p[0] = p[1] = p[2] = 0;
        p[3] = 255;
      }
    }
  }
  return image;
}

// A two-headed arrow through the middle along (dx, dy): shaft half-width 1.5, heads 6 long.
bool double_arrow(double x, double y, double dx, double dy, bool shaft = true) {
  // A unit direction keeps the sizes below in pixels for diagonals too; (0, 0) would divide by
  // zero.
  const double len = std::hypot(dx, dy);
  dx /= len;
  dy /= len;
  const double along = std::abs((x - MID) * dx + (y - MID) * dy);
  const double across = std::abs(-(x - MID) * dy + (y - MID) * dx);
  if (shaft && along <= 8.0 && across <= 1.5) return true;
  // Each head narrows from 4.5 either side at 7 to a point at 13. It starts before the shaft ends
  // at 8, so the two join without a gap.
  return along >= 7.0 && along <= 13.0 && across <= (13.0 - along) * 0.75;
}

bool disc(double x, double y, double cx, double cy, double r) { return std::hypot(x - cx, y - cy) <= r; }

bool rounded_box(double x, double y, double x0, double y0, double x1, double y1, double r) {
  // How far the point lies beyond the corner circles' centres, zero between them. For x0 = 8, y0 =
  // 12, r = 4, the point (9, 12.5) gives 3 and 3.5, about 4.6 from the centre, so the corner cuts
  // it off.
  const double qx = std::max({x0 + r - x, 0.0, x - (x1 - r)});
  const double qy = std::max({y0 + r - y, 0.0, y - (y1 - r)});
  return x >= x0 && x <= x1 && y >= y0 && y <= y1 && std::hypot(qx, qy) <= r;
}

// A closed hand seen from the back: the palm and four knuckles, the fingers parted by dark lines
// (holes in the shape take the rim colour).
bool fist(double x, double y) {
  // Must come before the boxes: the palm begins at y = 12 and would otherwise fill the lower part
  // of these lines.
  if (y < 16.0 && (std::abs(x - 12.0) < 0.6 || std::abs(x - 16.0) < 0.6 || std::abs(x - 20.0) < 0.6)) return false;
  if (rounded_box(x, y, 8.0, 12.0, 24.0, 26.0, 4.0)) return true;
  for (double cx : {10.0, 14.0, 18.0, 22.0})
    if (rounded_box(x, y, cx - 2.0, 8.0, cx + 2.0, 16.0, 2.0)) return true;
  return rounded_box(x, y, 4.0, 14.0, 10.0, 19.0, 2.5);  // the thumb
}

bool pointing(double x, double y) {
  if (rounded_box(x, y, 12.0, 2.0, 16.0, 16.0, 2.0)) return true;
  return rounded_box(x, y, 10.0, 13.0, 24.0, 28.0, 4.0);
}

bool arrow_pointer(double x, double y) {
  // The triangle (1, 1), (1, 22), (15, 16) with a short tail.
  auto side = [](double ax, double ay, double bx, double by, double px, double py) {
    return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
  };
  // The point is inside when all three cross products share a sign, whichever way round the
  // corners run; zero, on an edge, counts as inside.
  const double a = side(1, 1, 1, 22, x, y), b = side(1, 22, 15, 16, x, y), c = side(15, 16, 1, 1, x, y);
  if ((a <= 0 && b <= 0 && c <= 0) || (a >= 0 && b >= 0 && c >= 0)) return true;
  // The tail runs from (6, 17), inside the triangle, along a nearly unit vector, so it joins the
  // head without a gap.
  const double along = ((x - 6.0) * 0.45 + (y - 17.0) * 0.89), across = std::abs(-(x - 6.0) * 0.89 + (y - 17.0) * 0.45);
  return along >= 0.0 && along <= 9.0 && across <= 1.6;
}

}  // namespace

std::string_view cursor_name(Cursor cursor) {
  switch (cursor) {
    case Cursor::Arrow: return "arrow";
    case Cursor::Text: return "text";
    case Cursor::PointingHand: return "pointing_hand";
    case Cursor::Move: return "move";
    case Cursor::AllScroll: return "all_scroll";
    case Cursor::Grabbing: return "grabbing";
    case Cursor::ResizeVertical: return "resize_vertical";
    case Cursor::ResizeHorizontal: return "resize_horizontal";
    case Cursor::ResizeNeSw: return "resize_ne_sw";
    case Cursor::ResizeNwSe: return "resize_nw_se";
    case Cursor::NotAllowed: return "not_allowed";
  }
  return "arrow";
}

bool has_standard_shape(Cursor cursor) {
  switch (cursor) {
    case Cursor::Arrow:
    case Cursor::Text:
    case Cursor::PointingHand:
    case Cursor::ResizeVertical:
    case Cursor::ResizeHorizontal:
      return true;
    // The remaining shapes, and any enumerator added without a case here, count as having no
    // standard cursor.
    default:
      return false;
  }
}

CursorImage cursor_image(Cursor cursor) {
  const std::array<int, 2> middle{16, 16};
  switch (cursor) {
    case Cursor::Arrow:
      return paint(arrow_pointer, {1, 1});
    case Cursor::Text:
      return paint([](double x, double y) {
        return (std::abs(x - MID) <= 1.0 && y >= 5 && y <= 27) || (std::abs(x - MID) <= 4.0 && (std::abs(y - 5.0) <= 1.0 || std::abs(y - 27.0) <= 1.0));
      }, middle);
    case Cursor::PointingHand:
      return paint(pointing, {14, 2});
    case Cursor::Move:
      return paint([](double x, double y) { return double_arrow(x, y, 1, 0) || double_arrow(x, y, 0, 1); }, middle);
    case Cursor::AllScroll:
      return paint([](double x, double y) {
        // Without shafts, the heads start 7 from the middle and stay apart from the disc of radius
        // 2.5.
        return disc(x, y, MID, MID, 2.5) || double_arrow(x, y, 1, 0, false) || double_arrow(x, y, 0, 1, false);
      }, middle);
    case Cursor::Grabbing:
      return paint(fist, middle);
    case Cursor::ResizeVertical:
      return paint([](double x, double y) { return double_arrow(x, y, 0, 1); }, middle);
    case Cursor::ResizeHorizontal:
      return paint([](double x, double y) { return double_arrow(x, y, 1, 0); }, middle);
    case Cursor::ResizeNeSw:
      // Rows run downwards, so (1, -1) points up and to the right.
      return paint([](double x, double y) { return double_arrow(x, y, 1, -1); }, middle);
    case Cursor::ResizeNwSe:
      return paint([](double x, double y) { return double_arrow(x, y, 1, 1); }, middle);
    case Cursor::NotAllowed:
      return paint([](double x, double y) {
        const double r = std::hypot(x - MID, y - MID);
        // Dividing by the root of two gives the distance from the falling diagonal: an offset of
        // (3, 1) is about 1.41 away and on the bar, (3, 0) about 2.12 and off it.
        const double band = std::abs((x - MID) - (y - MID)) / std::sqrt(2.0);
        return (r >= 8.0 && r <= 11.0) || (r <= 9.0 && band <= 1.5);
      }, middle);
  }
  return paint(arrow_pointer, {1, 1});
}

}  // namespace vyo_explorer::window
