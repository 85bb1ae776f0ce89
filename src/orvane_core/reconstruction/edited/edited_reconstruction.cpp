/*
 * Layers point edits over a shared base reconstruction that is never modified. New and replacement
 * points are appended to an overlay point set, and removed points are only recorded in a set of
 * deleted indexes. An index below the base point count names a base row and a higher one names an
 * overlay row, so existing indexes keep their meaning while edits pile up. Additions and
 * replacements both pass through push_record, which checks a whole record against the base's
 * columns before it appends anything. PointView reads a row from either set and can copy it out as
 * a record. The content hash and the measurements are computed on first request and then kept.
 */
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/data/affine_shape.hpp"
#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_zuvo_format/zuvo_writer.hpp"

namespace orvane_core::reconstruction {

namespace {

// Two NaNs count as equal, so a record holding an undefined value still agrees with a copy of
// itself.
bool same_float(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Walks the length of the first argument only, so the second must be at least as long.
template <class A>
bool same_floats(const A& a, const A& b) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_float(a[i], b[i])) return false;
  return true;
}

// Two absent values agree; an absent and a present one do not.
template <class A>
bool same_optional_floats(const std::optional<A>& a, const std::optional<A>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same_floats(*a, *b);
}

// The flag says which side has the column: true when the base carries it and the record lacks it,
// false for the reverse.
EditError column_error(bool base_carries, const char* column) {
  EditError e;
  e.kind = EditError::Kind::ColumnMismatch;
  e.base_carries = base_carries;
  e.column = column;
  return e;
}

// The per-point shape (R, R, 4) of a bitmap array.
std::array<std::size_t, 3> row_shape(const NdArray<std::uint8_t>& a) {
  ORVANE_CHECK(a.shape.size() == 4, "a bitmap array has four dimensions");
  return {a.shape[1], a.shape[2], a.shape[3]};
}

}  // namespace

// The distance is compared with NaN equal to NaN because a constraint cleared by remap_images has
// a NaN distance; a plain comparison would make it differ from itself.
bool constraint_triples_agree(const PointRecord& a, const PointRecord& b) {
  if (a.constraint.has_value() != b.constraint.has_value()) return false;
  if (!a.constraint) return true;
  return a.constraint->code == b.constraint->code &&
         a.constraint->reference_image == b.constraint->reference_image &&
         same_float(a.constraint->distance, b.constraint->distance);
}

// Compares by value, field by field. The order of observations matters: the same observations
// listed in another order do not agree.
bool PointRecord::agrees_with(const PointRecord& o) const {
  if (!same_floats(point.position_xyzw, o.point.position_xyzw) || !same_float(point.error, o.point.error) ||
      !same_floats(point.normal, o.point.normal) || point.color_rgb != o.point.color_rgb)
    return false;
  if (observations.size() != o.observations.size()) return false;
  for (std::size_t k = 0; k < observations.size(); ++k) {
    const auto &a = observations[k], &b = o.observations[k];
    if (a.image_index != b.image_index || a.feature_index != b.feature_index || a.confidence != b.confidence ||
        !same_optional_floats(a.keypoint_xy, b.keypoint_xy))
      return false;
  }
  return same_optional_floats(patch_u_halfvec, o.patch_u_halfvec) &&
         same_optional_floats(patch_v_halfvec, o.patch_v_halfvec) && patch_bitmap == o.patch_bitmap &&
         normal_confidence == o.normal_confidence && constraint_triples_agree(*this, o);
}

// The index field changes meaning with the kind: an edited point index, an image number, a
// constraint code or a reference image. Whoever creates an error has to fill the fields that its
// kind prints here.
std::string EditError::message() const {
  switch (kind) {
    case Kind::NoLivePoint:
      return fmt::format("no live point at edited index {}", index);
    case Kind::ObservationImageOutOfRange:
      return fmt::format("observation {} names image {}, past the {} images of the base", observation, index,
                         image_count);
    case Kind::ColumnMismatch:
      return base_carries ? fmt::format("the base carries '{}' and the record does not", column)
                          : fmt::format("the record carries '{}' and the base does not", column);
    case Kind::NoObservations:
      return "a point record carries no observations";
    case Kind::BitmapShapeMismatch:
      return fmt::format("patch bitmap is ({}, {}, {}), and the base's bitmaps are ({}, {}, {})",
                         record_shape[0], record_shape[1], record_shape[2], base_shape[0], base_shape[1],
                         base_shape[2]);
    case Kind::UnknownConstraint:
      return fmt::format("constraint {} is not defined", index);
    case Kind::ConstraintImageOutOfRange:
      return fmt::format("constraint measures its distance from image {}, which the base does not hold", index);
    case Kind::ImageMapLength:
      return fmt::format("the image map has {} entries and the original reconstruction has {} images", entries,
                         image_count);
  }
  return {};
}

