/*
 * Turns a track's patch frame into world-space line strokes and a triangle disc on the CPU, then
 * copies them into GL buffers for drawing. The figure function works in node coordinates and sends
 * nearly every point through one Placement, so square, disc and marks share the same lift,
 * transform and w; the arrow alone computes its own unlifted points. The upload flattens the
 * strokes in a fixed order and compares the bytes with those last sent, so it can be called with a
 * freshly built figure each frame. Uploading and clearing share the renderer's buffers,
 * capacities, counts and revision, and need the GL context current.
 */
#include "vyo_explorer/scene_renderer/upload/bench_figure.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "orvane_core/bench/placement.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"
#include "vyo_explorer/scene_renderer/scene_renderer.hpp"

namespace vyo_explorer::viewer_3d::bench_track {

namespace {

using orvane_core_base::geometry::cross;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::mul;
using orvane_core_base::geometry::norm;
using orvane_core_base::geometry::Vec3;
using orvane_core_base::geometry::operator+;
using orvane_core_base::geometry::operator-;
using orvane_core_base::geometry::operator*;

Vec4f f4(const Vec3& v, double w) {
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]), static_cast<float>(w)};
}

Stroke stroke(const Vec4f& a, const Vec4f& b, const Vec4f& color) {
  Stroke s;
  s.a = a;
  s.b = b;
  s.color = color;
  return s;
}

// Node coordinates to world: rotation alone for a figure at infinity, else lifted off the surfel first.
struct Placement {
  Mat3 rotation{};
  double scale = 1.0;
  Vec3 translation{};
  Vec3 lift{};
  bool at_infinity = false;
  // The lift is added before rotation and scale, so it follows the turned normal and grows with
  // the node. With w = 0 the result is a direction, on which translation and scale have no
  // bearing.
  Vec4f operator()(const Vec3& x) const {
    if (at_infinity) return f4(mul(rotation, x), 0.0);
    return f4(scale * mul(rotation, x + lift) + translation, 1.0);
  }
};

// The 24 points of a circle of `radius` about `m` in the patch plane, placed.
std::array<Vec4f, RING> ring(const Placement& place, const Vec3& m, double radius, const Vec3& u, const Vec3& v) {
  std::array<Vec4f, RING> out{};
  for (std::size_t i = 0; i < RING; ++i) {
    // The start point is not repeated at the end, so callers close the circle with (i + 1) % RING.
    // Index 6 of 24 gives a quarter turn, the point m + radius * v.
    const double theta = 2.0 * std::numbers::pi * double(i) / double(RING);
    out[i] = place(m + radius * (std::cos(theta) * u + std::sin(theta) * v));
  }
  return out;
}

}  // namespace

std::vector<Stroke> Figure::strokes() const {
  // Two marks on a finite patch give 4 + 3 + 2 * 25 = 57 strokes; at infinity the three arrow
  // strokes drop out.
  std::vector<Stroke> out(square.begin(), square.end());
  if (arrow) out.insert(out.end(), arrow->begin(), arrow->end());
  for (const Mark& m : marks) {
    out.push_back(m.spoke);
    out.insert(out.end(), m.circle.begin(), m.circle.end());
  }
  return out;
}

