/*
 * Checks the COLMAP database writer and reader against real SQLite files in temporary directories.
 * The writer tests build their input from one small fixture, write it, reopen the file read-only
 * and compare rows and raw blob bytes. The reader tests go the other way: they fill a database
 * with hand-written SQL, so that the reader is tested apart from the writer, and compare the
 * result or the exact error text. Blobs in the SQL are spelled as little-endian hex, and pair ids
 * as the smaller image id times kPairIdFactor plus the larger.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_colmap/colmap_db/read.hpp"
#include "orvane_colmap/colmap_db/sqlite.hpp"
#include "orvane_colmap/colmap_db/write.hpp"

namespace orvane_colmap::colmap_db {
namespace {

using orvane_archive_io::testing::file_bytes;
using orvane_archive_io::testing::TempDir;

// A valid input of three images sharing one camera, which tests change field by field before
// calling data(). The parallel lists agree: image 0 has 2 keypoints and 2 × 128 = 256 descriptor
// bytes, image 1 has none of either, and image 2 has 1 and 128. Changing one list alone makes the
// input invalid, which the refusal test uses.
struct Db {
  std::vector<ZuvoCamera> cameras = {
      ZuvoCamera{"EQUIDISTANT_FISHEYE",
                 640,
                 480,
                 {{"focal_length", 500}, {"principal_point_x", 320}, {"principal_point_y", 240}}}};
  std::vector<std::string> names = {"a.jpg", "b.jpg", "c.jpg"};
  std::vector<std::uint32_t> camera_indexes = {0, 0, 0};
  std::vector<std::array<double, 4>> q = std::vector<std::array<double, 4>>(3, {1, 0, 0, 0});
  std::vector<std::array<double, 3>> t = std::vector<std::array<double, 3>>(3, {0, 0, 0});
  std::vector<std::vector<std::array<double, 2>>> keypoints = {{{{10.25, 20.5}}, {{1.1, 2}}}, {}, {{{3, 4}}}};
  std::vector<std::vector<std::uint8_t>> descriptors = {
      std::vector<std::uint8_t>(256, 7), {}, std::vector<std::uint8_t>(128, 9)};
  std::vector<TwoViewGeometry> geometries;
  std::vector<DbRig> rigs;
  std::vector<DbFrame> frames;
  // These flags are separate from the lists so that a test can pass an empty rig list, which is
  // not the same as passing no rigs.
  bool with_rigs = false, with_frames = false;
  // Storage for the spans handed out by data(); mutable because the const data() refills it on
  // each call.
  mutable std::vector<std::span<const std::uint8_t>> descriptor_views;

  // The result points into this object, at least through the descriptor spans and the pointers to
  // geometries, rigs and frames. The Db must therefore outlive it and stay unchanged while it is
  // in use; calling data() again rebuilds the spans.
  ColmapDbData data() const {
    descriptor_views.assign(descriptors.begin(), descriptors.end());
    ColmapDbData d;
    d.cameras = cameras;
    d.image_names = names;
    d.camera_indexes = camera_indexes;
    d.quaternions_wxyz = q;
    d.translations_xyz = t;
    d.keypoints_per_image = keypoints;
    d.descriptors_per_image = descriptor_views;
    // Geometries are passed only when there are some, so the default fixture exercises the path
    // where the pointer is left unset.
    if (!geometries.empty()) d.two_view_geometries = &geometries;
    if (with_rigs) d.rigs = &rigs;
    if (with_frames) d.frames = &frames;
    return d;
  }
};

// The table name is joined into the SQL because SQLite cannot bind an identifier as a parameter;
// the callers here pass fixed names.
std::int64_t count_rows(Connection& db, const std::string& table) {
  auto s = db.prepare("SELECT COUNT(*) FROM " + table).value();
  EXPECT_TRUE(s.step().value());
  return s.column_i64(0).value();
}

// Reinterprets a blob as an array of T in host byte order, by copying, so the bytes need no
// particular alignment. The optional must hold a value, so tests for NULL look at the optional
// itself. Bytes after the last whole T are dropped.
template <class T>
std::vector<T> blob_as(const std::optional<std::vector<std::uint8_t>>& blob) {
  std::vector<T> out(blob->size() / sizeof(T));
  std::memcpy(out.data(), blob->data(), out.size() * sizeof(T));
  return out;
}

// The exact length together with the first and last lines pins the schema text, so that even a
// change of white space shows up here.
TEST(ColmapDbWriter, SchemaText) {
  EXPECT_EQ(colmap_schema().size(), 3743u);
  EXPECT_TRUE(colmap_schema().starts_with("\n        CREATE TABLE IF NOT EXISTS rigs (\n"));
  EXPECT_TRUE(colmap_schema().ends_with("        );\n        "));
}

// Writes twice to one path whose parent directory does not exist yet. The second write must
// replace the first database rather than add to it, and must leave nothing else beside it.
TEST(ColmapDbWriter, WritesTablesAndReplacesOldFile) {
  TempDir dir;
  const auto path = dir / "sub" / "db.db";
  Db in;
  in.names = {"old1", "old2", "old3"};
  ASSERT_TRUE(write_colmap_db(path, in.data()).has_value());
  in.names = {"a.jpg", "b.jpg", "c.jpg"};
  // Indexes (2, 0) are given in falling order on purpose; the flat match list holds the two
  // matches (4, 1) and (5, 2).
  in.geometries = {TwoViewGeometry{
      2, 0, {4, 1, 5, 2}, 3, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  const auto ids = write_colmap_db(path, in.data());
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  // Image ids count from 1 in input order, so index 0 becomes id 1.
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"sub"});
  // One entry in the directory means that no temporary or journal file stayed behind.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(dir / "sub"), std::filesystem::directory_iterator()),
      1);

  auto db = Connection::open(path, Connection::Mode::ReadOnly).value();
  EXPECT_EQ(count_rows(db, "images"), 3);
  // Counting also proves that the tables exist, since preparing a statement on a missing table
  // fails. The matches table stays empty although a geometry with matches was given.
  for (const char* table : {"matches", "pose_priors", "rigs", "rig_sensors", "frames", "frame_data"})
    EXPECT_EQ(count_rows(db, table), 0) << table;
  {
    auto s = db.prepare("SELECT name FROM images WHERE name = 'old1'").value();
    EXPECT_FALSE(s.step().value());
  }
  {
    auto s = db.prepare("SELECT model, params FROM cameras").value();
    ASSERT_TRUE(s.step().value());
    // The model name is stored as a number, and the parameters as doubles in a fixed order. The
    // fourth value, 0, is a parameter that the fixture does not name.
    EXPECT_EQ(s.column_i64(0).value(), 8);
    EXPECT_EQ(blob_as<double>(s.column_optional_blob(1).value()), (std::vector<double>{500, 320, 240, 0}));
  }
  {
    auto s = db.prepare("SELECT image_id, rows, cols, data FROM keypoints ORDER BY image_id").value();
    ASSERT_TRUE(s.step().value());
    // Keypoints are given as doubles but stored as 32-bit floats, so 1.1 comes back as 1.1f; 10.25
    // and 20.5 are exact in both.
    EXPECT_EQ(blob_as<float>(s.column_optional_blob(3).value()),
              (std::vector<float>{10.25f, 20.5f, 1.1f, 2.0f}));
    // Image 2 has no keypoints but still gets a row, with 0 rows and 2 columns.
    ASSERT_TRUE(s.step().value());
    EXPECT_EQ(s.column_i64(1).value(), 0);
    EXPECT_EQ(s.column_i64(2).value(), 2);
    const auto empty = s.column_optional_blob(3).value();
    ASSERT_TRUE(empty.has_value());  // a zero-length blob, not NULL
    EXPECT_TRUE(empty->empty());
  }
  {
    // Given as (c, a): stored in id order with the match columns exchanged.
    auto s = db.prepare("SELECT pair_id, rows, data, config, F, qvec FROM two_view_geometries").value();
    ASSERT_TRUE(s.step().value());
    // Indexes 2 and 0 become ids 3 and 1, and the smaller id goes first: 1 × 2147483647 + 3 =
    // 2147483650.
    EXPECT_EQ(s.column_i64(0).value(), 2147483650);
    EXPECT_EQ(s.column_i64(1).value(), 2);
    EXPECT_EQ(blob_as<std::uint32_t>(s.column_optional_blob(2).value()),
              (std::vector<std::uint32_t>{1, 4, 2, 5}));
    EXPECT_EQ(s.column_i64(3).value(), 3);
    // Matrices and poses that were not given are stored as NULL, not as zeros.
    EXPECT_FALSE(s.column_optional_blob(4).value().has_value());
    EXPECT_FALSE(s.column_optional_blob(5).value().has_value());
  }
}

// A geometry given as images (1, 0) is stored for ids (1, 2), so each of its parts has to be
// turned round: F and E transposed, H inverted, and the pose inverted.
TEST(ColmapDbWriter, ReversedGeometryIsReoriented) {
  TempDir dir;
  Db in;
  // The matrix is not symmetric, so a missing transposition would show. It serves as both F and E,
  // as both are treated alike.
  const std::array<double, 9> f = {1, 2, 3, 4, 5, 6, 7, 8, 10};
  // A diagonal of powers of two has an exact inverse, so H can be compared without a tolerance.
  const std::array<double, 9> h = {2, 0, 0, 0, 4, 0, 0, 0, 8};
  // A quarter turn about z and a translation.
  const double s = std::sqrt(0.5);
  in.geometries = {TwoViewGeometry{
      1, 0, {}, 2, f, f, h, std::array<double, 4>{s, 0, 0, s}, std::array<double, 3>{1, 0, 0}}};
  ASSERT_TRUE(write_colmap_db(dir / "db", in.data()).has_value());
  auto db = Connection::open(dir / "db", Connection::Mode::ReadOnly).value();
  auto st = db.prepare("SELECT F, E, H, qvec, tvec FROM two_view_geometries").value();
  ASSERT_TRUE(st.step().value());
  const std::vector<double> ft = {1, 4, 7, 2, 5, 8, 3, 6, 10};
  EXPECT_EQ(blob_as<double>(st.column_optional_blob(0).value()), ft);
  EXPECT_EQ(blob_as<double>(st.column_optional_blob(1).value()), ft);
  EXPECT_EQ(blob_as<double>(st.column_optional_blob(2).value()),
            (std::vector<double>{0.5, 0, 0, 0, 0.25, 0, 0, 0, 0.125}));
  // Inverting negates x, y and z, which gives -0.0 for the zero components. Since -0.0 == 0.0,
  // this comparison does not check the signs of the zeros.
  EXPECT_EQ(blob_as<double>(st.column_optional_blob(3).value()), (std::vector<double>{s, -0.0, -0.0, -s}));
  // The translation passes through a rotation matrix built from the rounded value of sqrt(0.5), so
  // it is compared with a tolerance and not exactly.
  const auto t = blob_as<double>(st.column_optional_blob(4).value());
  // x2 = R x1 + t with R the quarter turn: the inverse translation is -Rᵀ t = (0, 1, 0).
  EXPECT_NEAR(t[0], 0, 1e-15);
  EXPECT_NEAR(t[1], 1, 1e-15);
  EXPECT_NEAR(t[2], 0, 1e-15);
}

// Writes a good database once, then tries one bad input after another on the same path. Each must
// fail with its exact message and leave the first file as it was, byte for byte.
TEST(ColmapDbWriter, RefusedWriteLeavesOldDatabase) {
  TempDir dir;
  const auto path = dir / "db.db";
  Db good;
  ASSERT_TRUE(write_colmap_db(path, good.data()).has_value());
  const auto before = file_bytes(path);
  struct Case {
    const char* what;
    // Breaks one thing in a fresh, valid Db; a lambda without captures converts to this plain
    // function pointer.
    void (*edit)(Db&);
    const char* message;
  };
  // All but the last case are refused with a message about the input data. The duplicate name is
  // reported by SQLite itself through its UNIQUE constraint, so it covers a failure after rows
  // have begun to be inserted. The trailing space in "OPENCV " shows that model names must match
  // exactly.
  const Case cases[] = {
      {"descriptor length", [](Db& d) { d.descriptors[0].pop_back(); },
       "Invalid data: Image 0 descriptor data length 255 does not match expected 256 (2\u00d7128)"},
      {"unknown model", [](Db& d) { d.cameras[0].model = "OPENCV "; }, "Unknown camera model name: OPENCV "},
      {"missing parameter",
       [](Db& d) {
         // PINHOLE is given only one of its focal lengths, and the error names the first one
         // missing.
         d.cameras[0] = ZuvoCamera{"PINHOLE", 1, 1, {{"focal_length_x", 1}}};
       },
       "Invalid data: Camera model PINHOLE missing parameter 'focal_length_y'"},
      {"camera index", [](Db& d) { d.camera_indexes[1] = 1; },
       "Invalid data: camera_indexes[1] = 1 is out of range for 1 cameras"},
      {"geometry image",
       [](Db& d) {
         TwoViewGeometry g;
         // Index 3 is one past the last of the three images; the other index keeps its default, 0,
         // as the message shows.
         g.image_idx2 = 3;
         d.geometries = {g};
       },
       "Invalid data: Two-view geometry 0 names images (0, 3) but only 3 images exist"},
      {"frames without rigs", [](Db& d) { d.with_frames = true; }, "Invalid data: frames given without rigs"},
      {"frame rig",
       [](Db& d) {
         // Rigs are passed but the list is empty, so this gets past the "frames given without
         // rigs" check and fails on the index instead.
         d.with_rigs = d.with_frames = true;
         d.frames = {DbFrame{0, {}}};
       },
       "Invalid data: Frame 0 references rig index 0 but only 0 rigs exist"},
      {"duplicate name", [](Db& d) { d.names[2] = "a.jpg"; },
       "SQLite error: UNIQUE constraint failed: images.name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Db for each case, so that one edit cannot hide or cause the failure of the next.
    Db in;
    c.edit(in);
    const auto written = write_colmap_db(path, in.data());
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), c.message);
    EXPECT_EQ(file_bytes(path), before);
    // Only the old database may be in the directory, so a failed write must also remove whatever
    // it had begun.
    EXPECT_EQ(dir.listing(), std::vector<std::string>{"db.db"});
  }
}

// Covers the order of the two ids, the largest row that can be encoded and the first one that
// cannot.
TEST(ColmapDbWriter, PairIdsOfImageRows) {
  EXPECT_EQ(pair_id_of_rows(0, 1), 1 * kPairIdFactor + 2);
  // Both orders of the same two rows give one pair id, as the smaller id is put first.
  EXPECT_EQ(pair_id_of_rows(1, 0), 1 * kPairIdFactor + 2);
  // Row 2147483645 has id 2147483646, the largest id below the factor. The pair id is then the
  // factor squared minus 1, just under 2^62, and still fits a signed 64-bit integer.
  EXPECT_EQ(pair_id_of_rows(2147483645, 2147483645), 2147483646 * kPairIdFactor + 2147483646);
  struct Case {
    std::uint32_t row1, row2;
    const char* message;
  };
  // Ids reach the factor only past 2147483645 rows, far beyond any database the image check lets through.
  const Case cases[] = {
      {2147483646, 0, "Invalid image IDs for pair encoding: Image IDs must be < 2147483647, got (2147483647, 1)"},
      {0, 4294967295u, "Invalid image IDs for pair encoding: Image IDs must be < 2147483647, got (1, 4294967296)"},
  };
  // The messages give the ids in argument order, not sorted. The second case shows id 4294967296,
  // so 1 is added in a type wider than 32 bits and does not wrap to 0.
  for (const Case& c : cases) {
    const auto id = pair_id_of_rows(c.row1, c.row2);
    ASSERT_FALSE(id.has_value()) << c.message;
    EXPECT_EQ(id.error().kind, ColmapDbError::Kind::InvalidPairIds);
    EXPECT_EQ(id.error().message(), c.message);
  }
}

// Rigs and frames are given by index but stored by id, so this checks the shift by one where frame
// data refers to images.
TEST(ColmapDbWriter, RigsAndFrames) {
  TempDir dir;
  Db in;
  in.with_rigs = in.with_frames = true;
  // The reference sensor is camera 1. The two listed sensors are the others, one with a pose and
  // one without, and these two make up the rows of rig_sensors.
  in.rigs = {DbRig{ColmapSensorType::Camera,
                   1,
                   {ColmapRigSensor{ColmapSensorType::Camera, 2, colmap_io::Pose7{1, 0, 0, 0, 0.5, 0, 0}},
                    ColmapRigSensor{ColmapSensorType::Imu, 1, std::nullopt}}}};
  // Rig index 0 with two data entries: camera 1 took image index 2, and camera 2 took image index
  // 0.
  in.frames = {
      DbFrame{0, {DbFrameData{ColmapSensorType::Camera, 1, 2}, DbFrameData{ColmapSensorType::Camera, 2, 0}}}};
  ASSERT_TRUE(write_colmap_db(dir / "db", in.data()).has_value());
  auto db = Connection::open(dir / "db", Connection::Mode::ReadOnly).value();
  EXPECT_EQ(count_rows(db, "rigs"), 1);
  EXPECT_EQ(count_rows(db, "rig_sensors"), 2);
  auto s =
      db.prepare("SELECT frame_id, data_id, sensor_id, sensor_type FROM frame_data ORDER BY data_id").value();
  // Ordered by data_id, the second entry comes first: image index 0 is id 1 and belongs to sensor
  // 2. Image index 2 follows as id 3.
  ASSERT_TRUE(s.step().value());
  EXPECT_EQ(s.column_i64(1).value(), 1);
  EXPECT_EQ(s.column_i64(2).value(), 2);
  ASSERT_TRUE(s.step().value());
  EXPECT_EQ(s.column_i64(1).value(), 3);
}

// A database made by hand: images b.jpg (id 1), a.jpg (id 2) and x.jpg (id 5).
void hand_made(const std::filesystem::path& path, const std::string& extra_sql) {
  // The ASSERT macros return from this function only, so after a failure here the calling test
  // still runs on. The image ids run against the name order: sorted by name, a.jpg is index 0 with
  // id 2, b.jpg index 1 with id 1, and x.jpg index 2 with id 5.
  auto db = Connection::open(path, Connection::Mode::CreateReadWrite).value();
  // Does not wait for data to reach the disk, which a throwaway test file does not need.
  ASSERT_TRUE(db.execute_batch("PRAGMA synchronous=OFF;").has_value());
  // Copied into a std::string because execute_batch takes a zero-terminated pointer; the temporary
  // lives until the call has returned.
  ASSERT_TRUE(db.execute_batch(std::string(colmap_schema()).c_str()).has_value());
  // Keypoint counts are given for ids 1 and 2 and for 77, which names no image; id 5 has no row at
  // all.
  ASSERT_TRUE(
      db.execute_batch("INSERT INTO cameras VALUES (1, 1, 10, 10, NULL, 0);"
                       "INSERT INTO images VALUES (1, 'b.jpg', 1), (2, 'a.jpg', 1), (5, 'x.jpg', 1);"
                       "INSERT INTO keypoints VALUES (1, 12, 2, NULL), (2, 9, 2, NULL), (77, 4, 2, NULL);")
          .has_value());
  // Runs after the shared rows are in place, so a case can add to them or drop a table.
  ASSERT_TRUE(db.execute_batch(extra_sql.c_str()).has_value()) << extra_sql;
}

// Reads one usable pair among rows that must be passed over, where id order and index order
// disagree.
TEST(ColmapDbReader, HandMadeDatabase) {
  TempDir dir;
  const auto path = dir / "db";
  // Ids 1 and 2 with one match (5, 7); ids 2 and 5 with rows 0; a pair naming the unknown id 9.
  hand_made(
      path,
      "INSERT INTO matches VALUES (2147483649, 1, 2, x'0500000007000000');"
      "INSERT INTO matches VALUES (4294967299, 0, 2, x'');"
      "INSERT INTO matches VALUES (2147483656, 2, 2, x'00');"
      "INSERT INTO two_view_geometries VALUES (2147483649, 1, 2, x'0500000007000000', 2, x'00', NULL, NULL,"
      " x'000000000000e03f000000000000e03f000000000000e03f000000000000e03f',"
      " x'000000000000f03f00000000000000400000000000000840');");
  // The one-byte blob for unknown id 9 is too short for its 2 rows, yet the read succeeds, because
  // unknown ids are skipped before the length is checked.
  const auto r = read_colmap_db_matches(path, true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->image_names, (std::vector<std::string>{"a.jpg", "b.jpg", "x.jpg"}));
  // Counts follow the name order: 9 for a.jpg (id 2), 12 for b.jpg (id 1), and 0 for x.jpg, which
  // has no keypoint row. The row for id 77 is ignored.
  EXPECT_EQ(r->feature_counts, (std::vector<std::uint32_t>{9, 12, 0}));
  EXPECT_EQ(r->pairs->image_index_pairs.values, (std::vector<std::uint32_t>{0, 1}));
  // Stored as (5, 7) from id 1 to id 2, that is from index 1 to index 0, so the columns are
  // exchanged.
  EXPECT_EQ(r->pairs->match_feature_indexes.values, (std::vector<std::uint32_t>{7, 5}));
  // The database keeps no descriptor distances; each match gets 0.
  EXPECT_EQ(r->pairs->match_descriptor_distances, std::vector<float>{0.0f});
  ASSERT_TRUE(r->two_view_geometries.has_value());
  const auto& g = *r->two_view_geometries;
  EXPECT_EQ(g.inlier_feature_indexes.values, (std::vector<std::uint32_t>{7, 5}));
  // The stored F is a single byte instead of 72, which counts as absent and is read as zeros.
  EXPECT_EQ(g.f_matrices.values, std::vector<double>(9, 0.0));
  // Index order disagrees with id order: the pose is inverted, then S-conjugated.
  EXPECT_EQ(g.quaternions_wxyz.values, (std::vector<double>{0.5, -0.5, 0.5, 0.5}));
  EXPECT_TRUE(r->metadata.has_two_view_geometries);
  EXPECT_EQ(r->metadata.matching_tool, "colmap");
  EXPECT_EQ(r->metadata.match_count, 1u);
  EXPECT_EQ(r->feature_tool_hashes.size(), 3u);

  // With geometries switched off, both the data and the metadata flag must say that there are
  // none.
  const auto no_tvg = read_colmap_db_matches(path, false).value();
  EXPECT_FALSE(no_tvg.two_view_geometries.has_value());
  EXPECT_FALSE(no_tvg.metadata.has_two_view_geometries);
}

// Three pairs inserted out of order, of which two have a geometry, check the sorting, the defaults
// and the change of pose convention.
TEST(ColmapDbReader, ConvertsPosesAndCollectsConfigs) {
  TempDir dir;
  const auto path = dir / "db";
  // Ids 1 (b.jpg) < 5 (x.jpg) and index 1 < 2: stored orientation kept.
  hand_made(
      path,
      "INSERT INTO matches VALUES (2147483652, 1, 2, x'0100000002000000');"
      "INSERT INTO matches VALUES (4294967299, 1, 2, x'0300000004000000');"
      "INSERT INTO matches VALUES (2147483649, 1, 2, x'0300000004000000');"
      "INSERT INTO two_view_geometries VALUES (2147483652, 0, 2, NULL, 2, NULL, NULL, NULL,"
      " x'000000000000e03f000000000000e03f000000000000e03f000000000000e03f',"
      " x'000000000000f03f00000000000000400000000000000840');"
      "INSERT INTO two_view_geometries VALUES (4294967299, 0, 2, NULL, 2, NULL, NULL, NULL, NULL, NULL);");
  const auto r = read_colmap_db_matches(path, true).value();
  // Pairs (0,1), (0,2), (1,2).
  EXPECT_EQ(r.pairs->image_index_pairs.values, (std::vector<std::uint32_t>{0, 1, 0, 2, 1, 2}));
  const auto& g = *r.two_view_geometries;
  // Pair (0, 1) has no geometry row, so it takes the default, undefined. It is first in pair
  // order, which puts undefined first in this list.
  EXPECT_EQ(g.config_types, (std::vector<orvane_matches_format::TwoViewGeometryConfig>{
                                orvane_matches_format::TwoViewGeometryConfig::undefined,
                                orvane_matches_format::TwoViewGeometryConfig::calibrated}));
  // Positions in config_types, not configuration codes: the second and third pairs share entry 1.
  EXPECT_EQ(g.config_indexes, (std::vector<std::uint8_t>{0, 1, 1}));
  EXPECT_EQ(g.inlier_counts, (std::vector<std::uint32_t>{0, 0, 0}));
  // Four numbers per pair, so the third pair, (1, 2), starts at 8. The stored (0.5, 0.5, 0.5, 0.5)
  // only has its y and z negated.
  EXPECT_EQ(std::vector<double>(g.quaternions_wxyz.values.begin() + 8, g.quaternions_wxyz.values.end()),
            (std::vector<double>{0.5, 0.5, -0.5, -0.5}));
  // Three numbers per pair, so the third pair starts at 6; (1, 2, 3) becomes (1, -2, -3).
  EXPECT_EQ(std::vector<double>(g.translations_xyz.values.begin() + 6, g.translations_xyz.values.end()),
            (std::vector<double>{1, -2, -3}));
  // A plain comparison cannot tell -0.0 from 0.0, hence signbit.
  EXPECT_TRUE(std::signbit(g.quaternions_wxyz.values[3]));  // the default (1, 0, -0, -0)
}

// Each statement spoils one thing in the hand-made database, and the reader must refuse the whole
// read with the exact message.
TEST(ColmapDbReader, Refusals) {
  struct Case {
    const char* what;
    const char* sql;
    const char* message;
  };
  // Match blobs need exactly 8 bytes per row, inlier blobs at least that many. Most cases use pair
  // id 2147483649, ids 1 and 2, because a pair with an unknown id would be skipped and not
  // refused. The case with code 10 adds a match too, since codes are checked only for pairs that
  // have matches.
  const Case cases[] = {
      {"match blob length", "INSERT INTO matches VALUES (2147483649, 2, 2, x'000000000000000000000000');",
       "Invalid data: Match blob for pair_id 2147483649: expected 16 bytes, got 12"},
      {"negative match rows", "INSERT INTO matches VALUES (2147483649, -1, 2, x'00');",
       "Invalid data: Match blob for pair_id 2147483649: negative row count -1"},
      {"config 10",
       "INSERT INTO matches VALUES (2147483649, 1, 2, x'0100000002000000');"
       "INSERT INTO two_view_geometries VALUES (2147483649, 0, 2, NULL, 10, NULL, NULL, NULL, NULL, NULL);",
       "Invalid data: Unknown TwoViewGeometryConfig integer: 10"},
      {"short inlier blob",
       "INSERT INTO two_view_geometries VALUES (2147483649, 2, 2, x'0100000002000000', 2, NULL, NULL, NULL, "
       "NULL, "
       "NULL);",
       "Invalid data: Inlier blob for pair_id 2147483649: expected at least 16 bytes, got 8"},
      {"negative inlier rows",
       "INSERT INTO two_view_geometries VALUES (2147483649, -2, 2, NULL, 2, NULL, NULL, NULL, NULL, NULL);",
       "Invalid data: Two-view geometry for pair_id 2147483649 has a negative row count -2"},
      {"text rows", "INSERT INTO matches VALUES (2147483649, 'x', 2, x'00');",
       "SQLite error: Invalid column type Text at index: 1, name: rows (expected Integer)"},
      {"no table", "DROP TABLE two_view_geometries;", "SQLite error: no such table: two_view_geometries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, as hand_made creates the tables and images anew.
    TempDir dir;
    hand_made(dir / "db", c.sql);
    const auto r = read_colmap_db_matches(dir / "db", true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A configuration code on a pair without matches is never looked at.
  TempDir ignored;
  hand_made(
      ignored / "db",
      "INSERT INTO two_view_geometries VALUES (2147483649, 0, 2, NULL, 10, NULL, NULL, NULL, NULL, NULL);");
  EXPECT_TRUE(read_colmap_db_matches(ignored / "db", true).has_value());

  // A missing file is refused and not created; a "file:" name is a plain relative file name.
  TempDir dir;
  // If SQLite took the second name as a URI, mode=rwc would make it create missing.db; it must
  // fail like any other missing file.
  for (const auto& missing : {dir / "missing.db", std::filesystem::path("file:missing.db?mode=rwc")}) {
    const auto r = read_colmap_db_matches(missing, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "SQLite error: unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
  // Covers leftovers in the temporary directory; the "file:" name is relative to the working
  // directory, so only the check inside the loop covers it.
  EXPECT_TRUE(dir.empty());
}

}  // namespace
}  // namespace orvane_colmap::colmap_db
