// write_colmap_db and read_colmap_db_matches.

#include <fmt/format.h>

#include <array>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane_colmap/colmap_db/read.hpp"
#include "orvane_colmap/colmap_db/write.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/rig_frame.hpp"
#include "orvane_py/io/areas.hpp"
#include "orvane_py/io/colmap_args.hpp"
#include "orvane_py/io/io_args.hpp"
#include "orvane_py/io/matches_convert.hpp"

namespace orvane_py::io {

namespace h = orvane_py::helpers;
namespace cd = orvane_colmap::colmap_db;

namespace {

// A 1-D float64 C-contiguous array under `key` with at least K entries, as K values.
template <std::size_t K>
std::array<double, K> leading_entries(const py::dict& d, const char* key) {
  // The checks go from dtype and rank to layout to length, so the loop below can index e[0] to e[K
  // - 1] without a test of its own. Entries after the first K are ignored: with K = 3, [1, 2, 3,
  // 4] gives {1, 2, 3}.
  const py::array a = required_array<double>(d, key, 1);
  require_c_contiguous(a);
  require_entries(a, key, K);
  const h::ArrayElements<double> e(a);
  std::array<double, K> out{};
  for (std::size_t k = 0; k < K; ++k) out[k] = e[k];
  return out;
}

// A missing key and None both give nullopt. A value that is there but has the wrong dtype, rank,
// layout or length still raises through leading_entries and is never taken as absent.
template <std::size_t K>
std::optional<std::array<double, K>> optional_entries(const py::dict& d, const char* key) {
  if (!d.contains(key) || d[key].is_none()) return std::nullopt;
  return leading_entries<K>(d, key);
}

// Works in two phases: with the interpreter lock held, every entry is converted to C++ values or
// views and checked; then the lock is released for the single write call. A new check belongs
// before that call, so that a refused dictionary leaves an existing file as it was.
py::object write_colmap_db(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("write_colmap_db()", {h::req("db_path"), h::req("data")}, args, kwargs);
  const std::filesystem::path path = path_arg(a, 0);
  const py::dict data = dict_arg(a, 1);

  const auto cameras = h::extract_cameras_as_zuvo(h::get_item(data, "cameras"));
  const auto names = h::to_str_list(h::get_item(data, "image_names"));
  const py::array camera_indexes = required_array<std::uint32_t>(data, "camera_indexes", 1);
  const py::array quaternions = required_array<double>(data, "quaternions_wxyz", 2);
  const py::array translations = required_array<double>(data, "translations_xyz", 2);
  const py::object keypoints_obj = h::get_item(data, "keypoints_per_image");
  if (!py::isinstance<py::list>(keypoints_obj)) h::raise_type_error("keypoints_per_image must be a list");
  std::vector<py::array> keypoint_arrays;
  // Only dtype and rank are checked here. The width of each array is checked further down, after
  // the list lengths have been compared with the number of images.
  for (const py::handle item : keypoints_obj)
    keypoint_arrays.push_back(array_value<double>(item, "keypoints_per_image", 2));
  const py::object descriptors_obj = h::get_item(data, "descriptors_per_image");
  if (!py::isinstance<py::list>(descriptors_obj)) h::raise_type_error("descriptors_per_image must be a list");
  // The bytes are read in place (a C-ordered array) or from one row-major copy, kept alive for the write.
  std::deque<h::ArrayElements<std::uint8_t>> descriptor_bytes;
  // Each span points into an element of descriptor_bytes, so the container must not move its
  // elements as it grows. A deque's emplace_back leaves existing elements in place, whereas a
  // vector could relocate them and leave the earlier spans dangling.
  std::vector<std::span<const std::uint8_t>> descriptors;
  for (const py::handle item : descriptors_obj) {
    descriptor_bytes.emplace_back(array_value<std::uint8_t>(item, "descriptors_per_image", 2));
    descriptors.push_back(descriptor_bytes.back().span());
  }
  // The default of 128 applies only when the key is missing; an explicit None goes to to_u32 like
  // any other value.
  const std::uint32_t descriptor_dim =
      data.contains("descriptor_dim") ? h::to_u32(data["descriptor_dim"]) : 128;
  require_c_contiguous(camera_indexes);

  // The number of names sets the image count n, and the per-image inputs below are measured
  // against it.
  const std::size_t n = names.size();
  require_rows(quaternions, "quaternions_wxyz", n);
  require_rows(translations, "translations_xyz", n);
  // Without images the width is not checked, so an empty array of shape (0, 0) is accepted as well
  // as (0, 4).
  if (n > 0) {
    require_columns(quaternions, "quaternions_wxyz", 4);
    require_columns(translations, "translations_xyz", 3);
  }
  // Copies the first n rows into C++ arrays, so the writer needs no Python object for the poses.
  const auto q = leading_rows<4>(quaternions, n);
  const auto t = leading_rows<3>(translations, n);

  // Stays empty for a missing key, but holds an empty vector for an empty list. The two cases
  // reach the writer differently: no pointer is set for the first, and a pointer to an empty
  // vector for the second.
  std::optional<std::vector<cd::PosePrior>> priors;
  if (data.contains("pose_priors")) {
    const py::object list = data["pose_priors"];
    if (!py::isinstance<py::list>(list)) h::raise_type_error("pose_priors must be a list");
    priors.emplace();
    for (const py::handle item : list) {
      if (!py::isinstance<py::dict>(item)) h::raise_type_error("pose_prior entries must be dicts");
      const auto d = py::reinterpret_borrow<py::dict>(item);
      cd::PosePrior prior;
      prior.position = leading_entries<3>(d, "position");
      const py::array cov = required_array<double>(d, "position_covariance", 2);
      require_rows(cov, "position_covariance", 3);
      require_columns(cov, "position_covariance", 3);
      const auto rows = leading_rows<3>(cov, 3);
      // Flattens the 3x3 matrix row by row: row 1, column 2 lands in slot 1 * 3 + 2 = 5.
      for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c) prior.position_covariance[r * 3 + c] = rows[r][c];
      prior.coordinate_system = h::to_i32(h::get_item(d, "coordinate_system"));
      priors->push_back(prior);
    }
  }

