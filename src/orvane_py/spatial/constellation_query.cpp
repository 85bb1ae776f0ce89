/*
 * Lets Python query a corpus, a neighbor index together with the origin and geometry of its
 * features, for images whose features match a group of keypoints under an affine map. query_method
 * and at_pixel_method bind the arguments, take the feature sources from their caller or parse them
 * from a `sources` argument, and pass on to query and at_pixel. Those finish the checks, run the
 * core without the GIL and turn its matches into dicts of NumPy columns. Binding and reading the
 * tunables both depend on one fixed order of names.
 */
#include "orvane_py/spatial/constellation_query.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <span>
#include <utility>

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/kdf_errors.hpp"
#include "orvane_py/helpers/numbers.hpp"
#include "orvane_py/helpers/paths.hpp"
#include "orvane_py/helpers/u8_arrays.hpp"
#include "orvane_py/spatial/kdforest.hpp"

namespace orvane_py::spatial::constellation_query {

namespace h = orvane_py::helpers;
namespace py = pybind11;

// A disc of radius r holds keypoint_count · πr² / area keypoints, and solving that for the target
// gives r. For a 1000 × 1000 image with 1000 keypoints and a target of 50, r = sqrt(50000000 /
// 3141.6), about 126.2 pixels.
float radius_for_feature_count(std::uint32_t image_width, std::uint32_t image_height, std::uint64_t keypoint_count,
                               std::uint64_t target) {
  // Without this case the division by zero would give infinity, or NaN when the target or the area
  // is zero too.
  if (keypoint_count == 0) return 0.0f;
  // Widening before the product matters: 100000 × 100000 pixels do not fit in 32 bits.
  const double area = static_cast<double>(image_width) * static_cast<double>(image_height);
  const double r = std::sqrt(static_cast<double>(target) * area /
                             (static_cast<double>(keypoint_count) * std::numbers::pi));
  return static_cast<float>(r);
}

void add_radius_for_feature_count(py::module_& m) {
  h::def_function(m, "radius_for_feature_count", [](py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("radius_for_feature_count()",
                          {h::req("image_width"), h::req("image_height"), h::req("keypoint_count"), h::req("target")},
                          args, kwargs);
    const std::uint32_t width = h::u32_arg(a, 0);
    const std::uint32_t height = h::u32_arg(a, 1);
    const std::uint64_t count = h::convert_arg(a, 2, h::to_u64);
    const std::uint64_t target = h::convert_arg(a, 3, h::to_u64);
    return py::float_(static_cast<double>(radius_for_feature_count(width, height, count, target)));
  }, "radius_for_feature_count(image_width, image_height, keypoint_count, target)\n--\n\n"
     R"doc(The radius of the disc in which a uniform keypoint density holds `target` keypoints.

Parameters: image_width: pixels, an unsigned 32-bit int; image_height: pixels, the same; keypoint_count:
keypoints of the image; target: keypoints the disc should hold.
Returns: float, sqrt(target · width · height / (keypoint_count · π)) in pixels, rounded to single precision;
0.0 when keypoint_count is 0.
Raises: TypeError for a non-integer; OverflowError for a negative or too large integer.)doc");
}

py::object source_item(py::handle sources, const char* key) {
  try {
    // The subscript is a lazy accessor, and the lookup happens when it converts to py::object in
    // this return, so it must stay inside the try. Any Python error it raises, not just a missing
    // key, comes out as the same KeyError.
    return sources[py::str(key)];
  } catch (py::error_already_set&) {
    h::raise_key_error(fmt::format("sources is missing {}", kdforest::quoted(key)));
  }
}

// Zips the columns of `sources` into two parallel tables: entry i of origins and entry i of
// geometry belong to the same feature. The length of image_indexes sets N, and the other columns
// are held to it.
FeatureTables parse_feature_tables(py::handle sources) {
  const auto u32s = [&](const char* key) {
    const py::object value = source_item(sources, key);
    return h::with_note(key, [&] { return h::to_u32_list(value); });
  };
  const auto images = u32s("image_indexes");
  const auto features = u32s("image_feature_indexes");
  if (images.size() != features.size())
    h::raise_value_error(fmt::format("image_indexes has {} entries but image_feature_indexes has {}",
                                     images.size(), features.size()));
  const py::object positions_item = source_item(sources, "positions");
  const py::array positions =
      h::with_note("positions", [&] { return h::to_array<float>(positions_item, 2); });
  const py::object shapes_item = source_item(sources, "affine_shapes");
  const py::array shapes = h::with_note("affine_shapes", [&] { return h::to_array<float>(shapes_item, 3); });
  const std::size_t n = images.size();
  const auto extent = [](const py::array& a, int d) { return static_cast<std::size_t>(a.shape(d)); };
  // The extents must hold before the loop, which reads the arrays as flat sequences: row 3 is
  // p[6..7] and s[12..15]. With N = 0 the arrays still need the shapes (0, 2) and (0, 2, 2).
  if (extent(positions, 0) != n || extent(positions, 1) != 2 || extent(shapes, 0) != n ||
      extent(shapes, 1) != 2 || extent(shapes, 2) != 2)
    h::raise_value_error(fmt::format("positions must be (N, 2) and affine_shapes (N, 2, 2) for N={}", n));
  h::ArrayElements<float> p(positions);
  h::ArrayElements<float> s(shapes);
  FeatureTables out;
  out.origins.reserve(n);
  out.geometry.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.origins.push_back({images[i], features[i]});
    out.geometry.push_back({p[2 * i], p[2 * i + 1], s[4 * i], s[4 * i + 1], s[4 * i + 2], s[4 * i + 3]});
  }
  return out;
}

