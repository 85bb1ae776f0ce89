/*
 * Tests write_colmap_binary and read_colmap_binary against exact bytes, round trips, hand-made
 * files and refusals. The writer tests fill a Model, lend its columns through input() and look at
 * the files or read them back. The reader tests build the files with the Bytes helper, so they can
 * hold ids and damage that the writer tests do not produce. Much of what is checked is the mapping
 * between ids on disk and positions in memory: the writer numbers cameras and images from 1 in
 * input order, while the reader sorts images by name and returns positions from 0.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_colmap/colmap_io/read.hpp"
#include "orvane_colmap/colmap_io/test_bytes.hpp"
#include "orvane_colmap/colmap_io/write.hpp"

namespace orvane_colmap::colmap_io {
namespace {

using orvane_archive_io::testing::file_bytes;
using orvane_archive_io::testing::TempDir;
using orvane_archive_io::testing::write_bytes;
using testing::Bytes;

// The four parameters have four different values, so a swapped pair shows up in a comparison.
ZuvoCamera pinhole(std::uint32_t w = 640, std::uint32_t h = 480) {
  return ZuvoCamera{"PINHOLE",
                    w,
                    h,
                    {{"focal_length_x", 500},
                     {"focal_length_y", 501},
                     {"principal_point_x", 320},
                     {"principal_point_y", 240}}};
}

// Columns for a small model; `input()` borrows them.
struct Model {
  std::vector<ZuvoCamera> cameras;
  // From here to keypoints the columns run in parallel, with one entry per image.
  std::vector<std::string> names;
  std::vector<std::uint32_t> camera_indexes;
  std::vector<std::array<double, 4>> q;
  std::vector<std::array<double, 3>> t;
  std::vector<std::vector<std::array<double, 2>>> keypoints;
  // Positions, colors and errors hold one entry per 3D point.
  std::vector<std::array<double, 3>> positions;
  std::vector<std::array<std::uint8_t, 3>> colors;
  std::vector<double> errors;
  // One entry per observation: image track_images[k] sees point track_points[k] at its keypoint
  // track_features[k].
  std::vector<std::uint32_t> track_images, track_features, track_points;

  // The Model has to outlive the returned input and must not be resized while that is in use.
  ColmapBinaryWriteInput input() const {
    ColmapBinaryWriteInput in;
    in.cameras = cameras;
    in.image_names = names;
    in.camera_indexes = camera_indexes;
    in.quaternions_wxyz = q;
    in.translations_xyz = t;
    in.keypoints_per_image = keypoints;
    in.positions_xyz = positions;
    in.colors_rgb = colors;
    in.reprojection_errors = errors;
    in.track_image_indexes = track_images;
    in.track_feature_indexes = track_features;
    in.track_point3d_indexes = track_points;
    return in;
  }
};

Model two_camera_model() {
  Model m;
  m.cameras = {pinhole(),
               ZuvoCamera{"EQUIDISTANT_FISHEYE",
                          800,
                          600,
                          {{"focal_length", 300}, {"principal_point_x", 400}, {"principal_point_y", 300}}}};
  // The names run in descending order, so sorting on read reverses the rows: c.jpg moves from 0 to
  // 2, b.jpg stays at 1 and a.jpg moves from 2 to 0.
  m.names = {"c.jpg", "b.jpg", "a.jpg"};
  m.camera_indexes = {0, 1, 1};
  // The last quaternion is not of unit length (its squares sum to about 0.67) and holds 0.1 + 0.2
  // and 1e-300, so normalising or rounding on the way would break the bitwise comparison.
  m.q = {{{1, 0, 0, 0}}, {{0.5, 0.5, 0.5, 0.5}}, {{0.1 + 0.2, -0.3, 0.7, 1e-300}}};
  m.t = {{{1, 2, 3}}, {{-4, 5, -6}}, {{0.1, 0.2, 0.3}}};
  // The third image, a.jpg, has no keypoints, which covers the empty list.
  m.keypoints = {{{{10.5, 20.25}}, {{30, 40}}}, {{{1, 2}}}, {}};
  m.positions = {{{1, 1, 1}}, {{2, 2, 2}}};
  m.colors = {{{255, 0, 7}}, {{1, 2, 3}}};
  m.errors = {0.5, 1.5};
  // Point 0 seen by c.jpg keypoint 1 and b.jpg keypoint 0; point 1 by c.jpg keypoint 0.
  m.track_images = {0, 1, 0};
  m.track_features = {1, 0, 0};
  m.track_points = {0, 0, 1};
  return m;
}

TEST(ColmapBinaryWriter, FisheyeCameraFileIsByteExact) {
  TempDir dir;
  Model m;
  m.cameras = {ZuvoCamera{"EQUIDISTANT_FISHEYE",
                          640,
                          480,
                          {{"focal_length", 500}, {"principal_point_x", 320}, {"principal_point_y", 240}}}};
  ASSERT_TRUE(write_colmap_binary(dir.path(), m.input()).has_value());
  // In order: camera count, camera id 1 for position 0, model id 8, width, height, then four
  // parameters. COLMAP's model 8 is SIMPLE_RADIAL_FISHEYE with f, cx, cy and k; the equidistant
  // camera is the case k = 0, hence the trailing zero that the Model does not supply.
  const auto expected = Bytes{}.u64(1).u32(1).i32(8).u64(640).u64(480).f64(500).f64(320).f64(240).f64(0).data;
  EXPECT_EQ(file_bytes(dir / "cameras.bin"), expected);
  EXPECT_EQ(dir.listing(), (std::vector<std::string>{"cameras.bin", "frames.bin", "images.bin",
                                                     "points3D.bin", "rigs.bin"}));
  const auto back = read_colmap_binary(dir.path()).value();
  ASSERT_EQ(back.cameras.size(), 1u);
  // Equality here means the zero distortion is turned back into EQUIDISTANT_FISHEYE without an
  // added parameter.
  EXPECT_EQ(back.cameras[0], m.cameras[0]);
  // No points: a bare count, and the rigs and frames of one camera.
  EXPECT_EQ(file_bytes(dir / "points3D.bin"), Bytes{}.u64(0).data);
  // One rig with id 0 and one sensor, of type 0 (camera) and sensor id 1. Rig ids start at 0,
  // whereas the sensor id is the camera id on disk, which starts at 1.
  EXPECT_EQ(file_bytes(dir / "rigs.bin"), Bytes{}.u64(1).u32(0).u32(1).i32(0).u32(1).data);
  EXPECT_EQ(file_bytes(dir / "frames.bin"), Bytes{}.u64(0).data);
}

TEST(ColmapBinaryWriter, RoundTripSortsImagesAndKeepsTracks) {
  TempDir dir;
  const Model m = two_camera_model();
  // Neither model nor model/0 exists yet, so the write has to create the nested directories.
  ASSERT_TRUE(write_colmap_binary(dir / "model" / "0", m.input()).has_value());
  const auto r = read_colmap_binary(dir / "model" / "0").value();
  EXPECT_EQ(r.cameras, m.cameras);
  EXPECT_EQ(r.image_names, (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
  // The input {0, 1, 1} follows the images into name order and becomes {1, 1, 0}; the cameras
  // themselves keep their order.
  EXPECT_EQ(r.camera_indexes, (std::vector<std::uint32_t>{1, 1, 0}));
  // Poses are passed bit for bit.
  EXPECT_EQ(r.quaternions_wxyz[0], m.q[2]);
  EXPECT_EQ(r.translations_xyz[1], m.t[1]);
  EXPECT_EQ(r.quaternions_wxyz[2], m.q[0]);
  ASSERT_EQ(r.keypoints_per_image[2].size(), 2u);
  // The third field is the point seen at this keypoint. Observation 2 joins c.jpg keypoint 0 to
  // point 1, and observation 0 joins its keypoint 1 to point 0.
  EXPECT_EQ(r.keypoints_per_image[2][0], (Keypoint2D{10.5, 20.25, 1u}));
  EXPECT_EQ(r.keypoints_per_image[2][1], (Keypoint2D{30, 40, 0u}));
  EXPECT_EQ(r.keypoints_per_image[1][0], (Keypoint2D{1, 2, 0u}));
  EXPECT_TRUE(r.keypoints_per_image[0].empty());
  using Track = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // Pairs are (image position, keypoint index) after sorting. Point 0 was given as (0, 1) and (1,
  // 0); c.jpg is now image 2, so the first pair becomes (2, 1).
  EXPECT_EQ(r.tracks[0], (Track{{2, 1}, {1, 0}}));
  EXPECT_EQ(r.tracks[1], (Track{{2, 0}}));
  EXPECT_EQ(r.colors_rgb, m.colors);
  EXPECT_EQ(r.reprojection_errors, m.errors);
  // Implicit rigs and frames: rig ids from 0, sensors and data ids mapped back to positions.
  ASSERT_TRUE(r.rigs && r.frames);
  ASSERT_EQ(r.rigs->size(), 2u);
  EXPECT_EQ((*r.rigs)[1].rig_id, 1u);
  EXPECT_EQ((*r.rigs)[1].ref_sensor->second, 1u);
  EXPECT_TRUE((*r.rigs)[1].sensors.empty());
  ASSERT_EQ(r.frames->size(), 3u);
  EXPECT_EQ((*r.frames)[0].frame_id, 0u);
  // Frames keep the input order of the images while their data ids point at sorted positions.
  // Frame 0 is c.jpg with camera 0, now image 2; frame 2 is a.jpg with camera 1, now image 0.
  EXPECT_EQ((*r.frames)[0].data_ids, (std::vector<ColmapDataId>{{ColmapSensorType::Camera, 0, 2}}));
  EXPECT_EQ((*r.frames)[2].data_ids, (std::vector<ColmapDataId>{{ColmapSensorType::Camera, 1, 0}}));
  // Nothing but the five files is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "model" / "0"),
                          std::filesystem::directory_iterator()),
            5);
}

TEST(ColmapBinaryWriter, GivenRigsAndFramesAreWrittenAsGiven) {
  TempDir dir;
  const Model m = two_camera_model();
  // Given frames and rigs use ids as they stand on disk: camera id 2 is position 1, and image id 3
  // is the third input image, a.jpg.
  const std::vector<ColmapFrame> frames = {
      ColmapFrame{9, 4, {1, 0, 0, 0, 1, 2, 3}, {{ColmapSensorType::Camera, 2, 3}}}};
  const std::vector<ColmapRig> rigs = {
      ColmapRig{4,
                std::pair{ColmapSensorType(ColmapSensorType::Camera), 1u},
                {ColmapRigSensor{ColmapSensorType::Camera, 2, Pose7{1, 0, 0, 0, 0.5, 0, 0}}}},
      ColmapRig{5, std::nullopt, {}}};
  ColmapBinaryWriteInput in = m.input();
  in.frames = &frames;
  ASSERT_TRUE(write_colmap_binary(dir.path(), in).has_value());
  // With frames given but no rigs, the rig file holds a zero count; implicit rigs are not made up
  // to go with them.
  EXPECT_EQ(file_bytes(dir / "rigs.bin"), Bytes{}.u64(0).data);
  in.rigs = &rigs;
  ASSERT_TRUE(write_colmap_binary(dir.path(), in).has_value());
  Bytes want;
  // Rig 4 counts two sensors. The reference sensor comes first as type 0, id 1, with no pose flag;
  // the second is type 0, id 2, then flag 1 and its seven pose values.
  want.u64(2).u32(4).u32(2).i32(0).u32(1).i32(0).u32(2).u8(1);
  for (double v : {1.0, 0.0, 0.0, 0.0, 0.5, 0.0, 0.0}) want.f64(v);
  // Rig 5 has no reference sensor and no others, so it ends after a sensor count of 0.
  want.u32(5).u32(0);
  EXPECT_EQ(file_bytes(dir / "rigs.bin"), want.data);
  const auto r = read_colmap_binary(dir.path()).value();
  // Frame id 9 and rig id 4 come back unchanged, but the data id (2, 3) is mapped to camera
  // position 1 and image position 0, where a.jpg sorts.
  EXPECT_EQ((*r.frames)[0], (ColmapFrame{9, 4, {1, 0, 0, 0, 1, 2, 3}, {{ColmapSensorType::Camera, 1, 0}}}));
  EXPECT_EQ((*r.rigs)[0].sensors[0].sensor_id, 1u);
  EXPECT_FALSE((*r.rigs)[1].ref_sensor.has_value());
}

TEST(ColmapBinaryWriter, RefusalsTouchNothing) {
  struct Case {
    const char* what;
    void (*edit)(Model&);
    const char* message;
  };
  // Messages count in input positions, before any sorting. The index cases use the first value out
  // of range: observation 1 belongs to image 1, b.jpg, which has one keypoint, so feature 0 is
  // valid and 1 is refused.
  const Case cases[] = {
      {"short camera_indexes", [](Model& m) { m.camera_indexes.pop_back(); },
       "Invalid data: camera_indexes length 2 != image_names length 3"},
      {"short translations", [](Model& m) { m.t.pop_back(); },
       "Invalid data: translations_xyz length 2 != image_names length 3"},
      {"short colours", [](Model& m) { m.colors.pop_back(); },
       "Invalid data: colors_rgb length 1 != positions_xyz length 2"},
      {"short track features", [](Model& m) { m.track_features.pop_back(); },
       "Invalid data: track_feature_indexes length 2 != track_image_indexes length 3"},
      {"unknown model", [](Model& m) { m.cameras[1].model = "EQUIRECTANGULAR"; },
       "Unknown camera model name: EQUIRECTANGULAR"},
      {"missing parameter", [](Model& m) { m.cameras[0].parameters.erase("focal_length_y"); },
       "Invalid data: Camera model PINHOLE missing parameter 'focal_length_y'"},
      {"camera index", [](Model& m) { m.camera_indexes[2] = 2; },
       "Invalid data: camera_indexes[2] = 2 is out of range for 2 cameras"},
      {"track image", [](Model& m) { m.track_images[0] = 3; },
       "Invalid data: track_image_indexes[0] = 3 is out of range for 3 images"},
      {"track feature", [](Model& m) { m.track_features[1] = 1; },
       "Invalid data: track_feature_indexes[1] = 1 is out of range for the 1 keypoints of image 1"},
      {"track point", [](Model& m) { m.track_points[2] = 2; },
       "Invalid data: track_point3d_indexes[2] = 2 is out of range for 2 points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The edit changes the model in place, so a fresh one per case keeps the faults from adding
    // up.
    Model m = two_camera_model();
    c.edit(m);
    const auto written = write_colmap_binary(dir / "out", m.input());
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), c.message);
    // The input has to be checked before the output directory is created, or a refusal would leave
    // it behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  }
}

TEST(ColmapBinaryWriter, ReplacesOldFilesWhole) {
  TempDir dir;
  Model m = two_camera_model();
  ASSERT_TRUE(write_colmap_binary(dir.path(), m.input()).has_value());
  const auto before = file_bytes(dir / "images.bin");
  // The new name is as long as c.jpg, so a comparison of file sizes would miss the change; the
  // contents are compared instead. It also sorts last, which is why back() finds it below.
  m.names[0] = "z.jpg";
  ASSERT_TRUE(write_colmap_binary(dir.path(), m.input()).has_value());
  EXPECT_NE(file_bytes(dir / "images.bin"), before);
  EXPECT_EQ(read_colmap_binary(dir.path()).value().image_names.back(), "z.jpg");
  EXPECT_EQ(dir.listing().size(), 5u);
}

// The three required files of a hand-made model: one PINHOLE camera (id 3), `images`, `points`.
void write_model(const TempDir& dir, const Bytes& images, const Bytes& points) {
  Bytes cameras;
  // The camera id is 3 although its position is 0, so a reader that took ids for positions would
  // fail.
  cameras.u64(1).u32(3).i32(1).u64(640).u64(480).f64(500).f64(501).f64(320).f64(240);
  write_bytes(dir / "cameras.bin", cameras.data);
  write_bytes(dir / "images.bin", images.data);
  write_bytes(dir / "points3D.bin", points.data);
}

// Appends one image with an identity rotation and zero translation to b itself; the callers here
// go on using b and ignore the returned copy.
Bytes image_record(Bytes& b, std::uint32_t image_id, std::uint32_t camera_id, const std::string& name,
                   std::vector<std::uint64_t> point_ids) {
  b.u32(image_id).f64(1).f64(0).f64(0).f64(0).f64(0).f64(0).f64(0).u32(camera_id).text(name).u64(
      point_ids.size());
  // Keypoint k lies at (k, k + 0.5) and carries the id of its 3D point.
  for (std::size_t k = 0; k < point_ids.size(); ++k) b.f64(double(k)).f64(double(k) + 0.5).u64(point_ids[k]);
  return b;
}

TEST(ColmapBinaryReader, HandMadeModel) {
  TempDir dir;
  Bytes images;
  images.u64(2);
  // Three kinds of point id: 77 exists, all bits set is COLMAP's mark for no point, and 5 names a
  // point that points3D.bin does not hold.
  image_record(images, 10, 3, "b.jpg", {77, ~std::uint64_t{0}, 5});
  image_record(images, 20, 3, "a.jpg", {});
  Bytes points;
  // Point 77 seen by image 10 (stored first, sorted second) and by an unknown image 99.
  points.u64(2).u64(77).f64(1).f64(2).f64(3).u8(9).u8(8).u8(7).f64(0.25).u64(2).u32(10).u32(0).u32(99).u32(4);
  // Point 78 is seen by the unknown image 99 alone; the point is kept and its track comes back
  // empty.
  points.u64(78).f64(0).f64(0).f64(0).u8(0).u8(0).u8(0).f64(0).u64(1).u32(99).u32(0);
  points.u32(0xdeadbeef);  // trailing bytes are ignored
  write_model(dir, images, points);
  const auto r = read_colmap_binary(dir.path()).value();
  EXPECT_FALSE(r.rigs.has_value());
  EXPECT_FALSE(r.frames.has_value());
  EXPECT_EQ(r.image_names, (std::vector<std::string>{"a.jpg", "b.jpg"}));
  EXPECT_EQ(r.keypoints_per_image[1][0].point3d_index, 0u);
  EXPECT_FALSE(r.keypoints_per_image[1][1].point3d_index.has_value());
  EXPECT_FALSE(r.keypoints_per_image[1][2].point3d_index.has_value());  // point 5 does not exist
  using Track = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // Image id 10 is b.jpg, sorted to position 1, so point 77 keeps (1, 0) and loses the observation
  // by image 99.
  EXPECT_EQ(r.tracks, (std::vector<Track>{{{1, 0}}, {}}));
  EXPECT_EQ(r.colors_rgb[0], (std::array<std::uint8_t, 3>{9, 8, 7}));

  // rigs.bin alone: rigs present, frames absent. An IMU reference sensor is dropped, as are IMU sensors.
  Bytes rigs;
  // Rig 1 has a reference of type 1 (IMU), id 5, and camera id 3 without a pose. The reference is
  // dropped, and camera id 3 becomes position 0.
  rigs.u64(2).u32(1).u32(2).i32(1).u32(5).i32(0).u32(3).u8(0);
  // Rig 2 has camera id 3 as reference, then an IMU, which is dropped, and camera id 42, which no
  // camera has; that id is passed through unchanged.
  rigs.u32(2).u32(3).i32(0).u32(3).i32(1).u32(1).u8(0).i32(0).u32(42).u8(0);
  write_bytes(dir / "rigs.bin", rigs.data);
  auto with_rigs = read_colmap_binary(dir.path()).value();
  ASSERT_TRUE(with_rigs.rigs.has_value());
  EXPECT_FALSE(with_rigs.frames.has_value());
  const auto& rr = *with_rigs.rigs;
  EXPECT_FALSE(rr[0].ref_sensor.has_value());
  EXPECT_EQ(rr[0].sensors, (std::vector<ColmapRigSensor>{{ColmapSensorType::Camera, 0, std::nullopt}}));
  EXPECT_EQ(rr[1].ref_sensor->second, 0u);
  EXPECT_EQ(rr[1].sensors, (std::vector<ColmapRigSensor>{{ColmapSensorType::Camera, 42, std::nullopt}}));

  Bytes frames;
  frames.u64(1).u32(8).u32(2);
  for (double v : {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}) frames.f64(v);
  // Three data ids: camera 3 with image id 20, which is a.jpg at position 0; an IMU entry, which
  // is dropped; and camera 3 with the unknown image id 555, which stays 555.
  frames.u32(3).i32(0).u32(3).u64(20).i32(1).u32(1).u64(10).i32(0).u32(3).u64(555);
  write_bytes(dir / "frames.bin", frames.data);
  const auto with_frames = read_colmap_binary(dir.path()).value();
  EXPECT_EQ(
      (*with_frames.frames)[0].data_ids,
      (std::vector<ColmapDataId>{{ColmapSensorType::Camera, 0, 0}, {ColmapSensorType::Camera, 0, 555}}));
}

TEST(ColmapBinaryReader, Refusals) {
  struct Case {
    const char* what;
    Bytes cameras, images, points;
    std::string message;
  };
  const auto one_camera = [](std::int32_t model, std::uint64_t width) {
    Bytes b;
    b.u64(1).u32(3).i32(model).u64(width).u64(480).f64(500).f64(501).f64(320).f64(240);
    return b;
  };
  const auto images_of = [](std::uint32_t camera_id, std::vector<std::uint64_t> ids) {
    Bytes b;
    b.u64(1);
    image_record(b, 1, camera_id, "a.jpg", ids);
    return b;
  };
  Bytes no_points;
  no_points.u64(0);
  Bytes truncated_points;
  // The file ends within the position of its first point.
  truncated_points.u64(1).u64(1).f64(0);
  Bytes huge_images;
  // A count of 2^60 cannot be backed by a file of about 100 bytes. The reader has to report the
  // end of the file, not try to allocate storage for that many images.
  huge_images.u64(std::uint64_t{1} << 60);
  while (huge_images.data.size() < 100) huge_images.u8(0);
  Bytes past_keypoints;
  // The single observation names image id 1 and keypoint 2, while the image made for this case has
  // two keypoints, so 1 is the last valid index.
  past_keypoints.u64(1).u64(1).f64(0).f64(0).f64(0).u8(0).u8(0).u8(0).f64(0).u64(1).u32(1).u32(2);
  Bytes bad_name;
  bad_name.u64(1);
  // The byte 0xff never occurs in UTF-8. It follows the letter a, so the message names byte 1; the
  // dot ends the hex escape.
  image_record(bad_name, 1, 3, std::string("a\xff.jpg"), {});
  const std::string eof = "I/O error: unexpected end of file";
  std::vector<Case> cases;
  cases.push_back(
      {"model id 7", one_camera(7, 640), images_of(3, {}), no_points, "Unknown camera model ID: 7"});
  // The width is 2^32 + 640 = 4294967936. Cut to 32 bits it would be a plausible 640, so the range
  // has to be checked before narrowing.
  cases.push_back({"wide camera", one_camera(1, (std::uint64_t{1} << 32) + 640), images_of(3, {}), no_points,
                   "Invalid data: Camera 3 size 4294967936x480 exceeds 4294967295 pixels"});
  cases.push_back({"huge image count", one_camera(1, 640), huge_images, no_points, eof});
  cases.push_back({"unknown camera", one_camera(1, 640), images_of(4, {}), no_points,
                   "Invalid data: Image 'a.jpg' references unknown camera_id 4"});
  // Both faults are present: an unknown camera id and a cut-off points file. Expecting the
  // end-of-file error fixes the order: points3D.bin is read before the camera references of the
  // images are checked.
  cases.push_back({"truncation reported first", one_camera(1, 640), images_of(4, {}), truncated_points, eof});
  // The message counts points by position, so the point with id 1 is called Point 0.
  cases.push_back({"point2D_idx past keypoints", one_camera(1, 640), images_of(3, {1, 1}), past_keypoints,
                   "Invalid data: Point 0 observes point2D_idx 2 of image 'a.jpg', which has 2 points"});
  cases.push_back({"bad UTF-8", one_camera(1, 640), bad_name, no_points,
                   "Invalid data: Invalid UTF-8 string: invalid UTF-8 sequence at byte 1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_bytes(dir / "cameras.bin", c.cameras.data);
    write_bytes(dir / "images.bin", c.images.data);
    write_bytes(dir / "points3D.bin", c.points.data);
    const auto r = read_colmap_binary(dir.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  TempDir empty;
  // In an empty directory the error names cameras.bin, so that file has to be the first missing
  // one reported.
  EXPECT_EQ(read_colmap_binary(empty.path()).error().message(),
            "Failed to open file '" + (empty / "cameras.bin").string() + "': No such file or directory");
  TempDir bad_sensor;
  write_model(bad_sensor, images_of(3, {}), no_points);
  // The three required files are valid here, so the refusal comes from the sensor type 7 in the
  // optional rigs.bin.
  write_bytes(bad_sensor / "rigs.bin", Bytes{}.u64(1).u32(0).u32(1).i32(7).u32(1).data);
  EXPECT_EQ(read_colmap_binary(bad_sensor.path()).error().message(), "Invalid data: Unknown sensor type: 7");
}

}  // namespace
}  // namespace orvane_colmap::colmap_io
