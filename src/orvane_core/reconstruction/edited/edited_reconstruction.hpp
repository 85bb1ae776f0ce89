#pragma once

// A shared base reconstruction with point edits laid over it. Indexes are stable: an edit never
// renumbers, and an index is never reused.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "orvane_core/camera/oriented_patch.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_zuvo_format/zuvo_error.hpp"

namespace orvane_core::reconstruction {

struct RecordObservation {
  std::uint32_t image_index = 0;
  std::optional<std::uint32_t> feature_index;       // exactly for SiftFiles
  std::optional<std::array<float, 2>> keypoint_xy;  // full-resolution pixels
  std::optional<std::uint8_t> confidence;
};

struct ConstraintTriple {
  std::uint8_t code = 0;  // 0 free, 1 ranged, 2 held
  double distance = 0.0;
  std::uint32_t reference_image = kNoImage;
};

// A standalone point carrying everything a point-set row carries.
struct PointRecord {
  Point3D point;
  std::vector<RecordObservation> observations;  // track order
  std::optional<std::array<float, 3>> patch_u_halfvec;
  std::optional<std::array<float, 3>> patch_v_halfvec;
  std::optional<NdArray<std::uint8_t>> patch_bitmap;  // (R, R, 4)
  std::optional<std::uint8_t> normal_confidence;
  std::optional<ConstraintTriple> constraint;

  // Every field equal, floats also when both are NaN.
  bool agrees_with(const PointRecord& other) const;
};

bool constraint_triples_agree(const PointRecord& a, const PointRecord& b);

struct EditError {
  enum class Kind {
    NoLivePoint,
    ObservationImageOutOfRange,
    ColumnMismatch,
    NoObservations,
    BitmapShapeMismatch,
    UnknownConstraint,
    ConstraintImageOutOfRange,
    ImageMapLength,
  };
  Kind kind = Kind::NoObservations;
  std::uint32_t index = 0;        // NoLivePoint; the image of the image errors; the code
  std::size_t observation = 0;    // ObservationImageOutOfRange
  std::size_t image_count = 0;    // ObservationImageOutOfRange, ImageMapLength (images)
  std::size_t entries = 0;        // ImageMapLength
  bool base_carries = false;      // ColumnMismatch
  std::string column{};           // ColumnMismatch
  std::array<std::size_t, 3> record_shape{};  // BitmapShapeMismatch
  std::array<std::size_t, 3> base_shape{};

  std::string message() const;
};

// Appends each observation's keypoint to a two-column array as one row.
void append_keypoints(NdArray<float>& keypoints, std::span<const RecordObservation> observations);

// A borrowed, read-only view of one live point.
class PointView {
 public:
  PointView(const PointSet& set, std::size_t row) : set_(&set), row_(row) {}
  const PointSet& set() const { return *set_; }
  std::size_t row() const { return row_; }
  const Point3D& point() const { return set_->points[row_]; }
  std::span<const TrackObservation> observations() const;
  // Nothing for EmbeddedPatches.
  std::optional<std::span<const std::uint32_t>> feature_indexes() const;
  // The pixel of the k-th observation, or nothing without inline keypoints.
  std::optional<std::array<float, 2>> keypoint_xy(std::size_t k) const;
  // The point's patch frame as a patch: centre x, y, z, half extents |u| and |v|, axes u/|u| and v/|v| as
  // stored, w 0 at infinity and 1 otherwise. Nothing without both half-vector columns, or when either
  // half-vector's squared length is not positive.
  std::optional<camera::oriented_patch::OrientedPatch> placement() const;
  PointRecord to_record() const;

