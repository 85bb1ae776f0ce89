/*
 * Answers questions about a reconstruction's stored columns: image geometry, observation lookups,
 * consistency checks and feature file paths. PointSet::rebuild_derived_fields turns the per-point
 * counts into offsets and fills the feature maps, and the lookups by point read those offsets, so
 * it has to run again after points or observations change. The validators return a sentence for
 * the first mismatch and nullopt when the columns agree. Broken index preconditions go through
 * ORVANE_CHECK, while queries that may have no answer return an empty optional.
 */
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "orvane_archive_io/utf8.hpp"
#include "orvane_core/camera/camera_usable.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::reconstruction {

namespace g = orvane_core_base::geometry;

namespace {

g::RotQuaternion rotation_of(const std::array<double, 4>& wxyz) {
  return g::RotQuaternion::unnormalized(wxyz[0], wxyz[1], wxyz[2], wxyz[3]);
}

// Returns -1 for a character that is not a hex digit, which decode_xxh128_hex uses to reject the
// text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::array<double, 3> ZuvoImage::camera_center() const {
  return rotation_of(quaternion_wxyz)
      .camera_center({translation_xyz[0], translation_xyz[1], translation_xyz[2]});
}

std::array<double, 9> ZuvoImage::camera_to_world_rotation_flat() const {
  const g::Mat3 r = rotation_of(quaternion_wxyz).to_rotation_matrix();
  std::array<double, 9> out{};
  // Reading r[j][i] writes the transpose, which is the inverse of a rotation, in row-major order:
  // out[1] is r[1][0].
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[3 * i + j] = r[j][i];
  return out;
}

std::string_view feature_source_name(const ObservationSource& source) {
  return std::holds_alternative<SiftFiles>(source) ? orvane_zuvo_format::kSiftFiles
                                                   : orvane_zuvo_format::kEmbeddedPatches;
}

// The returned pointer borrows from source and lasts only as long as that alternative stays in
// place. Null means SIFT observations stored without inline pixels; embedded patches always have
// the column.
const NdArray<float>* inline_keypoints(const ObservationSource& source) {
  if (const auto* s = std::get_if<SiftFiles>(&source)) return s->keypoints_xy ? &*s->keypoints_xy : nullptr;
  return &std::get<EmbeddedPatches>(source).keypoints_xy;
}

// Distance from the point to the mean of the camera centres. Centres (0, 0, 0) and (2, 0, 0) have
// mean (1, 0, 0), so the point (1, 0, 3) gives 3. Without images the mean stays at the origin and
// the result is the point's own length.
double ImageTable::placement_scale(const std::array<double, 3>& point) const {
  std::array<double, 3> mean{0.0, 0.0, 0.0};
  if (!images.empty()) {
    for (const auto& im : images) {
      const auto c = im.camera_center();
      for (int a = 0; a < 3; ++a) mean[a] += c[a];
    }
    for (int a = 0; a < 3; ++a) mean[a] /= static_cast<double>(images.size());
  }
  const double dx = point[0] - mean[0], dy = point[1] - mean[1], dz = point[2] - mean[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

std::optional<std::array<double, 3>> ImageTable::world_ray(std::uint32_t image_index, double u,
                                                           double v) const {
  // Both indexes are tested before use, so an image index past the table, or an image naming a
  // camera past its table, gives no ray.
  if (image_index >= images.size()) return std::nullopt;
  const ZuvoImage& im = images[image_index];
  if (im.camera_index >= cameras.size()) return std::nullopt;
  const g::Vec3 ray = cameras[im.camera_index].pixel_to_ray({u, v});
  if (!std::isfinite(ray[0]) || !std::isfinite(ray[1]) || !std::isfinite(ray[2])) return std::nullopt;
  // A zero ray has no direction, and normalising it below would divide by zero.
  if (ray[0] == 0.0 && ray[1] == 0.0 && ray[2] == 0.0) return std::nullopt;
  // The pose maps world to camera, so its inverse rotation takes the ray back to world axes.
  // Translation plays no part because the ray is a direction.
  const g::Vec3 w = rotation_of(im.quaternion_wxyz).inverse().rotate_vector(ray);
  const double n = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  return std::array<double, 3>{w[0] / n, w[1] / n, w[2] / n};
}

std::optional<std::string> ImageTable::unusable_camera() const {
  // Lists the cameras that images refer to, repeats included, so a camera no image is taken
  // through is not among them.
  std::vector<std::uint32_t> used;
  used.reserve(images.size());
  for (const ZuvoImage& im : images) used.push_back(im.camera_index);
  return camera::usable::unusable_camera_among(cameras, used);
}

// Recomputes everything from the current columns, discarding earlier contents. With embedded
// patches there are no feature indexes, so each image gets an empty map and a maximum of 0.
void PointSet::rebuild_derived_fields(std::size_t image_count) {
  observation_offsets = compute_observation_offsets(observation_counts);
  feature_to_point.assign(image_count, {});
  max_feature_index.assign(image_count, 0);
  if (const auto* s = std::get_if<SiftFiles>(&observation_source)) {
    // Stops at the shorter column, so a length mismatch is not read past here;
    // validate_observation_columns is what reports it.
    const std::size_t rows = std::min(observations.size(), s->feature_indexes.size());
    // Sized once per image, so that the maps never rehash while they fill.
    std::vector<std::size_t> per_image(image_count, 0);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::uint32_t i = observations[r].image_index;
      // Must precede the increment, which would otherwise write outside per_image. The second pass
      // relies on this check too.
      ORVANE_CHECK(i < image_count, "observation image index is below the image count");
      ++per_image[i];
    }
    for (std::size_t i = 0; i < image_count; ++i) feature_to_point[i].reserve(per_image[i]);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::uint32_t i = observations[r].image_index;
      const std::uint32_t f = s->feature_indexes[r];
      // If two rows of an image name the same feature, the later row's point wins.
      feature_to_point[i].insert_or_assign(f, observations[r].point_index);
      // The maximum starts at 0, so an image without rows reads the same as one whose highest
      // feature is 0.
      if (f > max_feature_index[i]) max_feature_index[i] = f;
    }
  }
  infinity_point_count = 0;
  for (const auto& p : points)
    if (p.position_xyzw[3] == 0.0) ++infinity_point_count;
}

