/*
 * Cuts the square of a photograph around one observation's patch, resamples it into a small RGBA
 * picture and draws that with the patch outline and marks on top. The outline step works in
 * photograph pixels, crop_square turns its bounds into a region and a picture size, and picture
 * samples the pyramid and moves the outline and marks into picture pixels. The tight crop and its
 * wide context run this same path and differ only in region and size. DrawnCrop then keeps the
 * geometry beside the loaded texture and scales both to the screen when painting. A step that
 * cannot give a result returns none, which ends the path before anything is sampled.
 */
#include "vyo_explorer/track_view/crop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "orvane_core/bench/placement.hpp"
#include "vyo_explorer/widgets/widgets.hpp"

namespace vyo_explorer::track_view::body::crop {

namespace bench = orvane_core::bench;
using orvane_core::camera::oriented_patch::OrientedPatch;

namespace {

// The point is homogeneous, with its fourth component passed on separately. A pixel that comes
// back is finite in both coordinates, so callers can take differences and bounds without testing
// again.
std::optional<Pixel> project(const CameraIntrinsics& camera, const Pose& pose, const orvane_core_base::geometry::Vec4& p) {
  const auto px = camera.project_homogeneous(pose, {p[0], p[1], p[2]}, p[3]);
  if (!px || !std::isfinite((*px)[0]) || !std::isfinite((*px)[1])) return std::nullopt;
  return Pixel{(*px)[0], (*px)[1]};
}

// The patch boundary as the photograph sees it, from the (−u, −v) corner through (+u, −v) and (+u, +v)
// to (−u, +v): 4·n samples, n from the corners' spread in pixels. The viewer's bench geometry will
// carry this ring; until it lands it is sampled here.
std::vector<std::optional<Pixel>> project_outline(const OrientedPatch& patch, const CameraIntrinsics& camera,
                                                  const Pose& pose) {
  static constexpr std::array<std::array<double, 2>, 4> corners{{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}};
  std::vector<Pixel> projected;
  for (const auto& c : corners) {
    if (const auto px = project(camera, pose, patch.corner_homogeneous(c[0], c[1]))) projected.push_back(*px);
  }
  // The spread is the larger of the x and y extents over the corners that project. With fewer than
  // two such corners it stays 0 and the minimum sampling applies.
  double spread = 0.0;
  for (const Pixel& a : projected) {
    for (const Pixel& b : projected) {
      spread = std::max({spread, std::fabs(a[0] - b[0]), std::fabs(a[1] - b[1])});
    }
  }
  // One sample per 12 pixels of spread, held to 8 to 64 per side: a spread of 240 gives 20 per
  // side and 80 in the ring, while a spread of 30 gives 3, raised to 8.
  const int n = static_cast<int>(std::clamp(std::ceil(spread / 12.0), 8.0, 64.0));
  std::vector<std::optional<Pixel>> ring;
  ring.reserve(4 * n);
  for (int side = 0; side < 4; ++side) {
    const auto& a = corners[side];
    const auto& b = corners[(side + 1) % 4];
    // Each side stops short of its end corner, which the next side adds as its first sample, so no
    // corner appears twice.
    for (int k = 0; k < n; ++k) {
      const double f = static_cast<double>(k) / n;
      // A sample that does not project is kept as an empty entry. The painter then leaves a gap
      // there instead of joining its neighbours, and the ring size stays 4·n, from which the
      // caller recovers n.
      ring.push_back(project(camera, pose, patch.corner_homogeneous(a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f)));
    }
  }
  return ring;
}

// The projected length of the patch axis from (−1, 0) to (1, 0) (or (0, −1) to (0, 1)), none when a
// sample misses the photograph's camera.
std::optional<double> axis_length(const OrientedPatch& patch, const CameraIntrinsics& camera, const Pose& pose,
                                  std::size_t n, bool along_u) {
  std::optional<Pixel> previous;
  double length = 0.0;
  // The length is summed over 2·n short segments, so it follows a curved projection. n must be at
  // least 1 because 2·n divides; project_outline gives 8 or more.
  for (std::size_t i = 0; i <= 2 * n; ++i) {
    const double s = -1.0 + 2.0 * static_cast<double>(i) / static_cast<double>(2 * n);
    const auto px = project(camera, pose, along_u ? patch.corner_homogeneous(s, 0.0) : patch.corner_homogeneous(0.0, s));
    if (!px) return std::nullopt;
    if (previous) length += std::hypot((*px)[0] - (*previous)[0], (*px)[1] - (*previous)[1]);
    previous = px;
  }
  return length;
}

// Coordinates count from pixel centres: x = 4.0 is exactly column 4, and x = 4.75 takes a quarter
// of column 4 and three quarters of column 5. Neighbours beyond the border are clamped, which
// repeats the edge pixel. The level must have at least one pixel and one channel, or the clamps
// get an upper bound below zero.
std::array<float, 4> sample_bilinear(const orvane_core::camera::image::ImageU8& level, float x, float y) {
  const int w = static_cast<int>(level.width());
  const int h = static_cast<int>(level.height());
  const int ch = static_cast<int>(level.channels());
  const auto bytes = level.bytes();
  const float fx0 = std::floor(x), fy0 = std::floor(y);
  const float ax = x - fx0, ay = y - fy0;
  const int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
  const auto cx = [w](int v) { return std::clamp(v, 0, w - 1); };
  const auto cy = [h](int v) { return std::clamp(v, 0, h - 1); };
  const int xs[2] = {cx(x0), cx(x0 + 1)};
  const int ys[2] = {cy(y0), cy(y0 + 1)};
  const float wx[2] = {1.0f - ax, ax};
  const float wy[2] = {1.0f - ay, ay};
  std::array<float, 4> out{0, 0, 0, 255};
  for (int c = 0; c < 3; ++c) {
    // A one-channel photograph repeats its value in red, green and blue, which gives grey.
    const int channel = std::min(c, ch - 1);
    float sum = 0.0f;
    for (int j = 0; j < 2; ++j) {
      for (int i = 0; i < 2; ++i) {
        sum += wx[i] * wy[j] * static_cast<float>(bytes[(static_cast<std::size_t>(ys[j]) * w + xs[i]) * ch + channel]);
      }
    }
    // The added half makes the caller's truncating cast round to nearest: 99.6 becomes 100.1 and
    // is stored as 100. The clamp keeps 255.5 within a byte.
    out[c] = std::clamp(sum + 0.5f, 0.0f, 255.0f);
  }
  return out;
}

}  // namespace

// All results are in photograph pixels. The cluster stage needs only the observation's own
// position and shape, while the track stage projects its oriented frame through the image's
// camera.
std::optional<CropOutline> outline(const EditedReconstruction& reconstruction, const bench::EditableTrack& track,
                                   std::size_t observation) {
  if (observation >= track.observations.size()) return std::nullopt;
  const bench::Observation& o = track.observations[observation];
  const auto position = observation_position(o);
  if (!position) return std::nullopt;
  CropOutline out;
  out.observation = *position;
  if (const bench::ClusterStage* cluster = track.cluster_stage()) {
    const auto shape = observation_shape(o);
    if (!shape) return std::nullopt;
    const auto& a = *shape;
    const double r = cluster->radius;
    for (const auto& [s, t] : std::array<std::array<double, 2>, 4>{{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}}) {
      // The shape matrix maps the unit square's corners to offsets scaled by the radius. With an
      // identity shape and radius 5 the corners lie 5 pixels either side of the position, and both
      // axes measure 10. No point is projected at this stage, so the picture gets neither ring nor
      // distance.
      out.outline.push_back(Pixel{(*position)[0] + r * (a[0][0] * s + a[0][1] * t),
                                  (*position)[1] + r * (a[1][0] * s + a[1][1] * t)});
    }
    out.u_length = 2.0 * r * std::hypot(a[0][0], a[1][0]);
    out.v_length = 2.0 * r * std::hypot(a[0][1], a[1][1]);
    out.kind = RingKind::Cluster;
    return out;
  }
  const bench::TrackStage* stage = track.track_stage();
  if (!stage || !stage->frame) return std::nullopt;
  const auto view = bench::view_of(reconstruction, o.image);
  if (!view) return std::nullopt;
  const CameraIntrinsics& camera = *view->camera;
  // The frame is moved to the observed keypoint so that the outline surrounds the dot. If that
  // gives nothing, the frame is used where it stands.
  const OrientedPatch anchored = stage->frame->anchored_at_keypoint(camera, view->pose, *position).value_or(*stage->frame);
  out.outline = project_outline(anchored, camera, view->pose);
  const std::size_t n = out.outline.size() / 4;
  out.u_length = axis_length(anchored, camera, view->pose, n, true);
  out.v_length = axis_length(anchored, camera, view->pose, n, false);
  // The ring's target comes from the stage and not from the anchored patch, so the gap between
  // ring and dot shows how far the projection lies from the observation.
  const auto& target = stage->position ? *stage->position : stage->frame->center;
  out.projected = project(camera, view->pose, {target[0], target[1], target[2], stage->frame->w});
  out.kind = stage->position ? RingKind::TrackPoint : RingKind::PatchCentre;
  return out;
}

CropPicture picture(const ImageU8Pyramid& pyramid, const CropOutline& outline, const Region& region,
                    std::uint32_t width, std::uint32_t height) {
  CropPicture p;
  p.u_length = outline.u_length;
  p.v_length = outline.v_length;
  p.kind = outline.kind;
  p.region = region;
  // Both sizes divide below, so a zero is raised to one.
  width = std::max(width, 1u);
  height = std::max(height, 1u);
  p.image = RgbaImage::filled(width, height, {0, 0, 0, 0});
  const double sx = static_cast<double>(region.width) / width;
  const double sy = static_cast<double>(region.height) / height;
  // Subtracts the region's corner and divides by the photograph pixels per picture pixel: with
  // left 100 and sx 2, photograph x 110 lands at 5. Points outside the region get coordinates
  // outside the picture.
  const auto to_picture = [&](const Pixel& q) {
    return ImVec2(static_cast<float>((q[0] - static_cast<double>(region.left)) / sx),
                  static_cast<float>((q[1] - static_cast<double>(region.top)) / sy));
  };
  for (const auto& q : outline.outline) p.outline.push_back(q ? std::optional(to_picture(*q)) : std::nullopt);
  p.dot = to_picture(outline.observation);
  if (outline.projected) {
    p.ring = to_picture(*outline.projected);
    const double d = std::hypot((*outline.projected)[0] - outline.observation[0],
                                (*outline.projected)[1] - outline.observation[1]);
    if (std::isfinite(d)) p.distance = d;
  }
  // The outline and marks are set before this return, so an empty pyramid still yields them over a
  // transparent picture.
  if (pyramid.size() == 0) return p;
  // Picks the coarsest level that is still at least as fine as the picture: 3 photograph pixels
  // per picture pixel give floor(1.58) = 1. An enlarged view gives a negative value, clamped to
  // level 0, and a zero-sized region gives minus infinity, which also falls back to 0.
  const double finest = std::floor(std::log2(std::min(sx, sy)));
  const std::size_t level = static_cast<std::size_t>(
      std::clamp(std::isfinite(finest) ? finest : 0.0, 0.0, static_cast<double>(pyramid.size() - 1)));
  p.level = level;
  const auto& img = pyramid[level];
  const double photo_w = pyramid[0].width();
  const double photo_h = pyramid[0].height();
  const float step = static_cast<float>(std::ldexp(1.0, static_cast<int>(level)));
  if (img.width() == 0 || img.height() == 0 || img.channels() == 0) return p;
  for (std::uint32_t j = 0; j < height; ++j) {
    const double y = static_cast<double>(region.top) + (j + 0.5) * sy;
    if (y < 0.0 || y >= photo_h) continue;  // rows off the photograph stay transparent, unsampled
    for (std::uint32_t i = 0; i < width; ++i) {
      const double x = static_cast<double>(region.left) + (i + 0.5) * sx;
      if (x < 0.0 || x >= photo_w) continue;
      // Dividing by the step, 2 to the level, goes from photograph to level pixels, and the half
      // goes from edge-based to centre-based coordinates. At level 1, x = 10.5 becomes 4.75.
      const auto v = sample_bilinear(img, static_cast<float>(x) / step - 0.5f, static_cast<float>(y) / step - 0.5f);
      std::uint8_t* px = &p.image.pixels[(std::size_t{j} * width + i) * 4];
      for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>(v[c]);
      px[3] = 255;
    }
  }
  return p;
}

std::optional<std::pair<Region, std::uint32_t>> crop_square(const CropOutline& outline) {
  double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
  bool any = false;
  for (const auto& q : outline.outline) {
    if (!q) continue;
    any = true;
    min_x = std::min(min_x, (*q)[0]);
    min_y = std::min(min_y, (*q)[1]);
    max_x = std::max(max_x, (*q)[0]);
    max_y = std::max(max_y, (*q)[1]);
  }
  if (!any) return std::nullopt;
  // One pixel of margin is added before rounding outwards, so the outline does not touch the
  // border.
  const double x0 = std::floor(min_x - 1), y0 = std::floor(min_y - 1);
  const double x1 = std::ceil(max_x + 1), y1 = std::ceil(max_y + 1);
  // Past ±2^53 a pixel box means nothing; such a patch is seen edge-on or from its own plane.
  constexpr double kLimit = 9.0e15;
  // This must come before the integer casts, which are undefined for values out of range. Cluster
  // corners do not pass through project, so non-finite bounds from them are stopped here too.
  for (const double v : {x0, y0, x1, y1}) {
    if (!std::isfinite(v) || std::fabs(v) > kLimit) return std::nullopt;
  }
  const std::int64_t w = std::max<std::int64_t>(static_cast<std::int64_t>(x1 - x0), 1);
  const std::int64_t h = std::max<std::int64_t>(static_cast<std::int64_t>(y1 - y0), 1);
  const std::int64_t side = std::max(w, h);
  // The shorter side is widened evenly to make a square, with an odd pixel going to the right or
  // bottom. Bounds of 43 by 23 at (9, 19) become 43 by 43 at (9, 9).
  const Region region{static_cast<std::int64_t>(x0) - (side - w) / 2, static_cast<std::int64_t>(y0) - (side - h) / 2,
                      side, side};
  const double s = static_cast<double>(side);
  // Works out as the smaller of the side and 128: a side of 43 keeps 43 picture pixels, and a side
  // of 300 is reduced to 128.
  const auto n = static_cast<std::uint32_t>(std::max(1.0, std::round(s / std::max(s / 128.0, 1.0))));
  return std::pair(region, n);
}

std::optional<CropPicture> image(const EditedReconstruction& reconstruction, const bench::EditableTrack& track,
                                 std::size_t observation, const ImageU8Pyramid& pyramid) {
  const auto o = outline(reconstruction, track, observation);
  if (!o) return std::nullopt;
  const auto square = crop_square(*o);
  if (!square) return std::nullopt;
  return picture(pyramid, *o, square->first, square->second, square->second);
}

std::optional<CropPicture> context(const EditedReconstruction& reconstruction, const bench::EditableTrack& track,
                                   std::size_t observation, const ImageU8Pyramid& pyramid) {
  const auto o = outline(reconstruction, track, observation);
  if (!o) return std::nullopt;
  const auto square = crop_square(*o);
  if (!square) return std::nullopt;
  const auto& [r, n] = *square;
  // Region and picture size both triple, so the scale matches the tight crop and the crop fills
  // the middle third. A crop from 100 to 160 becomes a view from 40 to 220.
  CropPicture p = picture(pyramid, *o, Region{r.left - r.width, r.top - r.height, 3 * r.width, 3 * r.height}, 3 * n, 3 * n);
  // The region goes back to the crop's own, which the hover text reports. The outline and marks
  // were already mapped with the wide region, so this does not move them.
  p.region = r;
  return p;
}

}  // namespace vyo_explorer::track_view::body::crop

