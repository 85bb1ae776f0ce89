/*
 * Turns a square grid of similarity values into a drawn plot and keeps finished plots for reuse.
 * build checks and upsamples the grid; the smooth grid feeds the coloured texture and the contour,
 * while the marks come from the raw samples. contour's loose segments pass through chains so that
 * paint can stroke them as polylines. Contour points are in the unit square and marks in whole
 * shifts, so one DrawnPlot can be painted at different sizes. PlotCache::get calls make only when
 * it holds no entry with equal inputs.
 */
#include "vyo_explorer/track_view/surface_plot.hpp"

#include <map>

#include <algorithm>
#include <cmath>

namespace vyo_explorer::track_view::body::surface_plot {

namespace {

// Interpolates n samples lying stride apart, for x from 0 to n − 1. Indices past either end repeat
// the border sample. The interval index stops at n − 2, so x = n − 1 is the end of the last
// interval: with n = 7, x = 6 gives i = 5 and t = 1, which yields sample 6.
double catmull_rom(std::span<const double> p, std::size_t stride, std::uint32_t n, double x) {
  const auto at = [&](long i) { return p[static_cast<std::size_t>(std::clamp<long>(i, 0, n - 1)) * stride]; };
  const long i = std::min(static_cast<long>(std::floor(x)), static_cast<long>(n) - 2);
  const double t = x - static_cast<double>(i);
  const double p0 = at(i - 1), p1 = at(i), p2 = at(i + 1), p3 = at(i + 2);
  return 0.5 * (2 * p1 + (p2 - p0) * t + (2 * p0 - 5 * p1 + 4 * p2 - p3) * t * t + (-p0 + 3 * p1 - 3 * p2 + p3) * t * t * t);
}

// The square root is only a guess, confirmed in integers: 48 rounds to 7, but 7 · 7 is 49, so it
// fails. An even side fails too, since it has no centre sample for the zero shift.
std::optional<std::uint32_t> odd_square_side(std::size_t count) {
  const double root = std::round(std::sqrt(static_cast<double>(count)));
  const auto n = static_cast<std::size_t>(root);
  if (n * n != count || n < 3 || n % 2 == 0) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

}  // namespace

// Rows first, then columns of the widened result: 7 × 7 becomes 7 × 97, then 97 × 97. Every 16th
// output along a row or column lands on a sample and keeps its value, up to rounding. Too short an
// input gives an empty vector.
std::vector<double> upsample(std::span<const double> values, std::uint32_t n) {
  if (n < 2 || values.size() < std::size_t{n} * n) return {};
  const std::uint32_t m = kUpsample * (n - 1) + 1;
  std::vector<double> rows(std::size_t{n} * m);
  for (std::uint32_t y = 0; y < n; ++y) {
    for (std::uint32_t j = 0; j < m; ++j) {
      rows[std::size_t{y} * m + j] = catmull_rom(values.subspan(std::size_t{y} * n), 1, n, static_cast<double>(j) / kUpsample);
    }
  }
  std::vector<double> out(std::size_t{m} * m);
  for (std::uint32_t x = 0; x < m; ++x) {
    for (std::uint32_t j = 0; j < m; ++j) {
      out[std::size_t{j} * m + x] = catmull_rom(std::span<const double>(rows).subspan(x), m, n, static_cast<double>(j) / kUpsample);
    }
  }
  return out;
}

// Two ramps meet at the bar with a jump in colour, so the bar shows as an edge. Below it the ramp
// spans 0.4: with bar 0.95, v = 0.75 gives t = 0.5 and (43, 56, 78). Above it, the floor of 1e-6
// prevents a division by zero when the bar is 1.
std::array<std::uint8_t, 4> colour(double v, double bar) {
  if (!std::isfinite(v)) return {0, 0, 0, 0};
  const auto byte = [](double c) { return static_cast<std::uint8_t>(std::clamp(c, 0.0, 255.0)); };
  if (v < bar) {
    const double t = std::clamp((v - (bar - 0.4)) / 0.4, 0.0, 1.0);
    return {byte(22 + 42 * t), byte(30 + 52 * t), byte(44 + 68 * t), 255};
  }
  const double t = std::clamp((v - bar) / std::max(1.0 - bar, 1e-6), 0.0, 1.0);
  return {byte(236 + 19 * t), byte(164 + 80 * t), byte(44 + 152 * t), 255};
}

std::vector<std::vector<ImVec2>> chains(const std::vector<std::pair<ImVec2, ImVec2>>& segments) {
  // Ends meet where two cells compute the same edge crossing, up to rounding.
  constexpr float near = 1e-5f;
  // Cells are 1e-4 wide, ten times the matching distance, so matching ends are at most one cell
  // apart and a 3 × 3 search finds them.
  const auto cell = [](ImVec2 p) {
    return std::pair(static_cast<std::int64_t>(std::floor(p.x * 1e4f)), static_cast<std::int64_t>(std::floor(p.y * 1e4f)));
  };
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::size_t>> ends;  // segment · 2 + end
  for (std::size_t i = 0; i < segments.size(); ++i) {
    ends[cell(segments[i].first)].push_back(2 * i);
    ends[cell(segments[i].second)].push_back(2 * i + 1);
  }
  const auto end_point = [&](std::size_t e) { return e % 2 ? segments[e / 2].second : segments[e / 2].first; };
  std::vector<bool> used(segments.size(), false);
  // Another unused segment's end at p.
  const auto next_at = [&](ImVec2 p) -> std::optional<std::size_t> {
    const auto [cx, cy] = cell(p);
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        const auto it = ends.find({cx + dx, cy + dy});
        if (it == ends.end()) continue;
        for (const std::size_t e : it->second) {
          const ImVec2 q = end_point(e);
          if (!used[e / 2] && std::fabs(q.x - p.x) <= near && std::fabs(q.y - p.y) <= near) return e;
        }
      }
    }
    return std::nullopt;
  };
  std::vector<std::vector<ImVec2>> out;
  for (std::size_t start = 0; start < segments.size(); ++start) {
    if (used[start]) continue;
    // Marked before the search, or next_at would find this segment's own end at the chain's back.
    used[start] = true;
    std::vector<ImVec2> chain{segments[start].first, segments[start].second};
    // Forward from the second end, then backward from the first.
    for (int side = 0; side < 2; ++side) {
      while (const auto e = next_at(chain.back())) {
        used[*e / 2] = true;
        // Flipping the lowest bit gives the same segment's other end: 6 and 7 are the two ends of
        // segment 3.
        chain.push_back(end_point(*e ^ 1));
      }
      // Puts the first end at the back for the second pass; the second reversal restores the
      // order.
      std::reverse(chain.begin(), chain.end());
    }
    out.push_back(std::move(chain));
  }
  return out;
}

