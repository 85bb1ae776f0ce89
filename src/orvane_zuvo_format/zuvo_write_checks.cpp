/*
 * Checks a ZuvoData held in memory before it is stored, and brings its tracks into order. Each
 * check returns at the first problem: a shape mismatch for sizes, an invalid format for contents,
 * a JSON error for records that have no JSON form. The size checks belong before the range checks,
 * which take the lengths of the columns as the numbers of cameras, images and points.
 * `ensure_tracks_sorted` is the one function here that changes the data; the last function also
 * decides whether point constraints are stored at all.
 */
#include "orvane_zuvo_format/zuvo_write_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <span>
#include <limits>
#include <string_view>
#include <utility>

#include "orvane_archive_io/json_record.hpp"
#include "orvane_core_base/numeric/camera_parameter.hpp"
#include "orvane_zuvo_format/zuvo_checks.hpp"
#include "orvane_zuvo_format/zuvo_layout.hpp"
#include "orvane_zuvo_format/zuvo_text.hpp"

namespace orvane_zuvo_format {
namespace {

using Status = std::expected<void, ZuvoError>;

// Returns `std::unexpected` and not a Status, so the same helper also serves functions whose
// success value has another type.
std::unexpected<ZuvoError> shape_error(std::string sentence) {
  return std::unexpected(ZuvoError::shape_mismatch(std::move(sentence)));
}
std::unexpected<ZuvoError> format_error(std::string sentence) {
  return std::unexpected(ZuvoError::invalid_format(std::move(sentence)));
}

template <class T>
std::string shape_text(const NdArray<T>& a) {
  return format_shape(a.shape);
}

// An array whose shape is right must also hold exactly the values its shape names.
template <class T>
Status check_values(std::string_view name, const NdArray<T>& a) {
  // A shape of [3, 4] with 11 values passes a test of the shape alone; here it is refused, because
  // code that indexes by shape would read past the end.
  if (a.consistent()) return {};
  // The count is empty when the product of the dimensions is too large to hold, and the sentence
  // then says so in place of a number.
  auto n = a.shape_element_count();
  return shape_error(fmt::format("{} holds {} values but its shape {} names {}", name, a.values.size(),
                                 shape_text(a),
                                 n ? std::to_string(*n) : std::string("more than can be held")));
}

// (rows, cols) check with the "{name} shape {} != [{}, {cols}]" sentence, then the value count.
template <class T>
Status check_matrix(std::string_view name, const NdArray<T>& a, std::uint64_t rows, std::size_t cols) {
  // The number of dimensions is tested first, so that shape[0] and shape[1] are read only when
  // they exist.
  if (!(a.shape.size() == 2 && a.shape[0] == rows && a.shape[1] == cols)) {
    return shape_error(fmt::format("{} shape {} != [{}, {}]", name, shape_text(a), rows, cols));
  }
  return check_values(name, a);
}

// `count_name` names the count that sets the expected length, giving for example "camera_indexes
// len 2 != image_count 3".
Status check_len(std::string_view name, std::size_t len, std::uint64_t expected,
                 std::string_view count_name) {
  if (len != expected) return shape_error(fmt::format("{} len {} != {} {}", name, len, count_name, expected));
  return {};
}

// Tells whether each observation column present has one row per entry of `point_indexes`. Absent
// optional columns agree by definition, and keypoints need two values for each row.
bool observation_lengths_agree(const ZuvoData& d) {
  const std::size_t m = d.point_indexes.size();
  if (d.image_indexes.size() != m) return false;
  if (d.feature_indexes && d.feature_indexes->size() != m) return false;
  if (d.observation_confidence && d.observation_confidence->size() != m) return false;
  if (d.keypoints_xy && d.keypoints_xy->values.size() != 2 * m) return false;
  return true;
}

// Row k of the result is old row order[k]: {a, b, c} with order {2, 0, 1} becomes {c, a, b}.
// `order` must name each row once and be as long as the column. The result is built aside because
// rows still to be read would otherwise be overwritten.
template <class T>
void permute(std::vector<T>& column, const std::vector<std::uint32_t>& order) {
  std::vector<T> out(column.size());
  for (std::size_t k = 0; k < order.size(); ++k) out[k] = column[order[k]];
  column = std::move(out);
}

}  // namespace

// Holds the data to the columns its feature source calls for. Required columns are tested before
// forbidden ones, each in list order, and the first that fails is named. A column in neither list
// is optional for that source.
Status validate_feature_source(const ZuvoData& d) {
  const std::string& source = d.metadata.feature_source;
  struct Column {
    std::string_view name;
    bool present;
  };
  // Whether a column is present is worked out where the lists are built, so the lambda needs only
  // names and flags and both sources share one set of sentences.
  const auto check = [&](std::initializer_list<Column> required,
                         std::initializer_list<Column> forbidden) -> Status {
    for (const auto& c : required) {
      if (!c.present)
        return format_error(fmt::format("feature_source = {} requires {}", quoted(source), c.name));
    }
    for (const auto& c : forbidden) {
      if (c.present)
        return format_error(fmt::format("feature_source = {} must not carry {}", quoted(source), c.name));
    }
    return {};
  };
  // Keypoints and patch frames are in neither list, so data with SIFT files may carry them or not.
  if (source == kSiftFiles) {
    return check({{"feature_indexes", d.feature_indexes.has_value()},
                  {"feature_tool_hashes", d.feature_tool_hashes.has_value()},
                  {"sift_content_hashes", d.sift_content_hashes.has_value()}},
                 {{"image_file_hashes", d.image_file_hashes.has_value()}});
  }
  // The three columns required for SIFT files are forbidden here, and `image_file_hashes` is the
  // other way round, so no data can satisfy both sources.
  if (source == kEmbeddedPatches) {
    return check({{"keypoints_xy", d.keypoints_xy.has_value()},
                  {"image_file_hashes", d.image_file_hashes.has_value()},
                  {"patch_u_halfvec_xyz", d.patch_u_halfvec_xyz.has_value()},
                  {"patch_v_halfvec_xyz", d.patch_v_halfvec_xyz.has_value()}},
                 {{"feature_indexes", d.feature_indexes.has_value()},
                  {"feature_tool_hashes", d.feature_tool_hashes.has_value()},
                  {"sift_content_hashes", d.sift_content_hashes.has_value()}});
  }
  // Reached by any other text, including an empty one or a different spelling, since the
  // comparison is exact.
  return format_error(fmt::format("unknown feature_source {} (expected {} or {})", quoted(source),
                                  quoted(kSiftFiles), quoted(kEmbeddedPatches)));
}

// Orders the observations by point and then by image, moving all columns of a row together. Data
// with fewer than two rows, with unequal columns or already in order is left as it is.
void ensure_tracks_sorted(ZuvoData& d) {
  const std::size_t m = d.point_indexes.size();
  if (m < 2) return;
  // Columns of unequal length are refused later by their length check; sorting them could not
  // keep rows together.
  if (!observation_lengths_agree(d)) return;
  // Packs both indexes into one number, so that comparing keys compares the point first and the
  // image second: point 2, image 5 gives 2 * 2^32 + 5, above any key of point 1. The cast has to
  // come before the shift, because shifting a 32-bit value by 32 is undefined.
  const auto key = [&](std::size_t i) {
    return (static_cast<std::uint64_t>(d.point_indexes[i]) << 32) | d.image_indexes[i];
  };
  // Tracks as writers leave them are already in order: that is checked without any storage.
  bool descends = false;
  // Equal neighbours do not count as a descent, so a repeated (point, image) pair does not by
  // itself cause a sort.
  for (std::size_t i = 1; i < m; ++i) descends |= key(i) < key(i - 1);
  if (!descends) return;
  std::vector<std::uint64_t> keys(m);
  for (std::size_t i = 0; i < m; ++i) keys[i] = key(i);
  // Row numbers are sorted in place of the rows, so the sort runs once and its result is applied
  // to each column afterwards.
  std::vector<std::uint32_t> order(m);
  std::iota(order.begin(), order.end(), 0u);
  // Stable, so rows with the same point and image keep the order they came in and the result
  // depends on the input alone.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  // Each per-observation column has to go through the same order; one left out would attach its
  // values to other observations. `observation_counts` has a row per point, and sorting does not
  // change how often a point is named, so it stays.
  permute(d.point_indexes, order);
  permute(d.image_indexes, order);
  if (d.feature_indexes) permute(*d.feature_indexes, order);
  if (d.observation_confidence) permute(*d.observation_confidence, order);
  if (d.keypoints_xy) {
    auto& v = d.keypoints_xy->values;
    std::vector<float> out(v.size());
    // Two floats move for each row: with order[0] = 3, values 6 and 7 go to places 0 and 1. The
    // shape is untouched, as the number of rows stays the same.
    for (std::size_t k = 0; k < m; ++k) {
      out[2 * k] = v[2 * order[k]];
      out[2 * k + 1] = v[2 * order[k] + 1];
    }
    v = std::move(out);
  }
}

namespace {

// The checks of validate_dimensions_with; `derived` is null when only the data's own columns are checked.
struct DerivedArgs {
  // Null when there are no normals to store, which is not the same as having no derived arguments
  // at all.
  const NdArray<float>* normals;
  // Dereferenced without a test, so it must point to an array whenever this struct is passed.
  const NdArray<std::uint32_t>* histogram_counts;
  std::size_t depth_image_count;
  // The number of columns the histogram must have, with one row for each image.
  std::uint64_t b;
};

// Compares each column with the counts the caller gives: n images, p points and m observations.
// The number of cameras comes from the metadata. Columns that are absent are skipped, and the
// first mismatch in this fixed order is returned.
Status check_dimensions(const ZuvoData& d, const DerivedArgs* derived, std::uint64_t n, std::uint64_t p,
                        std::uint64_t m) {
  const std::uint64_t c = d.metadata.camera_count;
  if (d.cameras.size() != c)
    return shape_error(fmt::format("cameras count {} != camera_count {}", d.cameras.size(), c));
  if (d.image_names.size() != n) {
    return shape_error(fmt::format("image_names count {} != image_count {}", d.image_names.size(), n));
  }
  if (auto s = check_len("camera_indexes", d.camera_indexes.size(), n, "image_count"); !s) return s;
  if (auto s = check_matrix("quaternions_wxyz", d.quaternions_wxyz, n, 4); !s) return s;
  if (auto s = check_matrix("translations_xyz", d.translations_xyz, n, 3); !s) return s;
  if (d.feature_tool_hashes) {
    if (auto s = check_len("feature_tool_hashes", d.feature_tool_hashes->size(), n, "image_count"); !s)
      return s;
  }
  if (d.sift_content_hashes) {
    if (auto s = check_len("sift_content_hashes", d.sift_content_hashes->size(), n, "image_count"); !s)
      return s;
  }
  if (d.image_file_hashes) {
    if (auto s = check_len("image_file_hashes", d.image_file_hashes->size(), n, "image_count"); !s) return s;
  }
  if (d.thumbnails_y_x_rgb) {
    const auto& t = *d.thumbnails_y_x_rgb;
    // All four dimensions are compared, and their number first, so that a shorter shape is not
    // indexed past its end.
    if (!(t.shape.size() == 4 && t.shape[0] == n && t.shape[1] == kThumbnailSide &&
          t.shape[2] == kThumbnailSide && t.shape[3] == 3)) {
      return shape_error(fmt::format("thumbnails_y_x_rgb shape {} != [{}, {}, {}, 3]", shape_text(t), n,
                                     kThumbnailSide, kThumbnailSide));
    }
    if (auto s = check_values("thumbnails_y_x_rgb", t); !s) return s;
  }
  if (auto s = check_matrix("positions_xyzw", d.positions_xyzw, p, 4); !s) return s;
  if (auto s = check_matrix("colors_rgb", d.colors_rgb, p, 3); !s) return s;
  if (auto s = check_len("reprojection_errors", d.reprojection_errors.size(), p, "point_count"); !s) return s;
  if (derived && derived->normals) {
    if (auto s = check_matrix("normals_xyz", *derived->normals, p, 3); !s) return s;
    if (d.normal_confidence) {
      if (auto s = check_len("normal_confidence", d.normal_confidence->size(), p, "point_count"); !s)
        return s;
    }
  } else if (derived && d.normal_confidence) {
    // Reached only when derived arguments were given without normals. With no derived arguments
    // neither branch runs, and the confidence column is not looked at.
    return shape_error("normal_confidence requires normals_xyz (a confidence rates the stored normals)");
  }
  if (auto s = check_len("image_indexes", d.image_indexes.size(), m, "observation_count"); !s) return s;
  if (d.feature_indexes) {
    if (auto s = check_len("feature_indexes", d.feature_indexes->size(), m, "observation_count"); !s)
      return s;
  }
  if (d.keypoints_xy) {
    if (auto s = check_matrix("keypoints_xy", *d.keypoints_xy, m, 2); !s) return s;
  }
  if (d.observation_confidence) {
    if (auto s =
            check_len("observation_confidence", d.observation_confidence->size(), m, "observation_count");
        !s) {
      return s;
    }
  }
  if (auto s = check_len("point_indexes", d.point_indexes.size(), m, "observation_count"); !s) return s;
  if (auto s = check_len("observation_counts", d.observation_counts.size(), p, "point_count"); !s) return s;
  if (derived) {
    const auto& h = *derived->histogram_counts;
    const std::uint64_t b = derived->b;
    if (!(h.shape.size() == 2 && h.shape[0] == n && h.shape[1] == b)) {
      return shape_error(
          fmt::format("observed_depth_histogram_counts shape {} != [{}, {}]", shape_text(h), n, b));
    }
    if (auto s = check_values("observed_depth_histogram_counts", h); !s) return s;
    // The depth statistics hold one entry per image, so their number is compared with n just like
    // an ordinary column.
    if (derived->depth_image_count != n) {
      return shape_error(
          fmt::format("depth_statistics.images len {} != image_count {}", derived->depth_image_count, n));
    }
  }
  // The counts must add up to m and each be at least 1. With counts {2, 0, 0, 2} and m = 7 the sum
  // is named, 4 against 7, and the zero only when the sum fits. With no points this block is
  // skipped; an observation would then be refused by `validate_index_ranges`, as its point is past
  // the 0 points.
  if (p > 0) {
    // 64 bits wide, because a sum of many 32-bit counts could wrap and then match m by chance.
    std::uint64_t sum = 0;
    bool zero = false;
    for (std::uint32_t v : d.observation_counts) {
      sum += v;
      zero = zero || v == 0;
    }
    if (sum != m)
      return shape_error(fmt::format("sum of observation_counts ({}) != observation_count ({})", sum, m));
    if (zero) return shape_error("observation_counts contains values < 1");
  }
  if (d.rig_frame_data) {
    const auto& r = *d.rig_frame_data;
    const auto& rigs = r.rigs_metadata;
    // The record states its lengths next to its lists, so the two are compared before either is
    // used as a bound.
    if (rigs.rigs.size() != rigs.rig_count) {
      return shape_error(
          fmt::format("rigs array length {} != rig_count {}", rigs.rigs.size(), rigs.rig_count));
    }
    for (const auto& rig : rigs.rigs) {
      if (rig.sensor_names.size() != rig.sensor_count) {
        return shape_error(fmt::format("rig '{}': sensor_names length {} != sensor_count {}", rig.name,
                                       rig.sensor_names.size(), rig.sensor_count));
      }
      // The reference sensor must be one of the rig's own names. A rig with no sensors cannot pass
      // this, as its list holds no name to match.
      if (std::find(rig.sensor_names.begin(), rig.sensor_names.end(), rig.ref_sensor_name) ==
          rig.sensor_names.end()) {
        return shape_error(fmt::format("rig '{}': ref_sensor_name '{}' not found in sensor_names {}",
                                       rig.name, rig.ref_sensor_name,
                                       quoted_list(std::span<const std::string>(rig.sensor_names))));
      }
    }
    // The total over all rigs as the record states it. Whether each rig's stretch of sensors lies
    // inside it is tested in `validate_index_ranges`.
    const std::uint64_t s_count = rigs.sensor_count;
    if (auto s = check_len("sensor_camera_indexes", r.sensor_camera_indexes.size(), s_count, "sensor_count");
        !s) {
      return s;
    }
    if (auto s = check_matrix("sensor_quaternions_wxyz", r.sensor_quaternions_wxyz, s_count, 4); !s) return s;
    if (auto s = check_matrix("sensor_translations_xyz", r.sensor_translations_xyz, s_count, 3); !s) return s;
    if (auto s = check_len("rig_indexes", r.rig_indexes.size(), r.frames_metadata.frame_count, "frame_count");
        !s) {
      return s;
    }
    if (auto s = check_len("image_sensor_indexes", r.image_sensor_indexes.size(), n, "image_count"); !s)
      return s;
    if (auto s = check_len("image_frame_indexes", r.image_frame_indexes.size(), n, "image_count"); !s)
      return s;
  }
  return {};
}

}  // namespace

Status validate_dimensions_with(const ZuvoData& d, const NdArray<float>* normals,
                                const NdArray<std::uint32_t>& histogram_counts, std::size_t depth_image_count,
                                std::uint64_t n, std::uint64_t p, std::uint64_t m, std::uint64_t b) {
  // The struct lives on this stack frame and is only read during the call, so keeping pointers to
  // the arguments is enough.
  const DerivedArgs derived{normals, &histogram_counts, depth_image_count, b};
  return check_dimensions(d, &derived, n, p, m);
}

Status validate_column_dimensions(const ZuvoData& d, std::uint64_t n, std::uint64_t p, std::uint64_t m) {
  // The null leaves out the normals, their confidence, the depth histogram and the length of the
  // depth statistics; the rest is checked as above.
  return check_dimensions(d, nullptr, n, p, m);
}

namespace {
// Scans go in runs of a fixed count with no early exit: only then does the compiler vectorise them
// at this optimisation level.
constexpr std::size_t kRun = 16;

// True when some value of `values` is at or past `b`.
bool any_at_or_past(std::span<const std::uint32_t> values, std::uint32_t b) {
  // Results are gathered with OR, so the loop body has no branch that leaves it. 20 values make
  // one run of 16 and 4 in the tail loop; an empty span gives false.
  std::uint32_t any = 0;
  std::size_t i = 0;
  for (; i + kRun <= values.size(); i += kRun) {
    for (std::size_t k = 0; k < kRun; ++k) any |= values[i + k] >= b ? 1u : 0u;
  }
  for (; i < values.size(); ++i) any |= values[i] >= b ? 1u : 0u;
  return any != 0;
}

// True when some value of `values` is below the one before it.
bool any_descent(std::span<const std::uint32_t> values) {
  std::uint32_t any = 0;
  // Starts at 1 because each value is compared with the one before it. With no value or a single
  // one neither loop runs, and the answer is false.
  std::size_t k = 1;
  for (; k + kRun <= values.size(); k += kRun) {
    for (std::size_t j = 0; j < kRun; ++j) any |= values[k + j] < values[k + j - 1] ? 1u : 0u;
  }
  for (; k < values.size(); ++k) any |= values[k] < values[k - 1] ? 1u : 0u;
  return any != 0;
}

// The first row of `column` at or past `bound`, if any; only a block holding such a row is searched
// again.
std::optional<std::size_t> first_at_or_past(std::span<const std::uint32_t> column, std::uint64_t bound) {
  // No 32-bit value can reach such a bound. Without this test the cast below would cut it down:
  // 2^32 would become 0 and row 0 would be reported.
  if (bound > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto b = static_cast<std::uint32_t>(bound);
  constexpr std::size_t kBlock = 4096;
  // The quick scan says only whether a block holds such a row. For a first bad row 5000, the block
  // from 0 is passed over and the block from 4096 is walked to find it. A bound of 0 makes row 0
  // the answer for any column that is not empty.
  for (std::size_t at = 0; at < column.size(); at += kBlock) {
    const std::size_t end = std::min(column.size(), at + kBlock);
    if (any_at_or_past(column.subspan(at, end - at), b)) {
      for (std::size_t i = at; i < end; ++i) {
        if (column[i] >= b) return i;
      }
    }
  }
  return std::nullopt;
}

// True when `points` holds point 0's rows, then point 1's and so on, each point exactly
// counts[i] times: the layout writers give, checked with no branch that depends on the data.
bool grouped_as_counted(std::span<const std::uint32_t> points, std::span<const std::uint32_t> counts) {
  const std::size_t m = points.size();
  // With no observations the counts fit only if they are all zero. This also keeps `points[m - 1]`
  // below from being read on an empty column.
  if (m == 0) return std::all_of(counts.begin(), counts.end(), [](std::uint32_t c) { return c == 0; });
  // The order of the two tests matters: the last value is the largest only when nothing descends,
  // and then it alone shows that all points are in range.
  if (any_descent(points) || points[m - 1] >= counts.size()) return false;
  // Non-decreasing: each point's run is bounded by its first and last row. Runs laid end to end at
  // the counted lengths that cover every row leave no room for a row of another point.
  std::uint64_t at = 0;
  // Example: points {0, 0, 2} with counts {2, 0, 1}. Point 0 covers rows 0 and 1, point 1 is
  // skipped, point 2 covers row 2, and `at` ends at 3, which equals m.
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const std::uint32_t c = counts[i];
    // If the point has rows after all, a later run starts on the wrong point or `at` ends short of
    // m: points {0, 1} with counts {1, 0} stop at 1 of 2 rows.
    if (c == 0) continue;
    // `at` never exceeds m, so the subtraction cannot wrap. Testing the length first keeps both
    // reads inside the column, even when `at` has already reached m.
    if (c > m - at || points[at] != i || points[at + c - 1] != i) return false;
    at += c;
  }
  return at == m;
}
}  // namespace

// Makes sure that each index column points at a row that exists and that the observation counts
// agree with the tracks. The first problem is returned, in the order cameras, images, points, then
// rigs and frames. Tracks that are not grouped by point can pass, since order is not judged here.
Status validate_index_ranges(const ZuvoData& d) {
  const auto past = [](std::string_view column, std::size_t row, std::uint64_t value, std::uint64_t count,
                       std::string_view what) {
    return format_error(fmt::format("{} row {} = {} is past the {} {}", column, row, value, count, what));
  };
  const auto check = [&](std::string_view column, std::span<const std::uint32_t> values, std::uint64_t count,
                         std::string_view what) -> Status {
    if (auto row = first_at_or_past(values, count)) return past(column, *row, values[*row], count, what);
    return {};
  };
  const std::size_t c = d.cameras.size();
  if (auto s = check("images/camera_indexes", d.camera_indexes, c, "cameras"); !s) return s;
  const std::size_t n = d.image_names.size();
  if (auto s = check("tracks/image_indexes", d.image_indexes, n, "images"); !s) return s;
  // The number of points is taken from the counts column, so its length must already have been
  // checked against the point count.
  const std::size_t p = d.observation_counts.size();
  const auto& points = d.point_indexes;
  const auto count_mismatch = [&](std::size_t i, std::uint64_t seen) {
    return format_error(
        fmt::format("tracks/observation_counts row {} is {}, but tracks/point_indexes names point {} {} times", i,
                    d.observation_counts[i], i, seen));
  };
  // Files as writers lay them out pass the quick check; any other is walked to name its first fault.
  if (!grouped_as_counted(points, d.observation_counts)) {
    // Tracks grouped by point are walked over their runs, with no counter per point to allocate and
    // scatter into. A row past the points outranks any count
    // mismatch, so the first mismatch is only noted until the walk is over.
    std::optional<std::pair<std::size_t, std::uint64_t>> mismatch;
    // Points are noted in rising order, so the one kept is the lowest point whose count disagrees.
    const auto note = [&](std::size_t i, std::uint64_t seen) {
      if (!mismatch && seen != d.observation_counts[i]) mismatch.emplace(i, seen);
    };
    std::size_t k = 0;
    std::size_t next_point = 0;  // every point below it has been counted
    bool grouped = true;
    while (k < points.size()) {
      const std::uint32_t point = points[k];
      if (point >= p) return past("tracks/point_indexes", k, point, p, "points");
      // A point below `next_point` has been counted already, so its rows do not lie together. In
      // {0, 2, 1} the bound is 3 after point 2, and the 1 ends the walk.
      if (point < next_point) {
        grouped = false;
        break;
      }
      const std::size_t start = k;
      while (k < points.size() && points[k] == point) ++k;
      // Points jumped over have no rows, so their counts must be 0. They are noted before the
      // current point to keep the rising order.
      for (; next_point < point; ++next_point) note(next_point, 0);
      note(point, k - start);
      next_point = std::size_t{point} + 1;
    }
    if (grouped) {
      // Points after the last run have no rows either and still have to be compared.
      for (; next_point < p; ++next_point) note(next_point, 0);
      if (mismatch) return count_mismatch(mismatch->first, mismatch->second);
    } else {
      // Rows before k have passed the range test in the walk, so only the rest is tested. This has
      // to finish before the counting below, where a point past the end would write outside
      // `seen`.
      for (std::size_t j = k; j < points.size(); ++j) {
        if (points[j] >= p) return past("tracks/point_indexes", j, points[j], p, "points");
      }
      // Counting starts again from zero, and a mismatch noted during the walk is dropped, because
      // later rows can still add to a point that looked finished: in {1, 0, 1} point 1 has two
      // rows, not one.
      std::vector<std::uint64_t> seen(p, 0);
      for (std::uint32_t point : points) ++seen[point];
      for (std::size_t i = 0; i < p; ++i) {
        if (seen[i] != d.observation_counts[i]) return count_mismatch(i, seen[i]);
      }
    }
  }
  if (d.rig_frame_data) {
    const auto& r = *d.rig_frame_data;
    const std::uint64_t s = r.rigs_metadata.sensor_count;
    if (auto st = check("rigs/sensor_camera_indexes", r.sensor_camera_indexes, c, "cameras"); !st) return st;
    for (const auto& rig : r.rigs_metadata.rigs) {
      // Added in 64 bits, since two 32-bit values could wrap to a small sum and pass. An end equal
      // to the number of sensors is allowed: offset 2 with count 2 fits 4 sensors, while count 3
      // gives 5 and is refused.
      const std::uint64_t end = std::uint64_t{rig.sensor_offset} + rig.sensor_count;
      if (end > s) {
        return format_error(fmt::format("rig '{}': sensors {} to {} are past the {} sensors", rig.name,
                                        rig.sensor_offset, end, s));
      }
    }
    const std::uint64_t rig_count = r.rigs_metadata.rig_count;
    if (auto st = check("frames/rig_indexes", r.rig_indexes, rig_count, "rigs"); !st) return st;
    if (auto st = check("frames/image_sensor_indexes", r.image_sensor_indexes, s, "sensors"); !st) return st;
    const std::uint64_t f = r.frames_metadata.frame_count;
    if (auto st = check("frames/image_frame_indexes", r.image_frame_indexes, f, "frames"); !st) return st;
  }
  return {};
}

// Refuses data whose records have no JSON form, or whose spline cameras do not list their
// coefficients in full.
Status validate_records_readable(const ZuvoData& d) {
  // Turns the result of a record check into this file's error type, so that each record below
  // takes one line.
  const auto json = [](auto status) -> Status {
    if (!status) return std::unexpected(ZuvoError::json_error(status.error()));
    return {};
  };
  if (auto s = json(orvane_archive_io::check_json(d.metadata)); !s) return s;
  // A non-finite parameter has no JSON form: name the camera and the parameter, not a JSON field. A focal
  // of 0 or below is a number the file holds.
  for (std::size_t i = 0; i < d.cameras.size(); ++i)
    for (const auto& [name, value] : d.cameras[i].parameters)
      if (!std::isfinite(value))
        return std::unexpected(ZuvoError::json_error(orvane_archive_io::JsonError{orvane_core_base::camera_parameter::not_finite(
            fmt::format("camera {}", i), d.cameras[i].model, name, value)}));
  if (auto s = json(orvane_archive_io::check_json(d.cameras)); !s) return s;
  for (std::size_t i = 0; i < d.cameras.size(); ++i) {
    const ZuvoCamera& cam = d.cameras[i];
    // The coefficient rules concern these two models; other cameras have only had their values
    // checked.
    if (cam.model != "ORVANE_FISHEYE" && cam.model != "ORVANE_PINHOLE") continue;
    auto it = cam.parameters.find("bspline_coeff_count");
    if (it == cam.parameters.end()) {
      return format_error(fmt::format("cameras[{}]: {} carries no bspline_coeff_count", i, cam.model));
    }
    const double count = it->second;
    // NaN fails the first comparison, 2^32 and above would not fit 32 bits, and a fraction such as
    // 2.5 differs from its floor. 0 is accepted and means no coefficients, while 1 is refused on
    // its own.
    if (!(count >= 0.0 && count < 4294967296.0 && std::floor(count) == count) || count == 1.0) {
      return format_error(fmt::format(
          "cameras[{}]: {} bspline_coeff_count {} is not a whole number of coefficients other than 1", i,
          cam.model, format_f64(count)));
    }
    // Coefficients are numbered from 0, so a count of 3 needs bspline_c0, bspline_c1 and
    // bspline_c2. The loop ends at the first one absent, so a huge count with few parameters does
    // not run long.
    for (std::uint64_t k = 0; k < static_cast<std::uint64_t>(count); ++k) {
      if (!cam.parameters.contains(fmt::format("bspline_c{}", k))) {
        return format_error(fmt::format("cameras[{}]: {} carries no bspline_c{} of its {} coefficients", i,
                                        cam.model, k, format_f64(count)));
      }
    }
  }
  if (d.rig_frame_data) {
    if (auto s = json(orvane_archive_io::check_json(d.rig_frame_data->rigs_metadata)); !s) return s;
  }
  return json(orvane_archive_io::check_json(d.depth_statistics));
}

// Checks the optional patch columns against p points. Data with none of them passes.
Status validate_patch_dimensions(const ZuvoData& d, std::uint64_t p) {
  const bool has_u = d.patch_u_halfvec_xyz.has_value(), has_v = d.patch_v_halfvec_xyz.has_value();
  if (has_u != has_v)
    return shape_error("patch_u_halfvec_xyz and patch_v_halfvec_xyz must be present together");
  // Much like `check_matrix`, but its shape sentence carries the `points3d/` prefix, while a wrong
  // number of values is named without it.
  const auto frame = [&](std::string_view name, const NdArray<float>& a) -> Status {
    if (!(a.shape.size() == 2 && a.shape[0] == p && a.shape[1] == 3)) {
      return shape_error(fmt::format("points3d/{} shape {} != [{}, 3]", name, shape_text(a), p));
    }
    return check_values(name, a);
  };
  if (has_u) {
    if (auto s = frame("patch_u_halfvec_xyz", *d.patch_u_halfvec_xyz); !s) return s;
    if (auto s = frame("patch_v_halfvec_xyz", *d.patch_v_halfvec_xyz); !s) return s;
  }
  if (d.patch_bitmaps_y_x_rgba) {
    const auto& b = *d.patch_bitmaps_y_x_rgba;
    if (!has_u) return shape_error("patch_bitmaps_y_x_rgba requires the patch frame (patch_u/v_halfvec_xyz)");
    // The side length is not given from outside: any R is accepted as long as both sides are
    // equal. With 4 points, [4, 8, 8, 4] passes and [4, 8, 6, 4] does not.
    if (!(b.shape.size() == 4 && b.shape[0] == p && b.shape[1] == b.shape[2] && b.shape[3] == 4)) {
      return shape_error(
          fmt::format("points3d/patch_bitmaps_y_x_rgba shape {} != [{}, R, R, 4]", shape_text(b), p));
    }
    if (auto s = check_values("patch_bitmaps_y_x_rgba", b); !s) return s;
  }
  return {};
}

// Gives the three constraint columns to store, nothing when there is no constraint to record, or
// an error when the columns break a rule.
std::expected<std::optional<ConstraintTriple>, ZuvoError> point_constraints_to_write(const ZuvoData& d,
                                                                                     std::uint64_t p,
                                                                                     std::uint64_t n) {
  std::optional<std::vector<PointConstraint>> kinds;
  if (d.point_constraints) {
    // Turns the stored codes into kinds by the canonical legend, and a code it cannot resolve ends
    // here with its sentence.
    auto resolved = resolve_point_constraints(*d.point_constraints, kCanonicalLegend);
    if (!resolved) return format_error(std::move(resolved.error()));
    kinds = std::move(*resolved);
  }
  // The span looks into `kinds`, which therefore has to stay alive until the validation below is
  // done. Absent columns are handed on as empty optionals, so the validation can see which of the
  // three are there.
  std::optional<std::span<const PointConstraint>> kind_span;
  if (kinds) kind_span = std::span<const PointConstraint>(*kinds);
  std::optional<std::span<const double>> distances;
  if (d.constraint_distances) distances = std::span<const double>(*d.constraint_distances);
  std::optional<std::span<const std::uint32_t>> references;
  if (d.constraint_reference_images)
    references = std::span<const std::uint32_t>(*d.constraint_reference_images);
  // A positions array that is not two-dimensional is given 0 columns, so that shape[1] is not read
  // where it does not exist.
  const PositionsView positions{d.positions_xyzw.values, d.positions_xyzw.rows(),
                                d.positions_xyzw.shape.size() == 2 ? d.positions_xyzw.shape[1] : 0};
  // Runs before the early returns below, so columns that break a rule are refused even when they
  // would not have been stored. A returned value is the sentence that names the problem.
  if (auto problem = validate_point_constraints(kind_span, distances, references, positions, p, n)) {
    return format_error(std::move(*problem));
  }
  if (!(d.point_constraints && d.constraint_distances && d.constraint_reference_images)) return std::nullopt;
  const auto& codes = *d.point_constraints;
  // When each code is 0 the columns are left out of the file. That includes an empty column, for
  // which `all_of` is true.
  if (std::all_of(codes.begin(), codes.end(), [](std::uint8_t c) { return c == 0; })) return std::nullopt;
  return ConstraintTriple{codes, *d.constraint_distances, *d.constraint_reference_images};
}

}  // namespace orvane_zuvo_format