std::optional<Figure> figure(const FigureInput& input, const std::array<double, 3>& eye) {
  if (input.track == nullptr) return std::nullopt;
  const auto* stage = input.track->track_stage();
  if (stage == nullptr || !stage->frame) return std::nullopt;
  const auto& patch = *stage->frame;
  const double hu = patch.half_extent[0];
  // Every size below derives from hu, so NaN, infinity, zero and negative values end here.
  if (!std::isfinite(hu) || !(hu > 0.0)) return std::nullopt;

  const auto& t = input.transform;
  const Vec3 c = patch.center, u = patch.u_axis, v = patch.v_axis, n = patch.normal();
  Placement place;
  place.rotation = t.rotation.to_rotation_matrix();
  place.scale = t.scale;
  place.translation = t.translation;
  place.lift = (0.001 * hu) * n;
  place.at_infinity = patch.w == 0.0;

  Figure f;
  f.centre = place(c);
  static constexpr std::array<std::array<double, 2>, 4> CORNERS{{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}};
  std::array<Vec4f, 4> corners{};
  for (std::size_t k = 0; k < 4; ++k) {
    const auto h = patch.corner_homogeneous(CORNERS[k][0], CORNERS[k][1]);
    // The fourth coordinate is dropped because Placement sets w from the patch itself.
    corners[k] = place({h[0], h[1], h[2]});
  }
  for (std::size_t k = 0; k < 4; ++k) f.square[k] = stroke(corners[k], corners[(k + 1) % 4], FRAME_COLOR);

  const double r = hu / 8.0;
  const auto disc_ring = ring(place, c, r, u, v);
  // Separate triangles rather than a fan: each repeats the centre, and the last one wraps to ring
  // point 0.
  for (std::size_t i = 0; i < RING; ++i) {
    f.disc[3 * i] = {f.centre, FRAME_COLOR};
    f.disc[3 * i + 1] = {disc_ring[i], FRAME_COLOR};
    f.disc[3 * i + 2] = {disc_ring[(i + 1) % RING], FRAME_COLOR};
  }

  if (!place.at_infinity) {
    // Not lifted: the arrow stands on the patch centre itself.
    const Vec3 centre_w = t.scale * mul(place.rotation, c) + t.translation;
    const Vec3 n_w = mul(place.rotation, n);
    // n_w is only rotated, so the node's scale has to enter here: hu = 0.4 at scale 2 gives a
    // length of 1.6.
    const double length = 2.0 * hu * t.scale;
    const Vec3 tip = centre_w + length * n_w;
    // Perpendicular to both the arrow and the line of sight, so the barbs spread across the view
    // instead of folding into the shaft.
    Vec3 b = cross(n_w, eye - tip);
    // Seen end-on, the cross product vanishes and has no direction to normalise; the patch's
    // rotated u axis stands in.
    if (const double lb = norm(b); lb > 1e-12) {
      b = (1.0 / lb) * b;
    } else {
      const Vec3 ru = mul(place.rotation, u);
      b = (1.0 / norm(ru)) * ru;
    }
    // For a length of 1.6 the barbs end 0.4 behind the tip and 0.16 to either side.
    const Vec3 base = tip - (length / 4.0) * n_w;
    const Vec4f tip4 = f4(tip, 1.0);
    f.arrow = std::array<Stroke, 3>{stroke(f4(centre_w, 1.0), tip4, FRAME_COLOR),
                                    stroke(tip4, f4(base + (0.1 * length) * b, 1.0), FRAME_COLOR),
                                    stroke(tip4, f4(base - (0.1 * length) * b, 1.0), FRAME_COLOR)};
  }

  const auto& observations = input.track->observations;
  // Without a reconstruction there are no cameras to cast rays from, so the figure keeps its other
  // parts and gets no marks.
  for (std::size_t j = 0; j < observations.size() && input.reconstruction != nullptr; ++j) {
    const auto& o = observations[j];
    const auto site = o.site();
    if (!site) continue;
    const auto view = orvane_core::bench::view_of(*input.reconstruction, o.image);
    if (!view || view->camera == nullptr) continue;
    const auto offset = patch.keypoint_plane_offset(*view->camera, view->pose, *site);
    if (!offset) continue;
    const Vec3 m = c + *offset;
    const Vec4f color = o.verdict == orvane_core::bench::Verdict::In ? FRAME_COLOR : OUT_COLOR;
    // An empty selection equals no index, so every circle then keeps radius r. With hu = 0.4, r is
    // 0.05 and the selected circle 0.08, before the node's scale.
    const double radius = input.selected_observation == j ? 1.6 * r : r;
    Mark mark;
    // Skipped observations leave gaps, so this index can differ from the mark's place in the list.
    mark.observation = j;
    const auto points = ring(place, m, radius, u, v);
    for (std::size_t i = 0; i < RING; ++i) mark.circle[i] = stroke(points[i], points[(i + 1) % RING], color);
    mark.spoke = stroke(f.centre, place(m), color);
    f.marks.push_back(mark);
  }
  // In world units, hence the scale: hu = 0.4 at scale 2 gives 3.2.
  f.fog_distance = static_cast<float>(4.0 * hu * t.scale);
  return f;
}

}  // namespace vyo_explorer::viewer_3d::bench_track

