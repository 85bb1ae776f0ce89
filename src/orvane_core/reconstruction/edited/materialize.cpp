// Turning an edited reconstruction back into a plain one.

#include <algorithm>

#include "orvane_core/reconstruction/edited/row_map.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::reconstruction {

namespace {

// Says where an output point is copied from: a row of the overlay when the flag is set, otherwise
// a row of the base. One list of these drives every per-point column, which keeps the columns
// aligned.
struct Source {
  bool overlay = false;
  std::uint32_t row = 0;
};

struct ObservationSourceRow {
  bool overlay = false;
  std::size_t row = 0;
};

template <class T>
const T& pick(const T& base, const T& overlay, bool from_overlay) {
  return from_overlay ? overlay : base;
}

// Copies points and their tracks in the order of rows, appending one obs_sources entry per
// observation written, so entry n describes output observation n. If base row 0 covers
// observations 0 and 1 and overlay row 1 covers observation 3, rows {base 0, overlay 1} give the
// sources base 0, base 1, overlay 3. Only counts are filled in here, not offsets.
PointSet build_point_set(const PointSet& base, const PointSet& ov, std::span<const Source> rows,
                         std::vector<ObservationSourceRow>& obs_sources) {
  PointSet out;
  out.points.reserve(rows.size());
  out.observation_counts.reserve(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const PointSet& s = pick(base, ov, rows[k].overlay);
    const std::size_t r = rows[k].row;
    ORVANE_CHECK(r < s.points.size() && r + 1 < s.observation_offsets.size(), "a source row is a point");
    out.points.push_back(s.points[r]);
    const std::size_t a = s.observation_offsets[r], b = s.observation_offsets[r + 1];
    out.observation_counts.push_back(static_cast<std::uint32_t>(b - a));
    for (std::size_t row = a; row < b; ++row) {
      // The point index becomes k, the new row, because the source set numbers its points
      // differently. The image index carries over, as the result keeps the base's image table.
      out.observations.push_back({s.observations[row].image_index, static_cast<std::uint32_t>(k)});
      obs_sources.push_back({rows[k].overlay, row});
    }
  }
  return out;
}

template <class T>
std::vector<T> gather_obs(const std::vector<T>& base, const std::vector<T>& ov,
                          std::span<const ObservationSourceRow> src) {
  std::vector<T> out;
  out.reserve(src.size());
  for (const auto& s : src) {
    const auto& col = pick(base, ov, s.overlay);
    ORVANE_CHECK(s.row < col.size(), "a per-observation column covers the observations");
    out.push_back(col[s.row]);
  }
  return out;
}

// Source row 4 is read from values 8 and 9. The shape is set first with no values, and two pushes
// per source bring the two into agreement.
NdArray<float> gather_keypoints(const NdArray<float>& base, const NdArray<float>& ov,
                                std::span<const ObservationSourceRow> src) {
  NdArray<float> out({src.size(), 2}, {});
  out.values.reserve(2 * src.size());
  for (const auto& s : src) {
    const auto& col = pick(base, ov, s.overlay);
    ORVANE_CHECK(2 * s.row + 1 < col.values.size(), "keypoint rows cover the observations");
    out.values.push_back(col.values[2 * s.row]);
    out.values.push_back(col.values[2 * s.row + 1]);
  }
  return out;
}

// Both sets must hold the same variant alternative, otherwise std::get on the overlay would throw.
// Whether optional keypoints exist in the result depends on the base alone.
ObservationSource merge_observation_source(const PointSet& base, const PointSet& ov,
                                           std::span<const ObservationSourceRow> src) {
  ORVANE_CHECK(base.observation_source.index() == ov.observation_source.index(),
               "internal error: entered unreachable code: the addition set is always the base's modes");
  if (const auto* bs = std::get_if<SiftFiles>(&base.observation_source)) {
    const auto& os = std::get<SiftFiles>(ov.observation_source);
    SiftFiles out;
    out.feature_indexes = gather_obs(bs->feature_indexes, os.feature_indexes, src);
    if (bs->keypoints_xy) {
      ORVANE_CHECK(os.keypoints_xy.has_value(), "column parity");
      out.keypoints_xy = gather_keypoints(*bs->keypoints_xy, *os.keypoints_xy, src);
    }
    // Taken whole from the base and not gathered, because materialising changes points and leaves
    // the image table as it is.
    out.feature_tool_hashes = bs->feature_tool_hashes;
    out.sift_content_hashes = bs->sift_content_hashes;
    return out;
  }
  const auto& be = std::get<EmbeddedPatches>(base.observation_source);
  EmbeddedPatches out;
  out.keypoints_xy = gather_keypoints(be.keypoints_xy, std::get<EmbeddedPatches>(ov.observation_source).keypoints_xy,
                                      src);
  out.image_file_hashes = be.image_file_hashes;
  return out;
}

std::optional<NdArray<float>> merge_halfvec(const std::optional<NdArray<float>>& base,
                                            const std::optional<NdArray<float>>& ov, std::span<const Source> rows) {
  if (!base) return std::nullopt;
  ORVANE_CHECK(ov.has_value(), "column parity");
  NdArray<float> out({rows.size(), 3}, {});
  out.values.reserve(3 * rows.size());
  for (const auto& s : rows) {
    const auto& col = pick(*base, *ov, s.overlay);
    ORVANE_CHECK(3 * s.row + 2 < col.values.size(), "a three-column row always fits a three-column array");
    out.values.insert(out.values.end(), col.values.begin() + 3 * s.row, col.values.begin() + 3 * s.row + 3);
  }
  return out;
}

// Copies as little as it can: the base array itself when no bytes differ, a patched copy when base
// rows kept their places, a full gather otherwise. The result can therefore share storage with the
// base.
SharedU8Array merge_bitmaps(const SharedU8Array& base, const SharedU8Array& ov, std::span<const Source> rows) {
  if (!base) return nullptr;
  ORVANE_CHECK(ov != nullptr && base->shape.size() == 4 && ov->shape.size() == 4, "column parity");
  // Bytes in one row: a shape of {5, 8, 8, 4} gives 256, so row 3 starts at byte 768.
  const std::size_t n = base->shape[1] * base->shape[2] * base->shape[3];
  auto row_of = [n](const NdArray<std::uint8_t>& a, std::size_t r) {
    ORVANE_CHECK((r + 1) * n <= a.values.size(), "a validated bitmap has the column's row shape");
    return a.values.begin() + static_cast<std::ptrdiff_t>(r * n);
  };
  // Holds when the row count is unchanged and each base row sits at its old index. With three base
  // rows, {base 0, base 1, overlay 0} passes even if the last row is an unrelated addition, since
  // only the bytes at each position matter. {base 1, base 2, overlay 0} fails at k = 0.
  bool in_place = rows.size() == base->rows();
  for (std::size_t k = 0; in_place && k < rows.size(); ++k)
    if (!rows[k].overlay && rows[k].row != k) in_place = false;
  if (in_place) {
    std::vector<std::size_t> changed;
    for (std::size_t k = 0; k < rows.size(); ++k)
      if (rows[k].overlay && !std::equal(row_of(*ov, rows[k].row), row_of(*ov, rows[k].row) + n, row_of(*base, k)))
        changed.push_back(k);
    if (changed.empty()) return base;
    // The base still refers to the shared array, so the changes go into a fresh copy.
    auto copy = std::make_shared<NdArray<std::uint8_t>>(*base);
    for (std::size_t k : changed) std::copy_n(row_of(*ov, rows[k].row), n, copy->values.begin() + k * n);
    return copy;
  }
  auto out = std::make_shared<NdArray<std::uint8_t>>(
      std::vector<std::size_t>{rows.size(), base->shape[1], base->shape[2], base->shape[3]},
      std::vector<std::uint8_t>{});
  out->values.reserve(rows.size() * n);
  for (const auto& s : rows) {
    const auto& col = pick(*base, *ov, s.overlay);
    out->values.insert(out->values.end(), row_of(col, s.row), row_of(col, s.row) + n);
  }
  return out;
}

}  // namespace

