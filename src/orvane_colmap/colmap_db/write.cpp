/*
 * Writes a complete COLMAP database from in-memory arrays and puts it in place with a single
 * rename. Input is validated first, and two-view geometries are converted there to ascending image
 * id order; the rows then go into a temporary database inside one transaction. Callers refer to
 * cameras, images and rigs by position, and the row ids SQLite assigns are collected on insertion
 * to link the later tables. The temporary must be closed before the rename, because only its main
 * file is moved. Failures travel back as error values, and a failed build or rename removes the
 * temporary.
 */
#include "orvane_colmap/colmap_db/write.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "orvane_archive_io/atomic_write.hpp"
#include "orvane_archive_io/temporary_name.hpp"
#include "orvane_colmap/colmap_db/orientation.hpp"
#include "orvane_colmap/colmap_db/sqlite.hpp"
#include "orvane_colmap/colmap_io/binary_file.hpp"

namespace orvane_colmap::colmap_db {

namespace {

// The unique keys reject input that validation lets through: a repeated image name, two geometries
// for the same unordered pair, or one image listed twice under the same sensor type in frame_data.
// Such a failure surfaces as a SQLite error during the fill. The matches table is created but gets
// no rows here, since feature matches are stored with their two-view geometry.
constexpr const char kSchema[] = R"(
        CREATE TABLE IF NOT EXISTS rigs (
            rig_id          INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
            ref_sensor_id   INTEGER NOT NULL,
            ref_sensor_type INTEGER NOT NULL
        );
        CREATE UNIQUE INDEX IF NOT EXISTS rig_ref_sensor_assignment ON
            rigs(ref_sensor_id, ref_sensor_type);

        CREATE TABLE IF NOT EXISTS rig_sensors (
            rig_id          INTEGER NOT NULL,
            sensor_id       INTEGER NOT NULL,
            sensor_type     INTEGER NOT NULL,
            sensor_from_rig BLOB,
            FOREIGN KEY(rig_id) REFERENCES rigs(rig_id) ON DELETE CASCADE
        );
        CREATE UNIQUE INDEX IF NOT EXISTS rig_sensor_assignment ON
            rig_sensors(sensor_id, sensor_type);

        CREATE TABLE IF NOT EXISTS cameras (
            camera_id   INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
            model       INTEGER NOT NULL,
            width       INTEGER NOT NULL,
            height      INTEGER NOT NULL,
            params      BLOB,
            prior_focal_length  INTEGER DEFAULT 0
        );

        CREATE TABLE IF NOT EXISTS frames (
            frame_id    INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
            rig_id      INTEGER NOT NULL,
            FOREIGN KEY(rig_id) REFERENCES rigs(rig_id) ON DELETE CASCADE
        );

        CREATE TABLE IF NOT EXISTS frame_data (
            frame_id    INTEGER NOT NULL,
            data_id     INTEGER NOT NULL,
            sensor_id   INTEGER NOT NULL,
            sensor_type INTEGER NOT NULL,
            FOREIGN KEY(frame_id) REFERENCES frames(frame_id) ON DELETE CASCADE
        );
        CREATE UNIQUE INDEX IF NOT EXISTS frame_sensor_assignment ON
            frame_data(data_id, sensor_type);

        CREATE TABLE IF NOT EXISTS images (
            image_id    INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
            name        TEXT NOT NULL UNIQUE,
            camera_id   INTEGER NOT NULL,
            FOREIGN KEY(camera_id) REFERENCES cameras(camera_id)
        );
        CREATE UNIQUE INDEX IF NOT EXISTS index_name ON images(name);

        CREATE TABLE IF NOT EXISTS keypoints (
            image_id    INTEGER PRIMARY KEY NOT NULL,
            rows        INTEGER NOT NULL,
            cols        INTEGER NOT NULL,
            data        BLOB,
            FOREIGN KEY(image_id) REFERENCES images(image_id) ON DELETE CASCADE
        );