  std::optional<std::vector<cd::TwoViewGeometry>> geometries;
  if (data.contains("two_view_geometries")) {
    const py::object list = data["two_view_geometries"];
    if (!py::isinstance<py::list>(list)) h::raise_type_error("two_view_geometries must be a list");
    geometries.emplace();
    for (const py::handle item : list) {
      if (!py::isinstance<py::dict>(item)) h::raise_type_error("two_view_geometry entries must be dicts");
      const auto d = py::reinterpret_borrow<py::dict>(item);
      cd::TwoViewGeometry g;
      g.image_idx1 = h::to_u32(h::get_item(d, "image_idx1"));
      g.image_idx2 = h::to_u32(h::get_item(d, "image_idx2"));
      g.config = h::to_i32(h::get_item(d, "config"));
      // A missing or None "matches" leaves g.matches empty, which keeps the geometry without any
      // matched pairs.
      if (auto matches = optional_array<std::uint32_t>(d, "matches", 2)) {
        require_columns(*matches, "matches", 2);
        const h::ArrayElements<std::uint32_t> e(*matches);
        const auto rows = static_cast<std::size_t>(matches->shape(0));
        const auto cols = static_cast<std::size_t>(matches->shape(1));
        g.matches.reserve(rows * 2);
        // Indexes in row-major order with the array's real width, so a wider array contributes
        // only its first two columns. With 3 columns, row 2 reads elements 6 and 7.
        for (std::size_t r = 0; r < rows; ++r) {
          g.matches.push_back(e[r * cols]);
          g.matches.push_back(e[r * cols + 1]);
        }
      }
      g.f_matrix = h::extract_optional_3x3_matrix(d, "f_matrix");
      g.e_matrix = h::extract_optional_3x3_matrix(d, "e_matrix");
      g.h_matrix = h::extract_optional_3x3_matrix(d, "h_matrix");
      g.qvec_wxyz = optional_entries<4>(d, "qvec_wxyz");
      g.tvec = optional_entries<3>(d, "tvec");
      // The bounds are inclusive, so 0 and 9 pass while -1 and 10 are refused. This runs after the
      // other fields of the entry are converted, so a wrongly typed matrix is reported before a
      // bad config.
      if (g.config < 0 || g.config > 9)
        h::raise_value_error(fmt::format("Invalid two-view geometry config: {}", g.config));
      geometries->push_back(std::move(g));
    }
  }