// Puts surviving base positions first, with replacements standing where their origin was, then the
// additions in overlay order. Edited indexes below B name base points, and B + r names overlay row
// r. With B = 4, point 1 deleted, overlay row 0 replacing point 2 and row 1 added, rows is {base
// 0, overlay 0, base 3, overlay 1}, removed is {1}, vacated is {2} and moved is {(4, 1), (5, 3)}.
std::pair<ZuvoReconstruction, RowMap> materialize(const EditedReconstruction& e) {
  const ZuvoReconstruction& base = e.base();
  const PointSet& bs = base.point_set;
  const PointSet& ov = e.overlay();
  const auto B = static_cast<std::uint32_t>(e.base_point_count());
  std::vector<std::optional<Source>> slots(B);
  for (std::uint32_t i = 0; i < B; ++i)
    if (!e.is_deleted(i)) slots[i] = Source{false, i};
  std::vector<std::uint32_t> added;
  for (std::uint32_t r = 0; r < ov.points.size(); ++r) {
    if (e.is_deleted(B + r)) continue;
    const auto origin = e.origins()[r];
    if (origin) {
      ORVANE_CHECK(*origin < B, "an origin is a base index");
      // Overwrites the base row or fills an emptied slot, so a live replacement is kept whether or
      // not its origin is marked deleted.
      slots[*origin] = Source{true, r};
    } else {
      added.push_back(r);
    }
  }
  RowMap map;
  map.old_len = B;
  std::vector<Source> rows;
  rows.reserve(e.point_count());
  for (std::uint32_t i = 0; i < B; ++i) {
    if (!slots[i]) {
      map.removed.push_back(i);
      continue;
    }
    // A vacated position still yields an output row, so unlike a removed one it does not shift
    // later rows. rows.size() is read before the push and is thus this point's new row. Ascending
    // i leaves both lists sorted, as RowMap's binary searches require.
    if (slots[i]->overlay) {
      map.vacated.push_back(i);
      map.moved.emplace_back(B + slots[i]->row, static_cast<std::uint32_t>(rows.size()));
    }
    rows.push_back(*slots[i]);
  }
  for (std::uint32_t r : added) {
    map.moved.emplace_back(B + r, static_cast<std::uint32_t>(rows.size()));
    rows.push_back(Source{true, r});
  }
  // Replacements arrive in base order, which may differ from overlay order: row 0 replacing 3 and
  // row 1 replacing 1 arrive as B + 1, then B + 0. RowMap::forward searches by the first member
  // and RowMap::inverse by the second, hence two orderings.
  std::sort(map.moved.begin(), map.moved.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  map.moved_by_new = map.moved;
  std::sort(map.moved_by_new.begin(), map.moved_by_new.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });

  // Filled by build_point_set, so the per-observation columns can be merged only after that call.
  std::vector<ObservationSourceRow> obs_sources;
  PointSet ps = build_point_set(bs, ov, rows, obs_sources);
  ps.observation_source = merge_observation_source(bs, ov, obs_sources);
  // Optional columns follow the base: if it has one, the overlay must have it too, and if not, the
  // result has none.
  if (bs.observation_confidence) {
    ORVANE_CHECK(ov.observation_confidence.has_value(), "column parity");
    ps.observation_confidence = gather_obs(*bs.observation_confidence, *ov.observation_confidence, obs_sources);
  }
  ps.patch_u_halfvec_xyz = merge_halfvec(bs.patch_u_halfvec_xyz, ov.patch_u_halfvec_xyz, rows);
  ps.patch_v_halfvec_xyz = merge_halfvec(bs.patch_v_halfvec_xyz, ov.patch_v_halfvec_xyz, rows);
  ps.patch_bitmaps_y_x_rgba = merge_bitmaps(bs.patch_bitmaps_y_x_rgba, ov.patch_bitmaps_y_x_rgba, rows);
  if (bs.normal_confidence) {
    ORVANE_CHECK(ov.normal_confidence.has_value(), "column parity");
    std::vector<std::uint8_t> out;
    out.reserve(rows.size());
    for (const auto& s : rows) {
      const auto& col = pick(*bs.normal_confidence, *ov.normal_confidence, s.overlay);
      ORVANE_CHECK(s.row < col.size(), "normal confidences cover the points");
      out.push_back(col[s.row]);
    }
    ps.normal_confidence = std::move(out);
  }
  if (bs.constraints) {
    ORVANE_CHECK(ov.constraints.has_value(), "column parity");
    PointConstraintColumns out;
    for (const auto& s : rows) {
      const auto& col = pick(*bs.constraints, *ov.constraints, s.overlay);
      ORVANE_CHECK(s.row < col.point_constraints.size() && s.row < col.constraint_distances.size() &&
                       s.row < col.constraint_reference_images.size(),
                   "constraints cover the points");
      out.point_constraints.push_back(col.point_constraints[s.row]);
      out.constraint_distances.push_back(col.constraint_distances[s.row]);
      out.constraint_reference_images.push_back(col.constraint_reference_images[s.row]);
    }
    ps.constraints = std::move(out);
  }
  ps.omit_patch_bitmaps = bs.omit_patch_bitmaps;
  ps.has_normals = bs.has_normals;
  ps.rebuild_derived_fields(base.image_count());

  ZuvoReconstruction out;
  out.workspace_dir = base.workspace_dir;
  // The copied counts describe the base before the edits and are overwritten below. The image
  // table and point set must be assigned first, because the new counts are read from out.
  out.metadata = base.metadata;
  out.image_table = base.image_table;
  out.point_set = std::move(ps);
  out.metadata.image_count = static_cast<std::uint32_t>(out.image_count());
  out.metadata.point_count = static_cast<std::uint32_t>(out.point_count());
  out.metadata.infinity_point_count = static_cast<std::uint32_t>(out.point_set.infinity_point_count);
  out.metadata.observation_count = static_cast<std::uint32_t>(out.observation_count());
  out.metadata.camera_count = static_cast<std::uint32_t>(out.image_table.cameras.size());
  return {std::move(out), std::move(map)};
}

}  // namespace orvane_core::reconstruction