namespace vyo_explorer::scene_renderer {

void SceneRenderer::upload_bench_track(const viewer_3d::bench_track::Figure* figure) {
  if (figure == nullptr) {
    clear_bench_track();
    return;
  }
  const std::vector<gpu_types::BenchEdgeInstance> edges = figure->strokes();
  const auto& disc = figure->disc;
  if (edges.empty() && disc.empty()) {
    clear_bench_track();
    return;
  }
  // The same figure again (every frame builds it) changes nothing on the device.
  std::vector<unsigned char> bytes(edges.size() * sizeof(gpu_types::BenchEdgeInstance) +
                                   disc.size() * sizeof(viewer_3d::bench_track::DiscVertex) + sizeof(float));
  {
    unsigned char* at = bytes.data();
    if (!edges.empty()) at = std::copy_n(reinterpret_cast<const unsigned char*>(edges.data()),
                                         edges.size() * sizeof(gpu_types::BenchEdgeInstance), at);
    if (!disc.empty()) at = std::copy_n(reinterpret_cast<const unsigned char*>(disc.data()),
                                        disc.size() * sizeof(viewer_3d::bench_track::DiscVertex), at);
    std::memcpy(at, &figure->fog_distance, sizeof(float));
  }
  // The counts are compared as well because the joined bytes do not record where the edges end and
  // the disc begins.
  if (bytes == bench_bytes_ && bench_edge_count_ == edges.size() && bench_disc_count_ == disc.size()) return;
  bench_bytes_ = std::move(bytes);
  ++revision_;
  // A drag rebuilds the figure every frame: its contents go into the buffers it already has when they are
  // large enough, so a frame allocates nothing on the device.
  const auto refill = [](GlBuffer& buffer, GLsizeiptr& capacity, GLsizeiptr bytes, const void* data, const char* name) {
    if (bytes == 0) {
      buffer = GlBuffer{};
      capacity = 0;
      return;
    }
    if (!buffer || capacity < bytes) {
      // Doubling keeps a slowly growing figure from reallocating each time: needing 1200 bytes
      // with 1000 held allocates 2000.
      capacity = std::max<GLsizeiptr>(bytes, 2 * capacity);
      // Storage made this way is fixed in size, and the dynamic flag is what permits the
      // glNamedBufferSubData call below.
      buffer = make_buffer(capacity, nullptr, GL_DYNAMIC_STORAGE_BIT);
      label(GL_BUFFER, buffer.get(), name);
    }
    glNamedBufferSubData(buffer.get(), 0, bytes, data);
  };
  refill(bench_edges_, bench_edges_capacity_, GLsizeiptr(edges.size() * sizeof(gpu_types::BenchEdgeInstance)),
         edges.data(), "bench track edges");
  refill(bench_disc_, bench_disc_capacity_, GLsizeiptr(disc.size() * sizeof(viewer_3d::bench_track::DiscVertex)),
         disc.data(), "bench track disc");
  // The buffers may be larger than their contents, so these counts, not the capacities, tell how
  // much is valid.
  bench_edge_count_ = static_cast<std::uint32_t>(edges.size());
  bench_disc_count_ = static_cast<std::uint32_t>(disc.size());
  bench_fog_distance_ = figure->fog_distance;
}

void SceneRenderer::clear_bench_track() {
  // Checked before the reset, so clearing an already empty track leaves the revision alone.
  if (bench_edges_ || bench_disc_ || bench_edge_count_ > 0 || bench_disc_count_ > 0) ++revision_;
  // With the bytes forgotten, the same figure passed after a clear is uploaded again rather than
  // taken as unchanged.
  bench_bytes_.clear();
  bench_edges_ = GlBuffer{};
  bench_disc_ = GlBuffer{};
  bench_edges_capacity_ = bench_disc_capacity_ = 0;
  bench_edge_count_ = 0;
  bench_disc_count_ = 0;
}

}  // namespace vyo_explorer::scene_renderer