        CREATE TABLE IF NOT EXISTS descriptors (
            image_id    INTEGER PRIMARY KEY NOT NULL,
            rows        INTEGER NOT NULL,
            cols        INTEGER NOT NULL,
            data        BLOB,
            FOREIGN KEY(image_id) REFERENCES images(image_id) ON DELETE CASCADE
        );

        CREATE TABLE IF NOT EXISTS matches (
            pair_id     INTEGER PRIMARY KEY NOT NULL,
            rows        INTEGER NOT NULL,
            cols        INTEGER NOT NULL,
            data        BLOB
        );

        CREATE TABLE IF NOT EXISTS two_view_geometries (
            pair_id     INTEGER PRIMARY KEY NOT NULL,
            rows        INTEGER NOT NULL,
            cols        INTEGER NOT NULL,
            data        BLOB,
            config      INTEGER NOT NULL DEFAULT 0,
            F           BLOB,
            E           BLOB,
            H           BLOB,
            qvec        BLOB,
            tvec        BLOB
        );

        CREATE TABLE IF NOT EXISTS pose_priors (
            image_id                INTEGER PRIMARY KEY NOT NULL,
            position                BLOB,
            coordinate_system       INTEGER NOT NULL DEFAULT 0,
            position_covariance     BLOB,
            FOREIGN KEY(image_id) REFERENCES images(image_id) ON DELETE CASCADE
        );
        )";

// The ?N numbers in these statements are the indexes passed to the bind calls in fill(), so a
// changed column order must be changed in both places.
constexpr std::string_view kInsertCamera =
    "INSERT INTO cameras (model, width, height, params, prior_focal_length)\n         VALUES (?1, ?2, ?3, "
    "?4, ?5)";
constexpr std::string_view kInsertImage = "INSERT INTO images (name, camera_id)\n         VALUES (?1, ?2)";
constexpr std::string_view kInsertKeypoints =
    "INSERT INTO keypoints (image_id, rows, cols, data)\n         VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kInsertDescriptors =
    "INSERT INTO descriptors (image_id, rows, cols, data)\n         VALUES (?1, ?2, ?3, ?4)";
// coordinate_system comes before position_covariance here, unlike the field order of PosePrior.
constexpr std::string_view kInsertPosePrior =
    "INSERT INTO pose_priors (image_id, position, coordinate_system, position_covariance)\n         VALUES "
    "(?1, ?2, "
    "?3, ?4)";
constexpr std::string_view kInsertTwoViewGeometry =
    "INSERT INTO two_view_geometries (pair_id, rows, cols, data, config, F, E, H, qvec, tvec)\n         "
    "VALUES (?1, "
    "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr std::string_view kInsertRig = "INSERT INTO rigs (ref_sensor_id, ref_sensor_type) VALUES (?1, ?2)";
constexpr std::string_view kInsertRigSensor =
    "INSERT INTO rig_sensors (rig_id, sensor_id, sensor_type, sensor_from_rig)\n         VALUES (?1, ?2, ?3, "
    "?4)";
constexpr std::string_view kInsertFrame = "INSERT INTO frames (rig_id) VALUES (?1)";
constexpr std::string_view kInsertFrameData =
    "INSERT INTO frame_data (frame_id, data_id, sensor_id, sensor_type)\n         VALUES (?1, ?2, ?3, ?4)";

template <class T>
using DbResult = std::expected<T, ColmapDbError>;

// Evaluates `expr` once and returns from the enclosing function on failure, so that function must
// return an expected with ColmapDbError. The do/while makes it a single statement, usable under an
// unbraced if.
#define DB_TRY(expr)                                                                               \
  do {                                                                                             \
    auto db_try_result = (expr);                                                                   \
    if (!db_try_result) return std::unexpected(ColmapDbError::sqlite(db_try_result.error().text)); \
  } while (false)

// Declares two names in the current scope, so it cannot be wrapped in do/while like DB_TRY. `var`
// refers into the prepared result and lives as long as it does; the blocks in fill() finalize each
// statement at their closing brace.
#define DB_PREPARE(var, conn, sql)                                                                 \
  auto var##_prepared = (conn).prepare(sql);                                                       \
  if (!var##_prepared) return std::unexpected(ColmapDbError::sqlite(var##_prepared.error().text)); \
  Statement& var = *var##_prepared

ColmapDbError from_io_error(const colmap_io::ColmapIoError& e) {
  switch (e.kind) {
    case colmap_io::ColmapIoError::Kind::UnknownModelName:
      return ColmapDbError::unknown_model_name(e.text);
    case colmap_io::ColmapIoError::Kind::InvalidData:
      return ColmapDbError::invalid_data(e.text);
    // Other kinds have no counterpart here, so the full message is kept instead of the bare text
    // and the original kind can still be read from it.
    default:
      return ColmapDbError::invalid_data(e.message());
  }
}

// A geometry as stored: image ids ascending, with matches, matrices and pose turned to follow them.
struct StoredGeometry {
  // Built from the lower and higher id, so it is the same whichever way round the images were
  // given.
  std::int64_t pair_id = 0;
  TwoViewGeometry g;
};

// `index` is the geometry's position in the input and serves only the error message. The caller's
// geometry is left alone; changes are made on a copy.
DbResult<StoredGeometry> stored_geometry(const TwoViewGeometry& g, std::size_t index) {
  // Image ids are the position plus one, which matches the row ids a new AUTOINCREMENT table gives
  // to images inserted in order. Widening before the addition keeps 4294967295 from wrapping to 0.
  const std::int64_t id1 = std::int64_t{g.image_idx1} + 1;
  const std::int64_t id2 = std::int64_t{g.image_idx2} + 1;
  auto pair_id = pair_id_of_rows(g.image_idx1, g.image_idx2);
  if (!pair_id) return std::unexpected(std::move(pair_id.error()));
  StoredGeometry out;
  out.pair_id = *pair_id;
  out.g = g;
  // Drops a trailing unpaired index: 7 values become 6, which are 3 matches.
  out.g.matches.resize(g.matches.size() / 2 * 2);
  // Taken when the first image has the higher id. For images 4 and 2 the ids are 5 and 3, so a
  // match (10, 20) is stored as (20, 10).
  if (id1 > id2) {
    // COLMAP reads the first match column as the lower id's image.
    for (std::size_t k = 0; k + 1 < out.g.matches.size(); k += 2)
      std::swap(out.g.matches[k], out.g.matches[k + 1]);
    // Fundamental and essential matrices satisfy x2ᵀ M x1 = 0, so exchanging the two images means
    // transposing them.
    if (out.g.f_matrix) out.g.f_matrix = transposed(*out.g.f_matrix);
    if (out.g.e_matrix) out.g.e_matrix = transposed(*out.g.e_matrix);
    // A homography maps points of one image to the other, so the reverse direction needs its
    // inverse, and a singular one has none. The geometry is then refused, since storing the matrix
    // as given would point it the wrong way.
    if (out.g.h_matrix) {
      const auto inv = inverted(*out.g.h_matrix);
      if (!inv)
        return std::unexpected(ColmapDbError::invalid_data(fmt::format(
            "Two-view geometry {} has a singular homography and cannot be stored in image id order", index)));
      out.g.h_matrix = *inv;
    }
    if (out.g.qvec_wxyz || out.g.tvec) {
      // A missing half is filled with the identity rotation or a zero translation just for the
      // inversion.
      std::array<double, 4> q = out.g.qvec_wxyz.value_or(std::array<double, 4>{1, 0, 0, 0});
      std::array<double, 3> t = out.g.tvec.value_or(std::array<double, 3>{0, 0, 0});
      if (out.g.tvec) {
        invert_pose(q, t);
      } else {
        invert_rotation(q);
      }
      // Only the parts that were supplied are written back, so an absent rotation or translation
      // stays absent and is stored as NULL.
      if (out.g.qvec_wxyz) out.g.qvec_wxyz = q;
      if (out.g.tvec) out.g.tvec = t;
    }
  }
  return out;
}

// Everything that can be refused without the database, checked before the path is touched.
DbResult<std::vector<StoredGeometry>> validate_database(const ColmapDbData& d) {
  const std::size_t n = d.image_names.size();
  // Per-image arrays are matched to images by position alone, so each must have exactly one entry
  // per name. This covers the three arrays that fill() indexes alongside the names.
  const auto lengths = [&](std::size_t got, const char* name) -> DbResult<void> {
    if (got == n) return {};
    return std::unexpected(
        ColmapDbError::invalid_data(fmt::format("{} length {} != image_names length {}", name, got, n)));
  };
  if (auto r = lengths(d.camera_indexes.size(), "camera_indexes"); !r) return std::unexpected(r.error());
  if (auto r = lengths(d.keypoints_per_image.size(), "keypoints_per_image"); !r)
    return std::unexpected(r.error());
  if (auto r = lengths(d.descriptors_per_image.size(), "descriptors_per_image"); !r)
    return std::unexpected(r.error());
  // The converted parameters are discarded. This pass only finds out whether conversion works, and
  // fill() converts again when it writes the row.
  for (const ZuvoCamera& camera : d.cameras) {
    if (!colmap_io::colmap_model_id(camera.model))
      return std::unexpected(ColmapDbError::unknown_model_name(camera.model));
    if (auto params = colmap_io::camera_params_to_array(camera); !params)
      return std::unexpected(from_io_error(params.error()));
  }
  for (std::size_t i = 0; i < n; ++i) {
    // With 2 cameras the valid indexes are 0 and 1. fill() uses the index on its list of camera
    // row ids without checking it again.
    if (d.camera_indexes[i] >= d.cameras.size())
      return std::unexpected(
          ColmapDbError::invalid_data(fmt::format("camera_indexes[{}] = {} is out of range for {} cameras", i,
                                                  d.camera_indexes[i], d.cameras.size())));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t keypoints = d.keypoints_per_image[i].size();
    // Computed in 64 bits because the product can pass the 32-bit range: 128 × 40,000,000 is
    // 5,120,000,000. An image without keypoints must have an empty descriptor span.
    const std::uint64_t expected = std::uint64_t{d.descriptor_dim} * keypoints;
    if (d.descriptors_per_image[i].size() != expected)
      return std::unexpected(ColmapDbError::invalid_data(
          fmt::format("Image {} descriptor data length {} does not match expected {} ({}\u00d7{})", i,
                      d.descriptors_per_image[i].size(), expected, keypoints, d.descriptor_dim)));
    // Caps the count at 2147483647, the largest signed 32-bit value.
    if (keypoints > 0x7FFFFFFFu)
      return std::unexpected(ColmapDbError::invalid_data(fmt::format("Image {} has too many keypoints", i)));
  }
  // Fewer priors than images are allowed. Prior i belongs to image i, so the images after the last
  // prior get none.
  if (d.pose_priors != nullptr && d.pose_priors->size() > n)
    return std::unexpected(ColmapDbError::invalid_data(
        fmt::format("pose_priors length {} exceeds image_names length {}", d.pose_priors->size(), n)));
  std::vector<StoredGeometry> geometries;
  if (d.two_view_geometries != nullptr) {
    geometries.reserve(d.two_view_geometries->size());
    for (std::size_t k = 0; k < d.two_view_geometries->size(); ++k) {
      const TwoViewGeometry& g = (*d.two_view_geometries)[k];
      // Both indexes must be below n: with 3 images, 0 to 2 pass and 3 is refused. This also keeps
      // geometry rows from naming images that were never inserted.
      if (g.image_idx1 >= n || g.image_idx2 >= n)
        return std::unexpected(ColmapDbError::invalid_data(
            fmt::format("Two-view geometry {} names images ({}, {}) but only {} images exist", k,
                        g.image_idx1, g.image_idx2, n)));
      auto stored = stored_geometry(g, k);
      if (!stored) return std::unexpected(stored.error());
      geometries.push_back(std::move(*stored));
    }
  }
  // The frame checks below dereference `rigs`, and a frame row needs a rig id, so frames without
  // rigs have to be refused first. Rigs without frames are accepted.
  if (d.frames != nullptr && d.rigs == nullptr)
    return std::unexpected(ColmapDbError::invalid_data("frames given without rigs"));
  if (d.frames != nullptr) {
    for (std::size_t f = 0; f < d.frames->size(); ++f) {
      const DbFrame& frame = (*d.frames)[f];
      if (frame.rig_index >= d.rigs->size())
        return std::unexpected(ColmapDbError::invalid_data(fmt::format(
            "Frame {} references rig index {} but only {} rigs exist", f, frame.rig_index, d.rigs->size())));
      // The image index is later used to look up the image's row id, which becomes the data_id of
      // the frame's member.
      for (const DbFrameData& member : frame.data)
        if (member.image_index >= n)
          return std::unexpected(ColmapDbError::invalid_data(fmt::format(
              "Frame {} references image index {} but only {} images exist", f, member.image_index, n)));
    }
  }
  return geometries;
}

template <class T, std::size_t K>
std::span<const T> flat(std::span<const std::array<T, K>> rows) {
  return std::span<const T>(rows.empty() ? nullptr : rows.front().data(), rows.size() * K);
}

// Expects the schema to exist, a transaction to be open and the input to have passed
// validate_database(), whose index checks are not repeated. Cameras come before images and images
// before the tables that use their ids. `geometries` must be the converted list made from the same
// input.
DbResult<std::vector<std::int64_t>> fill(Connection& db, const ColmapDbData& d,
                                         const std::vector<StoredGeometry>& geometries) {
  // Maps a camera's position in the input to its row id. Images look their camera up here, so the
  // order must follow d.cameras.
  std::vector<std::int64_t> camera_ids;
  {
    DB_PREPARE(insert, db, kInsertCamera);
    for (const ZuvoCamera& camera : d.cameras) {
      const auto model = colmap_io::colmap_model_id(camera.model);
      // Must outlive the run() below, since the blob is bound without copying. The same holds for
      // the other arrays bound in this function.
      auto params = colmap_io::camera_params_to_array(camera);
      if (!model) return std::unexpected(ColmapDbError::unknown_model_name(camera.model));
      if (!params) return std::unexpected(from_io_error(params.error()));
      DB_TRY(insert.bind_i64(1, *model));
      DB_TRY(insert.bind_i64(2, camera.width));
      DB_TRY(insert.bind_i64(3, camera.height));
      DB_TRY(insert.bind_array(4, std::span<const double>(*params)));
      // The prior_focal_length column is 0 for each camera written here.
      DB_TRY(insert.bind_i64(5, 0));
      DB_TRY(insert.run());
      camera_ids.push_back(db.last_insert_rowid());
    }
  }
  std::vector<std::int64_t> image_ids;
  {
    DB_PREPARE(insert, db, kInsertImage);
    for (std::size_t i = 0; i < d.image_names.size(); ++i) {
      DB_TRY(insert.bind_text(1, d.image_names[i]));
      DB_TRY(insert.bind_i64(2, camera_ids[d.camera_indexes[i]]));
      DB_TRY(insert.run());
      // Collected in input order, so image_ids[i] belongs to image_names[i]. The later tables and
      // the final result depend on that.
      image_ids.push_back(db.last_insert_rowid());
    }
  }
  {
    DB_PREPARE(insert, db, kInsertKeypoints);
    // Reused from image to image to save allocations. It is refilled only after run() has finished
    // with the previous row and cleared its binding.
    std::vector<float> xy;
    for (std::size_t i = 0; i < d.keypoints_per_image.size(); ++i) {
      const auto& keypoints = d.keypoints_per_image[i];
      xy.clear();
      xy.reserve(keypoints.size() * 2);
      for (const auto& k : keypoints) {
        // Coordinates are narrowed from double to float and laid out as x, y, x, y. Three
        // keypoints give rows 3, cols 2 and a blob of 6 floats, or 24 bytes.
        xy.push_back(static_cast<float>(k[0]));
        xy.push_back(static_cast<float>(k[1]));
      }
      DB_TRY(insert.bind_i64(1, image_ids[i]));
      DB_TRY(insert.bind_i64(2, static_cast<std::int64_t>(keypoints.size())));
      DB_TRY(insert.bind_i64(3, 2));
      // An image without keypoints still gets a row, with rows 0 and a zero-length blob instead of
      // NULL.
      DB_TRY(insert.bind_array(4, std::span<const float>(xy)));
      DB_TRY(insert.run());
    }
  }
  {
    DB_PREPARE(insert, db, kInsertDescriptors);
    for (std::size_t i = 0; i < d.descriptors_per_image.size(); ++i) {
      DB_TRY(insert.bind_i64(1, image_ids[i]));
      // Rows times cols equals the blob's byte count, as validation required: 10 keypoints of
      // dimension 128 take 1280 bytes.
      DB_TRY(insert.bind_i64(2, static_cast<std::int64_t>(d.keypoints_per_image[i].size())));
      DB_TRY(insert.bind_i64(3, static_cast<std::int32_t>(d.descriptor_dim)));
      DB_TRY(insert.bind_array(4, d.descriptors_per_image[i]));
      DB_TRY(insert.run());
    }
  }
  if (d.pose_priors != nullptr) {
    DB_PREPARE(insert, db, kInsertPosePrior);
    for (std::size_t i = 0; i < d.pose_priors->size(); ++i) {
      const PosePrior& prior = (*d.pose_priors)[i];
      DB_TRY(insert.bind_i64(1, image_ids[i]));
      // Position and covariance are stored as raw doubles, 24 and 72 bytes, with the covariance
      // row by row.
      DB_TRY(insert.bind_array(2, std::span<const double>(prior.position)));
      DB_TRY(insert.bind_i64(3, prior.coordinate_system));
      DB_TRY(insert.bind_array(4, std::span<const double>(prior.position_covariance)));
      DB_TRY(insert.run());
    }
  }
  if (d.two_view_geometries != nullptr) {
    DB_PREPARE(insert, db, kInsertTwoViewGeometry);
    // Reads the converted copies, not d.two_view_geometries, whose matches and matrices may still
    // follow the opposite image order.
    for (const StoredGeometry& s : geometries) {
      const TwoViewGeometry& g = s.g;
      DB_TRY(insert.bind_i64(1, s.pair_id));
      // The flat list has two values per match, so 6 values make 3 rows of 2 columns.
      DB_TRY(insert.bind_i64(2, static_cast<std::int32_t>(g.matches.size() / 2)));
      DB_TRY(insert.bind_i64(3, 2));
      DB_TRY(insert.bind_array(4, std::span<const std::uint32_t>(g.matches)));
      DB_TRY(insert.bind_i64(5, g.config));
      // This and the four binds after it write NULL for a missing value, which keeps "not given"
      // apart from a matrix of zeros.
      DB_TRY(insert.bind_optional_array(6, g.f_matrix));
      DB_TRY(insert.bind_optional_array(7, g.e_matrix));
      DB_TRY(insert.bind_optional_array(8, g.h_matrix));
      DB_TRY(insert.bind_optional_array(9, g.qvec_wxyz));
      DB_TRY(insert.bind_optional_array(10, g.tvec));
      DB_TRY(insert.run());
    }
  }
  if (d.rigs != nullptr) {
    // Row ids by rig position. Frames name their rig by that position, so one entry is added per
    // rig, in order.
    std::vector<std::int64_t> rig_ids;
    {
      DB_PREPARE(insert_rig, db, kInsertRig);
      DB_PREPARE(insert_sensor, db, kInsertRigSensor);
      for (const DbRig& rig : *d.rigs) {
        DB_TRY(insert_rig.bind_i64(1, rig.ref_sensor_id));
        DB_TRY(insert_rig.bind_i64(2, rig.ref_sensor_type.code()));
        DB_TRY(insert_rig.run());
        // Read before the sensors are inserted, because each of those inserts replaces the
        // connection's last row id.
        const std::int64_t rig_id = db.last_insert_rowid();
        for (const ColmapRigSensor& sensor : rig.sensors) {
          DB_TRY(insert_sensor.bind_i64(1, rig_id));
          DB_TRY(insert_sensor.bind_i64(2, sensor.sensor_id));
          DB_TRY(insert_sensor.bind_i64(3, sensor.sensor_type.code()));
          // A sensor without a known transform gets NULL.
          DB_TRY(insert_sensor.bind_optional_array(4, sensor.sensor_from_rig));
          DB_TRY(insert_sensor.run());
        }
        rig_ids.push_back(rig_id);
      }
    }
    if (d.frames != nullptr) {
      DB_PREPARE(insert_frame, db, kInsertFrame);
      DB_PREPARE(insert_data, db, kInsertFrameData);
      for (const DbFrame& frame : *d.frames) {
        DB_TRY(insert_frame.bind_i64(1, rig_ids[frame.rig_index]));
        DB_TRY(insert_frame.run());
        // Saved before the member inserts for the same reason as the rig id above.
        const std::int64_t frame_id = db.last_insert_rowid();
        for (const DbFrameData& member : frame.data) {
          DB_TRY(insert_data.bind_i64(1, frame_id));
          // The data_id stored for a member is the image's row id, not its position in the input.
          DB_TRY(insert_data.bind_i64(2, image_ids[member.image_index]));
          DB_TRY(insert_data.bind_i64(3, member.sensor_id));
          DB_TRY(insert_data.bind_i64(4, member.sensor_type.code()));
          DB_TRY(insert_data.run());
        }
      }
    }
  }
  return image_ids;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  // The error code overload does not throw, and a file that does not exist is no failure, so
  // callers may pass names that were never created.
  std::filesystem::remove(path, ec);
}

std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix) {
  std::filesystem::path out = path;
  // += appends to the file name, turning a.db into a.db-wal; /= would have added a new path
  // component.
  out += suffix;
  return out;
}

void remove_with_side_files(const std::filesystem::path& path) {
  remove_quietly(path);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) remove_quietly(with_suffix(path, suffix));
}