// Scans just the rows of the given point, using the offsets, and returns the first match. Embedded
// patches have no feature index to match, so they give nullopt. The offsets must be up to date
// with the points.
std::optional<std::size_t> PointSet::observation_row(std::uint32_t image_index, std::uint32_t point_index,
                                                     std::uint32_t feature_index) const {
  const auto* s = std::get_if<SiftFiles>(&observation_source);
  if (s == nullptr) return std::nullopt;
  ORVANE_CHECK(point_index < points.size(), "point index is below the point count");
  for (std::size_t r = observation_offsets[point_index]; r < observation_offsets[point_index + 1]; ++r)
    if (observations[r].image_index == image_index && r < s->feature_indexes.size() &&
        s->feature_indexes[r] == feature_index)
      return r;
  return std::nullopt;
}

// Columns with one entry per observation are compared with the observation count, and the hash
// columns with image_count, which the caller supplies because the images live outside PointSet.
std::optional<std::string> PointSet::validate_observation_columns(std::size_t image_count) const {
  const std::size_t m = observations.size();
  if (observation_confidence && observation_confidence->size() != m)
    return fmt::format("observation_confidence length ({}) must match observation count ({})",
                       observation_confidence->size(), m);
  if (const auto* s = std::get_if<SiftFiles>(&observation_source)) {
    if (s->feature_indexes.size() != m)
      return fmt::format("feature_indexes length ({}) must match observation count ({})",
                         s->feature_indexes.size(), m);
    if (s->keypoints_xy && s->keypoints_xy->rows() != m)
      return fmt::format("keypoints_xy row count ({}) must match observation count ({})",
                         s->keypoints_xy->rows(), m);
    if (s->feature_tool_hashes.size() != image_count)
      return fmt::format("feature_tool_hashes length ({}) must match image count ({})",
                         s->feature_tool_hashes.size(), image_count);
    if (s->sift_content_hashes.size() != image_count)
      return fmt::format("sift_content_hashes length ({}) must match image count ({})",
                         s->sift_content_hashes.size(), image_count);
  } else {
    const auto& e = std::get<EmbeddedPatches>(observation_source);
    if (e.keypoints_xy.rows() != m)
      return fmt::format("keypoints_xy row count ({}) must match observation count ({})",
                         e.keypoints_xy.rows(), m);
    if (e.image_file_hashes.size() != image_count)
      return fmt::format("image_file_hashes length ({}) must match image count ({})",
                         e.image_file_hashes.size(), image_count);
  }
  return std::nullopt;
}

ReconstructionError ReconstructionError::sift_read(std::filesystem::path path, std::string message) {
  ReconstructionError e;
  e.kind = Kind::SiftRead;
  e.path = std::move(path);
  e.text = std::move(message);
  return e;
}

ReconstructionError ReconstructionError::invalid(std::string sentence) {
  ReconstructionError e;
  e.kind = Kind::Invalid;
  e.text = std::move(sentence);
  return e;
}

ReconstructionError ReconstructionError::unusable_camera(std::string sentence) {
  ReconstructionError e;
  e.kind = Kind::UnusableCamera;
  e.text = std::move(sentence);
  return e;
}

ReconstructionError ReconstructionError::cancelled() {
  ReconstructionError e;
  e.kind = Kind::Cancelled;
  return e;
}

std::string ReconstructionError::message() const {
  switch (kind) {
    case Kind::SiftRead:
      return fmt::format("failed to read SIFT file '{}': {}", path.string(), text);
    case Kind::Invalid:
    case Kind::UnusableCamera:
      return text;
    case Kind::Cancelled:
      return "the operation was asked to stop before it had an answer, so nothing was produced";
  }
  // Reached only when kind holds a value that is none of the enumerators.
  return text;
}