namespace vyo_explorer::track_view::body {

// Width and height stay in picture pixels, the unit of the outline, dot and ring; painting scales
// by them.
DrawnCrop DrawnCrop::make(TextureStore& textures, const crop::CropPicture& picture, bool out,
                          std::string_view texture_name, TextureFilter filter) {
  DrawnCrop d;
  d.width = static_cast<float>(picture.image.width);
  d.height = static_cast<float>(picture.image.height);
  d.outline = picture.outline;
  d.dot = picture.dot;
  d.ring = picture.ring;
  d.outline_colour = out ? crop::kOutOutline : crop::kInOutline;
  std::optional<RingPlacement> placement;
  if (picture.ring) placement = tile::placement_of(*picture.ring, d.width, d.height);
  const auto axis = [](const std::optional<double>& v) {
    return v ? fmt::format("{:.1f} px", *v) : std::string("not all in this photograph");
  };
  d.hover_text = fmt::format(
      "• Outline: the patch as it lands in the photograph\n• View: {}x the crop, which is {} x {} px of the "
      "photograph\n• Dot: where the observation sits\n{}\n• Axes: {} across the tile, {} up it",
      3, picture.region.width, picture.region.height, tile::projection_bullet(picture.kind, placement, picture.distance),
      axis(picture.u_length), axis(picture.v_length));
  d.texture = textures.load(texture_name, picture.image, filter);
  return d;
}

// The segments are built once and drawn whole for each stroke, so a later stroke lies over the
// full length of an earlier one. The index wraps to close the ring, and a segment with a missing
// end is skipped.
void DrawnCrop::paint_outline(ImDrawList* painter, ImVec2 min, ImVec2 max,
                              std::initializer_list<crop::Stroke> strokes) const {
  const ImVec2 scale((max.x - min.x) / std::max(width, 1.0f), (max.y - min.y) / std::max(height, 1.0f));
  std::vector<std::pair<ImVec2, ImVec2>> segments;
  const std::size_t count = outline.size();
  for (std::size_t i = 0; i < count; ++i) {
    const auto& a = outline[i];
    const auto& b = outline[(i + 1) % count];
    if (!a || !b) continue;
    segments.emplace_back(ImVec2(min.x + a->x * scale.x, min.y + a->y * scale.y),
                          ImVec2(min.x + b->x * scale.x, min.y + b->y * scale.y));
  }
  // The outline can run past the picture, so it is clipped to it, within whatever clip is already
  // in force.
  painter->PushClipRect(min, max, true);
  for (const crop::Stroke& stroke : strokes) {
    for (const auto& [p, q] : segments) painter->AddLine(p, q, stroke.colour, stroke.width);
  }
  painter->PopClipRect();
}

void DrawnCrop::show() const {
  // Fits the longer side to 288 while keeping the proportions: a 384 by 384 picture is drawn at
  // 0.75, and a smaller one is enlarged.
  const float c = std::min(288.0f / std::max(width, 1.0f), 288.0f / std::max(height, 1.0f));
  const ImVec2 size(width * c, height * c);
  // The position is read before the dummy item, which reserves the space and moves the cursor on.
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(size);
  const ImVec2 max(min.x + size.x, min.y + size.y);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddImage(texture.id, min, max);
  // A wide dark stroke goes under the thin coloured one, so the outline stands out on bright and
  // dark photographs alike.
  paint_outline(painter, min, max, {crop::Stroke{3.0f, IM_COL32(0, 0, 0, 170)}, crop::Stroke{1.5f, outline_colour}});
  const ImVec2 scale(size.x / std::max(width, 1.0f), size.y / std::max(height, 1.0f));
  const auto to_screen = [&](ImVec2 p) { return ImVec2(min.x + p.x * scale.x, min.y + p.y * scale.y); };
  tile::paint_marks(painter, to_screen(dot), ring ? std::optional(to_screen(*ring)) : std::nullopt);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 288.0f);
  vyo_explorer::widgets::label(hover_text);
  ImGui::PopTextWrapPos();
}

}  // namespace vyo_explorer::track_view::body