// Returns the image row ids once everything is committed and closed. On failure the temporary and
// its side files are left for the caller to remove.
DbResult<std::vector<std::int64_t>> build(const std::filesystem::path& temp, const ColmapDbData& d,
                                          const std::vector<StoredGeometry>& geometries) {
  auto opened = Connection::open(temp, Connection::Mode::CreateReadWrite);
  if (!opened) return std::unexpected(ColmapDbError::sqlite(opened.error().text));
  Connection& db = *opened;
  // Has to run before the transaction begins, since SQLite does not switch to write-ahead logging
  // inside one. The mode is recorded in the file header, which a read-only Connection::open()
  // checks later.
  DB_TRY(db.execute_batch("PRAGMA journal_mode=WAL;"));
  DB_TRY(db.execute_batch(kSchema));
  std::vector<std::int64_t> ids;
  {
    // The guard is declared after `db` and destroyed before it. If fill() fails, the early return
    // rolls the rows back while the connection is still open.
    auto begun = Transaction::begin(db);
    if (!begun) return std::unexpected(ColmapDbError::sqlite(begun.error().text));
    auto filled = fill(db, d, geometries);
    if (!filled) return std::unexpected(filled.error());
    DB_TRY(begun->commit());
    ids = std::move(*filled);
  }
  // When the last connection closes, SQLite moves the log's contents into the main file. The
  // caller renames that file alone, so a failed close must count as a failed build. fill() has
  // already finalized its statements, which would otherwise make the close fail.
  DB_TRY(db.close());
  return ids;
}

}  // namespace

