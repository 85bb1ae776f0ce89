/*
 * Serializes a reconstruction into COLMAP's binary model files: cameras, images, 3D points, rigs
 * and frames. The full write first validates the input, then creates the directory, fills in rigs
 * and frames if the caller gave neither, and hands publish_model a callback that writes one file
 * per index. The put_ functions each write a record count followed by the records, and stop at the
 * first error. Input indexes are zero-based while camera, image and point ids in the files are
 * one-based, so the shift by one happens at the moment of writing. The single-file writers reuse
 * the same put_ functions without the validation step.
 */
#include "orvane_colmap/colmap_io/write.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <unordered_map>

#include "orvane_colmap/colmap_io/binary_file.hpp"
#include "orvane_colmap/colmap_io/model_publish.hpp"

namespace orvane_colmap::colmap_io {

namespace {

// All 64 bits set marks a keypoint that belongs to no 3D point. Point ids are a 32-bit index plus
// 1, so they cannot collide with it.
constexpr std::uint64_t kWrittenInvalidPoint3dId = ~std::uint64_t{0};

// Names both arrays in the error, for example "colors_rgb length 4 != positions_xyz length 5".
std::expected<void, ColmapIoError> length_check(std::size_t got, const char* name, std::size_t want,
                                                const char* reference) {
  if (got == want) return {};
  return std::unexpected(
      ColmapIoError::invalid_data(fmt::format("{} length {} != {} length {}", name, got, reference, want)));
}

// Checks three groups of parallel arrays, per image (n), per point (p) and per track entry (m),
// and then the indexes that link them. Lengths must come first, because the loops below index one
// array by the size of another.
std::expected<void, ColmapIoError> validate(const ColmapBinaryWriteInput& in) {
  const std::size_t n = in.image_names.size();
  const std::size_t p = in.positions_xyz.size();
  const std::size_t m = in.track_image_indexes.size();
  COLMAP_TRY_VOID(length_check(in.camera_indexes.size(), "camera_indexes", n, "image_names"));
  COLMAP_TRY_VOID(length_check(in.quaternions_wxyz.size(), "quaternions_wxyz", n, "image_names"));
  COLMAP_TRY_VOID(length_check(in.translations_xyz.size(), "translations_xyz", n, "image_names"));
  COLMAP_TRY_VOID(length_check(in.keypoints_per_image.size(), "keypoints_per_image", n, "image_names"));
  COLMAP_TRY_VOID(length_check(in.colors_rgb.size(), "colors_rgb", p, "positions_xyz"));
  COLMAP_TRY_VOID(length_check(in.reprojection_errors.size(), "reprojection_errors", p, "positions_xyz"));
  COLMAP_TRY_VOID(
      length_check(in.track_feature_indexes.size(), "track_feature_indexes", m, "track_image_indexes"));
  COLMAP_TRY_VOID(
      length_check(in.track_point3d_indexes.size(), "track_point3d_indexes", m, "track_image_indexes"));

  // Models and indexes are checked here too, so that a refused model leaves no half-written directory.
  for (const ZuvoCamera& camera : in.cameras) {
    // These results are thrown away; put_cameras computes them again. Here they only show that the
    // model name is known and that no required parameter is missing.
    COLMAP_TRY_VOID(colmap_model_id(camera.model));
    COLMAP_TRY_VOID(camera_params_to_array(camera));
  }
  for (std::size_t j = 0; j < n; ++j) {
    // Also refuses images when there are no cameras, since no index is below 0.
    if (in.camera_indexes[j] >= in.cameras.size()) {
      return std::unexpected(
          ColmapIoError::invalid_data(fmt::format("camera_indexes[{}] = {} is out of range for {} cameras", j,
                                                  in.camera_indexes[j], in.cameras.size())));
    }
    // The name is written with a terminating zero and no length, so a zero byte inside it would
    // end the name early for a reader and shift whatever follows.
    if (in.image_names[j].find('\0') != std::string::npos) {
      return std::unexpected(
          ColmapIoError::invalid_data(fmt::format("Image name at index {} contains a zero byte", j)));
    }
  }
  for (std::size_t k = 0; k < m; ++k) {
    const std::uint32_t image = in.track_image_indexes[k];
    const std::uint32_t feature = in.track_feature_indexes[k];
    const std::uint32_t point = in.track_point3d_indexes[k];
    // Must precede the feature check, which uses image to pick the keypoint list.
    if (image >= n) {
      return std::unexpected(ColmapIoError::invalid_data(
          fmt::format("track_image_indexes[{}] = {} is out of range for {} images", k, image, n)));
    }
    // Feature indexes count within their own image: with 10 keypoints in image 2, feature 10 is
    // refused even if another image has more.
    if (feature >= in.keypoints_per_image[image].size()) {
      return std::unexpected(ColmapIoError::invalid_data(
          fmt::format("track_feature_indexes[{}] = {} is out of range for the {} keypoints of image {}", k,
                      feature, in.keypoints_per_image[image].size(), image)));
    }
    if (point >= p) {
      return std::unexpected(ColmapIoError::invalid_data(
          fmt::format("track_point3d_indexes[{}] = {} is out of range for {} points", k, point, p)));
    }
  }
  return {};
}

// No parameter count is stored, so a reader has to derive it from the model id. This is why the
// array must have exactly the length of the model's table row.
std::expected<void, ColmapIoError> put_cameras(BinaryWriter& out, const ColmapBinaryWriteInput& in) {
  COLMAP_TRY_VOID(out.put<std::uint64_t>(in.cameras.size()));
  for (std::size_t i = 0; i < in.cameras.size(); ++i) {
    const ZuvoCamera& camera = in.cameras[i];
    // Both conversions run before the first byte of the record. EQUIDISTANT_FISHEYE leaves here as
    // id 8 with four values, the same shape as SIMPLE_RADIAL_FISHEYE.
    COLMAP_TRY(model_id, colmap_model_id(camera.model));
    COLMAP_TRY(params, camera_params_to_array(camera));
    COLMAP_TRY_VOID(out.put<std::uint32_t>(static_cast<std::uint32_t>(i + 1)));
    COLMAP_TRY_VOID(out.put<std::int32_t>(model_id));
    COLMAP_TRY_VOID(out.put<std::uint64_t>(camera.width));
    COLMAP_TRY_VOID(out.put<std::uint64_t>(camera.height));
    COLMAP_TRY_VOID(out.write_bytes(params.data(), params.size() * sizeof(double)));
  }
  return {};
}

// Packs the image into the high half and the feature into the low half, so distinct pairs give
// distinct keys: image 2, feature 5 gives 2 * 2^32 + 5 = 8589934597. The widening must come before
// the shift, as shifting a 32-bit value by 32 is undefined.
std::uint64_t observation_key(std::uint32_t image, std::uint32_t feature) {
  return (std::uint64_t{image} << 32) | feature;
}

// Turns the track list into a map first, so that each keypoint finds its 3D point with one lookup
// instead of a scan over all tracks.
std::expected<void, ColmapIoError> put_images(BinaryWriter& out, const ColmapBinaryWriteInput& in) {
  std::unordered_map<std::uint64_t, std::uint32_t> observed;
  observed.reserve(in.track_image_indexes.size());
  // If the same image and feature occur twice, the later entry wins, because a keypoint record has
  // room for one point id.
  for (std::size_t k = 0; k < in.track_image_indexes.size(); ++k)
    observed[observation_key(in.track_image_indexes[k], in.track_feature_indexes[k])] =
        in.track_point3d_indexes[k];

  COLMAP_TRY_VOID(out.put<std::uint64_t>(in.image_names.size()));
  for (std::size_t j = 0; j < in.image_names.size(); ++j) {
    COLMAP_TRY_VOID(out.put<std::uint32_t>(static_cast<std::uint32_t>(j + 1)));
    COLMAP_TRY_VOID(out.write_bytes(in.quaternions_wxyz[j].data(), 4 * sizeof(double)));
    COLMAP_TRY_VOID(out.write_bytes(in.translations_xyz[j].data(), 3 * sizeof(double)));
    COLMAP_TRY_VOID(out.put<std::uint32_t>(in.camera_indexes[j] + 1));
    // The extra byte is the zero that std::string guarantees after its last character; it marks
    // the end of the name in the file.
    COLMAP_TRY_VOID(out.write_bytes(in.image_names[j].data(), in.image_names[j].size() + 1));
    const auto& keypoints = in.keypoints_per_image[j];
    COLMAP_TRY_VOID(out.put<std::uint64_t>(keypoints.size()));
    for (std::size_t k = 0; k < keypoints.size(); ++k) {
      COLMAP_TRY_VOID(out.write_bytes(keypoints[k].data(), 2 * sizeof(double)));
      const auto it =
          observed.find(observation_key(static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(k)));
      // The stored point index is widened before 1 is added, so the largest 32-bit index cannot
      // wrap to 0. Point index 0 is written as 1, and a keypoint without a track gets the invalid
      // id.
      COLMAP_TRY_VOID(
          out.put<std::uint64_t>(it == observed.end() ? kWrittenInvalidPoint3dId : std::uint64_t{it->second} + 1));
    }
  }
  return {};
}

// Groups the track entries by point first, because each point record needs its track length ahead
// of its elements. The groups hold positions in the track arrays and keep the input order.
std::expected<void, ColmapIoError> put_points3d(BinaryWriter& out, const ColmapBinaryWriteInput& in) {
  const std::size_t p = in.positions_xyz.size();
  std::vector<std::vector<std::size_t>> by_point(p);
  for (std::size_t k = 0; k < in.track_point3d_indexes.size(); ++k) {
    const std::uint32_t point = in.track_point3d_indexes[k];
    // write_points3d_bin gets here without validate, so an entry that names no existing point is
    // left out instead of indexing past by_point.
    if (point < p) by_point[point].push_back(k);
  }
  COLMAP_TRY_VOID(out.put<std::uint64_t>(p));
  for (std::size_t i = 0; i < p; ++i) {
    COLMAP_TRY_VOID(out.put<std::uint64_t>(i + 1));
    COLMAP_TRY_VOID(out.write_bytes(in.positions_xyz[i].data(), 3 * sizeof(double)));
    COLMAP_TRY_VOID(out.write_bytes(in.colors_rgb[i].data(), 3));
    COLMAP_TRY_VOID(out.put<double>(in.reprojection_errors[i]));
    COLMAP_TRY_VOID(out.put<std::uint64_t>(by_point[i].size()));
    for (const std::size_t k : by_point[i]) {
      // Only the image number is shifted. The feature stays zero-based because it is a position in
      // the image's keypoint list, not an id: image 0, feature 5 is written as 1, 5.
      COLMAP_TRY_VOID(out.put<std::uint32_t>(in.track_image_indexes[k] + 1));
      COLMAP_TRY_VOID(out.put<std::uint32_t>(in.track_feature_indexes[k]));
    }
  }
  return {};
}

// Rig and sensor ids are written as given, without the shift by one used for cameras and images.
std::expected<void, ColmapIoError> put_rigs(BinaryWriter& out, std::span<const ColmapRig> rigs) {
  COLMAP_TRY_VOID(out.put<std::uint64_t>(rigs.size()));
  for (const ColmapRig& rig : rigs) {
    COLMAP_TRY_VOID(out.put<std::uint32_t>(rig.rig_id));
    // A rig without a reference sensor is just its id and a sensor count of 0. The record ends
    // there, and entries in rig.sensors are not written.
    if (!rig.ref_sensor) {
      COLMAP_TRY_VOID(out.put<std::uint32_t>(0));
      continue;
    }
    // The count includes the reference sensor, so a reference plus two others is written as 3. The
    // reference comes first and has no pose flag or pose.
    COLMAP_TRY_VOID(out.put<std::uint32_t>(static_cast<std::uint32_t>(rig.sensors.size() + 1)));
    COLMAP_TRY_VOID(out.put<std::int32_t>(rig.ref_sensor->first.code()));
    COLMAP_TRY_VOID(out.put<std::uint32_t>(rig.ref_sensor->second));
    for (const ColmapRigSensor& s : rig.sensors) {
      COLMAP_TRY_VOID(out.put<std::int32_t>(s.sensor_type.code()));
      COLMAP_TRY_VOID(out.put<std::uint32_t>(s.sensor_id));
      // The flag byte tells a reader whether seven doubles follow; without it the optional pose
      // would make the record length ambiguous.
      COLMAP_TRY_VOID(out.put<std::uint8_t>(s.sensor_from_rig ? 1 : 0));
      if (s.sensor_from_rig) COLMAP_TRY_VOID(out.write_bytes(s.sensor_from_rig->data(), 7 * sizeof(double)));
    }
  }
  return {};
}

// The pose has a fixed size and is always present, so unlike a rig sensor it needs no flag. The
// data id count comes before the entries, and a frame without any is written with count 0.
std::expected<void, ColmapIoError> put_frames(BinaryWriter& out, std::span<const ColmapFrame> frames) {
  COLMAP_TRY_VOID(out.put<std::uint64_t>(frames.size()));
  for (const ColmapFrame& frame : frames) {
    COLMAP_TRY_VOID(out.put<std::uint32_t>(frame.frame_id));
    COLMAP_TRY_VOID(out.put<std::uint32_t>(frame.rig_id));
    COLMAP_TRY_VOID(out.write_bytes(frame.rig_from_world.data(), 7 * sizeof(double)));
    COLMAP_TRY_VOID(out.put<std::uint32_t>(static_cast<std::uint32_t>(frame.data_ids.size())));
    for (const ColmapDataId& d : frame.data_ids) {
      COLMAP_TRY_VOID(out.put<std::int32_t>(d.sensor_type.code()));
      COLMAP_TRY_VOID(out.put<std::uint32_t>(d.sensor_id));
      COLMAP_TRY_VOID(out.put<std::uint64_t>(d.data_id));
    }
  }
  return {};
}

}  // namespace

// Skips validate, so the caller must supply colors and errors for each position, and image and
// feature indexes for each track entry.
std::expected<void, ColmapIoError> write_points3d_bin(const std::filesystem::path& path,
                                                      const ColmapBinaryWriteInput& input) {
  return write_file_atomically(path, [&](BinaryWriter& out) { return put_points3d(out, input); });
}

std::expected<void, ColmapIoError> write_rigs_bin(const std::filesystem::path& path,
                                                  std::span<const ColmapRig> rigs) {
  return write_file_atomically(path, [&](BinaryWriter& out) { return put_rigs(out, rigs); });
}

std::expected<void, ColmapIoError> write_frames_bin(const std::filesystem::path& path,
                                                    std::span<const ColmapFrame> frames) {
  return write_file_atomically(path, [&](BinaryWriter& out) { return put_frames(out, frames); });
}

// Relies on the per-image arrays having equal lengths, which validate establishes in the full
// write. As an example, image 4 taken with camera index 2 gives frame 4 on rig 2, with sensor id 3
// and data id 5.
std::pair<std::vector<ColmapRig>, std::vector<ColmapFrame>> implicit_rigs_frames(
    const ColmapBinaryWriteInput& in) {
  std::vector<ColmapRig> rigs;
  rigs.reserve(in.cameras.size());
  for (std::size_t i = 0; i < in.cameras.size(); ++i) {
    ColmapRig rig;
    rig.rig_id = static_cast<std::uint32_t>(i);
    // The rig id is the zero-based camera index, but the sensor id must be the one-based camera id
    // that put_cameras writes.
    rig.ref_sensor = std::pair{ColmapSensorType(ColmapSensorType::Camera), static_cast<std::uint32_t>(i + 1)};
    rigs.push_back(std::move(rig));
  }
  std::vector<ColmapFrame> frames;
  frames.reserve(in.image_names.size());
  for (std::size_t j = 0; j < in.image_names.size(); ++j) {
    ColmapFrame frame;
    frame.frame_id = static_cast<std::uint32_t>(j);
    // The camera index serves directly as the rig id because rig i was built above for camera i.
    frame.rig_id = in.camera_indexes[j];
    const auto& q = in.quaternions_wxyz[j];
    const auto& t = in.translations_xyz[j];
    // The camera is the rig's reference sensor, so the image pose can be used as the frame pose
    // unchanged: quaternion first, then translation.
    frame.rig_from_world = {q[0], q[1], q[2], q[3], t[0], t[1], t[2]};
    frame.data_ids.push_back(ColmapDataId{ColmapSensorType::Camera, in.camera_indexes[j] + 1, j + 1});
    frames.push_back(std::move(frame));
  }
  return {std::move(rigs), std::move(frames)};
}

std::expected<void, ColmapIoError> write_colmap_binary(const std::filesystem::path& dir,
                                                       const ColmapBinaryWriteInput& input) {
  // Has to stay first: the put_ functions index the arrays without further length checks, and a
  // refused model should not even create the directory.
  COLMAP_TRY_VOID(validate(input));
  std::error_code ec;
  // An existing directory is not an error here, so writing over an earlier model takes the same
  // path.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ColmapIoError::io_error(orvane_archive_io::IoError::from_errno(ec.value())));

  std::vector<ColmapRig> rigs;
  std::vector<ColmapFrame> frames;
  // Defaults are built only when both are absent. If just one is given, the other stays empty and
  // its file holds a zero count, so supplied frames are never paired with made-up rigs.
  if (input.rigs == nullptr && input.frames == nullptr) {
    std::tie(rigs, frames) = implicit_rigs_frames(input);
  } else {
    if (input.rigs != nullptr) rigs = *input.rigs;
    if (input.frames != nullptr) frames = *input.frames;
  }
  // The files in the order of kModelFileNames.
  return publish_model(dir, [&](std::size_t index, BinaryWriter& out) -> std::expected<void, ColmapIoError> {
    // The case numbers must stay in step with the file name order, or contents would end up under
    // the wrong name. The callback refers to the local rigs and frames, which live until
    // publish_model returns.
    switch (index) {
      case 0:
        return put_cameras(out, input);
      case 1:
        return put_images(out, input);
      case 2:
        return put_points3d(out, input);
      case 3:
        return put_rigs(out, rigs);
      default:
        return put_frames(out, frames);
    }
  });
}

}  // namespace orvane_colmap::colmap_io
