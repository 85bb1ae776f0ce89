/*
 * Builds the wireframes and far surfaces of a node's cameras, gives each image a colour word, and
 * puts both into the node's GPU buffers. Pinholes without distortion get one flat quad, other
 * lenses a grid of triangles; edges, quads and grid vertices carry the image's index, which is
 * also its place in the colour buffer. upload_frustums builds surfaces only if the node already
 * has a thumbnail atlas, so the atlas has to come first. It also resets the colours to plain, so
 * update_frustum_colors has to follow it to bring highlights back.
 */
#include "vyo_explorer/scene_renderer/upload/frusta.hpp"

#include <algorithm>

#include "orvane_core/camera/camera_frustum.hpp"
#include "vyo_explorer/scene_renderer/scene_renderer.hpp"

namespace vyo_explorer::scene_renderer {

namespace upload::frusta {

namespace {

using orvane_core::camera::intrinsics::CameraModelKind;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::Vec3;

std::array<float, 3> narrow(const Vec3& v) {
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

// World-to-camera rotation of an image.
Mat3 world_to_camera(const orvane_core::reconstruction::ZuvoImage& image) {
  const auto t = image.camera_to_world_rotation_flat();  // Rᵀ row by row
  Mat3 r{};
  // The transpose of a rotation is its inverse, so swapping the indexes is enough: r[0][1] reads
  // t[3], the first element of the second row.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = t[3 * j + i];
  return r;
}

}  // namespace

// Fisheyes are refined by kind alone, even with all coefficients zero, because the projection
// itself bends straight lines. A fisheye kind left out of this list would fall to the default and,
// without distortion, be drawn as a flat quad. The background mesh compares the result with 16, so
// the two must change together.
std::uint32_t tessellation(const orvane_core::camera::intrinsics::CameraIntrinsics& camera) {
  switch (camera.model.kind()) {
    case CameraModelKind::OpenCvFisheye:
    case CameraModelKind::SimpleRadialFisheye:
    case CameraModelKind::RadialFisheye:
    case CameraModelKind::ThinPrismFisheye:
    case CameraModelKind::RadTanThinPrismFisheye:
    case CameraModelKind::EquidistantFisheye:
    case CameraModelKind::OrvaneFisheye:
      return 16;
    default:
      return camera.has_distortion() ? 4 : 0;
  }
}

FrustumGeometry build_frustum_geometry(const orvane_core::reconstruction::ZuvoReconstruction& recon, double depth,
                                       bool with_surfaces) {
  namespace fr = orvane_core::camera::frustum;
  FrustumGeometry g;
  const auto& images = recon.image_table.images;
  const auto& cameras = recon.image_table.cameras;
  for (std::uint32_t i = 0; i < images.size(); ++i) {
    const auto& image = images[i];
    // Skipping leaves a gap instead of shifting later images, since i and not a running count is
    // stored with the geometry.
    if (image.camera_index >= cameras.size()) continue;  // the reconstruction guarantees it; stay safe
    const auto& camera = cameras[image.camera_index];
    const Vec3 c = image.camera_center();
    const Mat3 r = world_to_camera(image);
    const auto centre = narrow(c);
    const auto edge = [&](const std::array<float, 3>& a, const std::array<float, 3>& b) {
      g.edges.push_back({a, 0.0f, b, i});
    };
    const std::uint32_t n = tessellation(camera);
    if (n == 0) {
      const auto fp = camera.model.focal_principal();
      // Only entries 4 to 7, the far corners, are used; the camera centre serves as the apex.
      const auto corners = fr::compute_frustum_corners(c, r, camera.width, camera.height, fp.fx, fp.fy, fp.cx,
                                                       fp.cy, 0.0, depth);
      const auto tl = narrow(corners[4]), tr = narrow(corners[5]), br = narrow(corners[6]), bl = narrow(corners[7]);
      for (const auto& far : {tl, tr, br, bl}) edge(centre, far);
      edge(tl, tr);
      edge(tr, br);
      edge(br, bl);
      edge(bl, tl);
      // The quad takes its corners as tl, tr, bl, br, unlike the rim, which goes round as tl, tr,
      // br, bl.
      if (with_surfaces) g.quads.push_back({tl, i, tr, 0, bl, 0, br, 0});
      continue;
    }
    const auto grid = fr::compute_distorted_frustum_grid(c, r, camera, n, depth);
    const std::uint32_t side = n + 1;
    const auto p = [&](std::uint32_t row, std::uint32_t col) {
      // The grid is stored row by row with three numbers a point. For n = 4 a row has 5 points, so
      // p(1, 2) starts at 3 × (5 + 2) = 21.
      const std::size_t k = 3 * (std::size_t{row} * side + col);
      return std::array<float, 3>{static_cast<float>(grid.points[k]), static_cast<float>(grid.points[k + 1]),
                                  static_cast<float>(grid.points[k + 2])};
    };
    // Four edges from the centre to the corners, then n edges along each side in one closed loop:
    // 4 + 4n in all, so 20 for n = 4 and 68 for n = 16.
    for (const auto& far : {p(0, 0), p(0, n), p(n, n), p(n, 0)}) edge(centre, far);
    for (std::uint32_t k = 0; k < n; ++k) edge(p(0, k), p(0, k + 1));
    for (std::uint32_t k = 0; k < n; ++k) edge(p(k, n), p(k + 1, n));
    for (std::uint32_t k = n; k > 0; --k) edge(p(n, k), p(n, k - 1));
    for (std::uint32_t k = n; k > 0; --k) edge(p(k, 0), p(k - 1, 0));
    if (!with_surfaces) continue;
    // All cameras share one vertex list, so indices are offset by what is already there. After one
    // fisheye with its 17 × 17 points the next camera starts at 289.
    const auto base = static_cast<std::uint32_t>(g.vertices.size());
    for (std::uint32_t row = 0; row < side; ++row)
      for (std::uint32_t col = 0; col < side; ++col)
        g.vertices.push_back({p(row, col), i, {float(col) / float(n), float(row) / float(n)}, {0, 0}});
    for (std::uint32_t row = 0; row < n; ++row)
      for (std::uint32_t col = 0; col < n; ++col) {
        const std::uint32_t tl = base + row * side + col, tr = tl + 1, bl = tl + side, br = bl + 1;
        g.indices.insert(g.indices.end(), {tl, bl, tr, tr, bl, br});
      }
  }
  return g;
}

std::vector<std::uint32_t> frustum_colors(std::uint32_t image_count, std::optional<std::uint32_t> selected,
                                          std::optional<std::uint32_t> hidden, std::span<const std::uint32_t> track,
                                          std::span<const std::uint32_t> siblings) {
  std::vector<std::uint32_t> words(image_count, PLAIN);
  // Each call overwrites the word, so the order of the calls below is the priority. Indexes past
  // the last image are dropped.
  const auto paint = [&](std::uint32_t i, std::uint32_t colour) {
    if (i < image_count) words[i] = colour;
  };
  for (std::uint32_t i : siblings) paint(i, CAMERA_SIBLING);
  for (std::uint32_t i : track) paint(i, TRACK);
  if (selected) paint(*selected, SELECTED);
  if (hidden) paint(*hidden, HIDDEN);
  return words;
}

}  // namespace upload::frusta

namespace {
template <class T>
GlBuffer buffer_of(const std::vector<T>& items, GLbitfield flags, std::string_view name) {
  // An empty list passes a null pointer, as data() of an empty vector need not point to anything
  // usable.
  GlBuffer b = make_buffer(static_cast<GLsizeiptr>(items.size() * sizeof(T)), items.empty() ? nullptr : items.data(), flags);
  label(GL_BUFFER, b.get(), name);
  return b;
}
}  // namespace

void SceneRenderer::upload_frustums(ReconId id, const orvane_core::reconstruction::ZuvoReconstruction& recon,
                                    float scale, float size) {
  ++revision_;
  ReconResources* r = node(id);
  if (r == nullptr) return;
  const bool atlas = static_cast<bool>(r->thumbnail_atlas);
  auto g = upload::frusta::build_frustum_geometry(recon, double(scale) * double(size), atlas);
  const auto images = static_cast<std::uint32_t>(recon.image_count());
  r->frustum_edges = buffer_of(g.edges, 0, "frustum edges");
  r->edge_count = static_cast<std::uint32_t>(g.edges.size());
  // At least one word, so a node without images still binds a valid buffer.
  std::vector<std::uint32_t> colours(std::max<std::uint32_t>(images, 1), upload::frusta::PLAIN);
  // The dynamic storage bit is what lets glNamedBufferSubData rewrite the colours later. The
  // geometry buffers do without it because they are replaced whole.
  r->frustum_colors = buffer_of(colours, GL_DYNAMIC_STORAGE_BIT, "frustum colors");
  r->quad_count = static_cast<std::uint32_t>(g.quads.size());
  r->image_quads = g.quads.empty() ? GlBuffer{} : buffer_of(g.quads, 0, "image quad instances");
  r->distorted_index_count = static_cast<std::uint32_t>(g.indices.size());
  // Both buffers depend on the indices being present, so they are either both filled or both
  // empty.
  r->distorted_vertices = g.indices.empty() ? GlBuffer{} : buffer_of(g.vertices, 0, "distorted quad vertices");
  r->distorted_indices = g.indices.empty() ? GlBuffer{} : buffer_of(g.indices, 0, "distorted quad indices");
  r->image_count = images;
  assign_pick_bases();
}

void SceneRenderer::update_frustum_colors(ReconId id, std::uint32_t image_count, std::optional<std::uint32_t> selected,
                                          std::optional<std::uint32_t> hidden, std::span<const std::uint32_t> track,
                                          std::span<const std::uint32_t> siblings) {
  ++revision_;
  ReconResources* r = node(id);
  // The colour buffer does not exist until upload_frustums has run for this node.
  if (r == nullptr || !r->frustum_colors) return;
  // The buffer holds one word per image of the last geometry upload; never write past it.
  image_count = std::min(image_count, r->image_count);
  if (image_count == 0) return;
  const auto words = upload::frusta::frustum_colors(image_count, selected, hidden, track, siblings);
  // Writes from the start of the buffer. If the caller passes 3 for a node of 5 images, the last
  // two keep their old colours.
  glNamedBufferSubData(r->frustum_colors.get(), 0, static_cast<GLsizeiptr>(words.size() * 4), words.data());
}

}  // namespace vyo_explorer::scene_renderer