 private:
  const PointSet* set_;
  std::size_t row_;
};

// The base's measures, computed once for every clone.
struct BaseMeasures {
  std::once_flag reprojection_noise_once;
  std::expected<double, std::string> reprojection_noise_px = 0.0;  // or why there is none
  std::once_flag min_point_depth_once;
  double min_point_depth = 0.0;
};

// The failure of point_edit_hash: the base's hash could not be computed, or a record is not one the base
// could take.
struct PointEditHashError {
  std::variant<orvane_zuvo_format::ZuvoError, EditError> error;
  std::string message() const;
};

class EditedReconstruction {
 public:
  explicit EditedReconstruction(std::shared_ptr<const ZuvoReconstruction> base);
  EditedReconstruction(const EditedReconstruction& other);
  EditedReconstruction& operator=(const EditedReconstruction& other);
  EditedReconstruction(EditedReconstruction&&) noexcept;
  EditedReconstruction& operator=(EditedReconstruction&&) noexcept;
  ~EditedReconstruction();

  std::expected<std::uint32_t, EditError> add_point(const PointRecord& record);
  std::expected<std::uint32_t, EditError> replace_point(std::uint32_t index, const PointRecord& record);
  std::expected<void, EditError> delete_point(std::uint32_t index);

  std::optional<PointView> point(std::uint32_t index) const;
  bool is_deleted(std::uint32_t index) const { return deleted_.contains(index); }
  bool is_live(std::uint32_t index) const { return index < index_bound() && !is_deleted(index); }
  std::optional<std::uint32_t> live_index_of_base(std::uint32_t base_index) const;
  std::vector<std::size_t> track_image_indices(std::uint32_t index) const;
  // The 2×2 shape [a11, a12, a21, a22] the live point's patch frame covers around `keypoint` of `image`
  // (patch_affine_shape over the base's images); nothing for an index that is not live, a point set
  // without a patch frame, or a shape patch_affine_shape cannot give.
  std::optional<std::array<float, 4>> observation_affine_shape(std::uint32_t index, std::size_t image,
                                                               std::array<float, 2> keypoint) const;

  std::vector<std::uint32_t> live_indexes() const;
  std::uint32_t index_bound() const;
  std::size_t point_count() const;
  std::size_t base_point_count() const { return base_->point_count(); }
  std::size_t observation_count() const;
  std::size_t infinity_point_count() const;
  std::vector<std::uint32_t> posed_lenses() const;
  std::size_t posed_lens_count() const { return posed_lenses().size(); }

  // The hash a save of the base would write; the first value stored is kept.
  std::expected<orvane_zuvo_format::ContentHash, orvane_zuvo_format::ZuvoError> base_content_hash() const;
  double base_min_point_depth() const;
  // The base's pixel noise, or the sentence saying why it has none; measured once for every clone.
  std::expected<double, std::string> base_reprojection_noise_px() const;
  // The content hash of an edit creating these records on the base: the base's hash, then per record its
  // observations' image digests and pixels (or features) and its position. Independent of the overlay.
  std::expected<std::string, PointEditHashError> point_edit_hash(std::span<const PointRecord> records) const;

  const ZuvoReconstruction& base() const { return *base_; }
  const std::shared_ptr<const ZuvoReconstruction>& shared_base() const { return base_; }
  // The same deletions over `base`, a copy of this one's base that only gained display columns (patch
  // bitmaps made after loading); its measures and hash are this one's. Nothing when points were added, whose
  // rows would then lack the gained columns, or when `base` holds another number of points.
  std::optional<EditedReconstruction> rebased(std::shared_ptr<const ZuvoReconstruction> base) const;
  const PointSet& overlay() const { return overlay_; }
  std::span<const std::optional<std::uint32_t>> origins() const { return origins_; }
  const std::unordered_set<std::uint32_t>& deleted() const { return deleted_; }

 private:
  std::expected<std::uint32_t, EditError> push_record(const PointRecord& record,
                                                      std::optional<std::uint32_t> origin);
  const PointSet& set_of(std::uint32_t index, std::size_t& row) const;

  std::shared_ptr<const ZuvoReconstruction> base_;
  PointSet overlay_;
  std::vector<std::optional<std::uint32_t>> origins_;
  std::unordered_set<std::uint32_t> deleted_;
  std::shared_ptr<BaseMeasures> measures_;
  mutable std::mutex hash_mutex_;
  mutable std::optional<orvane_zuvo_format::ContentHash> content_hash_;
};

}  // namespace orvane_core::reconstruction