kdf_core::ResidentSources parse_resident_sources(py::handle sources) {
  FeatureTables tables = parse_feature_tables(sources);
  // The tables are moved into the core, which may refuse them; its error value is then thrown as a
  // Python exception.
  auto made = kdf_core::ResidentSources::create(std::move(tables.origins), std::move(tables.geometry));
  if (!made) throw h::to_py_err(made.error());
  return std::move(*made);
}

kdf_core::ConstellationRefit parse_refit(const std::string& refit, double refit_sigma) {
  using Kind = kdf_core::ConstellationRefit::Kind;
  // refit_sigma counts only for this choice: with "none" a value of -1 is accepted and 0.5 is
  // stored in its place. NaN and infinity fail isfinite, and zero fails the comparison.
  if (refit == "center_weighted") {
    if (!std::isfinite(refit_sigma) || !(refit_sigma > 0.0))
      h::raise_value_error(
          fmt::format("refit_sigma must be a finite positive fraction of the constellation radius, got {}",
                      h::plain_number(refit_sigma)));
    return {Kind::CenterWeighted, refit_sigma};
  }
  if (refit == "least_squares") return {Kind::LeastSquares, 0.5};
  if (refit == "none") return {Kind::None, 0.5};
  h::raise_value_error(fmt::format("refit must be \"center_weighted\", \"least_squares\" or \"none\", got {}",
                                   kdforest::quoted(refit)));
}

namespace {

// The core's parameters; k is held to the corpus size, beyond which no slot could be filled, so that
// a huge k cannot overflow the (rows × k) search buffers.
kdf_core::ConstellationParams core_params(const Tunables& t, kdf_core::ConstellationRefit refit,
                                          std::size_t len) {
  kdf_core::ConstellationParams p;
  // For k = 1000 over 50 features this gives 50, and an empty corpus gives 0.
  p.k = std::min<std::uint64_t>(t.k, len);
  p.max_leaf_checks = t.max_leaf_checks;
  p.threshold_px = t.threshold_px;
  p.iterations = t.iterations;
  p.min_correspondences = t.min_correspondences;
  p.one_hit_per_image = t.one_hit_per_image;
  p.same_image_ratio = t.same_image_ratio;
  p.min_inliers = t.min_inliers;
  p.max_scale = t.max_scale;
  p.refit = refit;
  p.seed = t.seed;
  return p;
}

template <class T>
py::array match_column(std::vector<T>&& values, std::vector<std::size_t> shape) {
  return h::adopt_vector(std::move(values), shape);
}

}  // namespace