// Expects the raw n × n samples, with zero shift in the middle: for n = 7, shift (1, 0) reads
// index 3 · 7 + 1 + 3 = 25.
std::vector<std::pair<std::int32_t, std::int32_t>> shift_marks(std::span<const double> values, std::uint32_t n, double bar) {
  std::vector<std::pair<std::int32_t, std::int32_t>> marks;
  const auto r = static_cast<std::int32_t>((n - 1) / 2);
  for (std::int32_t dy = -r; dy <= r; ++dy) {
    for (std::int32_t dx = -r; dx <= r; ++dx) {
      if ((dx != 0 || dy != 0) && values[static_cast<std::size_t>((dy + r) * static_cast<std::int32_t>(n) + dx + r)] >= bar) {
        marks.emplace_back(dx, dy);
      }
    }
  }
  return marks;
}

std::optional<SurfacePlot> build(std::span<const double> values, double tolerance) {
  const auto n = odd_square_side(values.size());
  if (!n || !std::isfinite(tolerance)) return std::nullopt;
  if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) return std::nullopt;
  SurfacePlot plot;
  plot.values = upsample(values, *n);
  plot.side = kUpsample * (*n - 1) + 1;
  plot.r = (*n - 1) / 2.0;
  plot.bar = 1.0 - tolerance;
  return plot;
}

