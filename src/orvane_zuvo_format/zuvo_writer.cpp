/*
 * Serialises reconstruction data into a zip archive of JSON and raw array entries, or computes the
 * same content hashes without writing anything. The public functions run prepare() first, which
 * checks and normalises the data and chooses what to store, and then emit(), which walks the
 * sections in a fixed order. A Section passes its payloads to the shared EntrySink and digests the
 * same bytes, and the section digests are combined into the content hash. The caller's data is
 * changed along the way, and it must stay alive and unmodified until the sink has stored its
 * queue.
 */
#include "orvane_zuvo_format/zuvo_writer.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <optional>
#include <system_error>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/atomic_write.hpp"
#include "orvane_archive_io/digest.hpp"
#include "orvane_archive_io/entry_batch.hpp"
#include "orvane_archive_io/json_writer.hpp"
#include "orvane_archive_io/zip_writer.hpp"
#include "orvane_zuvo_format/zuvo_checks.hpp"
#include "orvane_zuvo_format/zuvo_depth_stats.hpp"
#include "orvane_zuvo_format/zuvo_write_checks.hpp"

namespace orvane_zuvo_format {
namespace {

using orvane_archive_io::Digest;
using orvane_archive_io::JsonValue;
using orvane_archive_io::Xxh3Stream;

template <class T>
using Result = std::expected<T, ZuvoError>;

std::unexpected<ZuvoError> writer_archive_error(orvane_archive_io::ArchiveIoError e) {
  return std::unexpected(ZuvoError::from_archive(std::move(e)));
}

// Everything decided before the first entry, so that every refusal comes before any file exists.
// Filled in place: it points into itself and into the data.
struct Prepared {
  bool embedded = false;
  // Owns the arrays that the pointers below may refer to. It can be set even when recomputing
  // statistics is skipped, because filling in zero normals needs the same computation.
  std::optional<DepthStatsResult> computed;
  std::optional<NdArray<float>> merged_normals;
  const NdArray<float>* normals = nullptr;  // none when the data has no normals
  // Refers to either `computed` or the caller's data and is non-null once prepare() succeeds.
  // Copying or moving a Prepared would leave such pointers aimed at the old object.
  const DepthStatistics* statistics = nullptr;
  const NdArray<std::uint32_t>* histogram_counts = nullptr;
  // When empty, the three constraint arrays and the legend names are all left out of the archive.
  std::optional<ConstraintTriple> constraints;
};

// Looks for a row whose components all equal zero exactly; -0.0 counts, NaN does not. Values
// {0,0,1, 0,0,0} with shape {2,3} give true because of the second row. A malformed array gives
// false, and so does one with no columns, whose empty rows would otherwise pass as zero.
bool has_zero_row(const NdArray<float>& normals) {
  if (normals.shape.size() != 2 || !normals.consistent() || normals.shape[1] == 0) return false;
  const std::size_t cols = normals.shape[1];
  for (std::size_t r = 0; r < normals.shape[0]; ++r) {
    bool zero = true;
    for (std::size_t c = 0; c < cols && zero; ++c) zero = normals.values[r * cols + c] == 0.0f;
    if (zero) return true;
  }
  return false;
}

// Counts the rows whose fourth component is zero. It runs before the shape checks in prepare(), so
// it tests the shape itself and returns 0 for anything but a consistent N by 4 array.
std::uint32_t count_at_infinity(const NdArray<double>& positions) {
  if (!(positions.shape.size() == 2 && positions.shape[1] == 4 && positions.consistent())) return 0;
  std::uint32_t count = 0;
  for (std::size_t r = 0; r < positions.shape[0]; ++r) count += positions.values[4 * r + 3] == 0.0;
  return count;
}

// The order matters: feature source, then sorting, shapes and index ranges, then the depth
// computation, then checks on the values chosen for output. The sorted tracks, version and
// infinity count stay in the caller's data even if a later check refuses it.
Result<void> prepare(ZuvoData& data, const WriteOptions& options, Prepared& out) {
  if (auto s = validate_feature_source(data); !s) return s;
  out.embedded = data.metadata.feature_source == kEmbeddedPatches;
  // Any reordering has to happen before the index checks and the depth computation, so that both
  // see the observations in the order emit() writes them.
  ensure_tracks_sorted(data);
  data.metadata.version = kZuvoFormatVersion;
  data.metadata.infinity_point_count = count_at_infinity(data.positions_xyzw);

  // The counts come from the metadata, not from the arrays. They also go into the entry names, so
  // the columns are checked against them before use.
  const std::uint64_t n = data.metadata.image_count, p = data.metadata.point_count,
                      m = data.metadata.observation_count;
  // The depth computation indexes the poses, positions and observations: their shapes and every
  // index are checked first.
  if (auto s = validate_column_dimensions(data, n, p, m); !s) return s;
  if (auto s = validate_index_ranges(data); !s) return s;

  // One all-zero normal forces the computation even when the caller asked to skip it. In that case
  // the result supplies replacement normals only, and the statistics still come from the caller's
  // data.
  const bool compute =
      !options.skip_recompute_depth_stats || (data.normals_xyz && has_zero_row(*data.normals_xyz));
  if (compute) {
    auto result = compute_depth_statistics(data.quaternions_wxyz, data.translations_xyz, data.positions_xyzw,
                                           data.image_indexes, data.point_indexes);
    if (!result) return std::unexpected(std::move(result.error()));
    out.computed = std::move(*result);
  }
  // Data without normals stays without them, even when the computation has just produced some.
  if (data.normals_xyz) {
    if (!out.computed) {
      // With no computation there is nothing to merge, so the caller's array is used without a
      // copy.
      out.normals = &*data.normals_xyz;
    } else {
      out.merged_normals = merge_preserving_normals(*data.normals_xyz, out.computed->normals);
      out.normals = &*out.merged_normals;
    }
  }
  // Tests the option and not `computed`, which may be set merely to repair normals. In the other
  // branch `compute` was true, so `computed` is known to hold a value.
  if (options.skip_recompute_depth_stats) {
    out.statistics = &data.depth_statistics;
    out.histogram_counts = &data.observed_depth_histogram_counts;
  } else {
    out.statistics = &out.computed->statistics;
    out.histogram_counts = &out.computed->histogram_counts;
  }

  // Checks the normals and histogram that will really be written, which may be computed ones, so
  // this cannot move up to the earlier shape check.
  if (auto s =
          validate_dimensions_with(data, out.normals, *out.histogram_counts, out.statistics->images.size(), n,
                                   p, m, out.statistics->num_histogram_buckets);
      !s) {
    return s;
  }
  if (auto problem = validate_positions(data.positions_xyzw.values))
    return std::unexpected(ZuvoError::invalid_format(std::move(*problem)));
  if (data.keypoints_xy) {
    if (auto problem = validate_keypoints(data.keypoints_xy->values, data.image_indexes, data.camera_indexes,
                                          data.cameras)) {
      return std::unexpected(ZuvoError::invalid_format(std::move(*problem)));
    }
  }
  if (auto s = validate_records_readable(data); !s) return s;
  if (auto s = orvane_archive_io::check_json(*out.statistics); !s) {
    return std::unexpected(ZuvoError::json_error(s.error()));
  }
  if (auto s = validate_patch_dimensions(data, p); !s) return s;
  auto triple = point_constraints_to_write(data, p, n);
  if (!triple) return std::unexpected(std::move(triple.error()));
  out.constraints = *triple;
  return {};
}

// Queues entries for a zip archive, or only hands their payloads back for hashing when there is none.
// The queued entries are compressed together and stored in queue order by store().
class EntrySink {
 public:
  // A hashing sink: nothing is compressed or written.
  EntrySink() = default;
  // A writing sink over an archive, compressing at `level`.
  EntrySink(orvane_archive_io::ZipWriter& zip, int level) : zip_(&zip), batch_(std::in_place, level) {}