// Callers must have made sure that each observation has a keypoint. The row count grows together
// with the values, so the array stays consistent after each observation.
void append_keypoints(NdArray<float>& keypoints, std::span<const RecordObservation> observations) {
  ORVANE_CHECK(keypoints.shape.size() == 2 && keypoints.shape[1] == 2,
               "a two-column row always fits a two-column array");
  for (const auto& o : observations) {
    ORVANE_CHECK(o.keypoint_xy.has_value(), "validated present");
    keypoints.values.push_back((*o.keypoint_xy)[0]);
    keypoints.values.push_back((*o.keypoint_xy)[1]);
    ++keypoints.shape[0];
  }
}

// Offsets hold one entry more than there are points: with {0, 2, 5}, row 1 owns observations 2, 3
// and 4. The span points into the set's own storage, so a span over overlay rows must not be used
// after another point is pushed.
std::span<const TrackObservation> PointView::observations() const {
  const std::size_t a = set_->observation_offsets[row_], b = set_->observation_offsets[row_ + 1];
  return std::span<const TrackObservation>(set_->observations).subspan(a, b - a);
}

// Feature indexes run parallel to the observations, so the same offsets cut them. There are none
// when the source is embedded patches.
std::optional<std::span<const std::uint32_t>> PointView::feature_indexes() const {
  const auto* s = std::get_if<SiftFiles>(&set_->observation_source);
  if (s == nullptr) return std::nullopt;
  const std::size_t a = set_->observation_offsets[row_], b = set_->observation_offsets[row_ + 1];
  ORVANE_CHECK(b <= s->feature_indexes.size(), "feature indexes cover the observations");
  return std::span<const std::uint32_t>(s->feature_indexes).subspan(a, b - a);
}

// Here k counts within the point, not within the whole set. If the point starts at observation 2,
// k = 1 reads keypoint row 3, stored at values 6 and 7.
std::optional<std::array<float, 2>> PointView::keypoint_xy(std::size_t k) const {
  const NdArray<float>* kp = inline_keypoints(set_->observation_source);
  if (kp == nullptr) return std::nullopt;
  const std::size_t a = set_->observation_offsets[row_], b = set_->observation_offsets[row_ + 1];
  // Without this bound a large k would silently return a keypoint of the next point.
  ORVANE_CHECK(k < b - a, "the observation is below the point's observation count");
  ORVANE_CHECK(a + k < kp->rows(), "keypoint rows cover the observations");
  return std::array<float, 2>{kp->values[2 * (a + k)], kp->values[2 * (a + k) + 1]};
}

namespace {

// Row 2 occupies values 6, 7 and 8, so the check tests the last of the three. The floats are
// widened to double for the callers' arithmetic.
std::array<double, 3> halfvec_row(const NdArray<float>& column, std::size_t row) {
  ORVANE_CHECK(3 * row + 2 < column.values.size(), "half-vector rows cover the points");
  return {column.values[3 * row], column.values[3 * row + 1], column.values[3 * row + 2]};
}

}  // namespace

