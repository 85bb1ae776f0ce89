/*
 * Converts rigs and frames between COLMAP structs and the Python rig_frame_data dictionary. On the
 * way to Python, rigs and frames are sorted by id and numbered as dense rows, and the sensors of
 * all rigs are laid end to end in shared arrays that each rig addresses by offset and count. On
 * the way back, those rows are checked and regrouped into rigs and frames, and each frame's pose
 * is taken from one of its images. The structs hold zero-based camera and image positions in the
 * first direction but one-based ids in the second.
 */
#include "orvane_py/io/colmap_rigs_frames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <tuple>

#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/rig_frame.hpp"
#include "orvane_py/io/colmap_args.hpp"
#include "orvane_py/io/io_args.hpp"

namespace orvane_py::io {

namespace h = orvane_py::helpers;
namespace ci = orvane_colmap::colmap_io;
namespace zf = orvane_zuvo_format;

namespace {

// Marks "no row" in the image index arrays. Being the largest uint32, it would fail an ordinary
// range check, so it has to be tested before one.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

}  // namespace

py::object colmap_rigs_frames_to_py(const std::vector<ci::ColmapRig>& rigs,
                                    const std::vector<ci::ColmapFrame>& frames, std::size_t n) {
  // An empty rig list also counts as trivial, because all_of is true for an empty range. The
  // frames are then neither checked nor returned.
  const bool trivial =
      std::all_of(rigs.begin(), rigs.end(), [](const ci::ColmapRig& r) { return r.sensors.empty(); });
  if (trivial) return py::none();

  // Sorts positions instead of the const input. Rig ids {7, 3} give the order {1, 0}, so rig 3
  // becomes row 0 and is named "rig0"; equal ids keep their input order.
  std::vector<std::size_t> rig_order(rigs.size());
  std::iota(rig_order.begin(), rig_order.end(), std::size_t{0});
  std::stable_sort(rig_order.begin(), rig_order.end(),
                   [&](std::size_t a, std::size_t b) { return rigs[a].rig_id < rigs[b].rig_id; });
  zf::RigFrameData out;
  std::map<std::uint32_t, std::uint32_t> rig_row;
  // Keyed by rig, sensor type and sensor id together, since the same camera may sit in several
  // rigs and has a separate row, with its own pose, in each.
  std::map<std::tuple<std::uint32_t, std::int32_t, std::uint32_t>, std::uint32_t> sensor_row;
  std::vector<double> sq, st;
  for (std::size_t r = 0; r < rig_order.size(); ++r) {
    const ci::ColmapRig& rig = rigs[rig_order[r]];
    rig_row[rig.rig_id] = static_cast<std::uint32_t>(r);
    zf::RigDefinition def;
    def.name = fmt::format("rig{}", r);
    // Taken before this rig adds any sensor, so it is the row of its first one. Rigs with 2 and 3
    // sensors get offsets 0 and 2.
    def.sensor_offset = static_cast<std::uint32_t>(out.sensor_camera_indexes.size());
    // Appends one sensor to the index, quaternion and translation arrays together, which keeps row
    // k of all three about the same sensor. The row number is read before the push, while the size
    // still equals the new row.
    const auto add = [&](ci::ColmapSensorType type, std::uint32_t id, const std::optional<ci::Pose7>& pose) {
      // A missing pose is written as the identity: quaternion (1, 0, 0, 0) in w, x, y, z order and
      // zero translation. The way back turns the identity into a missing pose again.
      const ci::Pose7 p = pose.value_or(ci::Pose7{1, 0, 0, 0, 0, 0, 0});
      sensor_row[{rig.rig_id, type.code(), id}] =
          static_cast<std::uint32_t>(out.sensor_camera_indexes.size());
      out.sensor_camera_indexes.push_back(id);
      sq.insert(sq.end(), {p[0], p[1], p[2], p[3]});
      st.insert(st.end(), {p[4], p[5], p[6]});
      def.sensor_names.push_back(fmt::format("sensor{}", def.sensor_names.size()));
    };
    // The reference sensor goes first, so it gets the row at sensor_offset and the name "sensor0".
    // extract_colmap_rigs_frames relies on this order to find it.
    if (rig.ref_sensor) add(rig.ref_sensor->first, rig.ref_sensor->second, std::nullopt);
    for (const ci::ColmapRigSensor& s : rig.sensors) add(s.sensor_type, s.sensor_id, s.sensor_from_rig);
    def.sensor_count = static_cast<std::uint32_t>(def.sensor_names.size());
    def.ref_sensor_name = "sensor0";
    out.rigs_metadata.rigs.push_back(std::move(def));
  }
  const std::size_t s = out.sensor_camera_indexes.size();
  out.rigs_metadata.rig_count = static_cast<std::uint32_t>(rigs.size());
  out.rigs_metadata.sensor_count = static_cast<std::uint32_t>(s);
  // The flat vectors hold 4 and 3 values per sensor, so their lengths match the shapes given here.
  out.sensor_quaternions_wxyz = zf::NdArray<double>({s, 4}, std::move(sq));
  out.sensor_translations_xyz = zf::NdArray<double>({s, 3}, std::move(st));

  std::vector<std::size_t> frame_order(frames.size());
  std::iota(frame_order.begin(), frame_order.end(), std::size_t{0});
  std::stable_sort(frame_order.begin(), frame_order.end(),
                   [&](std::size_t a, std::size_t b) { return frames[a].frame_id < frames[b].frame_id; });
  // Filling with the marker first means an image that no frame names keeps it in both arrays.
  out.image_sensor_indexes.assign(n, kNone);
  out.image_frame_indexes.assign(n, kNone);
  for (std::size_t f = 0; f < frame_order.size(); ++f) {
    const ci::ColmapFrame& frame = frames[frame_order[f]];
    // Uses find because operator[] would insert row 0 for an unknown id and quietly tie the frame
    // to the first rig.
    const auto rig = rig_row.find(frame.rig_id);
    if (rig == rig_row.end())
      h::raise_value_error(
          fmt::format("Frame {} references unknown rig_id {}", frame.frame_id, frame.rig_id));
    out.rig_indexes.push_back(rig->second);
    for (const ci::ColmapDataId& d : frame.data_ids) {
      // data_id is a zero-based image position and indexes both arrays below, so with 3 images 2
      // passes and 3 is refused.
      if (d.data_id >= n)
        h::raise_value_error(
            fmt::format("Frame {} data_id references image index {} but only {} images exist", frame.frame_id,
                        d.data_id, n));
      const auto sensor = sensor_row.find({frame.rig_id, d.sensor_type.code(), d.sensor_id});
      if (sensor == sensor_row.end())
        h::raise_value_error(
            fmt::format("Frame {} data_id references unknown sensor (rig_id={}, type={}, id={})",
                        frame.frame_id, frame.rig_id, d.sensor_type.code(), d.sensor_id));
      // If several frames name the same image, the last one in frame_id order wins. The value
      // stored is the sorted row f, not the frame's own id.
      out.image_sensor_indexes[d.data_id] = sensor->second;
      out.image_frame_indexes[d.data_id] = static_cast<std::uint32_t>(f);
    }
  }
  out.frames_metadata.frame_count = static_cast<std::uint32_t>(out.rig_indexes.size());
  return h::rig_frame_data_to_py(out);
}

// The length of quaternions is taken as the image count, and translations is indexed with the same
// image numbers, so it must be at least as long. Malformed input raises a Python TypeError or
// ValueError, or the error of the key lookup.
std::optional<std::pair<std::vector<ci::ColmapRig>, std::vector<ci::ColmapFrame>>> extract_colmap_rigs_frames(
    const py::dict& data, const std::vector<std::array<double, 4>>& quaternions,
    const std::vector<std::array<double, 3>>& translations) {
  if (!data.contains("rig_frame_data")) return std::nullopt;
  const py::object value = data["rig_frame_data"];
  if (value.is_none()) return std::nullopt;
  if (!py::isinstance<py::dict>(value)) h::raise_type_error("rig_frame_data must be a dict");
  const auto d = py::reinterpret_borrow<py::dict>(value);

  const py::array sensor_cameras = required_array<std::uint32_t>(d, "sensor_camera_indexes", 1);
  const py::array sensor_q = required_array<double>(d, "sensor_quaternions_wxyz", 2);
  const py::array sensor_t = required_array<double>(d, "sensor_translations_xyz", 2);
  const py::array rig_indexes_a = required_array<std::uint32_t>(d, "rig_indexes", 1);
  const py::array image_sensors_a = required_array<std::uint32_t>(d, "image_sensor_indexes", 1);
  const py::array image_frames_a = required_array<std::uint32_t>(d, "image_frame_indexes", 1);
  // Only the one-dimensional index arrays must be contiguous; the layout of the two pose arrays is
  // not checked here.
  for (const py::array* a : {&sensor_cameras, &rig_indexes_a, &image_sensors_a, &image_frames_a})
    require_c_contiguous(*a);

  const py::object rigs_metadata = h::get_item(d, "rigs_metadata");
  if (!py::isinstance<py::dict>(rigs_metadata)) h::raise_type_error("rigs_metadata must be a dict");
  const py::object rig_list = h::get_item(py::reinterpret_borrow<py::dict>(rigs_metadata), "rigs");
  if (!py::isinstance<py::list>(rig_list)) h::raise_type_error("rigs must be a list");

  const auto cameras = h::copy_elements<std::uint32_t>(sensor_cameras);
  const auto rig_indexes = h::copy_elements<std::uint32_t>(rig_indexes_a);
  const auto image_sensors = h::copy_elements<std::uint32_t>(image_sensors_a);
  const auto image_frames = h::copy_elements<std::uint32_t>(image_frames_a);
  const std::size_t s = cameras.size();
  const std::size_t n = quaternions.size();
  // The pose rows of every sensor may be read, so both pose arrays cover all sensors.
  require_rows(sensor_q, "rig_frame_data.sensor_quaternions_wxyz", s);
  require_rows(sensor_t, "rig_frame_data.sensor_translations_xyz", s);
  if (s > 0) {
    require_columns(sensor_q, "rig_frame_data.sensor_quaternions_wxyz", 4);
    require_columns(sensor_t, "rig_frame_data.sensor_translations_xyz", 3);
  }
  const auto q_rows = s > 0 ? leading_rows<4>(sensor_q, s) : std::vector<std::array<double, 4>>{};
  const auto t_rows = s > 0 ? leading_rows<3>(sensor_t, s) : std::vector<std::array<double, 3>>{};
  // Entry i describes image i. A shorter list is accepted and leaves the last images in no frame,
  // while a longer one would index poses that do not exist.
  if (image_sensors.size() > n)
    h::raise_value_error(
        fmt::format("rig_frame_data.image_sensor_indexes has {} entries but only {} images exist",
                    image_sensors.size(), n));
  // The grouping loop reads both lists at the same i, up to the length of image_sensors, so the
  // frame list must reach that far; any surplus is ignored.
  if (image_frames.size() < image_sensors.size())
    h::raise_value_error(
        fmt::format("rig_frame_data.image_frame_indexes has {} entries, fewer than the {} of "
                    "image_sensor_indexes",
                    image_frames.size(), image_sensors.size()));

  std::vector<ci::ColmapRig> rigs;
  // Runs parallel to rigs: both branches of the loop push one entry, so offsets[r] is valid
  // wherever rigs[r] is.
  std::vector<std::uint32_t> offsets;
  const auto list = py::reinterpret_borrow<py::list>(rig_list);
  for (std::size_t r = 0; r < list.size(); ++r) {
    const py::object item = list[r];
    if (!py::isinstance<py::dict>(item)) h::raise_type_error("rig def must be a dict");
    const auto def = py::reinterpret_borrow<py::dict>(item);
    const std::uint32_t count = h::to_u32(h::get_item(def, "sensor_count"));
    const std::uint32_t offset = h::to_u32(h::get_item(def, "sensor_offset"));
    if (count == 0) {
      // A rig without sensors, as the reader gives one back: it owns no sensor row, so its offset
      // (the next rig's first row) names nothing of its own.
      ci::ColmapRig rig;
      rig.rig_id = static_cast<std::uint32_t>(r);
      rigs.push_back(std::move(rig));
      offsets.push_back(offset);
      continue;
    }
    if (offset >= s)
      h::raise_value_error(fmt::format(
          "Rig {} sensor_offset {} out of bounds (sensor_camera_indexes length {})", r, offset, s));
    ci::ColmapRig rig;
    rig.rig_id = static_cast<std::uint32_t>(r);
    // The first row of the rig's range is its reference sensor. Its pose row is not read, because
    // the reference defines the rig's own axes. Camera row 0 becomes camera id 1.
    rig.ref_sensor = std::pair{ci::ColmapSensorType(ci::ColmapSensorType::Camera), cameras[offset] + 1};
    for (std::uint32_t j = 1; j < count; ++j) {
      // Widened before the addition so that a 64-bit size_t cannot wrap around. With offset 2 and
      // count 4, the loop visits rows 3, 4 and 5.
      const std::size_t k = std::size_t{offset} + j;
      if (k >= s)
        h::raise_value_error(
            fmt::format("Rig {} sensor index {} out of bounds (sensor_camera_indexes length {})", r, k, s));
      const auto& q = q_rows[k];
      const auto& t = t_rows[k];
      ci::ColmapRigSensor sensor;
      sensor.sensor_type = ci::ColmapSensorType::Camera;
      sensor.sensor_id = cameras[k] + 1;
      // A pose within 1e-12 of the identity is left unset. The quaternion (-1, 0, 0, 0) is the
      // same rotation but fails the test on q[0], so it is stored as an explicit pose.
      const bool identity = std::abs(q[0] - 1) < 1e-12 && std::abs(q[1]) < 1e-12 && std::abs(q[2]) < 1e-12 &&
                            std::abs(q[3]) < 1e-12 && std::abs(t[0]) < 1e-12 && std::abs(t[1]) < 1e-12 &&
                            std::abs(t[2]) < 1e-12;
      if (!identity) sensor.sensor_from_rig = ci::Pose7{q[0], q[1], q[2], q[3], t[0], t[1], t[2]};
      rig.sensors.push_back(sensor);
    }
    rigs.push_back(std::move(rig));
    offsets.push_back(offset);
  }

  const std::size_t f_count = rig_indexes.size();
  // Groups (sensor row, image) pairs by frame, in ascending image order. A frame that no image
  // names keeps an empty group and is still returned.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> members(f_count);
  for (std::size_t i = 0; i < image_sensors.size(); ++i) {
    const std::uint32_t f = image_frames[i];
    if (f == kNone) continue;  // an image in no frame
    if (f >= f_count)
      h::raise_value_error(
          fmt::format("Image {} has frame index {} but only {} frames exist", i, f, f_count));
    members[f].emplace_back(image_sensors[i], static_cast<std::uint32_t>(i));
  }
  std::vector<ci::ColmapFrame> frames;
  for (std::size_t f = 0; f < f_count; ++f) {
    const std::uint32_t r = rig_indexes[f];
    // This check also guards offsets[r] below, which has the same length as rigs.
    if (r >= rigs.size())
      h::raise_value_error(
          fmt::format("Frame {} references rig index {} but only {} rigs exist", f, r, rigs.size()));
    ci::ColmapFrame frame;
    frame.frame_id = static_cast<std::uint32_t>(f);
    frame.rig_id = r;
    const auto& m = members[f];
    if (!m.empty()) {
      // Looks for the image taken by the rig's reference sensor, whose pose is also the rig's
      // pose. With offset 2 and members (3, 0) and (2, 1), image 1 supplies it. A frame without
      // images keeps the default rig_from_world.
      const auto ref = std::find_if(m.begin(), m.end(), [&](const auto& e) { return e.first == offsets[r]; });
      const std::uint32_t image = ref != m.end() ? ref->second : m.front().second;
      const auto& q = quaternions[image];
      const auto& t = translations[image];
      frame.rig_from_world = {q[0], q[1], q[2], q[3], t[0], t[1], t[2]};
    }
    for (const auto& [sensor, image] : m) {
      // Sensor rows are checked only for images that belong to a frame, so the marker value passes
      // unnoticed for the others.
      if (sensor >= s)
        h::raise_value_error(
            fmt::format("Frame {} references sensor index {} but only {} sensors exist", f, sensor, s));
      // Turns positions into one-based ids: camera index 4 and image 0 become ids 5 and 1. The
      // image number is widened to 64 bits before the addition.
      frame.data_ids.push_back(
          ci::ColmapDataId{ci::ColmapSensorType::Camera, cameras[sensor] + 1, std::uint64_t{image} + 1});
    }
    frames.push_back(std::move(frame));
  }
  return std::pair{std::move(rigs), std::move(frames)};
}

}  // namespace orvane_py::io
