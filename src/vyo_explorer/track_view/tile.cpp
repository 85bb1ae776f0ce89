#include "vyo_explorer/track_view/tile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "orvane_core/bench/options.hpp"
#include "orvane_core/bench/placement.hpp"
#include "orvane_core/camera/remap.hpp"
#include "orvane_core/camera/warp_map.hpp"
#include "orvane_core/patch/cluster_refine/member_grid.hpp"
#include "vyo_explorer/document/scene_node.hpp"

namespace vyo_explorer::track_view::body {

namespace bench = orvane_core::bench;

std::optional<bench::Vec2d> observation_position(const bench::Observation& observation) { return observation.site(); }

std::optional<bench::Shape2> observation_shape(const bench::Observation& observation) {
  if (!observation.cluster) return std::nullopt;
  return observation.cluster->current_shape();
}

}  // namespace vyo_explorer::track_view::body

namespace vyo_explorer::track_view::body::patch {

namespace bench = orvane_core::bench;
using orvane_core::camera::warp_map::WarpMap;

RgbaImage frame_color_image(const OrientedPatch& patch, const CameraIntrinsics& camera, const Pose& pose,
                            const ImageU8Pyramid& pyramid, std::uint32_t resolution) {
  WarpMap warp = WarpMap::from_patch(patch, camera, pose, resolution);
  warp.compute_svd();
  const auto rgb = orvane_core::camera::remap::remap_bilinear_mip(pyramid, warp);
  RgbaImage out = RgbaImage::filled(rgb.width(), rgb.height(), {0, 0, 0, 255});
  const std::uint32_t ch = rgb.channels();
  if (ch == 0) return out;
  const auto bytes = rgb.bytes();
  for (std::size_t i = 0; i < std::size_t{rgb.width()} * rgb.height(); ++i) {
    for (std::uint32_t c = 0; c < 3; ++c) out.pixels[i * 4 + c] = bytes[i * ch + std::min(c, ch - 1)];
  }
  return out;
}

RgbaImage patch_color_image(const OrientedPatch& patch, const CameraIntrinsics& camera, const Pose& pose,
                            const std::optional<bench::Vec2d>& position, const ImageU8Pyramid& pyramid) {
  std::optional<OrientedPatch> anchored;
  if (position) anchored = patch.anchored_at_keypoint(camera, pose, *position);
  return frame_color_image(anchored.value_or(patch), camera, pose, pyramid, 64);
}

std::optional<RgbaImage> track_patch_image(const bench::EditableTrack& track) {
  if (const bench::ClusterStage* cluster = track.cluster_stage()) {
    if (!cluster->cut_template) return std::nullopt;
    const auto& t = *cluster->cut_template;
    return tile::color_image(t.samples, t.resolution, t.channels);
  }
  const bench::TrackStage* stage = track.track_stage();
  if (!stage || !stage->bitmap) return std::nullopt;
  const auto& bitmap = *stage->bitmap;
  if (bitmap.shape.size() < 2) return std::nullopt;
  const std::size_t rows = bitmap.shape[0];
  const std::size_t cols = bitmap.shape[1];
  const std::size_t ch = bitmap.shape.size() > 2 ? bitmap.shape[2] : 1;
  if (rows == 0 || cols == 0 || ch == 0 || bitmap.values.size() < rows * cols * ch) return std::nullopt;
  if (std::all_of(bitmap.values.begin(), bitmap.values.end(), [](std::uint8_t v) { return v == 0; })) return std::nullopt;
  RgbaImage out = RgbaImage::filled(static_cast<std::uint32_t>(cols), static_cast<std::uint32_t>(rows), {0, 0, 0, 255});
  for (std::size_t i = 0; i < rows * cols; ++i) {
    const std::uint8_t* p = &bitmap.values[i * ch];
    for (std::size_t c = 0; c < 3; ++c) out.pixels[i * 4 + c] = ch >= 3 ? p[c] : p[0];
  }
  return out;
}

}  // namespace vyo_explorer::track_view::body::patch