// Splits each half-vector into a unit axis and a length: u = (0, 0, 2) gives the axis (0, 0, 1)
// and a half extent of 2. There is no frame if either column is absent or either vector is zero,
// NaN or infinite; the tests are negated so that NaN fails them too.
std::optional<camera::oriented_patch::OrientedPatch> PointView::placement() const {
  if (!set_->patch_u_halfvec_xyz || !set_->patch_v_halfvec_xyz) return std::nullopt;
  const auto u = halfvec_row(*set_->patch_u_halfvec_xyz, row_);
  const auto v = halfvec_row(*set_->patch_v_halfvec_xyz, row_);
  const double uu = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
  const double vv = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  // An infinite half-vector has no axis (it would read as NaN): no frame either.
  if (!(uu > 0.0) || !(vv > 0.0) || !std::isfinite(uu) || !std::isfinite(vv)) return std::nullopt;
  const double lu = std::sqrt(uu), lv = std::sqrt(vv);
  const auto& p = point().position_xyzw;
  camera::oriented_patch::OrientedPatch out;
  out.center = {p[0], p[1], p[2]};
  out.u_axis = {u[0] / lu, u[1] / lu, u[2] / lu};
  out.v_axis = {v[0] / lv, v[1] / lv, v[2] / lv};
  out.half_extent = {lu, lv};
  // Only the difference between zero and non-zero is kept; zero marks a point at infinity.
  out.w = p[3] == 0.0 ? 0.0 : 1.0;
  return out;
}

// Copies everything out, so the record stays valid after the view and its set are gone. An
// optional field is filled only if the set has that column, the same presence rule that
// push_record tests.
PointRecord PointView::to_record() const {
  const PointSet& s = *set_;
  PointRecord r;
  r.point = point();
  const std::size_t a = s.observation_offsets[row_], b = s.observation_offsets[row_ + 1];
  const auto feats = feature_indexes();
  for (std::size_t k = 0; k < b - a; ++k) {
    RecordObservation o;
    o.image_index = s.observations[a + k].image_index;
    if (feats) o.feature_index = (*feats)[k];
    o.keypoint_xy = keypoint_xy(k);
    if (s.observation_confidence) {
      ORVANE_CHECK(a + k < s.observation_confidence->size(), "confidences cover the observations");
      o.confidence = (*s.observation_confidence)[a + k];
    }
    r.observations.push_back(o);
  }
  auto half = [this](const std::optional<NdArray<float>>& h) -> std::optional<std::array<float, 3>> {
    if (!h) return std::nullopt;
    ORVANE_CHECK(h->shape.size() == 2 && h->shape[1] == 3 && row_ < h->rows(),
                 "a three-column row always fits a three-column array");
    return std::array<float, 3>{h->values[3 * row_], h->values[3 * row_ + 1], h->values[3 * row_ + 2]};
  };
  r.patch_u_halfvec = half(s.patch_u_halfvec_xyz);
  r.patch_v_halfvec = half(s.patch_v_halfvec_xyz);
  if (s.patch_bitmaps_y_x_rgba) {
    const auto& bm = *s.patch_bitmaps_y_x_rgba;
    const auto shape = row_shape(bm);
    // Bytes per point: a bitmap of shape (8, 8, 4) takes 256, so row 3 starts at byte 768.
    const std::size_t n = shape[0] * shape[1] * shape[2];
    ORVANE_CHECK((row_ + 1) * n <= bm.values.size(), "a validated bitmap has the column's row shape");
    r.patch_bitmap = NdArray<std::uint8_t>({shape[0], shape[1], shape[2]},
                                           std::vector<std::uint8_t>(bm.values.begin() + row_ * n,
                                                                     bm.values.begin() + (row_ + 1) * n));
  }
  if (s.normal_confidence) {
    ORVANE_CHECK(row_ < s.normal_confidence->size(), "normal confidences cover the points");
    r.normal_confidence = (*s.normal_confidence)[row_];
  }
  if (s.constraints) {
    const auto& c = *s.constraints;
    ORVANE_CHECK(row_ < c.point_constraints.size() && row_ < c.constraint_distances.size() &&
                     row_ < c.constraint_reference_images.size(),
                 "constraints cover the points");
    r.constraint = ConstraintTriple{c.point_constraints[row_], c.constraint_distances[row_],
                                    c.constraint_reference_images[row_]};
  }
  return r;
}