  bool writes() const { return zip_ != nullptr; }

  // The record's compact JSON, queued as entry `name` by a writing sink; valid as long as the sink.
  template <class T>
  Result<std::string_view> write_json(std::string_view name, const T& record) {
    // The text is built in both modes because the caller hashes it. A failure here is reported as
    // an archive error.
    auto text = orvane_archive_io::json_entry_bytes(record);
    if (!text) return writer_archive_error(std::move(text.error()));
    return write_json_text(name, std::move(*text));
  }

  Result<std::string_view> write_json_text(std::string_view name, std::string text) {
    // The returned view points into the stored string. A deque keeps its elements in place when it
    // grows at the end, whereas a vector could move short strings and leave earlier views
    // dangling.
    if (!zip_) return std::string_view(kept_.emplace_back(std::move(text)));
    return batch_->add_text(std::string(name), std::move(text));
  }

  // Borrows `bytes` until store().
  Result<void> write_array(std::string_view name, std::span<const std::uint8_t> bytes) {
    // In emit() the spans point into the data and the Prepared, which both outlive store(). An
    // array local to one of the write functions would be gone before it was compressed.
    if (zip_) batch_->add(std::string(name), bytes);
    return {};
  }

  // Compresses and stores every queued entry; the first failure in queue order.
  Result<void> store() {
    if (!zip_) return {};
    if (auto s = batch_->store(*zip_); !s) return writer_archive_error(std::move(s.error()));
    return {};
  }

