#include "vyo_explorer/scene_renderer/picking.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vyo_explorer/scene_renderer/narrow.hpp"

namespace vyo_explorer::scene_renderer {

namespace {

constexpr std::array<std::array<std::uint32_t, 2>, 8> RING{{{1, 1}, {2, 1}, {3, 1}, {1, 2}, {3, 2}, {1, 3}, {2, 3}, {3, 3}}};

template <class T>
T texel(std::span<const std::byte> staging, std::uint32_t c, std::uint32_t r) {
  T v{};
  std::memcpy(&v, staging.data() + r * READBACK_ROW_BYTES + c * 4, sizeof(T));
  return v;
}

}  // namespace

std::optional<PickHit> PickTables::resolve(std::uint32_t id) const {
  const std::uint32_t index = id & PICK_INDEX_MASK;
  const std::uint32_t tag = id & ~PICK_INDEX_MASK;
  const std::vector<PickRange>* table = nullptr;
  if (tag == PICK_TAG_POINT) table = &points;
  else if (tag == PICK_TAG_FRUSTUM) table = &images;
  else return std::nullopt;
  const auto after = std::partition_point(table->begin(), table->end(),
                                          [&](const PickRange& r) { return r.base <= index; });
  if (after == table->begin()) return std::nullopt;
  const PickRange& range = *(after - 1);
  const std::uint32_t local = index - range.base;
  if (local >= range.count) return std::nullopt;
  if (tag == PICK_TAG_POINT) return PickPoint{range.recon, local};
  return PickImage{range.recon, local};
}

std::optional<std::uint32_t> search_pick(std::span<const std::byte> staging) {
  if (staging.size() < READBACK_BYTES) return std::nullopt;
  const auto counts = [&](std::uint32_t c, std::uint32_t r) -> std::optional<std::uint32_t> {
    const auto id = texel<std::uint32_t>(staging, c, r);
    if (id >= PICK_TAG_FRUSTUM) return id;
    return std::nullopt;
  };
  if (auto id = counts(2, 2)) return id;
  for (const auto& [c, r] : RING)
    if (auto id = counts(c, r)) return id;
  for (std::uint32_t r = 0; r < 5; ++r)
    for (std::uint32_t c = 0; c < 5; ++c)
      if (auto id = counts(c, r)) return id;
  return std::nullopt;
}

std::optional<float> search_depth(std::span<const std::byte> staging) {
  if (staging.size() < READBACK_BYTES) return std::nullopt;
  const float centre = texel<float>(staging, 2, 2);
  if (centre > 0.0f) return centre;
  std::optional<float> best;
  const auto consider = [&](std::uint32_t c, std::uint32_t r) {
    const float d = texel<float>(staging, c, r);
    if (d > 0.0f && (!best || d < *best)) best = d;
  };
  for (const auto& [c, r] : RING) consider(c, r);
  if (best) return best;
  for (std::uint32_t r = 0; r < 5; ++r)
    for (std::uint32_t c = 0; c < 5; ++c) consider(c, r);
  return best;
}

ReadbackWindow readback_window(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  const auto sat = [](std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0u; };
  ReadbackWindow win;
  win.x0 = std::min(sat(x, 2), sat(width, 5));
  win.y0 = std::min(sat(y, 2), sat(height, 5));
  win.w = std::min(sat(width, win.x0), 5u);
  win.h = std::min(sat(height, win.y0), 5u);
  return win;
}

PickAssignment assign_pick_ranges(std::span<const PickSpan> spans) {
  PickAssignment out;
  out.bases.reserve(spans.size());
  std::uint32_t p = 0, i = 0;                             // bases inside the capacity
  std::uint32_t p_over = PICK_CAPACITY, i_over = PICK_CAPACITY;  // bases of the nodes past it
  for (const PickSpan& s : spans) {
    PickBases b;
    if (std::uint64_t{p} + s.points <= PICK_CAPACITY) {
      b.point_base = p;
      out.tables.points.push_back({p, s.points, s.recon});
      p += s.points;
    } else {
      b.point_base = p_over;
      p_over = saturating_add(p_over, s.points);
      out.overflow = true;
    }
    if (std::uint64_t{i} + s.images <= PICK_CAPACITY) {
      b.image_base = i;
      out.tables.images.push_back({i, s.images, s.recon});
      i += s.images;
    } else {
      b.image_base = i_over;
      i_over = saturating_add(i_over, s.images);
      out.overflow = true;
    }
    out.point_total = saturating_add(out.point_total, s.points);
    out.image_total = saturating_add(out.image_total, s.images);
    out.bases.push_back(b);
  }
  return out;
}

Sphere union_sphere(const Sphere& a, const Sphere& b) {
  const double dx = b.centre[0] - a.centre[0], dy = b.centre[1] - a.centre[1], dz = b.centre[2] - a.centre[2];
  const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
  if (a.radius >= b.radius + d) return a;
  if (b.radius >= a.radius + d) return b;
  const double r = (a.radius + d + b.radius) / 2.0;
  const double k = (r - a.radius) / d;
  return Sphere{{a.centre[0] + dx * k, a.centre[1] + dy * k, a.centre[2] + dz * k}, r};
}

Sphere transformed_sphere(const Sphere& s, const orvane_core_base::geometry::Se3Transform& t) {
  return Sphere{t.apply_to_point(s.centre), s.radius * t.scale};
}

}  // namespace vyo_explorer::scene_renderer