// Gives the overlay the same columns as the base, but with no rows. Later appends look at the
// overlay to decide which columns to extend, so a column left out here would never receive values.
EditedReconstruction::EditedReconstruction(std::shared_ptr<const ZuvoReconstruction> base)
    : base_(std::move(base)), measures_(std::make_shared<BaseMeasures>()) {
  ORVANE_CHECK(base_ != nullptr, "an edited reconstruction has a base");
  const PointSet& b = base_->point_set;
  if (const auto* s = std::get_if<SiftFiles>(&b.observation_source)) {
    SiftFiles o;
    // Hashes are per image and edits do not change the images, so they are copied in full while
    // the per-observation columns start empty.
    o.feature_tool_hashes = s->feature_tool_hashes;
    o.sift_content_hashes = s->sift_content_hashes;
    if (s->keypoints_xy) o.keypoints_xy = NdArray<float>({0, 2}, {});
    overlay_.observation_source = std::move(o);
  } else {
    EmbeddedPatches o;
    o.image_file_hashes = std::get<EmbeddedPatches>(b.observation_source).image_file_hashes;
    o.keypoints_xy = NdArray<float>({0, 2}, {});
    overlay_.observation_source = std::move(o);
  }
  if (b.normal_confidence) overlay_.normal_confidence.emplace();
  if (b.constraints) overlay_.constraints.emplace();
  if (b.observation_confidence) overlay_.observation_confidence.emplace();
  // Zero rows with the trailing dimension already set, so that later appends pass their shape
  // check.
  if (b.patch_u_halfvec_xyz) overlay_.patch_u_halfvec_xyz = NdArray<float>({0, 3}, {});
  if (b.patch_v_halfvec_xyz) overlay_.patch_v_halfvec_xyz = NdArray<float>({0, 3}, {});
  if (b.patch_bitmaps_y_x_rgba) {
    const auto shape = row_shape(*b.patch_bitmaps_y_x_rgba);
    // The array itself is created non-const although it is held through a pointer to const;
    // push_record depends on this when it casts the const away to grow it.
    overlay_.patch_bitmaps_y_x_rgba =
        std::make_shared<NdArray<std::uint8_t>>(std::vector<std::size_t>{0, shape[0], shape[1], shape[2]},
                                                std::vector<std::uint8_t>{});
  }
  overlay_.omit_patch_bitmaps = b.omit_patch_bitmaps;
  overlay_.has_normals = b.has_normals;
  // push_record indexes the per-image lookups directly and only appends to the offsets, so these
  // must exist before the first edit.
  overlay_.rebuild_derived_fields(base_->image_count());
}

// The overlay's plain columns are duplicated, while the base, the measurements and the bitmap
// array stay shared. A mutex cannot be copied, so the new object has its own. The hash is read
// under the source's lock because base_content_hash may be storing it from another thread.
EditedReconstruction::EditedReconstruction(const EditedReconstruction& o)
    : base_(o.base_), overlay_(o.overlay_), origins_(o.origins_), deleted_(o.deleted_), measures_(o.measures_) {
  std::lock_guard lock(o.hash_mutex_);
  content_hash_ = o.content_hash_;
}

// Copying into a temporary first means that a failed allocation leaves this object as it was.
EditedReconstruction& EditedReconstruction::operator=(const EditedReconstruction& o) {
  if (this == &o) return *this;
  EditedReconstruction copy(o);
  *this = std::move(copy);
  return *this;
}

// The mutex stays behind and is not locked, so no other thread may be using the source during the
// move. Afterwards the source has no base and is fit only for assignment or destruction.
EditedReconstruction::EditedReconstruction(EditedReconstruction&& o) noexcept
    : base_(std::move(o.base_)),
      overlay_(std::move(o.overlay_)),
      origins_(std::move(o.origins_)),
      deleted_(std::move(o.deleted_)),
      measures_(std::move(o.measures_)),
      content_hash_(std::move(o.content_hash_)) {}

EditedReconstruction& EditedReconstruction::operator=(EditedReconstruction&& o) noexcept {
  base_ = std::move(o.base_);
  overlay_ = std::move(o.overlay_);
  origins_ = std::move(o.origins_);
  deleted_ = std::move(o.deleted_);
  measures_ = std::move(o.measures_);
  content_hash_ = std::move(o.content_hash_);
  return *this;
}

EditedReconstruction::~EditedReconstruction() = default;

// Deletions refer to points by index, so the new base must have the same number of points. Overlay
// rows were checked against the old base, and even one of them, deleted or not, makes this return
// nothing.
std::optional<EditedReconstruction> EditedReconstruction::rebased(std::shared_ptr<const ZuvoReconstruction> base) const {
  if (base == nullptr || !overlay_.points.empty() || base->point_count() != base_->point_count()) return std::nullopt;
  EditedReconstruction out(*this);
  out.base_ = std::move(base);
  return out;
}