std::vector<std::pair<ImVec2, ImVec2>> SurfacePlot::contour() const {
  std::vector<std::pair<ImVec2, ImVec2>> segments;
  if (side < 2) return segments;
  const float unit = 1.0f / static_cast<float>(side - 1);
  const auto v = [&](std::uint32_t x, std::uint32_t y) { return values[std::size_t{y} * side + x]; };
  for (std::uint32_t y = 0; y + 1 < side; ++y) {
    for (std::uint32_t x = 0; x + 1 < side; ++x) {
      // Corners clockwise from the top-left, as (column, row) and value.
      const std::array<std::pair<ImVec2, double>, 4> c{{
          {ImVec2(static_cast<float>(x), static_cast<float>(y)), v(x, y)},
          {ImVec2(static_cast<float>(x + 1), static_cast<float>(y)), v(x + 1, y)},
          {ImVec2(static_cast<float>(x + 1), static_cast<float>(y + 1)), v(x + 1, y + 1)},
          {ImVec2(static_cast<float>(x), static_cast<float>(y + 1)), v(x, y + 1)},
      }};
      std::array<bool, 4> high{};
      int count = 0;
      for (int k = 0; k < 4; ++k) count += (high[k] = c[k].second >= bar);
      if (count == 0 || count == 4) continue;
      // The crossing on edge k, from corner k to corner k + 1.
      const auto crossing = [&](int k) {
        const auto& [pa, a] = c[k];
        const auto& [pb, b] = c[(k + 1) % 4];
        // a and b lie on opposite sides of the bar, so b − a isn't zero. The neighbouring cell
        // walks this edge the other way, so its result may differ in the last digits, which chains
        // allows for.
        const double f = std::clamp((bar - a) / (b - a), 0.0, 1.0);
        const float t = static_cast<float>(std::isfinite(f) ? f : 0.0);
        return ImVec2((pa.x + (pb.x - pa.x) * t) * unit, (pa.y + (pb.y - pa.y) * t) * unit);
      };
      // Going round the corners, high flips an even number of times, so a mixed cell has two
      // crossings or, with only diagonal corners high, four.
      std::vector<int> edges;
      for (int k = 0; k < 4; ++k) {
        if (high[k] != high[(k + 1) % 4]) edges.push_back(k);
      }
      if (edges.size() == 2) {
        segments.emplace_back(crossing(edges[0]), crossing(edges[1]));
        continue;
      }
      // A saddle: the mean decides which diagonal pair is joined through the cell. Edges 0..3 all cross;
      // joining the high corners cuts off the low ones, and the other way round.
      const double mean = (c[0].second + c[1].second + c[2].second + c[3].second) / 4.0;
      const bool join_high = mean >= bar;
      // Corner k is cut off by the segment between edges k − 1 and k.
      for (int k = 0; k < 4; ++k) {
        if (high[k] != join_high) segments.emplace_back(crossing((k + 3) % 4), crossing(k));
      }
    }
  }
  return segments;
}

}  // namespace vyo_explorer::track_view::body::surface_plot