namespace vyo_explorer::track_view::body::tile {

namespace bench = orvane_core::bench;
using orvane_core::camera::oriented_patch::OrientedPatch;

namespace {

struct Sampled {
  std::vector<float> samples;
  std::uint32_t side = 0;
  std::uint32_t channels = 0;
};

// A cluster member read on a grid of `side` through its own shape, `radius` keypoint-frame units wide.
std::optional<Sampled> sample_cluster(const bench::Observation& o, const ImageU8Pyramid& pyramid, double radius,
                                      std::uint32_t side) {
  const auto position = observation_position(o);
  const auto shape = observation_shape(o);
  if (!position || !shape || pyramid.size() == 0) return std::nullopt;
  orvane_core::patch::cluster_refine::ClusterRefineOptions options;
  options.radius = radius;
  options.resolution = side;
  const auto& a = *shape;
  const auto samples = orvane_core::patch::cluster_refine::sample_member_grid(
      pyramid, (*position)[0], (*position)[1], {a[0][0], a[0][1], a[1][0], a[1][1]}, options);
  if (!samples) return std::nullopt;
  const std::uint32_t g = options.grid_resolution();
  const std::uint32_t channels = static_cast<std::uint32_t>(samples->size() / (std::size_t{g} * g));
  return Sampled{*samples, g, channels};
}

std::uint32_t template_side(const bench::ClusterStage& cluster) {
  return cluster.cut_template ? std::max<std::uint32_t>(cluster.cut_template->resolution, 2) : 25;
}

struct TrackView {
  const OrientedPatch* frame = nullptr;
  const bench::TrackStage* stage = nullptr;
  const CameraIntrinsics* camera = nullptr;
  Pose pose;
  bench::Vec2d position{0, 0};
};

std::optional<TrackView> track_view_of(const EditedReconstruction& reconstruction, const bench::EditableTrack& track,
                                       std::size_t observation) {
  if (observation >= track.observations.size()) return std::nullopt;
  const bench::TrackStage* stage = track.track_stage();
  if (!stage || !stage->frame) return std::nullopt;
  const bench::Observation& o = track.observations[observation];
  const auto position = observation_position(o);
  if (!position) return std::nullopt;
  // Out-of-range image and camera indexes give no view.
  const auto view = bench::view_of(reconstruction, o.image);
  if (!view) return std::nullopt;
  const Pose pose = scene::cam_from_world(reconstruction.base().image_table.images[o.image]);
  return TrackView{&*stage->frame, stage, view->camera, pose, *position};
}

void dashed_line(ImDrawList* painter, ImVec2 a, ImVec2 b, float dash, float gap, ImU32 colour, float width) {
  const float dx = b.x - a.x, dy = b.y - a.y;
  const float length = std::sqrt(dx * dx + dy * dy);
  if (!(length > 0.0f)) return;
  const float ux = dx / length, uy = dy / length;
  for (float s = 0.0f; s < length; s += dash + gap) {
    const float e = std::min(s + dash, length);
    painter->AddLine(ImVec2(a.x + ux * s, a.y + uy * s), ImVec2(a.x + ux * e, a.y + uy * e), colour, width);
  }
}

}  // namespace

RgbaImage color_image(std::span<const float> samples, std::uint32_t side, std::uint32_t channels) {
  RgbaImage out = RgbaImage::filled(side, side, {0, 0, 0, 255});
  const std::size_t ch = channels == 0 ? 1 : channels;
  const std::size_t usable = samples.size() - samples.size() % ch;
  if (channels == 0) return out;
  const auto byte = [](float v) {
    if (std::isnan(v)) return std::uint8_t{0};
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
  };
  const std::size_t pixels = std::min(std::size_t{side} * side, usable / ch);
  for (std::size_t i = 0; i < pixels; ++i) {
    const float* p = &samples[i * ch];
    for (std::size_t c = 0; c < 3; ++c) out.pixels[i * 4 + c] = byte(c < ch ? p[c] : p[0]);
  }
  return out;
}

std::string projection_bullet(RingKind kind, std::optional<RingPlacement> placement, std::optional<double> distance) {
  if (kind == RingKind::Cluster) return "• No ring: a cluster has no point to project";
  const std::string subject = kind == RingKind::TrackPoint ? "the track's point" : "the patch's centre";
  if (!distance) return "• No ring: " + subject + " does not project into this photograph";
  const std::string d = fmt::format("{:.2f}", *distance);
  if (!placement) return "• No ring: " + subject + " projects " + d + " px away, off the patch's plane as this view sees it";
  std::string text = "• Ring: where " + subject + " projects, " + d + " px away along the dashed line";
  if (*placement == RingPlacement::Outside) text += ", outside this view";
  return text;
}

RingPlacement placement_of(ImVec2 ring, float width, float height) {
  const bool inside = ring.x >= 0.0f && ring.x <= width && ring.y >= 0.0f && ring.y <= height;
  return inside ? RingPlacement::Inside : RingPlacement::Outside;
}

void paint_marks(ImDrawList* painter, std::optional<ImVec2> dot, std::optional<ImVec2> ring) {
  const ImU32 shadow = IM_COL32(0, 0, 0, 170);
  const ImU32 pale = IM_COL32(240, 240, 240, 255);
  if (dot && ring) {
    dashed_line(painter, *dot, *ring, 5.0f, 4.0f, shadow, 3.0f);
    dashed_line(painter, *dot, *ring, 5.0f, 4.0f, pale, 1.5f);
  }
  if (ring) {
    painter->AddCircle(*ring, 5.0f, shadow, 0, 4.0f);
    painter->AddCircle(*ring, 5.0f, IM_COL32(255, 196, 64, 255), 0, 2.0f);
  }
  if (dot) {
    painter->AddCircleFilled(*dot, 3.0f, pale);
    painter->AddCircle(*dot, 3.0f, shadow, 0, 1.5f);
  }
}

std::optional<TextureHandle> render(TextureStore& textures, const EditedReconstruction& reconstruction,
                                    const bench::EditableTrack& track, std::size_t observation,
                                    const ImageU8Pyramid& pyramid, std::string_view texture_name) {
  if (observation >= track.observations.size()) return std::nullopt;
  const bench::Observation& o = track.observations[observation];
  if (!observation_position(o)) return std::nullopt;
  std::optional<RgbaImage> image;
  if (const bench::ClusterStage* cluster = track.cluster_stage()) {
    const auto s = sample_cluster(o, pyramid, cluster->radius, template_side(*cluster));
    if (!s) return std::nullopt;
    image = color_image(s->samples, s->side, s->channels);
  } else {
    const auto v = track_view_of(reconstruction, track, observation);
    if (!v || pyramid.size() == 0) return std::nullopt;
    image = patch::patch_color_image(*v->frame, *v->camera, v->pose, v->position, pyramid);
  }
  return textures.load(texture_name, *image, {Filter::Nearest, Filter::Nearest});
}

std::optional<ContextPicture> context(const EditedReconstruction& reconstruction, const bench::EditableTrack& track,
                                      std::size_t observation, const ImageU8Pyramid& pyramid) {
  if (observation >= track.observations.size()) return std::nullopt;
  if (const bench::ClusterStage* cluster = track.cluster_stage()) {
    const std::uint32_t g = 3 * template_side(*cluster);
    const auto s = sample_cluster(track.observations[observation], pyramid, 3.0 * cluster->radius, g);
    if (!s) return std::nullopt;
    ContextPicture p;
    p.image = color_image(s->samples, s->side, s->channels);
    const float half = static_cast<float>(s->side) / 2.0f, sixth = static_cast<float>(s->side) / 6.0f;
    p.box = {half - sixth, half - sixth, half + sixth, half + sixth};
    p.dot = ImVec2(half, half);
    p.kind = RingKind::Cluster;
    return p;
  }
  const auto v = track_view_of(reconstruction, track, observation);
  if (!v || pyramid.size() == 0) return std::nullopt;
  const auto anchored = v->frame->anchored_at_keypoint(*v->camera, v->pose, v->position);
  OrientedPatch wide = anchored.value_or(*v->frame);
  wide.half_extent = {wide.half_extent[0] * 3.0, wide.half_extent[1] * 3.0};
  constexpr double kSide = 192.0;
  ContextPicture p;
  p.image = patch::frame_color_image(wide, *v->camera, v->pose, pyramid, 192);
  p.box = {64.0f, 64.0f, 128.0f, 128.0f};
  const auto to_context = [&](const bench::Vec2d& pixel) -> std::optional<ImVec2> {
    const auto o = wide.keypoint_plane_offset(*v->camera, v->pose, pixel);
    if (!o) return std::nullopt;
    const auto dot3 = [](const auto& a, const auto& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    const double x = (dot3(wide.u_axis, *o) / wide.half_extent[0] + 1.0) / 2.0 * kSide;
    const double y = (1.0 - dot3(wide.v_axis, *o) / wide.half_extent[1]) / 2.0 * kSide;
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    return ImVec2(static_cast<float>(x), static_cast<float>(y));
  };
  p.dot = anchored ? std::optional(ImVec2(96.0f, 96.0f)) : to_context(v->position);
  const auto& target = v->stage->position ? *v->stage->position : v->frame->center;
  const auto projected = v->camera->project_homogeneous(v->pose, target, v->frame->w);
  if (projected) {
    const double d = std::hypot((*projected)[0] - v->position[0], (*projected)[1] - v->position[1]);
    if (std::isfinite(d)) p.distance = d;
    p.ring = to_context({(*projected)[0], (*projected)[1]});
  }
  p.kind = v->stage->position ? RingKind::TrackPoint : RingKind::PatchCentre;
  return p;
}

std::optional<PatchJacobian> patch_jacobian(const EditedReconstruction& reconstruction, const bench::EditableTrack& track,
                                            std::size_t observation) {
  const auto v = track_view_of(reconstruction, track, observation);
  if (!v) return std::nullopt;
  const OrientedPatch anchored = v->frame->anchored_at_keypoint(*v->camera, v->pose, v->position).value_or(*v->frame);
  const std::uint32_t resolution = bench::EvaluateOptions{}.patch_resolution(reconstruction);
  return orvane_core::camera::warp_map::patch_grid_jacobian(anchored, *v->camera, v->pose, resolution);
}

}  // namespace vyo_explorer::track_view::body::tile

namespace vyo_explorer::track_view::body {

DrawnContext DrawnContext::make(TextureStore& textures, const tile::ContextPicture& picture, std::string_view texture_name) {
  DrawnContext d;
  d.side = static_cast<float>(picture.image.width);
  d.box = picture.box;
  d.dot = picture.dot;
  d.ring = picture.ring;
  std::optional<RingPlacement> placement;
  if (picture.ring) placement = tile::placement_of(*picture.ring, d.side, d.side);
  d.text = fmt::format("• Box: the patch, in {}x its width of the photograph\n• Dot: where the observation sits\n{}", 3,
                       tile::projection_bullet(picture.kind, placement, picture.distance));
  d.texture = textures.load(texture_name, picture.image, {Filter::Linear, Filter::Linear});
  return d;
}

}  // namespace vyo_explorer::track_view::body