// Works in two phases, first all validation and then all appends, so a rejected record leaves the
// overlay untouched. The origin is the base row that the record stands in for, or nothing for a
// new point. On success the result is the point's edited index.
std::expected<std::uint32_t, EditError> EditedReconstruction::push_record(const PointRecord& rec,
                                                                          std::optional<std::uint32_t> origin) {
  const PointSet& b = base_->point_set;
  const std::size_t images = base_->image_count();
  const bool sift = std::holds_alternative<SiftFiles>(b.observation_source);
  const bool base_kp = inline_keypoints(b.observation_source) != nullptr;
  if (rec.observations.empty()) return std::unexpected(EditError{.kind = EditError::Kind::NoObservations});
  for (std::size_t j = 0; j < rec.observations.size(); ++j) {
    const auto& o = rec.observations[j];
    if (o.image_index >= images)
      return std::unexpected(EditError{.kind = EditError::Kind::ObservationImageOutOfRange,
                                       .index = o.image_index,
                                       .observation = j,
                                       .image_count = images});
    // Presence has to match in both directions. A missing value would leave the column shorter
    // than the observations, and an extra one would have no column to go to.
    if (o.feature_index.has_value() != sift) return std::unexpected(column_error(sift, "feature_indexes"));
    if (o.keypoint_xy.has_value() != base_kp) return std::unexpected(column_error(base_kp, "keypoints_xy"));
    if (o.confidence.has_value() != b.observation_confidence.has_value())
      return std::unexpected(column_error(b.observation_confidence.has_value(), "observation_confidence"));
  }
  const bool frame = b.patch_u_halfvec_xyz.has_value() && b.patch_v_halfvec_xyz.has_value();
  if (rec.patch_u_halfvec.has_value() != frame) return std::unexpected(column_error(frame, "patch_u_halfvec_xyz"));
  if (rec.patch_v_halfvec.has_value() != frame) return std::unexpected(column_error(frame, "patch_v_halfvec_xyz"));
  const bool bitmaps = b.patch_bitmaps_y_x_rgba != nullptr;
  if (rec.patch_bitmap.has_value() != bitmaps)
    return std::unexpected(column_error(bitmaps, "patch_bitmaps_y_x_rgba"));
  if (rec.normal_confidence.has_value() != b.normal_confidence.has_value())
    return std::unexpected(column_error(b.normal_confidence.has_value(), "normal_confidence"));
  if (rec.constraint.has_value() != b.constraints.has_value())
    return std::unexpected(column_error(b.constraints.has_value(), "point_constraints"));
  if (bitmaps) {
    const auto base_shape = row_shape(*b.patch_bitmaps_y_x_rgba);
    const auto& rs = rec.patch_bitmap->shape;
    // Missing dimensions read as 0 so that a bitmap of the wrong rank can still be shown in the
    // error. The rank test below is still needed, because (8, 8, 4, 2) would match (8, 8, 4) on
    // its first three.
    std::array<std::size_t, 3> record_shape{rs.size() > 0 ? rs[0] : 0, rs.size() > 1 ? rs[1] : 0,
                                            rs.size() > 2 ? rs[2] : 0};
    if (rs.size() != 3 || record_shape != base_shape || !rec.patch_bitmap->consistent())
      return std::unexpected(EditError{.kind = EditError::Kind::BitmapShapeMismatch,
                                       .record_shape = record_shape,
                                       .base_shape = base_shape});
  }
  if (rec.constraint) {
    if (rec.constraint->code > 2)
      return std::unexpected(EditError{.kind = EditError::Kind::UnknownConstraint, .index = rec.constraint->code});
    // kNoImage is allowed and means that the constraint has no reference image, so it is exempt
    // from the range test.
    if (rec.constraint->reference_image != kNoImage && rec.constraint->reference_image >= images)
      return std::unexpected(
          EditError{.kind = EditError::Kind::ConstraintImageOutOfRange, .index = rec.constraint->reference_image});
  }

  // Every check passed: the appends below cannot fail. The lookups grow by this record's rows only.
  PointSet& ov = overlay_;
  // Taken before the push, so it is the new point's row. Observations and lookups in the overlay
  // store this local row, not the edited index.
  const auto row = static_cast<std::uint32_t>(ov.points.size());
  ov.points.push_back(rec.point);
  ov.observation_counts.push_back(static_cast<std::uint32_t>(rec.observations.size()));
  for (const auto& o : rec.observations) ov.observations.push_back({o.image_index, row});
  // The new total closes this point's range and is also where the next point will start.
  ov.observation_offsets.push_back(ov.observations.size());
  if (auto* s = std::get_if<SiftFiles>(&ov.observation_source)) {
    for (const auto& o : rec.observations) {
      const std::uint32_t f = *o.feature_index;
      s->feature_indexes.push_back(f);
      // The latest record to use a feature takes over its entry. delete_point does not touch these
      // lookups, so a row found here may belong to a deleted point.
      ov.feature_to_point[o.image_index].insert_or_assign(f, row);
      ov.max_feature_index[o.image_index] = std::max(ov.max_feature_index[o.image_index], f);
    }
    if (s->keypoints_xy) append_keypoints(*s->keypoints_xy, rec.observations);
  } else {
    append_keypoints(std::get<EmbeddedPatches>(ov.observation_source).keypoints_xy, rec.observations);
  }
  // The value can be read without a test because validation has already matched its presence to
  // the base's column.
  if (ov.observation_confidence)
    for (const auto& o : rec.observations) ov.observation_confidence->push_back(*o.confidence);
  // Does nothing for a column the overlay lacks; otherwise it adds three values and one row
  // together.
  auto push3 = [](std::optional<NdArray<float>>& col, const std::optional<std::array<float, 3>>& v) {
    if (!col) return;
    ORVANE_CHECK(v.has_value(), "validated present");
    ORVANE_CHECK(col->shape.size() == 2 && col->shape[1] == 3, "a three-column row always fits a three-column array");
    col->values.insert(col->values.end(), v->begin(), v->end());
    ++col->shape[0];
  };
  push3(ov.patch_u_halfvec_xyz, rec.patch_u_halfvec);
  push3(ov.patch_v_halfvec_xyz, rec.patch_v_halfvec);
  if (ov.patch_bitmaps_y_x_rgba) {
    ORVANE_CHECK(rec.patch_bitmap.has_value(), "validated present");
    // A column still shared with a clone is copied before it grows.
    if (ov.patch_bitmaps_y_x_rgba.use_count() > 1)
      ov.patch_bitmaps_y_x_rgba = std::make_shared<NdArray<std::uint8_t>>(*ov.patch_bitmaps_y_x_rgba);
    // The overlay's bitmap array is always made non-const here, so it may be grown in place.
    auto& bm = const_cast<NdArray<std::uint8_t>&>(*ov.patch_bitmaps_y_x_rgba);
    ORVANE_CHECK(bm.shape.size() == 4, "a validated bitmap has the column's row shape");
    bm.values.insert(bm.values.end(), rec.patch_bitmap->values.begin(), rec.patch_bitmap->values.end());
    ++bm.shape[0];
  }
  if (ov.normal_confidence) {
    ORVANE_CHECK(rec.normal_confidence.has_value(), "validated present");
    ov.normal_confidence->push_back(*rec.normal_confidence);
  }
  if (ov.constraints) {
    ORVANE_CHECK(rec.constraint.has_value(), "validated present");
    ov.constraints->point_constraints.push_back(rec.constraint->code);
    ov.constraints->constraint_distances.push_back(rec.constraint->distance);
    ov.constraints->constraint_reference_images.push_back(rec.constraint->reference_image);
  }
  // Kept up to date here because infinity_point_count reads this total and does not scan the
  // overlay.
  if (rec.point.position_xyzw[3] == 0.0) ++ov.infinity_point_count;
  origins_.push_back(origin);
  // With 100 base points, overlay row 2 has the edited index 102.
  return static_cast<std::uint32_t>(base_point_count() + row);
}

