/*
 * Reads a COLMAP binary model and replaces the ids in its files with positions in dense lists. The
 * helpers each parse one already opened file front to back into raw records, and the first error
 * ends the read and is returned. read_colmap_binary then joins the records: the camera map
 * resolves the images, the point map resolves the keypoints, and the image map, built after
 * sorting by name, resolves tracks and frames. That order matters, because each step needs the
 * maps of the ones before it.
 */
#include "orvane_colmap/colmap_io/read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <system_error>
#include <unordered_map>

#include "orvane_colmap/colmap_io/binary_file.hpp"
#include "orvane_colmap/colmap_io/model_commit.hpp"

namespace orvane_colmap::colmap_io {

namespace {

// All bits set is the id stored for a keypoint that belongs to no 3D point.
constexpr std::uint64_t kInvalidPoint3dId = ~std::uint64_t{0};

// An image as stored, with file ids. They can be resolved only once the points are read and the
// images sorted.
struct RawImage {
  std::uint32_t image_id = 0;
  std::uint32_t camera_id = 0;
  std::string name;
  std::array<double, 4> q{};
  std::array<double, 3> t{};
  std::vector<std::pair<std::array<double, 2>, std::uint64_t>> points;
};

// A reservation no larger than the file could hold.
std::size_t capped(std::uint64_t count, std::uint64_t size, std::uint64_t min_record) {
  // A count is read from the file and may be absurd: 2^60 images claimed by a 730-byte file
  // reserve 730 / 73 = 10 entries. The loops still run to the stored count, so such a file ends in
  // a read error and not in a huge allocation.
  return static_cast<std::size_t>(std::min(count, size / min_record));
}

// The byte index of the first invalid UTF-8 sequence, or nothing when `s` is valid.
std::optional<std::size_t> invalid_utf8_at(const std::string& s) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // checks below.
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = b[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // 0xC0 and 0xC1 are left out because they could only begin an overlong form of an ASCII
      // character.
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      // A continuation byte without a lead, or a byte that no UTF-8 sequence starts with.
      return i;
    }
    // The sequence is cut off by the end of the string. As in the other failures, the index
    // returned is that of its first byte.
    if (i + len > n) return i;
    for (std::size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return i;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Refuses values that fit a shorter sequence, surrogates and values above 0x10FFFF. ED A0 80,
    // for example, has well-formed bytes but decodes to 0xD800.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return i;
    i += len;
  }
  return std::nullopt;
}

using Opened = std::expected<BinaryReader, ColmapIoError>;

// Fills `camera_map` from file id to position in the returned list. If an id occurs twice both
// cameras stay in the list and the id leads to the later one.
std::expected<std::vector<ZuvoCamera>, ColmapIoError> read_cameras(
    Opened opened, std::unordered_map<std::uint32_t, std::uint32_t>& camera_map) {
  // A file that could not be opened arrives here as an error and is passed on.
  COLMAP_TRY(in, std::move(opened));
  COLMAP_TRY(count, in.read<std::uint64_t>());
  std::vector<ZuvoCamera> cameras;
  // 24 bytes are the fixed part of a record: two 4-byte fields and two 8-byte ones, before the
  // parameters.
  cameras.reserve(capped(count, in.size(), 24));
  for (std::uint64_t c = 0; c < count; ++c) {
    COLMAP_TRY(camera_id, in.read<std::uint32_t>());
    COLMAP_TRY(model_id, in.read<std::int32_t>());
    COLMAP_TRY(width, in.read<std::uint64_t>());
    COLMAP_TRY(height, in.read<std::uint64_t>());
    const ColmapModel* model = find_colmap_model(model_id);
    // The model decides how many parameters follow, so without it the start of the next camera
    // cannot be found.
    if (model == nullptr) return std::unexpected(ColmapIoError::unknown_model_id(model_id));
    // A size that does not fit the camera record would be silently cut, so it is refused.
    if (width > 0xFFFFFFFFu || height > 0xFFFFFFFFu) {
      return std::unexpected(ColmapIoError::invalid_data(
          fmt::format("Camera {} size {}x{} exceeds 4294967295 pixels", camera_id, width, height)));
    }
    std::vector<double> params(model->params.size());
    COLMAP_TRY_VOID(in.read_bytes(params.data(), params.size() * sizeof(double)));
    COLMAP_TRY(named, camera_params_from_array(model->name, params));
    ZuvoCamera camera;
    camera.model = std::string(model->name);
    camera.width = static_cast<std::uint32_t>(width);
    camera.height = static_cast<std::uint32_t>(height);
    camera.parameters = std::move(named);
    // Must come before the push_back, while the size is still the position this camera will get.
    camera_map[camera_id] = static_cast<std::uint32_t>(cameras.size());
    cameras.push_back(claim_native_camera_model(std::move(camera)));
  }
  return cameras;
}

std::expected<std::vector<RawImage>, ColmapIoError> read_images(Opened opened) {
  COLMAP_TRY(in, std::move(opened));
  COLMAP_TRY(count, in.read<std::uint64_t>());
  std::vector<RawImage> images;
  // 73 is the smallest record: id 4, rotation 32, translation 24, camera id 4, the zero of an
  // empty name 1, point count 8.
  images.reserve(capped(count, in.size(), 73));
  for (std::uint64_t k = 0; k < count; ++k) {
    RawImage image;
    COLMAP_TRY(image_id, in.read<std::uint32_t>());
    image.image_id = image_id;
    COLMAP_TRY_VOID(in.read_bytes(image.q.data(), sizeof(image.q)));
    COLMAP_TRY_VOID(in.read_bytes(image.t.data(), sizeof(image.t)));
    COLMAP_TRY(camera_id, in.read<std::uint32_t>());
    image.camera_id = camera_id;
    COLMAP_TRY(name, in.read_until_zero());
    if (const auto bad = invalid_utf8_at(name)) {
      return std::unexpected(ColmapIoError::invalid_data(
          fmt::format("Invalid UTF-8 string: invalid UTF-8 sequence at byte {}", *bad)));
    }
    image.name = std::move(name);
    COLMAP_TRY(point_count, in.read<std::uint64_t>());
    // Each point takes 24 bytes, two doubles and an 8-byte id.
    image.points.reserve(capped(point_count, in.size(), 24));
    for (std::uint64_t p = 0; p < point_count; ++p) {
      std::array<double, 2> xy{};
      COLMAP_TRY_VOID(in.read_bytes(xy.data(), sizeof(xy)));
      COLMAP_TRY(point3d_id, in.read<std::uint64_t>());
      image.points.emplace_back(xy, point3d_id);
    }
    images.push_back(std::move(image));
  }
  return images;
}

// The four lists run in parallel, one entry per point in file order; `map` leads from a point's
// file id to its place in them.
struct RawPoints {
  std::vector<std::array<double, 3>> positions;
  std::vector<std::array<std::uint8_t, 3>> colors;
  std::vector<double> errors;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> tracks;  // (image_id, point2D_idx)
  std::unordered_map<std::uint64_t, std::uint32_t> map;
};

std::expected<RawPoints, ColmapIoError> read_points(Opened opened) {
  COLMAP_TRY(in, std::move(opened));
  COLMAP_TRY(count, in.read<std::uint64_t>());
  RawPoints out;
  // 51 is a point with an empty track: id 8, position 24, colour 3, error 8, track length 8.
  const std::size_t reserve = capped(count, in.size(), 51);
  out.positions.reserve(reserve);
  out.colors.reserve(reserve);
  out.errors.reserve(reserve);
  out.tracks.reserve(reserve);
  out.map.reserve(reserve);
  for (std::uint64_t k = 0; k < count; ++k) {
    COLMAP_TRY(point_id, in.read<std::uint64_t>());
    std::array<double, 3> xyz{};
    COLMAP_TRY_VOID(in.read_bytes(xyz.data(), sizeof(xyz)));
    std::array<std::uint8_t, 3> rgb{};
    COLMAP_TRY_VOID(in.read_bytes(rgb.data(), sizeof(rgb)));
    COLMAP_TRY(error, in.read<double>());
    COLMAP_TRY(length, in.read<std::uint64_t>());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> track;
    track.reserve(capped(length, in.size(), 8));
    for (std::uint64_t e = 0; e < length; ++e) {
      COLMAP_TRY(image_id, in.read<std::uint32_t>());
      COLMAP_TRY(point2d_idx, in.read<std::uint32_t>());
      track.emplace_back(image_id, point2d_idx);
    }
    // A repeated id leads to the last point stored under it; the earlier one keeps its place in
    // the lists.
    out.map[point_id] = static_cast<std::uint32_t>(out.positions.size());
    out.positions.push_back(xyz);
    out.colors.push_back(rgb);
    out.errors.push_back(error);
    out.tracks.push_back(std::move(track));
  }
  return out;
}

std::expected<Pose7, ColmapIoError> read_pose(BinaryReader& in) {
  Pose7 pose{};
  COLMAP_TRY_VOID(in.read_bytes(pose.data(), sizeof(pose)));
  return pose;
}

std::expected<ColmapSensorType, ColmapIoError> read_sensor_type(BinaryReader& in) {
  COLMAP_TRY(code, in.read<std::int32_t>());
  return ColmapSensorType::from_i32(code);
}

std::expected<std::vector<ColmapRig>, ColmapIoError> read_rigs(Opened opened) {
  COLMAP_TRY(in, std::move(opened));
  COLMAP_TRY(count, in.read<std::uint64_t>());
  std::vector<ColmapRig> rigs;
  // A rig without sensors is just its id and a sensor count, 8 bytes.
  rigs.reserve(capped(count, in.size(), 8));
  for (std::uint64_t k = 0; k < count; ++k) {
    ColmapRig rig;
    COLMAP_TRY(rig_id, in.read<std::uint32_t>());
    rig.rig_id = rig_id;
    COLMAP_TRY(sensor_count, in.read<std::uint32_t>());
    // The count includes the reference sensor, which comes first and has no pose: a count of 3
    // means the reference and two others. For 0 nothing follows, and the check also keeps
    // `sensor_count - 1` from wrapping around.
    if (sensor_count > 0) {
      COLMAP_TRY(ref_type, read_sensor_type(in));
      COLMAP_TRY(ref_id, in.read<std::uint32_t>());
      rig.ref_sensor = std::pair{ref_type, ref_id};
      rig.sensors.reserve(capped(sensor_count - 1, in.size(), 9));
      for (std::uint32_t s = 1; s < sensor_count; ++s) {
        ColmapRigSensor sensor;
        COLMAP_TRY(type, read_sensor_type(in));
        COLMAP_TRY(id, in.read<std::uint32_t>());
        COLMAP_TRY(has_pose, in.read<std::uint8_t>());
        sensor.sensor_type = type;
        sensor.sensor_id = id;
        // The pose bytes are present only when the flag is set, so reading them regardless would
        // shift all that follows.
        if (has_pose != 0) {
          COLMAP_TRY(pose, read_pose(in));
          sensor.sensor_from_rig = pose;
        }
        rig.sensors.push_back(sensor);
      }
    }
    rigs.push_back(std::move(rig));
  }
  return rigs;
}

std::expected<std::vector<ColmapFrame>, ColmapIoError> read_frames(Opened opened) {
  COLMAP_TRY(in, std::move(opened));
  COLMAP_TRY(count, in.read<std::uint64_t>());
  std::vector<ColmapFrame> frames;
  // 68 is a frame without data: two ids 8, pose 56, data count 4. Each data id below adds 16.
  frames.reserve(capped(count, in.size(), 68));
  for (std::uint64_t k = 0; k < count; ++k) {
    ColmapFrame frame;
    COLMAP_TRY(frame_id, in.read<std::uint32_t>());
    COLMAP_TRY(rig_id, in.read<std::uint32_t>());
    COLMAP_TRY(pose, read_pose(in));
    COLMAP_TRY(data_count, in.read<std::uint32_t>());
    frame.frame_id = frame_id;
    frame.rig_id = rig_id;
    frame.rig_from_world = pose;
    frame.data_ids.reserve(capped(data_count, in.size(), 16));
    for (std::uint32_t d = 0; d < data_count; ++d) {
      COLMAP_TRY(type, read_sensor_type(in));
      COLMAP_TRY(sensor_id, in.read<std::uint32_t>());
      COLMAP_TRY(data_id, in.read<std::uint64_t>());
      frame.data_ids.push_back(ColmapDataId{type, sensor_id, data_id});
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace

std::expected<ColmapBinaryReconstruction, ColmapIoError> read_colmap_binary(
    const std::filesystem::path& dir) {
  // All five are opened at once, so that they come from one model even while a writer publishes another.
  ModelFiles files = open_model_files(dir);
  std::unordered_map<std::uint32_t, std::uint32_t> camera_map;
  ColmapBinaryReconstruction out;
  COLMAP_TRY(cameras, read_cameras(std::move(*files.files[0]), camera_map));
  out.cameras = std::move(cameras);
  COLMAP_TRY(images, read_images(std::move(*files.files[1])));
  COLMAP_TRY(points, read_points(std::move(*files.files[2])));

  // Sorts positions instead of the images: files holding "b" then "a" give {1, 0}, so order[pos]
  // is the place in the file of the image that ends up at `pos`. Equal names keep their file
  // order.
  std::vector<std::size_t> order(images.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return images[a].name < images[b].name; });

  const std::size_t n = images.size();
  out.image_names.reserve(n);
  out.camera_indexes.reserve(n);
  out.quaternions_wxyz.reserve(n);
  out.translations_xyz.reserve(n);
  out.keypoints_per_image.reserve(n);
  std::unordered_map<std::uint32_t, std::uint32_t> image_map;
  image_map.reserve(n);
  for (std::size_t pos = 0; pos < n; ++pos) {
    RawImage& image = images[order[pos]];
    // Each image needs a valid camera position, so an unknown camera id fails the whole read.
    const auto cam = camera_map.find(image.camera_id);
    if (cam == camera_map.end()) {
      return std::unexpected(ColmapIoError::invalid_data(
          fmt::format("Image '{}' references unknown camera_id {}", image.name, image.camera_id)));
    }
    out.camera_indexes.push_back(cam->second);
    out.quaternions_wxyz.push_back(image.q);
    out.translations_xyz.push_back(image.t);
    std::vector<Keypoint2D> keypoints;
    keypoints.reserve(image.points.size());
    for (const auto& [xy, point_id] : image.points) {
      Keypoint2D kp{xy[0], xy[1], std::nullopt};
      if (point_id != kInvalidPoint3dId) {
        // An id that no point has is not an error; the keypoint stays in the list without a point,
        // because tracks address keypoints by position.
        if (const auto it = points.map.find(point_id); it != points.map.end()) kp.point3d_index = it->second;
      }
      keypoints.push_back(kp);
    }
    out.keypoints_per_image.push_back(std::move(keypoints));
    out.image_names.push_back(std::move(image.name));
    // Holds the position after sorting, which is what tracks and frames must refer to.
    image_map[image.image_id] = static_cast<std::uint32_t>(pos);
  }

  for (std::size_t p = 0; p < points.tracks.size(); ++p) {
    auto& track = points.tracks[p];
    // Filters the track in place. `kept` never runs ahead of the entry being read, so no unread
    // entry is overwritten. Of (7, 0), (9, 4), (8, 2) with no image 9, the first and third remain,
    // with image positions for ids, and `kept` ends at 2.
    std::size_t kept = 0;
    for (const auto& [image_id, point2d_idx] : track) {
      const auto it = image_map.find(image_id);
      if (it == image_map.end()) continue;
      // An observation of a keypoint the image does not have would point outside its list.
      const std::size_t keypoint_count = out.keypoints_per_image[it->second].size();
      // `point2d_idx` counts from 0, so an image with 5 keypoints allows 0 to 4. The message gives
      // the point's position in the list, not its file id.
      if (point2d_idx >= keypoint_count) {
        return std::unexpected(ColmapIoError::invalid_data(
            fmt::format("Point {} observes point2D_idx {} of image '{}', which has {} points", p, point2d_idx,
                        out.image_names[it->second], keypoint_count)));
      }
      track[kept++] = {it->second, point2d_idx};
    }
    // A track may end up empty. Its point still stays, since removing it would shift the positions
    // already stored in the keypoints.
    track.resize(kept);
  }
  out.positions_xyz = std::move(points.positions);
  out.colors_rgb = std::move(points.colors);
  out.reprojection_errors = std::move(points.errors);
  out.tracks = std::move(points.tracks);

  const auto map_camera = [&](std::uint32_t id) {
    const auto it = camera_map.find(id);
    return it == camera_map.end() ? id : it->second;
  };

  // Without the file `rigs` stays unset, which differs from the empty list of a file that holds no
  // rigs.
  if (files.files[3]) {
    COLMAP_TRY(rigs, read_rigs(std::move(*files.files[3])));
    for (ColmapRig& rig : rigs) {
      if (rig.ref_sensor) {
        if (rig.ref_sensor->first == ColmapSensorType::Imu) {
          // Only the reference is dropped; the rig keeps its place and its camera sensors.
          rig.ref_sensor.reset();
        } else {
          rig.ref_sensor->second = map_camera(rig.ref_sensor->second);
        }
      }
      std::vector<ColmapRigSensor> kept;
      for (ColmapRigSensor& s : rig.sensors) {
        if (s.sensor_type != ColmapSensorType::Camera) continue;
        s.sensor_id = map_camera(s.sensor_id);
        kept.push_back(s);
      }
      rig.sensors = std::move(kept);
    }
    out.rigs = std::move(rigs);
  }

  if (files.files[4]) {
    COLMAP_TRY(frames, read_frames(std::move(*files.files[4])));
    for (ColmapFrame& frame : frames) {
      // Rebuilt with the camera entries only; a frame left without any is still kept.
      std::vector<ColmapDataId> kept;
      for (ColmapDataId d : frame.data_ids) {
        if (d.sensor_type != ColmapSensorType::Camera) continue;
        d.sensor_id = map_camera(d.sensor_id);
        if (const auto it = image_map.find(static_cast<std::uint32_t>(d.data_id)); it != image_map.end())
          d.data_id = it->second;
        kept.push_back(d);
      }
      frame.data_ids = std::move(kept);
    }
    out.frames = std::move(frames);
  }
  return out;
}

}  // namespace orvane_colmap::colmap_io