// Needs the GIL, as it builds Python objects throughout. Matches keep the core's order, one dict
// each, and the correspondences of a match are split into columns where row j of each column is
// the same correspondence. No matches give an empty list, and a match without correspondences
// gives columns of length 0.
py::list matches_list(std::vector<kdf_core::ConstellationMatch>&& matches) {
  py::list out;
  for (auto& match : matches) {
    py::dict d;
    d["image_index"] = match.image_index;
    // The six doubles are copied into a vector of their own, since adopt_vector takes over a
    // vector, and are shaped as two rows of three.
    d["affine"] = match_column(std::vector<double>(match.affine.begin(), match.affine.end()), {2, 3});
    d["inliers"] = match.inliers;
    d["correspondences"] = match.correspondences;
    const std::size_t m = match.inlier_correspondences.size();
    std::vector<std::uint32_t> query_index, feature_id;
    std::vector<float> position, shape;
    query_index.reserve(m);
    feature_id.reserve(m);
    position.reserve(2 * m);
    shape.reserve(4 * m);
    for (const auto& c : match.inlier_correspondences) {
      query_index.push_back(c.query_index);
      feature_id.push_back(c.feature_id);
      position.insert(position.end(), c.position.begin(), c.position.end());
      shape.insert(shape.end(), c.affine_shape.begin(), c.affine_shape.end());
    }
    py::dict columns;
    columns["query_index"] = match_column(std::move(query_index), {m});
    columns["feature_id"] = match_column(std::move(feature_id), {m});
    columns["position"] = match_column(std::move(position), {m, 2});
    columns["affine_shape"] = match_column(std::move(shape), {m, 2, 2});
    d["inlier_correspondences"] = columns;
    out.append(d);
  }
  return out;
}

py::list query(const Corpus& corpus, py::handle positions, py::handle descriptors,
               const std::optional<std::vector<std::uint32_t>>& feature_ids,
               std::optional<std::uint32_t> image_index, std::optional<kdf_core::Point2f> center,
               const Tunables& tunables) {
  // The array is checked and not converted, so a list or a float64 array is a TypeError. Only a
  // wrong width is a ValueError, as with a (10, 3) float32 array.
  if (!py::isinstance<py::array>(positions)) h::raise_type_error("positions must be an (N, 2) float32 array");
  py::array pos = py::reinterpret_borrow<py::array>(positions);
  if (pos.ndim() != 2 || !pos.dtype().equal(py::dtype::of<float>()))
    h::raise_type_error("positions must be an (N, 2) float32 array");
  if (pos.shape(1) != 2)
    h::raise_value_error(fmt::format("positions must be (N, 2), got width {}", pos.shape(1)));
  const auto n = static_cast<std::size_t>(pos.shape(0));
  std::vector<kdf_core::Point2f> points(n);
  {
    h::ArrayElements<float> e(pos);
    for (std::size_t i = 0; i < n; ++i) points[i] = {e[2 * i], e[2 * i + 1]};
  }
  // `points` holds the copy now, so this reference to the array is given up before the core runs.
  pos = py::array();
  const auto refit = parse_refit(tunables.refit, tunables.refit_sigma);
  const bool with_descriptors = !descriptors.is_none();
  // One comparison covers both faults: true and true when both are given, false and false when
  // neither is. Past it, feature_ids has a value whenever `bytes` stays empty, which the
  // dereference below relies on.
  if (with_descriptors == feature_ids.has_value())
    h::raise_value_error("pass exactly one of descriptors or feature_ids");
  // Declared outside the block because the query built below takes a span from it, which has to
  // stay valid until the core call returns.
  std::optional<h::ArrayElements<std::uint8_t>> bytes;
  if (with_descriptors) {
    const py::array d = h::extract_u8_2d(descriptors, "constellation descriptors");
    const auto width = static_cast<std::size_t>(d.shape(1));
    if (width != corpus.index.dim())
      h::raise_value_error(
          fmt::format("descriptor width {} does not match the index dim {}", width, corpus.index.dim()));
    bytes.emplace(d);
  }
  const auto params = core_params(tunables, refit, corpus.len);
  // Runs after core_params, so it judges the n rows against a k already cut to the corpus size.
  kdforest::check_result_slots(n, params.k, corpus.len);
  kdf_core::ConstellationQuery q{
      bytes ? kdf_core::QueryDescriptors{kdf_core::QueryDescriptors::Descriptors{bytes->span()}}
            : kdf_core::QueryDescriptors{kdf_core::QueryDescriptors::FeatureIds{*feature_ids}},
      image_index, points, center};
  auto found =
      h::without_gil([&] { return kdf_core::constellation_query(corpus.index, corpus.sources, q, params); });
  if (!found) throw h::to_py_err(found.error());
  return matches_list(std::move(*found));
}

