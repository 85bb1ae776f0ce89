/*
 * Cuts per-row columns down to a list of row numbers, keeping the list's order and repeats.
 * select_rows does this for arrays of any trailing shape and serves both the patch bitmaps and the
 * keypoints of an observation source; byte columns go through one shared helper. Constraint
 * columns take two separate steps, because select picks points while remap_images translates the
 * image numbers stored inside the rows. Rig columns follow an image list and close the gaps left
 * in the frame numbering. A row number past the end of its column fails a check and is not
 * reported as an error value.
 */
#include "orvane_core/reconstruction/data/row_selection.hpp"

#include <algorithm>
#include <limits>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::reconstruction {

namespace zf = orvane_zuvo_format;

template <class T>
NdArray<T> select_rows(const NdArray<T>& a, std::span<const std::size_t> rows) {
  ORVANE_CHECK(!a.shape.empty() && a.consistent(), "a row selection needs a consistent array");
  // The values lie row after row in one flat vector, so shape {4, 2, 3} with 24 values has rows 6
  // wide. An array without rows gets width 0 to avoid dividing by zero.
  const std::size_t width = a.shape[0] == 0 ? 0 : a.values.size() / a.shape[0];
  std::vector<std::size_t> shape = a.shape;
  // Only the first dimension changes: choosing no rows from {4, 2, 3} leaves {0, 2, 3}, so the
  // trailing shape is still known.
  shape[0] = rows.size();
  std::vector<T> values;
  values.reserve(rows.size() * width);
  for (std::size_t r : rows) {
    ORVANE_CHECK(r < a.shape[0], "a selected row is below the row count");
    values.insert(values.end(), a.values.begin() + r * width, a.values.begin() + (r + 1) * width);
  }
  if (shape.size() > 1 && width == 0) values.clear();
  return NdArray<T>(std::move(shape), std::move(values));
}

// The template body is in this source file, so other files can link only against the element types
// instantiated here. A further type needs its own line.
template NdArray<float> select_rows(const NdArray<float>&, std::span<const std::size_t>);
template NdArray<double> select_rows(const NdArray<double>&, std::span<const std::size_t>);
template NdArray<std::uint8_t> select_rows(const NdArray<std::uint8_t>&, std::span<const std::size_t>);

SharedU8Array select_patch_rows_u8(const SharedU8Array& a, std::span<const std::size_t> rows) {
  if (!a) return nullptr;
  return std::make_shared<const NdArray<std::uint8_t>>(select_rows(*a, rows));
}