  // Shorter per-image lists leave the last images without keypoints, descriptors or a prior.
  if (keypoint_arrays.size() > n)
    h::raise_value_error(fmt::format("keypoints_per_image has {} entries but only {} images exist",
                                     keypoint_arrays.size(), n));
  if (descriptors.size() > n)
    h::raise_value_error(
        fmt::format("descriptors_per_image has {} entries but only {} images exist", descriptors.size(), n));
  // Descriptors describe keypoints, so an image may have keypoints alone but its descriptor entry
  // needs a keypoint entry. With 3 images, 3 keypoint and 2 descriptor lists pass; 2 keypoint and
  // 3 descriptor lists are refused.
  if (descriptors.size() > keypoint_arrays.size())
    h::raise_value_error(fmt::format("descriptors_per_image has {} entries but keypoints_per_image only {}",
                                     descriptors.size(), keypoint_arrays.size()));
  // Entry i belongs to image i, so a surplus prior would have no image. A shorter list is not
  // padded here, unlike the keypoints and descriptors.
  if (priors && priors->size() > n)
    h::raise_value_error(
        fmt::format("pose_priors has {} entries but only {} images exist", priors->size(), n));
  std::vector<std::vector<std::array<double, 2>>> keypoints;
  for (std::size_t i = 0; i < keypoint_arrays.size(); ++i) {
    // The index goes into the key text so that the error names the offending entry, such as
    // keypoints_per_image[2]. The temporary string lives until the end of the statement, which
    // keeps c_str() valid during the call.
    require_columns(keypoint_arrays[i], fmt::format("keypoints_per_image[{}]", i).c_str(), 2);
    keypoints.push_back(
        leading_rows<2>(keypoint_arrays[i], static_cast<std::size_t>(keypoint_arrays[i].shape(0))));
  }
  // Pads both lists to one entry per image with empty vectors and empty spans. This must follow
  // the length checks above, because resize would silently cut off a list longer than n.
  keypoints.resize(n);
  descriptors.resize(n);
  const auto cam_idx = h::copy_elements<std::uint32_t>(camera_indexes);

  // The descriptor spans, and the pointers set below, refer to locals of this function, so those
  // locals must outlive the write call.
  cd::ColmapDbData in;
  in.cameras = cameras;
  in.image_names = names;
  in.camera_indexes = cam_idx;
  in.quaternions_wxyz = q;
  in.translations_xyz = t;
  in.keypoints_per_image = keypoints;
  in.descriptors_per_image = descriptors;
  in.descriptor_dim = descriptor_dim;
  // Absent sections leave the pointer at its default, which keeps "not given" apart from "given
  // but empty".
  if (priors) in.pose_priors = &*priors;
  if (geometries) in.two_view_geometries = &*geometries;
  // The lambda must not create, copy or release Python objects, since it runs without the
  // interpreter lock. The descriptor bytes may still lie in numpy memory, which descriptor_bytes
  // keeps alive.
  const auto ids = h::without_gil([&] { return cd::write_colmap_db(path, in); });
  // The writer reports failure as a value, so the Python exception is raised here, after the lock
  // has been taken back.
  if (!ids) h::raise(PyExc_OSError, ids.error().message());
  py::list out;
  for (const std::int64_t id : *ids) out.append(py::int_(id));
  return out;
}

// The file is read into C++ data without the interpreter lock; the Python dictionary is built only
// afterwards, when the lock is held again.
py::object read_colmap_db_matches(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("read_colmap_db_matches()", {h::req("db_path"), h::opt("include_tvg")}, args, kwargs);
  const std::filesystem::path path = path_arg(a, 0);
  // When the argument is not present, two-view geometries are read. Otherwise bool_arg converts it
  // and names the argument in a TypeError.
  const bool include_tvg = a.present(1) ? bool_arg(a, 1) : true;
  auto data = h::without_gil([&] { return cd::read_colmap_db_matches(path, include_tvg); });
  if (!data) h::raise(PyExc_OSError, data.error().message());
  // The data is not used again, so it is moved to spare a copy of what may be large match arrays.
  return matches_data_to_py(std::move(*data));
}

}  // namespace