// Unlike query, this takes no keypoints: the core gets the image's file path, a center and a
// radius. The result therefore carries feature_rows and feature_ids beside the matches. The refit
// is parsed first, so a bad one raises before the core does any work.
py::dict at_pixel(const Corpus& corpus, const std::filesystem::path& sift_path, kdf_core::Point2f center,
                  float radius, std::optional<std::uint32_t> image_index, const Tunables& tunables) {
  const auto params = core_params(tunables, parse_refit(tunables.refit, tunables.refit_sigma), corpus.len);
  const kdf_core::QueryImage image{image_index, sift_path, nullptr};
  auto found = h::without_gil([&] {
    return kdf_core::constellation_at_pixel(corpus.index, corpus.sources, image, radius, center, params);
  });
  if (!found) throw h::to_py_err(found.error());
  py::dict out;
  out["feature_rows"] = h::adopt_column(std::move(found->feature_rows));
  out["feature_ids"] = h::adopt_column(std::move(found->feature_ids));
  out["matches"] = matches_list(std::move(found->matches));
  return out;
}

namespace {

// The order is a contract with tunables_arg, which reads each slot by its offset from `first`: "k"
// is 0, "refit" 9, "seed" 11. A name added or moved here needs the same change there.
constexpr const char* kTunableNames[] = {"k",
                                         "max_leaf_checks",
                                         "threshold_px",
                                         "iterations",
                                         "min_correspondences",
                                         "one_hit_per_image",
                                         "same_image_ratio",
                                         "min_inliers",
                                         "max_scale",
                                         "refit",
                                         "refit_sigma",
                                         "seed"};

// `leading` positional parameters, then `sources` when the method takes one, then the keyword-only
// ones (`keywords` first, the tunables after them).
h::BoundArgs bind_method(const char* display, std::initializer_list<const char*> leading, bool with_sources,
                         std::initializer_list<const char*> keywords, const py::args& args,
                         const py::kwargs& kwargs) {
  // Slot numbers follow from the order of these pushes, and the callers work them out by hand.
  // query_method with sources has positions at 0, sources at 1, descriptors to center at 2 to 5
  // and the tunables from 6; without sources everything after positions moves down by one.
  std::vector<h::Param> params;
  for (const char* name : leading) params.push_back(h::req(name));
  if (with_sources) params.push_back(h::req("sources"));
  for (const char* name : keywords) params.push_back(h::kw_opt(name));
  for (const char* name : kTunableNames) params.push_back(h::kw_opt(name));
  return h::bind_args(display, params, args, kwargs);
}

// Tunables from the slots starting at `first`; None is not a value for any of them.
Tunables tunables_arg(const h::BoundArgs& a, std::size_t first) {
  // A slot the caller left out keeps the default that Tunables starts with.
  Tunables t;
  const auto u64 = [&](std::size_t i, std::uint64_t& out) {
    if (a.present(first + i)) out = h::convert_arg(a, first + i, h::to_u64);
  };
  const auto f64 = [&](std::size_t i, double& out) {
    if (a.present(first + i)) out = h::convert_arg(a, first + i, h::to_f64);
  };
  u64(0, t.k);
  u64(1, t.max_leaf_checks);
  f64(2, t.threshold_px);
  u64(3, t.iterations);
  u64(4, t.min_correspondences);
  if (a.present(first + 5)) t.one_hit_per_image = h::convert_arg(a, first + 5, h::to_bool);
  if (a.present(first + 6))
    t.same_image_ratio =
        h::convert_arg(a, first + 6, [](py::handle v) { return static_cast<float>(h::to_f64(v)); });
  u64(7, t.min_inliers);
  f64(8, t.max_scale);
  if (a.present(first + 9)) t.refit = h::convert_arg(a, first + 9, h::to_str);
  f64(10, t.refit_sigma);
  u64(11, t.seed);
  return t;
}

std::optional<std::uint32_t> opt_u32(const h::BoundArgs& a, std::size_t i) {
  if (!a.given(i)) return std::nullopt;
  return h::u32_arg(a, i);
}

// Both numbers are read as doubles and then narrowed to float for Point2f.
kdf_core::Point2f pair_arg(const h::BoundArgs& a, std::size_t i) {
  return h::convert_arg(a, i, [](py::handle v) {
    const auto xy = h::to_f64_sequence(v, 2);
    return kdf_core::Point2f{static_cast<float>(xy[0]), static_cast<float>(xy[1])};
  });
}

}  // namespace