// Without an origin, live_index_of_base will never return this point as the successor of a base
// point.
std::expected<std::uint32_t, EditError> EditedReconstruction::add_point(const PointRecord& record) {
  return push_record(record, std::nullopt);
}

// The replacement gets a new index, which the caller must use from then on. The old point is
// deleted only after the push succeeds, so a rejected record leaves it live.
std::expected<std::uint32_t, EditError> EditedReconstruction::replace_point(std::uint32_t index,
                                                                            const PointRecord& record) {
  if (!is_live(index)) return std::unexpected(EditError{.kind = EditError::Kind::NoLivePoint, .index = index});
  const std::size_t B = base_point_count();
  // The origin passes along a chain of replacements: with 100 base points, replacing 5 gives 100
  // with origin 5, and replacing 100 gives 101, again with origin 5.
  const std::optional<std::uint32_t> origin = index < B ? std::optional<std::uint32_t>(index) : origins_[index - B];
  auto pushed = push_record(record, origin);
  if (!pushed) return pushed;
  deleted_.insert(index);
  return pushed;
}

// Only marks the index. The row stays in place, so other indexes do not shift, and a second
// deletion reports that no live point is there.
std::expected<void, EditError> EditedReconstruction::delete_point(std::uint32_t index) {
  if (!is_live(index)) return std::unexpected(EditError{.kind = EditError::Kind::NoLivePoint, .index = index});
  deleted_.insert(index);
  return {};
}