 private:
  // Null selects hashing mode. The batch below is engaged exactly when this is set, which is why
  // the methods test this pointer before using it.
  orvane_archive_io::ZipWriter* zip_ = nullptr;
  std::optional<orvane_archive_io::EntryBatch> batch_;
  // Holds JSON text in hashing mode only; in writing mode the text is handed to the batch.
  std::deque<std::string> kept_;
};

// One section's running digest over the payloads it emits.
class Section {
 public:
  explicit Section(EntrySink& sink) : sink_(&sink) {}

  // Digests the text the sink returns, so the hash covers the very bytes that were queued.
  template <class T>
  Result<void> json(std::string_view name, const T& record) {
    auto text = sink_->write_json(name, record);
    if (!text) return std::unexpected(std::move(text.error()));
    digest_.update(*text);
    return {};
  }
  Result<void> json_value(std::string_view name, const JsonValue& value) {
    auto text = sink_->write_json_text(name, orvane_archive_io::json_value_text(value));
    if (!text) return std::unexpected(std::move(text.error()));
    digest_.update(*text);
    return {};
  }
  // The span's memory is queued without being copied here, so the values must live until the
  // sink's store().
  template <class T>
  Result<void> array(std::string_view name, std::span<const T> values) {
    const auto bytes = orvane_archive_io::as_bytes_of(values);
    if (auto s = sink_->write_array(name, bytes); !s) return s;
    digest_.update(bytes);
    return {};
  }
  // Template deduction does not convert a vector to a span, so vectors need this overload.
  template <class T>
  Result<void> array(std::string_view name, const std::vector<T>& values) {
    return array(name, std::span<const T>(values));
  }
  Digest finish() const { return digest_.digest(); }