py::object query_method(const char* display, const kdf_core::NeighborIndex& index, std::size_t len,
                        const kdf_core::FeatureSources* file_sources, py::args args, py::kwargs kwargs) {
  // A null file_sources is what switches the method to a `sources` argument; otherwise the Python
  // signature has no such parameter.
  const bool with_sources = file_sources == nullptr;
  const auto a = bind_method(display, {"positions"}, with_sources,
                             {"descriptors", "feature_ids", "image_index", "center"}, args, kwargs);
  const std::size_t kw = with_sources ? 2 : 1;
  // A missing descriptors slot becomes None, so query sees one form of absence and makes the
  // exactly-one check itself.
  const py::handle descriptors = a.present(kw) ? a[kw] : py::handle(Py_None);
  std::optional<std::vector<std::uint32_t>> feature_ids;
  if (a.given(kw + 1)) feature_ids = h::convert_arg(a, kw + 1, h::to_u32_list);
  const auto image_index = opt_u32(a, kw + 2);
  std::optional<kdf_core::Point2f> center;
  if (a.given(kw + 3)) center = pair_arg(a, kw + 3);
  const Tunables tunables = tunables_arg(a, kw + 4);
  if (!with_sources)
    return query({index, len, *file_sources}, a[0], descriptors, feature_ids, image_index, center, tunables);
  // `sources` is parsed after the other arguments have been converted, yet before query checks the
  // positions array, so a fault in the tables is reported ahead of a wrong positions dtype. The
  // named local keeps the tables alive until query returns.
  const kdf_core::ResidentSources sources = parse_resident_sources(a[1]);
  return query({index, len, sources}, a[0], descriptors, feature_ids, image_index, center, tunables);
}

py::object at_pixel_method(const char* display, const kdf_core::NeighborIndex& index, std::size_t len,
                           const kdf_core::FeatureSources* file_sources, py::args args, py::kwargs kwargs) {
  const bool with_sources = file_sources == nullptr;
  const auto a =
      bind_method(display, {"sift_path", "center", "radius"}, with_sources, {"image_index"}, args, kwargs);
  const std::filesystem::path sift_path = h::path_from_arg(a, 0);
  const kdf_core::Point2f center = pair_arg(a, 1);
  const float radius = h::convert_arg(a, 2, [](py::handle v) { return static_cast<float>(h::to_f64(v)); });
  // Three leading slots come first, then `sources` when it is taken: image_index is slot 4 with it
  // and slot 3 without, and the tunables start one later.
  const std::size_t kw = with_sources ? 4 : 3;
  const auto image_index = opt_u32(a, kw);
  const Tunables tunables = tunables_arg(a, kw + 1);
  if (!with_sources)
    return at_pixel({index, len, *file_sources}, sift_path, center, radius, image_index, tunables);
  // Reached only when file_sources is null, the case in which bind_method added `sources` as slot
  // 3.
  const kdf_core::ResidentSources sources = parse_resident_sources(a[3]);
  return at_pixel({index, len, sources}, sift_path, center, radius, image_index, tunables);
}

}  // namespace orvane_py::spatial::constellation_query