// Constraints are optional, and a reconstruction without them passes.
std::optional<std::string> ZuvoReconstruction::validate_point_columns() const {
  const auto& c = point_set.constraints;
  if (!c) return std::nullopt;
  const std::size_t p = point_count();
  const std::size_t n_images = image_count();
  auto length = [p](const char* name, std::size_t len) -> std::optional<std::string> {
    if (len == p) return std::nullopt;
    return fmt::format("point constraint column '{}' length ({}) must match point count ({})", name, len, p);
  };
  // The three lengths are settled first because the loop below indexes the columns by point
  // without further bounds tests.
  if (auto e = length("point_constraints", c->point_constraints.size())) return e;
  if (auto e = length("constraint_distances", c->constraint_distances.size())) return e;
  if (auto e = length("constraint_reference_images", c->constraint_reference_images.size())) return e;
  for (std::size_t i = 0; i < p; ++i) {
    if (c->point_constraints[i] > 2)
      return fmt::format("point {} has constraint {}, which is not defined", i, c->point_constraints[i]);
    const std::uint32_t ref = c->constraint_reference_images[i];
    // kNoImage is accepted as having no reference. With 3 images, reference 2 passes and 3 is
    // refused.
    if (ref != kNoImage && ref >= n_images)
      return fmt::format("point {} measures its distance from image {}, past the {} images", i, ref,
                         n_images);
  }
  return std::nullopt;
}

// The span views the stored observations without copying, so it is invalidated when that vector is
// resized or replaced. A point with no observations gives an empty span.
std::span<const TrackObservation> ZuvoReconstruction::observations_for_point(
    std::uint32_t point_index) const {
  ORVANE_CHECK(point_index < point_count(), "point index is below the point count");
  const auto& off = point_set.observation_offsets;
  return std::span<const TrackObservation>(point_set.observations)
      .subspan(off[point_index], off[point_index + 1] - off[point_index]);
}

// Builds the path from text alone and does not look at the disk, so the file may not exist. Image
// "cam/a.jpg" with prefix "features" gives cam/features/a.jpg.sift under workspace_dir, keeping
// the image's extension.
std::optional<std::filesystem::path> ZuvoReconstruction::sift_path_for_image(
    std::uint32_t image_index) const {
  ORVANE_CHECK(image_index < image_count(), "image index is below the image count");
  const std::filesystem::path name(image_table.images[image_index].name);
  // Joining a rooted path with operator/ can discard what stands to its left, and a ".." part
  // could climb above workspace_dir, so either one gives nullopt. The prefix is held to the same
  // rule.
  if (name.is_absolute() || name.has_root_path()) return std::nullopt;
  for (const auto& part : name)
    if (part == "..") return std::nullopt;
  const std::filesystem::path prefix(metadata.workspace.contents.feature_prefix_dir);
  if (prefix.is_absolute() || prefix.has_root_path()) return std::nullopt;
  for (const auto& part : prefix)
    if (part == "..") return std::nullopt;
  const std::string file = orvane_archive_io::lossy_utf8(name.filename().native());
  return workspace_dir / name.parent_path() / prefix / (file + ".sift");
}

ZuvoReconstruction ZuvoReconstruction::clone_for_edit() const {
  ZuvoReconstruction copy = *this;
  // The hash describes the content before editing, so the copy starts with an empty one.
  copy.content_hash = orvane_zuvo_format::ContentHash{};
  return copy;
}

std::vector<std::array<double, 3>> ZuvoReconstruction::camera_centers() const {
  std::vector<std::array<double, 3>> out;
  out.reserve(image_count());
  for (const auto& im : image_table.images) out.push_back(im.camera_center());
  return out;
}

// Returns one more entry than there are counts, so that point p owns rows out[p] up to but not
// including out[p + 1]. Counts {3, 2, 1} give {0, 3, 5, 6}, and point 1 owns rows 3 and 4.
std::vector<std::size_t> compute_observation_offsets(std::span<const std::uint32_t> counts) {
  std::vector<std::size_t> out(counts.size() + 1, 0);
  for (std::size_t p = 0; p < counts.size(); ++p) out[p + 1] = out[p] + counts[p];
  return out;
}

// Normalises, but hands back the exact input when every component is already within the tolerance,
// so a stored unit quaternion keeps its bits through repeated calls. An input of (2, 0, 0, 0)
// differs by 1 and returns (1, 0, 0, 0).
std::array<double, 4> unit_quaternion_preserving(double w, double x, double y, double z) {
  const double n = std::sqrt(w * w + x * x + y * y + z * z);
  const std::array<double, 4> in{w, x, y, z};
  const std::array<double, 4> q{w / n, x / n, y / n, z / n};
  constexpr double kTolerance = 8.881784197001252e-16;  // 2^-50
  for (int i = 0; i < 4; ++i)
    if (!(std::abs(q[i] - in[i]) <= kTolerance)) return q;
  return in;
}

// Needs exactly 32 hex digits in either case, and one bad character rejects the whole text. The
// high digit comes first, so "a7" becomes 10 * 16 + 7 = 167.
std::optional<DigestBytes> decode_xxh128_hex(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  DigestBytes out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

}  // namespace orvane_core::reconstruction