// The subtraction leaves out the terminating zero. The view refers to static storage and stays
// valid for the whole program.
std::string_view colmap_schema() { return std::string_view(kSchema, sizeof(kSchema) - 1); }

// Returns the image row ids in the order of image_names. The main file of a database already at
// `path` stays in place until the rename, so a failed build does not overwrite it.
std::expected<std::vector<std::int64_t>, ColmapDbError> write_colmap_db(const std::filesystem::path& path,
                                                                        const ColmapDbData& data) {
  // Runs before directories or files are created, so refused input leaves nothing behind.
  auto geometries = validate_database(data);
  if (!geometries) return std::unexpected(geometries.error());

  std::error_code ec;
  const std::filesystem::path parent = path.parent_path();
  // A bare file name such as out.db has an empty parent, and there is no directory to create for
  // it.
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return std::unexpected(ColmapDbError::io(orvane_archive_io::IoError::from_errno(ec.value()).text));
  }

  // The side files SQLite made beside a killed writer's temporary go with it; the temporary itself goes
  // when the fresh one is made.
  static constexpr std::string_view kSideFiles[] = {"-wal", "-shm", "-journal"};
  (void)orvane_archive_io::remove_stale_temporaries(parent.empty() ? std::filesystem::path(".") : parent,
                                                    orvane_archive_io::atomic_detail::temporary_base_of(path),
                                                    kSideFiles);
  // A fresh, empty file reserves the temporary name; SQLite takes an empty file as an empty database.
  auto reserved = orvane_archive_io::atomic_detail::create_temp_beside(path);
  if (!reserved) return std::unexpected(ColmapDbError::io(reserved.error().text));
  // The temporary sits beside the target because rename() cannot move a file between file systems.
  const std::filesystem::path temp = reserved->path;
  (void)reserved->file.close();

  auto ids = build(temp, data, *geometries);
  if (!ids) {
    remove_with_side_files(temp);
    return std::unexpected(ids.error());
  }
  // Side files of an older database would be applied to the new one.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) remove_quietly(with_suffix(path, suffix));
  // On POSIX systems this replaces an existing target in one step, so a process opening `path`
  // finds either the old main file or the new one.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, because removing the temporary may overwrite errno.
    const int err = errno;
    remove_with_side_files(temp);
    return std::unexpected(ColmapDbError::io(orvane_archive_io::IoError::from_errno(err).text));
  }
  return ids;
}

// Takes zero-based positions and adds one to get ids. Rows 4 and 2 give ids 5 and 3, so the result
// is 3 × 2147483647 + 5 = 6442450946, and swapping the arguments gives the same number.
std::expected<std::int64_t, ColmapDbError> pair_id_of_rows(std::uint32_t row1, std::uint32_t row2) {
  const std::int64_t id1 = std::int64_t{row1} + 1, id2 = std::int64_t{row2} + 1;
  // Keeping both ids below the factor lets division and remainder recover them from the result,
  // and keeps the result within a signed 64-bit integer. Row 2147483645 is the last one accepted.
  if (id1 >= kPairIdFactor || id2 >= kPairIdFactor)
    return std::unexpected(ColmapDbError::invalid_pair_ids(
        fmt::format("Image IDs must be < {}, got ({}, {})", kPairIdFactor, id1, id2)));
  return std::min(id1, id2) * kPairIdFactor + std::max(id1, id2);
}

}  // namespace orvane_colmap::colmap_db

#undef DB_TRY
#undef DB_PREPARE