// Finds the set and row for an index without asking whether it is deleted; the counting methods
// rely on that to look up deleted points.
const PointSet& EditedReconstruction::set_of(std::uint32_t index, std::size_t& row) const {
  const std::size_t B = base_point_count();
  ORVANE_CHECK(index < index_bound(), "the index is below the index bound");
  if (index < B) {
    row = index;
    return base_->point_set;
  }
  row = index - B;
  return overlay_;
}

// The view refers to the stored row and does not copy it, so for an overlay point it must not
// outlive this object.
std::optional<PointView> EditedReconstruction::point(std::uint32_t index) const {
  if (!is_live(index)) return std::nullopt;
  std::size_t row = 0;
  const PointSet& s = set_of(index, row);
  return PointView(s, row);
}

// Follows a base point to whatever represents it now. replace_point deletes the row it supersedes,
// so the first live row with this origin is the current one. The result is empty if the point was
// deleted outright. Each call for a deleted base point scans the origins.
std::optional<std::uint32_t> EditedReconstruction::live_index_of_base(std::uint32_t i) const {
  const std::size_t B = base_point_count();
  if (i >= B) return std::nullopt;
  if (!is_deleted(i)) return i;
  for (std::size_t r = 0; r < origins_.size(); ++r) {
    const auto idx = static_cast<std::uint32_t>(B + r);
    if (origins_[r] == i && !is_deleted(idx)) return idx;
  }
  return std::nullopt;
}

// Yields an empty list when no live point has this index.
std::vector<std::size_t> EditedReconstruction::track_image_indices(std::uint32_t index) const {
  std::vector<std::size_t> out;
  if (auto v = point(index))
    for (const auto& o : v->observations()) out.push_back(o.image_index);
  return out;
}