// Both functions take raw args and kwargs and bind them themselves, so the signature Python shows
// comes from the first docstring line, up to the "--" marker. That line has to be kept in step
// with the bind_args lists.
void register_colmap_db(py::module_& m) {
  h::def_function(m, "write_colmap_db", &write_colmap_db, h::doc({R"doc(write_colmap_db(db_path, data)
--

Writes a new COLMAP database from the dictionary, replacing any file at db_path; returns the image ids.

Parameters: db_path: the database file, a str or path-like; data: dict with cameras (a list of
CameraIntrinsics), image_names (N str), camera_indexes (uint32 (N,), C-contiguous), quaternions_wxyz
(float64 (N, 4)), translations_xyz (float64 (N, 3)), keypoints_per_image (a list of float64 (K_i, 2) or
wider, only x and y used) and descriptors_per_image (a list of uint8 (K_i, descriptor_dim)), all required;
optional, where only a missing key means absent: descriptor_dim (an int, 128 when missing), pose_priors (a
list, entry i image i's prior: "position" float64 (3,), "position_covariance" float64 (3, 3),
"coordinate_system" int) and two_view_geometries (a list of dicts: "image_idx1", "image_idx2" and "config"
(0 to 9) required, "matches" uint32 (M, 2), "f_matrix", "e_matrix" and "h_matrix" float64 (3, 3),
"qvec_wxyz" float64 (4,) and "tvec" float64 (3,) optional); other keys are ignored.
Returns: list of int, the database's image id of each image row (row + 1); camera row c gets id c + 1.
Conventions: the database stores no image pose; keypoints are pixels (x, y) as COLMAP takes them, the
centre of the top-left pixel at (0.5, 0.5); relative poses and pose priors are stored as given, in COLMAP's
convention (cameras looking along +Z), with quaternions in (w, x, y, z) order.
Raises: KeyError naming a missing required key; TypeError "cameras must be a list", "Can't extract `str` to
`Vec`", "keypoints_per_image must be a list", "descriptors_per_image must be a list", "pose_priors must be a
list", "pose_prior entries must be dicts", "two_view_geometries must be a list", "two_view_geometry entries
must be dicts", "The given array is not contiguous or is misaligned." or for a value of another type, dtype
or number of dimensions; ValueError "Invalid two-view geometry config: <c>", "keypoints_per_image has <k>
entries but only <n> images exist" (and the like for descriptors_per_image and pose_priors) or for an array
with too few rows or columns; OSError with the COLMAP writer's sentence ("Invalid data: ..." for descriptors
of the wrong length, "Invalid image IDs for pair encoding: ...") or a failed write; TypeError if data is not a
dict. Every refusal of the dictionary comes before the file is touched.)doc"}));
  // The docstring is joined from local text and shared constants for the dictionary keys, note and
  // conventions, so a change to those constants also shows up here.
  h::def_function(m, "read_colmap_db_matches", &read_colmap_db_matches,
                  h::doc({R"doc(read_colmap_db_matches(db_path, include_tvg=True)
--

Reads the images, matches and, optionally, two-view geometries of a COLMAP database into the matches dictionary.

Parameters: db_path: the database file, a str or path-like; include_tvg (default True): also read the
two-view geometries, a bool.
Returns: dict with keys, in order:
)doc", h::docs::kMatchesDictKeys, "\n", h::docs::kMatchesDictNote, R"doc(
The images come in ascending name order with all-zero digests; each row of the matches table becomes a pair
(first image the smaller row), every descriptor distance is 0.0, there is no image_dims key, and the
metadata is a placeholder (matching_tool "colmap", matching_method "unknown").
Conventions: )doc", h::docs::kMatchesConventions, R"doc(; the database's relative poses, stored in COLMAP's
convention, are turned into the canonical one.
Raises: OSError with the COLMAP reader's sentence for a file that is no database or lacks its tables, a match
blob whose length is not 8 bytes per match, or an unknown configuration; TypeError naming the argument for a
db_path that is not a path or an include_tvg that is not a bool.)doc"}));
}

}  // namespace orvane_py::io