 private:
  EntrySink* sink_;
  // Entry names and the boundaries between payloads are not fed in: payloads "ab" and "c" give the
  // same digest as "abc". The order of the calls does affect the result.
  Xxh3Stream digest_;
};

// Returns early with the error and drops any success value, so it accepts results of differing
// value types. The do/while wrapper makes it a single statement, which lets it follow an `if`
// without braces.
#define ZUVO_TRY(expr)                                                        \
  do {                                                                        \
    if (auto _s = (expr); !_s) return std::unexpected(std::move(_s.error())); \
  } while (false)

// As in the other section writers, the call order fixes both the place of the entries in the
// archive and the digest. Swapping two calls changes the hash of unchanged data.
Result<Digest> write_rigs(EntrySink& sink, const RigFrameData& r) {
  Section s(sink);
  const std::uint64_t count = r.rigs_metadata.sensor_count;
  ZUVO_TRY(s.json(entries::kRigsMetadata, r.rigs_metadata));
  ZUVO_TRY(s.array(entries::rigs_sensor_camera_indexes(count), r.sensor_camera_indexes));
  ZUVO_TRY(s.array(entries::rigs_sensor_quaternions_wxyz(count), r.sensor_quaternions_wxyz.values));
  ZUVO_TRY(s.array(entries::rigs_sensor_translations_xyz(count), r.sensor_translations_xyz.values));
  return s.finish();
}

// The first two arrays are sized by the image count, but the rig indexes by the frame count from
// the frames metadata.
Result<Digest> write_frames(EntrySink& sink, const RigFrameData& r, std::uint64_t n) {
  Section s(sink);
  ZUVO_TRY(s.array(entries::frames_image_frame_indexes(n), r.image_frame_indexes));
  ZUVO_TRY(s.array(entries::frames_image_sensor_indexes(n), r.image_sensor_indexes));
  ZUVO_TRY(s.json(entries::kFramesMetadata, r.frames_metadata));
  ZUVO_TRY(s.array(entries::frames_rig_indexes(r.frames_metadata.frame_count), r.rig_indexes));
  return s.finish();
}

Result<Digest> write_derived(EntrySink& sink, const DepthStatistics& statistics,
                             const NdArray<std::uint32_t>& histogram_counts, std::uint64_t n,
                             std::uint64_t b) {
  Section s(sink);
  ZUVO_TRY(s.json(entries::kDerivedDepthStatistics, statistics));
  ZUVO_TRY(s.array(entries::observed_depth_histogram_counts(false, n, b), histogram_counts.values));
  return s.finish();
}

// Embedded data stores image file hashes; other data stores feature tool hashes and SIFT content
// hashes instead. The optional columns belonging to the chosen mode are dereferenced directly, so
// they must be present on entry.
Result<Digest> write_images(EntrySink& sink, const ZuvoData& d, std::uint64_t n, bool embedded) {
  Section s(sink);
  ZUVO_TRY(s.array(entries::images_camera_indexes(n), d.camera_indexes));
  if (!embedded) ZUVO_TRY(s.array(entries::images_feature_tool_hashes(n), *d.feature_tool_hashes));
  if (embedded) ZUVO_TRY(s.array(entries::images_image_file_hashes(n), *d.image_file_hashes));
  JsonValue meta = JsonValue::object();
  meta["has_thumbnails"] = d.thumbnails_y_x_rgb.has_value();
  meta["image_count"] = JsonValue(static_cast<std::uint64_t>(n));
  // Without thumbnails the key is still written, with a null value.
  meta["thumbnail_size"] = d.thumbnails_y_x_rgb ? JsonValue(kThumbnailSide) : JsonValue(nullptr);
  ZUVO_TRY(s.json_value(entries::kImagesMetadata, meta));
  ZUVO_TRY(s.json(entries::kImagesNames, d.image_names));
  ZUVO_TRY(s.array(entries::images_quaternions_wxyz(n), d.quaternions_wxyz.values));
  if (!embedded) ZUVO_TRY(s.array(entries::images_sift_content_hashes(n), *d.sift_content_hashes));
  if (d.thumbnails_y_x_rgb)
    ZUVO_TRY(s.array(entries::images_thumbnails_y_x_rgb(n), d.thumbnails_y_x_rgb->values));
  ZUVO_TRY(s.array(entries::images_translations_xyz(n), d.translations_xyz.values));
  return s.finish();
}

// Normals and constraints are taken from `prep`, not from the data, because prepare() may have
// merged or derived them. The remaining columns come straight from the data.
Result<Digest> write_points3d(EntrySink& sink, const ZuvoData& d, const Prepared& prep, std::uint64_t p) {
  Section s(sink);
  const auto& triple = prep.constraints;
  // The u array stands for both: v is dereferenced whenever u is present, so the two must be given
  // together.
  const bool uv = d.patch_u_halfvec_xyz.has_value();
  // The resolution is the second dimension, so a shape beginning {500, 32} gives 32. The 0 used
  // without bitmaps does not reach the archive, since the metadata then holds null.
  const std::uint64_t r = d.patch_bitmaps_y_x_rgba ? d.patch_bitmaps_y_x_rgba->shape[1] : 0;
  ZUVO_TRY(s.array(entries::points3d_colors_rgb(p), d.colors_rgb.values));
  if (triple) {
    ZUVO_TRY(s.array(entries::points3d_constraint_distances(p), triple->constraint_distances));
    ZUVO_TRY(s.array(entries::points3d_constraint_reference_images(p), triple->constraint_reference_images));
  }
  JsonValue meta = JsonValue::object();
  meta["has_normal_confidence"] = d.normal_confidence.has_value();
  meta["has_normals"] = prep.normals != nullptr;
  meta["has_patch_bitmaps"] = d.patch_bitmaps_y_x_rgba.has_value();
  meta["has_point_constraints"] = triple.has_value();
  meta["has_uv_frames"] = uv;
  meta["patch_bitmap_resolution"] = d.patch_bitmaps_y_x_rgba ? JsonValue(r) : JsonValue(nullptr);
  // Unlike the bitmap resolution, this key is absent, not null, when it does not apply. The names
  // follow the order of the canonical legend.
  if (triple) {
    JsonValue::Array names;
    for (PointConstraint k : kCanonicalLegend) names.emplace_back(std::string(legend_name(k)));
    meta["point_constraint_names"] = JsonValue(std::move(names));
  }
  meta["point_count"] = JsonValue(p);
  ZUVO_TRY(s.json_value(entries::kPoints3dMetadata, meta));
  if (d.normal_confidence) ZUVO_TRY(s.array(entries::points3d_normal_confidence(p), *d.normal_confidence));
  if (prep.normals) ZUVO_TRY(s.array(entries::points3d_normals(false, p), prep.normals->values));
  if (d.patch_bitmaps_y_x_rgba) {
    ZUVO_TRY(s.array(entries::points3d_patch_bitmaps_y_x_rgba(p, r), d.patch_bitmaps_y_x_rgba->values));
  }
  if (uv) {
    ZUVO_TRY(s.array(entries::points3d_patch_u_halfvec_xyz(p), d.patch_u_halfvec_xyz->values));
    ZUVO_TRY(s.array(entries::points3d_patch_v_halfvec_xyz(p), d.patch_v_halfvec_xyz->values));
  }
  if (triple) ZUVO_TRY(s.array(entries::points3d_point_constraints(p), triple->point_constraints));
  ZUVO_TRY(s.array(entries::points3d_positions(false, p), d.positions_xyzw.values));
  ZUVO_TRY(s.array(entries::points3d_reprojection_errors(p), d.reprojection_errors));
  return s.finish();
}

// Most arrays here have one item per observation, but the observation counts have one per point
// and so use `p` in their name. Feature indexes are written only for data that is not embedded.
Result<Digest> write_tracks(EntrySink& sink, const ZuvoData& d, std::uint64_t m, std::uint64_t p,
                            bool embedded) {
  Section s(sink);
  if (!embedded) ZUVO_TRY(s.array(entries::tracks_feature_indexes(m), *d.feature_indexes));
  ZUVO_TRY(s.array(entries::tracks_image_indexes(m), d.image_indexes));
  if (d.keypoints_xy) ZUVO_TRY(s.array(entries::tracks_keypoints_xy(m), d.keypoints_xy->values));
  JsonValue meta = JsonValue::object();
  meta["has_feature_indexes"] = !embedded;
  meta["has_keypoints_xy"] = d.keypoints_xy.has_value();
  meta["has_observation_confidence"] = d.observation_confidence.has_value();
  meta["observation_count"] = JsonValue(m);
  ZUVO_TRY(s.json_value(entries::kTracksMetadata, meta));
  if (d.observation_confidence) {
    ZUVO_TRY(s.array(entries::tracks_observation_confidence(m), *d.observation_confidence));
  }
  ZUVO_TRY(s.array(entries::tracks_observation_counts(p), d.observation_counts));
  ZUVO_TRY(s.array(entries::tracks_point_indexes(false, m), d.point_indexes));
  return s.finish();
}

// Every entry after the checks, in file order; `zip` is null when only hashing.
Result<ContentHash> emit(ZuvoData& data, const Prepared& prep, const WriteOptions& options,
                         orvane_archive_io::ZipWriter* zip) {
  // Both arms create a temporary of the same type, so the sink is constructed in place with no
  // copy or move.
  EntrySink sink = zip ? EntrySink(*zip, options.zstd_level) : EntrySink();
  const std::uint64_t n = data.metadata.image_count, p = data.metadata.point_count,
                      m = data.metadata.observation_count;
  using orvane_archive_io::format_hash;

  // The write time gets an entry of its own that enters no digest. It is also copied to the
  // caller's metadata, while a hashing run leaves the caller's timestamp as it was.
  if (zip) {
    WriteRecord written{write_timestamp_now()};
    ZUVO_TRY(sink.write_json(entries::kWritten, written));
    data.metadata.timestamp = written.timestamp;
  }
  orvane_archive_io::SectionDigests overall;
  ContentHash hash;

  // Blanking the timestamp in a copy keeps the metadata digest equal for the same data written at
  // different times, and leaves the caller's value intact.
  ZuvoMetadata stored = data.metadata;
  stored.timestamp.clear();
  auto metadata_text = sink.write_json(entries::kMetadata, stored);
  if (!metadata_text) return std::unexpected(std::move(metadata_text.error()));
  const Digest metadata_digest = orvane_archive_io::xxh128(*metadata_text);
  overall.push(metadata_digest);
  hash.metadata_xxh128 = format_hash(metadata_digest);

  auto cameras_text = sink.write_json(entries::kCamerasMetadata, data.cameras);
  if (!cameras_text) return std::unexpected(std::move(cameras_text.error()));
  const Digest cameras_digest = orvane_archive_io::xxh128(*cameras_text);
  overall.push(cameras_digest);
  hash.cameras_xxh128 = format_hash(cameras_digest);

  // Without rig data nothing is pushed for these two sections, and their hash fields keep their
  // default values.
  if (data.rig_frame_data) {
    auto rigs = write_rigs(sink, *data.rig_frame_data);
    if (!rigs) return std::unexpected(std::move(rigs.error()));
    overall.push(*rigs);
    hash.rigs_xxh128 = format_hash(*rigs);
    auto frames = write_frames(sink, *data.rig_frame_data, n);
    if (!frames) return std::unexpected(std::move(frames.error()));
    overall.push(*frames);
    hash.frames_xxh128 = format_hash(*frames);
  }

  // Two writes that differ only in depth statistics therefore share a content_xxh128 while their
  // derived_xxh128 values differ.
  auto derived = write_derived(sink, *prep.statistics, *prep.histogram_counts, n,
                               prep.statistics->num_histogram_buckets);
  if (!derived) return std::unexpected(std::move(derived.error()));
  hash.derived_xxh128 = format_hash(*derived);  // outside the overall digest

  auto images = write_images(sink, data, n, prep.embedded);
  if (!images) return std::unexpected(std::move(images.error()));
  overall.push(*images);
  hash.images_xxh128 = format_hash(*images);

  auto points = write_points3d(sink, data, prep, p);
  if (!points) return std::unexpected(std::move(points.error()));
  overall.push(*points);
  hash.points3d_xxh128 = format_hash(*points);

  auto tracks = write_tracks(sink, data, m, p, prep.embedded);
  if (!tracks) return std::unexpected(std::move(tracks.error()));
  overall.push(*tracks);
  hash.tracks_xxh128 = format_hash(*tracks);

  hash.content_xxh128 = format_hash(overall.finish());

  // The hash entry is queued last because it reports the digests of all the sections before it.
  // store() must then run before finish(), since until that point the entries are only queued, and
  // the borrowed arrays are read there.
  if (zip) {
    ZUVO_TRY(sink.write_json(entries::kContentHash, hash));
    ZUVO_TRY(sink.store());
    if (auto s = zip->finish(); !s) return writer_archive_error(std::move(s.error()));
  }
  return hash;
}

#undef ZUVO_TRY

}  // namespace

std::expected<void, ZuvoError> write_zuvo(const std::filesystem::path& path, ZuvoData& data) {
  return write_zuvo_with_options(path, data, WriteOptions{});
}

// Data that prepare() refuses leaves no new directory behind, because the parent is created only
// afterwards.
std::expected<void, ZuvoError> write_zuvo_with_options(const std::filesystem::path& path, ZuvoData& data,
                                                       const WriteOptions& options) {
  Prepared prep;
  if (auto s = prepare(data, options, prep); !s) return s;
  const std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent path, so there is no directory to create.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    // The error code is tested and not the return value, which is also false when the directory
    // already exists.
    if (ec) {
      return std::unexpected(ZuvoError::io_with_path(kFailedToCreateParentDirectory, parent,
                                                     orvane_archive_io::IoError::from_errno(ec.value())));
    }
  }
  // The zip writer lives inside the callback, and emit() finishes the archive before the callback
  // reports success. The resulting content hash is dropped here; write_zuvo_into() returns it.
  auto written = orvane_archive_io::write_atomically(
      path, [&](orvane_archive_io::OutputFile& file) -> std::expected<ContentHash, ZuvoError> {
        orvane_archive_io::ZipWriter zip(file);
        return emit(data, prep, options, &zip);
      });
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// Writes to a file the caller has already opened, so no directories are created and no atomic
// replacement takes place. A failure in emit() may leave part of an archive in the file.
std::expected<ContentHash, ZuvoError> write_zuvo_into(ZuvoData& data, const WriteOptions& options,
                                                      orvane_archive_io::OutputFile& file) {
  Prepared prep;
  if (auto s = prepare(data, options, prep); !s) return std::unexpected(std::move(s.error()));
  orvane_archive_io::ZipWriter zip(file);
  return emit(data, prep, options, &zip);
}

// Gives the same hash as a write with equal options, since the write time is kept out of the
// digests. The data goes through the same checks and the same changes as for a write.
std::expected<ContentHash, ZuvoError> content_hash_of(ZuvoData& data, const WriteOptions& options) {
  Prepared prep;
  if (auto s = prepare(data, options, prep); !s) return std::unexpected(std::move(s.error()));
  return emit(data, prep, options, nullptr);
}

// Keeps stored normals and replaces only the rows that are close to zero. If the shapes differ or
// either array is malformed, rows cannot be paired and the computed array is returned whole.
NdArray<float> merge_preserving_normals(const NdArray<float>& stored, const NdArray<float>& computed) {
  if (stored.shape != computed.shape || !stored.consistent() || !computed.consistent() ||
      stored.shape.size() != 2) {
    return computed;
  }
  const std::size_t cols = stored.shape[1];
  std::optional<NdArray<float>> out;
  for (std::size_t r = 0; r < stored.shape[0]; ++r) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < cols; ++c) {
      const float v = stored.values[r * cols + c];
      sum += v * v;
    }
    // The limit is on the squared length, so it corresponds to a length of about 0.001. A row
    // {0.0005, 0, 0} has sum 2.5e-7 and is replaced, while {0, 0, 1} is kept. The negated test
    // also keeps rows containing NaN, because comparing NaN gives false.
    if (!(sum <= 1e-6f)) continue;
    // The copy is made at the first row that needs replacing, and later rows are patched into it.
    if (!out) out = stored;
    for (std::size_t c = 0; c < cols; ++c) out->values[r * cols + c] = computed.values[r * cols + c];
  }
  return out ? std::move(*out) : stored;
}

// Formats local time with its UTC offset and a fraction of 0, 3, 6 or 9 digits, using the shortest
// of these that loses nothing.
std::string write_timestamp_now() {
  const auto now = std::chrono::system_clock::now();
  const auto since = now.time_since_epoch();
  // Rounding down, not toward zero, keeps the nanoseconds between 0 and 999999999 even for a clock
  // set before the epoch.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&t, &local);
  // The tm structure counts years from 1900 and months from 0, hence the two additions.
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    // 250000000 ns becomes ".250", 250400000 becomes ".250400" and 1500 becomes ".000001500". The
    // zero padding keeps the digits at their proper decimal places.
    if (nanos % 1000000 == 0)
      out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0)
      out += fmt::format(".{:06}", nanos / 1000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  const long offset = local.tm_gmtoff;
  // The sign is split off first, because dividing a negative offset would put a minus in both the
  // hours and the minutes. An offset of -12600 seconds gives 3 hours and 1800 seconds, printed as
  // "-03:30"; zero prints as "+00:00".
  const long magnitude = offset < 0 ? -offset : offset;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
  return out;
}

}  // namespace orvane_zuvo_format