std::optional<std::array<float, 4>> EditedReconstruction::observation_affine_shape(
    std::uint32_t index, std::size_t image, std::array<float, 2> keypoint) const {
  const auto view = point(index);
  if (!view) return std::nullopt;
  const PointSet& set = view->set();
  if (!set.patch_u_halfvec_xyz || !set.patch_v_halfvec_xyz) return std::nullopt;
  // Tested before the narrowing cast below, which would otherwise wrap: 4294967296 would turn into
  // image 0.
  if (image > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return patch_affine_shape(view->point().position_xyzw, halfvec_row(*set.patch_u_halfvec_xyz, view->row()),
                            halfvec_row(*set.patch_v_halfvec_xyz, view->row()), base_->image_table,
                            static_cast<std::uint32_t>(image), keypoint);
}

// Indexes come out in ascending order, base points first and overlay points after them.
std::vector<std::uint32_t> EditedReconstruction::live_indexes() const {
  std::vector<std::uint32_t> out;
  out.reserve(point_count());
  for (std::uint32_t i = 0; i < index_bound(); ++i)
    if (!is_deleted(i)) out.push_back(i);
  return out;
}

// The end of the index range, deleted points included, so it can exceed the number of live points.
std::uint32_t EditedReconstruction::index_bound() const {
  return static_cast<std::uint32_t>(base_point_count() + overlay_.points.size());
}

// A replacement adds one overlay row and one deletion: 100 base points with one replaced give 100
// + 1 - 1 = 100.
std::size_t EditedReconstruction::point_count() const {
  return base_point_count() + overlay_.points.size() - deleted_.size();
}

// The totals still include deleted points, whose observations are taken off one by one. A deleted
// index may name a base or an overlay row, hence the lookup.
std::size_t EditedReconstruction::observation_count() const {
  std::size_t n = base_->observation_count() + overlay_.observations.size();
  for (std::uint32_t i : deleted_) {
    std::size_t row = 0;
    const PointSet& s = set_of(i, row);
    ORVANE_CHECK(row < s.observation_counts.size(), "every point has an observation count");
    n -= s.observation_counts[row];
  }
  return n;
}

// The stored totals include deleted points, so each deleted point with w = 0 is subtracted.
std::size_t EditedReconstruction::infinity_point_count() const {
  std::size_t n = base_->point_set.infinity_point_count + overlay_.infinity_point_count;
  for (std::uint32_t i : deleted_) {
    std::size_t row = 0;
    const PointSet& s = set_of(i, row);
    if (s.points[row].position_xyzw[3] == 0.0) --n;
  }
  return n;
}

// Collects the camera index of each image with a fully finite pose; a single NaN or infinite
// component excludes the image. Sorting comes first because unique removes only adjacent repeats.
std::vector<std::uint32_t> EditedReconstruction::posed_lenses() const {
  std::vector<std::uint32_t> out;
  for (const auto& im : base_->image_table.images) {
    bool finite = true;
    for (double v : im.quaternion_wxyz) finite = finite && std::isfinite(v);
    for (double v : im.translation_xyz) finite = finite && std::isfinite(v);
    if (finite) out.push_back(im.camera_index);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Tries the cached hash, then the one stored with the base, and computes one only if both are
// missing. The lock is not held during the computation, so two threads may both do the work, but
// they return the same stored value.
std::expected<orvane_zuvo_format::ContentHash, orvane_zuvo_format::ZuvoError>
EditedReconstruction::base_content_hash() const {
  {
    std::lock_guard lock(hash_mutex_);
    if (content_hash_) return *content_hash_;
  }
  orvane_zuvo_format::ContentHash computed;
  if (!base_->content_hash.content_xxh128.empty()) {
    computed = base_->content_hash;
  } else {
    auto data = to_zuvo_data(*base_);
    orvane_zuvo_format::WriteOptions options;
    options.zstd_level = 3;
    options.skip_recompute_depth_stats = true;
    auto hash = orvane_zuvo_format::content_hash_of(data, options);
    // A failure is not cached, so the next call tries again.
    if (!hash) return std::unexpected(std::move(hash.error()));
    computed = std::move(*hash);
  }
  std::lock_guard lock(hash_mutex_);
  // A value another thread stored first wins.
  if (!content_hash_) content_hash_ = std::move(computed);
  ORVANE_CHECK(content_hash_.has_value(), "just set");
  return *content_hash_;
}

// Copies of this object share the measurements, so the first caller among them computes the value,
// and callers arriving meanwhile wait for it.
double EditedReconstruction::base_min_point_depth() const {
  std::call_once(measures_->min_point_depth_once,
                 [this] { measures_->min_point_depth = min_point_depth(*base_); });
  return measures_->min_point_depth;
}

// Measured once, and the outcome is kept whether it is a number or an error message; a failed
// measurement is not repeated.
std::expected<double, std::string> EditedReconstruction::base_reprojection_noise_px() const {
  std::call_once(measures_->reprojection_noise_once, [this] {
    auto& cell = measures_->reprojection_noise_px;
    // There are two layers to unwrap: the outer one reports a failed measurement, the inner one is
    // empty when there was nothing to measure. A number that is not finite is turned into an error
    // too, so callers receive only finite values.
    const auto measured = reprojection_noise_px(*base_);
    if (!measured) {
      cell = std::unexpected("the reprojection noise could not be measured: " + measured.error().message());
    } else if (!measured->has_value()) {
      cell = std::unexpected(std::string(
          "the reconstruction has no observation of a finite point to measure the reprojection noise from"));
    } else if (const double v = **measured; !std::isfinite(v)) {
      const char* text = std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
      cell = std::unexpected(fmt::format("the reconstruction's reprojection noise measures {} px", text));
    } else {
      cell = v;
    }
  });
  return measures_->reprojection_noise_px;
}

}  // namespace orvane_core::reconstruction