namespace vyo_explorer::track_view::body {

// Returns before touching the texture store when the surface is unusable. The texture name holds
// the observation index, so plots of different observations don't share a name.
std::optional<DrawnPlot> DrawnPlot::make(TextureStore& textures, std::span<const double> values, double tolerance,
                                         std::size_t observation) {
  const auto plot = surface_plot::build(values, tolerance);
  if (!plot) return std::nullopt;
  RgbaImage image{plot->side, plot->side, {}};
  image.pixels.reserve(plot->values.size() * 4);
  for (const double v : plot->values) {
    const auto c = surface_plot::colour(v, plot->bar);
    image.pixels.insert(image.pixels.end(), c.begin(), c.end());
  }
  DrawnPlot drawn;
  drawn.texture = textures.load("bench_self_similarity_" + std::to_string(observation), image,
                                {Filter::Linear, Filter::Linear});
  drawn.contour = plot->contour();
  drawn.contour_chains = surface_plot::chains(drawn.contour);
  // 2r + 1 recovers the grid's side: 7 for r = 3.
  drawn.marks = surface_plot::shift_marks(values, 2 * static_cast<std::uint32_t>(plot->r) + 1, plot->bar);
  drawn.r = plot->r;
  return drawn;
}

void DrawnPlot::paint(ImDrawList* painter, ImVec2 min, ImVec2 max, float opacity) const {
  const ImVec2 size(max.x - min.x, max.y - min.y);
  const float w = size.x;
  const auto alpha = [opacity](double a) {
    return static_cast<ImU32>(std::clamp(std::lround(a * static_cast<double>(opacity)), 0L, 255L));
  };
  const ImU32 a = alpha(255.0);
  // Opacity goes into all four channels because the tint is premultiplied: at 0.5 each is 128.
  const ImU32 white = IM_COL32(a, a, a, a);
  painter->AddImage(texture.id, min, max, ImVec2(0, 0), ImVec2(1, 1), white);
  const float stroke = contour_width(w);
  // Points closer than two points apart add vertices and nothing to see: a small plot drops them.
  std::vector<ImVec2> points;
  for (const auto& chain : contour_chains) {
    points.clear();
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const ImVec2 p(min.x + chain[i].x * size.x, min.y + chain[i].y * size.y);
      // The last point is kept however close it is: the polyline is drawn open, so a loop closes
      // only through its repeated first point.
      const bool last = i + 1 == chain.size();
      if (!points.empty() && !last) {
        const float dx = p.x - points.back().x, dy = p.y - points.back().y;
        if (dx * dx + dy * dy < 4.0f) continue;
      }
      points.push_back(p);
    }
    if (points.size() >= 2) painter->AddPolyline(points.data(), static_cast<int>(points.size()), white, 0, stroke);
  }
  const float radius = mark_radius(w);
  const double span = 2.0 * r;
  for (const auto& [dx, dy] : marks) {
    // Shift −r maps to the left or top edge and +r to the opposite one: with r = 3, dx = 1 sits at
    // 4/6 of the width, in line with the contour's unit square.
    const ImVec2 at(min.x + size.x * static_cast<float>((r + dx) / span), min.y + size.y * static_cast<float>((r + dy) / span));
    const ImU32 colour = IM_COL32(0, 0, 0, alpha(200.0));
    // Below a point and a half across a disc and a square look alike; the square takes four vertices.
    if (radius < 1.5f) {
      painter->AddRectFilled(ImVec2(at.x - radius, at.y - radius), ImVec2(at.x + radius, at.y + radius), colour);
    } else {
      painter->AddCircleFilled(at, radius, colour);
    }
  }
  // The ring marks zero shift, which shift_marks leaves out.
  painter->AddCircle(ImVec2(min.x + size.x / 2, min.y + size.y / 2), 1.6f * radius, IM_COL32(0, 0, 0, alpha(220.0)), 0, 1.0f);
}

}  // namespace vyo_explorer::track_view::body

namespace vyo_explorer::track_view::body {

// The returned pointer leads into the map's entry. Adding other observations doesn't move it, but
// a rebuild of the same one replaces what it points to, and clear ends its life.
const DrawnPlot* PlotCache::get(TextureStore& textures, std::size_t observation, std::span<const double> values,
                                double tolerance) {
  auto it = entries_.find(observation);
  const bool same = it != entries_.end() && it->second.tolerance == tolerance &&
                    std::equal(values.begin(), values.end(), it->second.values.begin(), it->second.values.end());
  if (!same) {
    ++builds_;
    // Keeps its own copy of the values, as the span doesn't own them and later calls compare
    // against them.
    Entry entry{std::vector<double>(values.begin(), values.end()), tolerance,
                DrawnPlot::make(textures, values, tolerance, observation)};
    it = entries_.insert_or_assign(observation, std::move(entry)).first;
  }
  return it->second.plot ? &*it->second.plot : nullptr;
}

}  // namespace vyo_explorer::track_view::body
