/*
 * Tests a reconstruction through its whole life: building it from a demo or from file data,
 * loading and saving it, transforming it, recomputing its errors and reducing it. Most tests start
 * from the same small data set of three images, four points and seven observations, and change
 * only the columns they are about. Tests that need files use Scene, which writes a workspace with
 * `.sift` files and a `.zuvo` file to a temporary directory, and Recorder, which collects the
 * progress phases that load reports. Later sections compare the feature map with std::map and
 * check that rig counts are derived from the rig columns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "orvane_archive_io/test_mutation.hpp"
#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_core/camera/zuvo_pose_convention.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "orvane_core/reconstruction/minimal.hpp"
#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_core/reconstruction/similarity_transform.hpp"
#include "orvane_sift_format/sift_reader.hpp"
#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"
#include "orvane_zuvo_format/zuvo_reader.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"
#include "orvane_zuvo_format/zuvo_writer.hpp"

namespace orvane_core::reconstruction {
namespace {

namespace fs = std::filesystem;
namespace zf = orvane_zuvo_format;
using orvane_archive_io::testing::TempDir;

// Creates the directory and a marker file holding an empty JSON object. The load tests expect this
// directory to be reported for a file stored in its recon folder.
void make_workspace(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / ".vyo-workspace.json") << "{}";
}

// Phase ends with their notes, and cancelled phases by their absence.
struct Recorder {
  // Runs parallel to notes: entry n of both belongs to the same phase.
  std::vector<std::string> ended;
  std::vector<std::string> notes;
};

// The sink holds a reference to rec, so rec has to be declared first and outlive it. Names and
// notes are copied into strings of their own, and a phase without a note adds an empty string,
// which keeps the two lists aligned.
auto recording_sink(Recorder& rec) {
  return orvane_progress::CallbackSink([&rec](orvane_progress::Event e) {
    if (auto* end = std::get_if<orvane_progress::PhaseEnd>(&e)) {
      rec.ended.emplace_back(end->name);
      rec.notes.emplace_back(end->note ? std::string(*end->note) : std::string());
    }
  });
}

TEST(Demo, SceneIsFixedAndRepeats) {
  const ZuvoReconstruction a = demo(100);
  const ZuvoReconstruction b = demo(100);
  // Two separate calls must agree in every compared column, so the scene may not depend on time or
  // on unseeded random numbers.
  EXPECT_EQ(to_zuvo_data(a), to_zuvo_data(b));
  ASSERT_EQ(a.image_count(), 8u);
  ASSERT_EQ(a.point_count(), 100u);
  const double quats[8][4] = {{0.567307, -0.422094, -0.422094, -0.567307},
                              {-0.307024, 0.228435, 0.551492, 0.741222},
                              {0, 0, 0.596931, 0.802293},
                              {0.307024, -0.228435, 0.551492, 0.741222},
                              {0.567307, -0.422094, 0.422094, 0.567307},
                              {0.741222, -0.551492, 0.228435, 0.307024},
                              {0.802293, -0.596931, 0, 0},
                              {0.741222, -0.551492, -0.228435, -0.307024}};
  const auto& cam = a.image_table.cameras[0];
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& im = a.image_table.images[i];
    EXPECT_EQ(im.name, fmt::format("image_{:03}.jpg", i));
    EXPECT_NEAR(im.translation_xyz[0], 0.0, 1e-12);
    EXPECT_NEAR(im.translation_xyz[1], 0.0, 1e-12);
    // A rotation does not change length, so each camera centre lies sqrt(27.25), about 5.22, from
    // the origin.
    EXPECT_NEAR(im.translation_xyz[2], -std::sqrt(27.25), 1e-12);
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(im.quaternion_wxyz[c], quats[i][c], 1e-6) << i;
    // The origin has to land on pixel (960, 540) in all eight images, which means that every
    // camera looks straight at it.
    auto res = observation_reprojection_residual(im, cam, {0, 0, 0, 1}, {960.0, 540.0});
    ASSERT_TRUE(res.has_value());
    EXPECT_NEAR((*res)[0], 0.0, 1e-9);
    EXPECT_NEAR((*res)[1], 0.0, 1e-9);
  }
  // Point 7 is seen by images 7 and 0, wrapping round the eight, and its rows are in ascending
  // image order. With two observations per point, 100 points make 200.
  const auto obs7 = a.observations_for_point(7);
  ASSERT_EQ(obs7.size(), 2u);
  EXPECT_EQ(obs7[0].image_index, 0u);
  EXPECT_EQ(obs7[1].image_index, 7u);
  EXPECT_EQ(a.metadata.observation_count, 200u);
  // Image 0 sees points 0, 8, ... 96 and 7, 15, ... 95. The largest feature index, 96, therefore
  // fits features numbered like their points.
  EXPECT_EQ(a.point_set.max_feature_index[0], 96u);
  for (std::size_t k = 0; k < 100; ++k) {
    const auto& p = a.point_set.points[k];
    // The points lie on a sphere of radius 1 around (0, 0, 1).
    const double r = std::hypot(p.position_xyzw[0], p.position_xyzw[1], p.position_xyzw[2] - 1.0);
    EXPECT_NEAR(r, 1.0, 1e-6);
    // Red encodes the x component of the normal. The cast truncates, so a component of 0 gives 127
    // and a component of 1 gives 255.
    EXPECT_EQ(p.color_rgb[0], static_cast<std::uint8_t>((p.normal[0] + 1.0) * 127.5));
  }
  const ZuvoReconstruction none = demo(0);
  EXPECT_EQ(none.point_count(), 0u);
  EXPECT_EQ(none.observation_count(), 0u);
  const ZuvoReconstruction one = demo(1);
  EXPECT_EQ(one.point_set.points[0].error, 0.5f);
  EXPECT_EQ(one.point_set.observations[1].image_index, 1u);
}

TEST(FromZuvoData, PointsAndPosesAreNormalised) {
  auto d = zf::testing::small_sift_data();
  // One row for each kind of position. (2, 4, 6, 2) is divided by its weight, (3, 0, 4, 0) is a
  // direction and is scaled to length 1, and the all-zero row has no length to divide by and stays
  // as it is. The two rows with weight 0 make up the infinity count.
  d.positions_xyzw = NdArray<double>({4, 4}, {2, 4, 6, 2, 3, 0, 4, 0, 0, 0, 0, 0, 1, 1, 1, 1});
  // Quaternions that already have length 1 must come back exactly equal, while (2, 0, 0, 0) is
  // scaled to (1, 0, 0, 0).
  d.quaternions_wxyz = NdArray<double>({3, 4}, {1, 0, 0, 0, 0.5, 0.5, 0.5, 0.5, 2, 0, 0, 0});
  auto r = from_zuvo_data(d);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& pts = r->point_set.points;
  EXPECT_EQ(pts[0].position_xyzw, (std::array<double, 4>{1, 2, 3, 1}));
  EXPECT_EQ(pts[1].position_xyzw, (std::array<double, 4>{0.6, 0, 0.8, 0}));
  EXPECT_EQ(pts[2].position_xyzw, (std::array<double, 4>{0, 0, 0, 0}));
  EXPECT_EQ(r->point_set.infinity_point_count, 2u);
  EXPECT_EQ(r->image_table.images[0].quaternion_wxyz, (std::array<double, 4>{1, 0, 0, 0}));
  EXPECT_EQ(r->image_table.images[1].quaternion_wxyz, (std::array<double, 4>{0.5, 0.5, 0.5, 0.5}));
  EXPECT_EQ(r->image_table.images[2].quaternion_wxyz, (std::array<double, 4>{1, 0, 0, 0}));
  // The derived lookups.
  EXPECT_EQ(r->point_set.observation_offsets, (std::vector<std::size_t>{0, 3, 5, 6, 7}));
  // In image 0 feature 3 belongs to point 1, and feature 1 belongs to none. The lookup then gives
  // an empty optional, not a default point.
  EXPECT_EQ(r->point_set.feature_to_point[0].find(3), 1u);
  EXPECT_FALSE(r->point_set.feature_to_point[0].find(1).has_value());
  // This is the largest index, not a count: a file needs at least seven features to cover it.
  EXPECT_EQ(r->point_set.max_feature_index[0], 6u);
  // The record comes back as it went in, apart from the normalised values.
  auto back = to_zuvo_data(*r);
  EXPECT_EQ(back.image_indexes, d.image_indexes);
  EXPECT_EQ(back.feature_indexes, d.feature_indexes);
  EXPECT_FALSE(back.normals_xyz.has_value());
  EXPECT_FALSE(back.keypoints_xy.has_value());
  EXPECT_EQ(back.metadata.camera_count, 1u);
}

TEST(FromZuvoData, Refusals) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the edits capture nothing.
    void (*edit)(ZuvoData&);
    // An empty message stands for a check of the prefix only, used where the rest of the text
    // comes from the camera code.
    std::string message;
  };
  const Case cases[] = {
      {"two digests missing",
       [](ZuvoData& d) {
         // Both columns are missing, and the message names only this one, so the test also fixes
         // which is reported first.
         d.feature_tool_hashes.reset();
         d.sift_content_hashes.reset();
       },
       "Invalid format: sift_files file missing feature_tool_hashes"},
      {"embedded without keypoints", [](ZuvoData& d) { d.metadata.feature_source = "embedded_patches"; },
       "Invalid format: embedded_patches file missing keypoints_xy"},
      {"undefined constraint",
       [](ZuvoData& d) {
         d.point_constraints = std::vector<std::uint8_t>{0, 3, 0, 0};
         // The other two constraint columns are complete, so that the undefined value is the only
         // reason to refuse.
         d.constraint_distances = std::vector<double>(4, NAN);
         d.constraint_reference_images = std::vector<std::uint32_t>(4, kNoImage);
       },
       "Invalid format: point 1 has constraint 3, which is not defined"},
      {"reference past the images",
       [](ZuvoData& d) {
         d.point_constraints = std::vector<std::uint8_t>{1, 0, 0, 0};
         d.constraint_distances = std::vector<double>{2.0, NAN, NAN, NAN};
         // With three images the valid indexes are 0 to 2, so 3 is the first one past the end. The
         // entries with kNoImage belong to points without a constraint and are accepted.
         d.constraint_reference_images = std::vector<std::uint32_t>{3, kNoImage, kNoImage, kNoImage};
       },
       "Invalid format: point 0 measures its distance from image 3, past the 3 images"},
      {"two of three constraint columns",
       [](ZuvoData& d) {
         d.point_constraints = std::vector<std::uint8_t>(4, 0);
         d.constraint_distances = std::vector<double>(4, NAN);
       },
       "Invalid format: point constraint column 'constraint_reference_images' is missing; the constraint "
       "columns "
       "come together"},
      {"count sum",
       [](ZuvoData& d) {
         // The scene's own counts are 3, 2, 1 and 1, which add up to the 7 observations. One more
         // on the last point makes 8.
         d.observation_counts = {3, 2, 1, 2};
       },
       "Invalid format: observation counts sum to 8, and the observation count is 7"},
      {"grouping", [](ZuvoData& d) { d.point_indexes = {0, 0, 1, 0, 1, 2, 3}; },
       "Invalid format: observation 2 names point 1 and lies among the observations of point 0"},
      {"image index", [](ZuvoData& d) { d.image_indexes[4] = 9; },
       "Invalid format: observation 4 names image 9, past the 3 images"},
      {"camera index", [](ZuvoData& d) { d.camera_indexes[2] = 1; },
       "Invalid format: image 2 names camera 1, past the 1 cameras"},
      {"short column", [](ZuvoData& d) { d.reprojection_errors.pop_back(); },
       "Invalid format: reprojection_errors length (3) must match point count (4)"},
      {"feature index length", [](ZuvoData& d) { d.feature_indexes->pop_back(); },
       "Invalid format: feature_indexes length (6) must match observation count (7)"},
      {"confidence before features",
       [](ZuvoData& d) {
         // Both columns now have the wrong length. The message about the confidence shows that it
         // is checked before the feature indexes.
         d.feature_indexes->pop_back();
         d.observation_confidence = std::vector<std::uint8_t>(2, 0);
       },
       "Invalid format: observation_confidence length (2) must match observation count (7)"},
      {"camera", [](ZuvoData& d) { d.cameras[0].model = "NOPE"; }, ""},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy, so that one fault does not carry over into the next.
    auto d = zf::testing::small_sift_data();
    c.edit(d);
    auto r = from_zuvo_data(std::move(d));
    ASSERT_FALSE(r.has_value()) << c.what;
    if (c.message.empty()) {
      EXPECT_THAT(r.error().message(), ::testing::StartsWith("Invalid format: invalid camera intrinsics: "));
    } else {
      EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
  }
}

// A workspace with the small scene written in it and a `.sift` file per image whose digests the scene
// records; `features` keypoints per file, at (10·row, 20·row + image).
struct Scene {
  // Owns the temporary directory that both paths below lie in, so they are usable only while the
  // Scene lives.
  TempDir dir;
  fs::path ws;
  fs::path file;
  // The scene's largest feature index is 6, so 7 features cover it and 6 are one too few. Without
  // with_sift no keypoint file is written, although the scene still refers to them.
  explicit Scene(std::uint32_t features, bool with_sift = true) {
    ws = dir.path() / "ws";
    make_workspace(ws);
    auto d = zf::testing::small_sift_data();
    for (std::uint32_t i = 0; i < 3 && with_sift; ++i) {
      auto s = orvane_sift_format::testing::sample_data(features, i + 1);
      for (std::uint32_t f = 0; f < features; ++f) {
        // Row and image can be read off a position: feature 4 of image 1 lies at (40, 81).
        s.positions_xy.values[2 * f] = 10.0f * f;
        s.positions_xy.values[2 * f + 1] = 20.0f * f + i;
      }
      const fs::path sift = ws / (d.image_names[i] + ".sift");
      // The files have to be written before the scene, because each digest is read back from its
      // finished file and stored in d. Digests recorded earlier would not match the files.
      EXPECT_TRUE(orvane_sift_format::write_sift(sift, s, 3).has_value());
      const auto meta = orvane_sift_format::read_sift_metadata(sift);
      (*d.sift_content_hashes)[i] = *decode_xxh128_hex(meta->content_hash.content_xxh128);
    }
    // make_workspace does not create the recon folder, so this relies on write_zuvo creating it.
    file = ws / "recon" / "scene.zuvo";
    EXPECT_TRUE(zf::write_zuvo(file, d).has_value());
  }
};

TEST(Load, FillsKeypointsAndRoundTrips) {
  Scene scene(7);
  Recorder rec;
  auto sink = recording_sink(rec);
  auto r = load(scene.file, orvane_progress::Progress::create(&sink, nullptr));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The expected path is made canonical because a temporary directory may be reached through a
  // symbolic link.
  EXPECT_EQ(r->workspace_dir, fs::canonical(scene.ws));
  EXPECT_EQ(r->metadata.version, 11u);
  // Version 11 is not converted: its phase reports no end.
  EXPECT_EQ(rec.ended, (std::vector<std::string>{"read", "derive", "keypoints"}));
  EXPECT_EQ(rec.notes[0], "4 points, 3 images");
  EXPECT_EQ(rec.notes[1], "7 observations");
  const auto* kp = inline_keypoints(r->point_set.observation_source);
  ASSERT_NE(kp, nullptr);
  // Observation 4 is feature 4 of image 1.
  EXPECT_EQ(kp->values[8], 40.0f);
  EXPECT_EQ(kp->values[9], 81.0f);

  const fs::path again = scene.ws / "recon" / "again.zuvo";
  ASSERT_TRUE(save(*r, again).has_value());
  auto r2 = load(again, orvane_progress::Progress::none());
  ASSERT_TRUE(r2.has_value());
  auto a = to_zuvo_data(*r), b = to_zuvo_data(*r2);
  // The time and the digest can differ between the two files, so they are blanked on both sides
  // and everything else is compared as a whole.
  a.metadata.timestamp = b.metadata.timestamp = "";
  a.content_hash = b.content_hash = zf::ContentHash{};
  EXPECT_EQ(a, b);
}

TEST(Load, KeypointFillOutcomes) {
  {
    // Missing keypoint files do not make load fail; the reason appears only in the note of its
    // last phase.
    Scene scene(7, false);
    Recorder rec;
    auto sink = recording_sink(rec);
    auto r = load(scene.file, orvane_progress::Progress::create(&sink, nullptr));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(inline_keypoints(r->point_set.observation_source), nullptr);
    EXPECT_EQ(rec.notes.back(),
              "not filled: " + (fs::canonical(scene.ws) / "a.jpg.sift").string() + ": no such file");
  }
  {
    // Image 0's largest feature index is 6; six features are too few.
    Scene scene(6);
    // Six features are numbered 0 to 5, so an observation of feature 6 has no keypoint. No
    // keypoints are filled in at all.
    auto r = load(scene.file, orvane_progress::Progress::none());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(inline_keypoints(r->point_set.observation_source), nullptr);
    r->point_set.observation_source = std::get<SiftFiles>(r->point_set.observation_source);
    auto fill = fill_keypoints_from_sift(*r, orvane_progress::Progress::none());
    EXPECT_EQ(fill.kind, KeypointFill::Kind::NotFilled);
    EXPECT_THAT(fill.reason,
                ::testing::EndsWith(": it has 6 features, and the observations index feature 6"));
  }
  {
    // Built from memory and not loaded, so it has no workspace directory.
    auto r = *from_zuvo_data(zf::testing::small_sift_data());
    auto fill = fill_keypoints_from_sift(r, orvane_progress::Progress::none());
    EXPECT_EQ(fill.kind, KeypointFill::Kind::NotFilled);
    EXPECT_EQ(fill.reason, "the reconstruction has no workspace directory to find .sift files in");
    EXPECT_EQ(fill.image_index, 0u);
    // Names that lead out of the workspace give no path and read nothing.
    r.workspace_dir = "/tmp";
    // An absolute path, a direct step upwards, and a path that enters one folder but climbs two.
    // The last shows that looking at the first component alone is not enough.
    for (const char* name : {"/etc/passwd", "../outside.jpg", "a/../../b.jpg"}) {
      r.image_table.images[0].name = name;
      EXPECT_FALSE(r.sift_path_for_image(0).has_value()) << name;
      fill = fill_keypoints_from_sift(r, orvane_progress::Progress::none());
      EXPECT_EQ(fill.kind, KeypointFill::Kind::NotFilled);
      EXPECT_EQ(fill.image_index, 0u);
    }
    r.image_table.images[0].name = "images/a/0001.jpg";
    // The feature folder goes between the image's own folder and its file name, not in front of
    // the whole path.
    r.metadata.workspace.contents.feature_prefix_dir = "features/sift";
    EXPECT_EQ(*r.sift_path_for_image(0), fs::path("/tmp/images/a/features/sift/0001.jpg.sift"));
  }
}

// The scene's file rewritten as an older version; the reader checks no digest.
fs::path as_version(const Scene& scene, int version) {
  // Works on the raw archive entries, because only the entry names and the version text have to
  // change; the other payloads are copied as they are.
  auto entries = orvane_archive_io::testing::read_zst_entries(scene.file);
  EXPECT_FALSE(entries.empty());
  for (auto& [name, payload] : entries) {
    // Files before version 10 keep their depth statistics among the images.
    if (name == zf::entries::kDerivedDepthStatistics) name = std::string(zf::entries::kImagesDepthStatistics);
    // Only the leading folder changes, so the rest of the entry name is kept.
    if (name.starts_with("derived/observed_depth_histogram_counts"))
      name = "images/" + name.substr(std::string("derived/").size());
    if (name != zf::entries::kMetadata) continue;
    std::string text(payload.begin(), payload.end());
    // The search text is 12 characters long, which is the length replaced below. If it were not
    // found, replace would throw, so the expectation above it explains such a failure.
    const auto at = text.find("\"version\":11");
    EXPECT_NE(at, std::string::npos);
    text.replace(at, 12, fmt::format("\"version\":{}", version));
    payload.assign(text.begin(), text.end());
  }
  // The copy lies beside the original, so the same workspace and keypoint files apply to it.
  const fs::path old = scene.ws / "recon" / fmt::format("v{}.zuvo", version);
  EXPECT_TRUE(orvane_archive_io::testing::write_zst_entries(old, entries));
  return old;
}

TEST(Load, OldVersionsAreConvertedFromColmapConvention) {
  Scene scene(7);
  Recorder rec;
  auto sink = recording_sink(rec);
  auto r = load(as_version(scene, 4), orvane_progress::Progress::create(&sink, nullptr));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->metadata.version, 11u);
  // The conversion ends second, after the read and ahead of the derived fields, which are thus
  // built from converted poses and points.
  EXPECT_EQ(rec.ended[1], "convert convention");
  EXPECT_EQ(rec.notes[1], "from version 4");
  auto expected = zf::testing::small_sift_data();
  // The expected values come from the same conversion function, so this checks that load applies
  // it, not that its arithmetic is right.
  camera::zuvo_data_colmap_to_canonical(expected);
  for (std::size_t i = 0; i < 3; ++i)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(r->image_table.images[i].translation_xyz[c], expected.translations_xyz.values[3 * i + c],
                  1e-12);
  // Positions have four values per row, so index 10 is row 2, column 2: the z of point 2.
  EXPECT_NEAR(r->point_set.points[2].position_xyzw[2], expected.positions_xyzw.values[10], 1e-12);

  // Version 5 is canonical already: not converted, its phase reports no end, and it also reads as 11.
  Recorder rec5;
  auto sink5 = recording_sink(rec5);
  auto r5 = load(as_version(scene, 5), orvane_progress::Progress::create(&sink5, nullptr));
  ASSERT_TRUE(r5.has_value()) << r5.error().message();
  EXPECT_EQ(r5->metadata.version, 11u);
  EXPECT_EQ(rec5.ended, (std::vector<std::string>{"read", "derive", "keypoints"}));
  EXPECT_EQ(r5->image_table.images[1].translation_xyz, (std::array<double, 3>{-1, 0, -5}));
}

TEST(SaveStamp, WorkspacePathsAndCounts) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  // The marker file goes into the subfolder, which also creates ws. A target inside sub still
  // gives "..", so the path is measured to the workspace_dir that is held, not to the nearest
  // marker.
  make_workspace(ws / "sub");
  fs::create_directories(dir.path() / "other");
  auto r = demo(10);
  r.workspace_dir = ws;
  struct Case {
    fs::path target;
    std::string want;
  };
  // The paths lead from the target's folder to the workspace. The last target lies in folders that
  // do not exist, so the measurement cannot depend on their being there.
  const Case cases[] = {{ws / "a.zuvo", ""},
                        {ws / "sub" / "a.zuvo", ".."},
                        {dir.path() / "other" / "a.zuvo", "../ws"},
                        {dir.path() / "missing" / "deeper" / "a.zuvo", "../../ws"}};
  for (const auto& c : cases) {
    auto got = measured_workspace_path(r, c.target);
    ASSERT_TRUE(got.has_value()) << c.target;
    EXPECT_EQ(*got, c.want) << c.target;
  }
  // A stale count: the conversion reports 1 and leaves the held 5 alone, and stamp_save below then
  // corrects the held value too.
  r.metadata.camera_count = 5;
  // A plain conversion records the camera count the columns give.
  EXPECT_EQ(to_zuvo_data(r).metadata.camera_count, 1u);
  // An explicit relative path takes the place of the measured one, and its backslashes become
  // forward slashes.
  stamp_save(r, ws / "a.zuvo", SaveStamp{"op", "tool", "1.2", std::string("a\\b\\c")});
  EXPECT_EQ(r.metadata.workspace.relative_path, "a/b/c");
  EXPECT_EQ(r.metadata.workspace.absolute_path, ws.string());
  EXPECT_EQ(r.metadata.operation, "op");
  EXPECT_EQ(r.metadata.camera_count, 1u);
  // A relative workspace measured from an absolute directory gives nothing: the path stays.
  r.workspace_dir = "relative/ws";
  stamp_save(r, ws / "a.zuvo", SaveStamp{"op", "tool", "1.2", std::nullopt});
  EXPECT_EQ(r.metadata.workspace.relative_path, "a/b/c");
  EXPECT_EQ(r.metadata.workspace.absolute_path, "relative/ws");
  // save creates missing directories and returns the stamped time.
  r.workspace_dir = ws;
  auto stamp = save(r, dir.path() / "new" / "dir" / "x.zuvo");
  ASSERT_TRUE(stamp.has_value());
  EXPECT_FALSE(stamp->empty());
}

TEST(SimilarityTransform, ScaleTwoAndRefusals) {
  auto d = zf::testing::small_sift_data();
  d.point_constraints = std::vector<std::uint8_t>{1, 1, 0, 0};
  // One distance of each kind: finite, infinite and NaN. Doubling the scale turns 2 into 4 and has
  // to leave the other two as they are.
  d.constraint_distances = std::vector<double>{2.0, INFINITY, NAN, NAN};
  d.constraint_reference_images = std::vector<std::uint32_t>{0, kNoImage, kNoImage, kNoImage};
  auto r = *from_zuvo_data(d);
  orvane_core_base::geometry::Se3Transform t;
  t.scale = 2.0;
  auto out = apply_se3_transform(r, t);
  ASSERT_TRUE(out.has_value());
  // A finite point moves with the scale. The direction checked next has no size to scale, so it
  // stays at length 1.
  EXPECT_EQ(out->point_set.points[1].position_xyzw, (std::array<double, 4>{2, 0, 0, 1}));
  EXPECT_EQ(out->point_set.points[3].position_xyzw, (std::array<double, 4>{0, 0, 1, 0}));
  // Camera centres must scale together with the points; otherwise the projections would change.
  const auto c0 = r.image_table.images[1].camera_center();
  const auto c1 = out->image_table.images[1].camera_center();
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(c1[a], 2.0 * c0[a], 1e-12);
  EXPECT_EQ(out->point_set.constraints->constraint_distances[0], 4.0);
  EXPECT_EQ(out->point_set.constraints->constraint_distances[1], INFINITY);
  EXPECT_TRUE(std::isnan(out->point_set.constraints->constraint_distances[2]));
  // Zero, negative, NaN and infinite scales are each refused, and with the same message. A plain
  // test for a scale of at most 0 would let NaN and infinity through.
  for (double bad : {0.0, -1.0, double(NAN), double(INFINITY)}) {
    t.scale = bad;
    auto refused = apply_se3_transform(r, t);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().message(),
                ::testing::StartsWith("the transform's scale must be finite and positive"));
  }
}

TEST(RecomputePointErrors, InlineKeypointsAndUnmeasurablePoints) {
  auto d = zf::testing::small_sift_data();
  // Keypoints exactly at each projection, moved by (3, 4).
  auto r0 = *from_zuvo_data(d);
  d.keypoints_xy = NdArray<float>::zeros({7, 2});
  for (std::size_t row = 0; row < 7; ++row) {
    const auto& o = r0.point_set.observations[row];
    const auto& im = r0.image_table.images[o.image_index];
    // With an observed pixel of (0, 0) the residual is the projected pixel itself.
    auto res = observation_reprojection_residual(im, r0.image_table.cameras[0],
                                                 r0.point_set.points[o.point_index].position_xyzw, {0, 0});
    if (!res) continue;  // the direction (0, 0, 1) lies behind every camera
    d.keypoints_xy->values[2 * row] = static_cast<float>((*res)[0] + 3.0);
    d.keypoints_xy->values[2 * row + 1] = static_cast<float>((*res)[1] + 4.0);
  }
  auto r = *from_zuvo_data(d);
  ASSERT_TRUE(recompute_point_errors(r).has_value());
  // Each keypoint is off by (3, 4), so every measurable observation has an error of 5 and so does
  // the mean. The tolerance covers the rounding of pixels to float.
  for (int p = 0; p < 3; ++p) EXPECT_NEAR(r.point_set.points[p].error, 5.0f, 1e-3f);
  EXPECT_TRUE(std::isnan(r.point_set.points[3].error));
  // A point whose only observation sees it behind the camera has no measurable error.
  r.point_set.points[2].position_xyzw = {0, 1, 10, 1};
  ASSERT_TRUE(recompute_point_errors(r).has_value());
  // The earlier error of 5 must be replaced by NaN, not left standing.
  EXPECT_TRUE(std::isnan(r.point_set.points[2].error));
  // The statistics must also cope with a point at infinity and with one behind its camera, and
  // give one histogram per image.
  ASSERT_TRUE(recompute_depth_statistics(r).has_value());
  EXPECT_EQ(r.image_table.observed_depth_histogram_counts.size(), 3u);
}

TEST(RecomputePointErrors, MissingSiftFilesChangeNothing) {
  auto r = *from_zuvo_data(zf::testing::small_sift_data());
  r.workspace_dir = "/nonexistent-workspace";
  // A full copy, so that a partial update of a single point would show up in the comparison.
  const auto before = r.point_set.points;
  auto e = recompute_point_errors(r);
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(e.error().message(),
              ::testing::StartsWith("failed to read SIFT file '/nonexistent-workspace/a.jpg.sift': "));
  EXPECT_EQ(r.point_set.points, before);
  // A name that leads out of the workspace is refused before any path is opened.
  for (const char* name : {"../a.jpg", "/etc/a.jpg"}) {
    r.image_table.images[0].name = name;
    e = recompute_point_errors(r);
    ASSERT_FALSE(e.has_value()) << name;
    // The kind is the same as for a file that cannot be read, so a caller handles both in one
    // place.
    EXPECT_EQ(e.error().kind, ReconstructionError::Kind::SiftRead) << name;
    EXPECT_THAT(e.error().message(), ::testing::EndsWith(": the image name leads out of the workspace")) << name;
    EXPECT_EQ(r.point_set.points, before);
  }
}

TEST(Minimal, DropsSharedColumnsAndLineage) {
  auto r = demo(5);
  // One thumbnail for each of the demo's eight images, held through a shared pointer to constant
  // data.
  r.image_table.thumbnails_y_x_rgb =
      std::make_shared<const NdArray<std::uint8_t>>(NdArray<std::uint8_t>::zeros({8, 128, 128, 3}));
  r.content_hash.content_xxh128 = "0123456789abcdef0123456789abcdef";
  r.metadata.tool_options["old"] = 1;
  auto opts = orvane_archive_io::JsonValue::object();
  opts["new"] = 2;
  auto m = to_minimal(r, "/tmp/x.zuvo", SaveStamp{"minimal", "orvane", "0.3.0", std::nullopt}, opts);
  EXPECT_EQ(m.image_table.thumbnails_y_x_rgb, nullptr);
  EXPECT_TRUE(m.content_hash.content_xxh128.empty());
  // The given options replace the held ones completely; "old" must not survive beside "new".
  EXPECT_EQ(m.metadata.tool_options, opts);
  EXPECT_TRUE(m.metadata.workspace.absolute_path.empty());
  // The reduction works on a copy, so the source keeps its thumbnails.
  EXPECT_NE(r.image_table.thumbnails_y_x_rgb, nullptr);
  // Copies share the thumbnails.
  const ZuvoReconstruction copy = r;
  EXPECT_EQ(copy.image_table.thumbnails_y_x_rgb.get(), r.image_table.thumbnails_y_x_rgb.get());
  // An edited copy no longer matches the recorded digest, so the digest is cleared.
  EXPECT_TRUE(r.clone_for_edit().content_hash.content_xxh128.empty());
}

TEST(DataModel, SmallHelpers) {
  // Exactly 32 hexadecimal digits are accepted; one too few, one too many and a wrong last
  // character are each refused.
  EXPECT_FALSE(decode_xxh128_hex(std::string(31, 'a')).has_value());
  EXPECT_FALSE(decode_xxh128_hex(std::string(33, 'a')).has_value());
  EXPECT_FALSE(decode_xxh128_hex(std::string(31, 'a') + "g").has_value());
  EXPECT_EQ(decode_xxh128_hex(std::string(32, 'A')), decode_xxh128_hex(std::string(32, 'a')));
  // Each pair of digits gives one byte from left to right, so "00ff" puts 0xff in byte 1.
  EXPECT_EQ((*decode_xxh128_hex("00ff" + std::string(28, '0')))[1], 0xff);
  EXPECT_EQ(unit_quaternion_preserving(2, 0, 0, 0), (std::array<double, 4>{1, 0, 0, 0}));
  // There is one offset more than there are counts, so an empty list still gives the single offset
  // 0.
  EXPECT_EQ(compute_observation_offsets(std::vector<std::uint32_t>{}), (std::vector<std::size_t>{0}));
}

}  // namespace
}  // namespace orvane_core::reconstruction

namespace orvane_core::reconstruction {
namespace {

TEST(FeatureMap, MatchesAnOrderedMapThroughGrowthAndReplacement) {
  FeatureMap map;
  std::map<std::uint32_t, std::uint32_t> want;
  // The fixed start value makes the key sequence the same in every run.
  std::uint64_t state = 7;
  for (int k = 0; k < 5000; ++k) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The shift leaves 12 bits, so keys lie in 0 to 4095, and every third one is moved to the top
    // 4096 values of the 32-bit range. With 5000 insertions some keys return, which tests
    // replacement, while the far ranges test sparse keys.
    const auto key = static_cast<std::uint32_t>(state >> 52) | (k % 3 == 0 ? 0xFFFFF000u : 0u);
    map.insert_or_assign(key, static_cast<std::uint32_t>(k));
    want[key] = static_cast<std::uint32_t>(k);
  }
  EXPECT_EQ(map.size(), want.size());
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> ordered(want.begin(), want.end());
  // std::map iterates in ascending key order, so this compares both order and content.
  EXPECT_EQ(map.sorted_entries(), ordered);
  for (const auto& [k, v] : want) EXPECT_EQ(map.find(k), v);
  // 0x12345 lies between the two key ranges, so the loop cannot have inserted it.
  EXPECT_FALSE(map.find(0x12345u).has_value() && !want.contains(0x12345u));
  FeatureMap empty;
  EXPECT_FALSE(empty.find(0).has_value());
  EXPECT_TRUE(empty.sorted_entries().empty());
}

// Two rigs (two sensors and one), three frames over the three images; the held counts are stale.
TEST(ToZuvoData, RigSensorAndFrameCountsFollowTheRigColumns) {
  zf::ZuvoData d = zf::testing::small_sift_data();
  zf::RigFrameData rig;
  // The number after the sensor count is where a rig's sensors start: "pair" owns sensors 0 and 1,
  // and "mono" owns sensor 2.
  rig.rigs_metadata = zf::RigsMetadata{
      2, 3, {zf::RigDefinition{"pair", 2, 0, "left", {"left", "right"}}, zf::RigDefinition{"mono", 1, 2, "c", {"c"}}}};
  rig.sensor_camera_indexes = {0, 0, 0};
  rig.sensor_quaternions_wxyz = zf::NdArray<double>({3, 4}, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});
  rig.sensor_translations_xyz = zf::NdArray<double>({3, 3}, {0, 0, 0, 0.25, 0, 0, 0, 0, 0});
  rig.frames_metadata.frame_count = 3;
  // Frames 0 and 2 belong to "pair" and frame 1 to "mono". The images use sensors 0, 2 and 1 to
  // match, so each image's sensor is one of its frame's rig.
  rig.rig_indexes = {0, 1, 0};
  rig.image_sensor_indexes = {0, 2, 1};
  rig.image_frame_indexes = {0, 1, 2};
  d.rig_frame_data = rig;
  d.metadata.rig_count = 2;
  d.metadata.sensor_count = 3;
  d.metadata.frame_count = 3;
  auto r = from_zuvo_data(d);
  ASSERT_TRUE(r.has_value()) << r.error().message();

  // Expectations counted from the columns themselves, not from the records' count fields.
  const auto& held = *r->image_table.rig_frame_data;
  const std::uint32_t rigs = static_cast<std::uint32_t>(held.rigs_metadata.rigs.size());
  std::uint32_t sensors = 0;
  for (const auto& def : held.rigs_metadata.rigs) sensors += static_cast<std::uint32_t>(def.sensor_names.size());
  // Frames are numbered from 0, so the largest index, 2, means three frames.
  const std::uint32_t frames =
      *std::max_element(held.image_frame_indexes.begin(), held.image_frame_indexes.end()) + 1;
  ASSERT_EQ(rigs, 2u);
  ASSERT_EQ(sensors, 3u);
  ASSERT_EQ(frames, 3u);
  ASSERT_EQ(held.sensor_camera_indexes.size(), sensors);

  struct Case {
    const char* what;
    std::optional<std::uint32_t> held;
  };
  // Absent, too low and too high values must all lead to the same output, which shows that the
  // held counts play no part.
  for (const Case& c : {Case{"absent", std::nullopt}, Case{"stale zero", 0u}, Case{"stale high", 9u}}) {
    r->metadata.rig_count = c.held;
    r->metadata.sensor_count = c.held;
    r->metadata.frame_count = c.held;
    const zf::ZuvoData out = to_zuvo_data(*r);
    EXPECT_EQ(out.metadata.rig_count, std::optional<std::uint32_t>(rigs)) << c.what;
    EXPECT_EQ(out.metadata.sensor_count, std::optional<std::uint32_t>(sensors)) << c.what;
    EXPECT_EQ(out.metadata.frame_count, std::optional<std::uint32_t>(frames)) << c.what;
    EXPECT_EQ(out.rig_frame_data, held) << c.what;
    // The conversion reads the reconstruction only.
    EXPECT_EQ(r->metadata.rig_count, c.held) << c.what;
  }

  // A saved file carries the derived counts.
  TempDir dir;
  // Set to a wrong value again, so that the file can hold 2 only if saving derives the count.
  r->metadata.rig_count = 9;
  ASSERT_TRUE(save(*r, dir.path() / "rig.zuvo").has_value());
  auto back = zf::read_zuvo(dir.path() / "rig.zuvo");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->metadata.rig_count, std::optional<std::uint32_t>(rigs));
  EXPECT_EQ(back->metadata.sensor_count, std::optional<std::uint32_t>(sensors));
  EXPECT_EQ(back->metadata.frame_count, std::optional<std::uint32_t>(frames));
  EXPECT_EQ(back->rig_frame_data, held);

  // Without rig columns the held counts pass through as they are.
  r->image_table.rig_frame_data.reset();
  r->metadata.rig_count = std::nullopt;
  r->metadata.sensor_count = std::nullopt;
  r->metadata.frame_count = std::nullopt;
  const zf::ZuvoData plain = to_zuvo_data(*r);
  EXPECT_FALSE(plain.rig_frame_data.has_value());
  EXPECT_FALSE(plain.metadata.rig_count.has_value());
  EXPECT_FALSE(plain.metadata.sensor_count.has_value());
  EXPECT_FALSE(plain.metadata.frame_count.has_value());
}

}  // namespace
}  // namespace orvane_core::reconstruction