namespace {

// An absent column stays absent, while an empty row list on a present column gives a present but
// empty one.
std::optional<std::vector<std::uint8_t>> select_bytes(const std::optional<std::vector<std::uint8_t>>& c,
                                                      std::span<const std::size_t> rows) {
  if (!c) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(rows.size());
  for (std::size_t r : rows) {
    ORVANE_CHECK(r < c->size(), "a selected row is below the column length");
    out.push_back((*c)[r]);
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> select_normal_confidence(
    const std::optional<std::vector<std::uint8_t>>& c, std::span<const std::size_t> rows) {
  return select_bytes(c, rows);
}

std::optional<std::vector<std::uint8_t>> select_observation_confidence(
    const std::optional<std::vector<std::uint8_t>>& c, std::span<const std::size_t> rows) {
  return select_bytes(c, rows);
}

ObservationSource select_observation_source(const ObservationSource& source,
                                            std::span<const std::size_t> rows) {
  if (const auto* s = std::get_if<SiftFiles>(&source)) {
    SiftFiles ns;
    ns.feature_indexes.reserve(rows.size());
    for (std::size_t row : rows) {
      ORVANE_CHECK(row < s->feature_indexes.size(), "feature indexes cover the observations");
      ns.feature_indexes.push_back(s->feature_indexes[row]);
    }
    if (s->keypoints_xy) ns.keypoints_xy = select_rows(*s->keypoints_xy, rows);
    // These lists run per image while the rows count observations, so they are copied whole. A
    // caller that also drops images has to gather them itself, as subset_by_image_indices does.
    ns.feature_tool_hashes = s->feature_tool_hashes;
    ns.sift_content_hashes = s->sift_content_hashes;
    return ns;
  }
  const auto& e = std::get<EmbeddedPatches>(source);
  EmbeddedPatches ne;
  ne.keypoints_xy = select_rows(e.keypoints_xy, rows);
  ne.image_file_hashes = e.image_file_hashes;
  return ne;
}

PointConstraintColumns PointConstraintColumns::select(std::span<const std::size_t> rows) const {
  // The loop tests each row against one column only; equal lengths are what keep the other two
  // reads in range.
  ORVANE_CHECK(point_constraints.size() == constraint_distances.size() &&
                   point_constraints.size() == constraint_reference_images.size(),
               "the constraint columns have equal lengths");
  PointConstraintColumns out;
  out.point_constraints.reserve(rows.size());
  out.constraint_distances.reserve(rows.size());
  out.constraint_reference_images.reserve(rows.size());
  for (std::size_t r : rows) {
    ORVANE_CHECK(r < point_constraints.size(), "a selected row is below the constraint count");
    out.point_constraints.push_back(point_constraints[r]);
    out.constraint_distances.push_back(constraint_distances[r]);
    out.constraint_reference_images.push_back(constraint_reference_images[r]);
  }
  return out;
}

// Rewrites the reference images in place, with image_map indexed by old number. With a map of
// {none, 0, 1}, reference 2 becomes 1, and a row that refers to image 0 loses its constraint. A
// reference past the end of the map counts as dropped.
void PointConstraintColumns::remap_images(std::span<const std::optional<std::uint32_t>> image_map) {
  ORVANE_CHECK(point_constraints.size() == constraint_distances.size() &&
                   point_constraints.size() == constraint_reference_images.size(),
               "the constraint columns have equal lengths");
  for (std::size_t p = 0; p < constraint_reference_images.size(); ++p) {
    std::uint32_t& ref = constraint_reference_images[p];
    // A row that names no image has nothing to translate and keeps its code and distance.
    if (ref == kNoImage) continue;
    if (ref < image_map.size() && image_map[ref]) {
      ref = *image_map[ref];
    } else {
      point_constraints[p] = 0;
      constraint_distances[p] = std::numeric_limits<double>::quiet_NaN();
      ref = kNoImage;
    }
  }
}

zf::RigFrameData subset_rig_frame_data(const zf::RigFrameData& data,
                                       std::span<const std::uint32_t> image_indices) {
  // Starting from a full copy carries the rigs and sensors over; only the image columns and, if
  // frames drop out, the frame columns are replaced.
  zf::RigFrameData out = data;
  out.image_frame_indexes.clear();
  out.image_sensor_indexes.clear();
  out.image_frame_indexes.reserve(image_indices.size());
  out.image_sensor_indexes.reserve(image_indices.size());
  for (std::uint32_t i : image_indices) {
    ORVANE_CHECK(i < data.image_frame_indexes.size() && i < data.image_sensor_indexes.size(),
                 "the rig columns cover every image");
    out.image_frame_indexes.push_back(data.image_frame_indexes[i]);
    out.image_sensor_indexes.push_back(data.image_sensor_indexes[i]);
  }
  const std::uint32_t frames = data.frames_metadata.frame_count;
  std::vector<bool> used(frames, false);
  for (std::uint32_t f : out.image_frame_indexes) {
    ORVANE_CHECK(f < frames, "an image's frame index is below the frame count");
    used[f] = true;
  }
  // With no frame dropped, the copied numbering already fits. Zero frames also end here, since
  // all_of holds for an empty range.
  if (std::all_of(used.begin(), used.end(), [](bool u) { return u; })) return out;
  ORVANE_CHECK(data.rig_indexes.size() >= frames, "every frame names its rig");
  // If four frames exist and the images use 1 and 3, frame 1 becomes 0, frame 3 becomes 1, and the
  // count falls to 2.
  std::vector<std::uint32_t> renumber(frames, kNoImage);
  out.rig_indexes.clear();
  std::uint32_t next = 0;
  for (std::uint32_t f = 0; f < frames; ++f) {
    if (!used[f]) continue;
    renumber[f] = next++;
    out.rig_indexes.push_back(data.rig_indexes[f]);
  }
  for (std::uint32_t& f : out.image_frame_indexes) f = renumber[f];
  out.frames_metadata.frame_count = next;
  return out;
}

}  // namespace orvane_core::reconstruction
