/*
 * Binds two searches that add observations in further images to a track: one looks up the
 * keypoints around an observation in a descriptor forest, the other compares a patch's appearance
 * across posed views. Both run the same course: convert the arguments to C++ values, run the core
 * through interruptible, raise if it refused, and return a newly wrapped track with a dict that
 * describes the outcome. The dict builders insert keys in the order the docstrings list them and
 * share put_found for the outcome of each match. Argument slots are enum values that must stay in
 * step with the bind lists.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/bench/geometry_search.hpp"
#include "orvane_core/bench/search.hpp"
#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "orvane_progress/progress.hpp"
#include "orvane_py/bench/classes.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/patches/views.hpp"
#include "orvane_py/reconstruction/edited.hpp"
#include "orvane_py/spatial/kdforest.hpp"
#include "orvane_py/spatial/lazy_forest.hpp"

namespace orvane_py::bench {

namespace h = orvane_py::helpers;
namespace core = orvane_core::bench;
namespace kdf_core = orvane_core::features::kdforest;

// Copies the two arrays into one position and one 2x2 shape per keypoint. The number of axes is
// the caller's business: search_descriptors asks array_arg for 2 and 3 before calling, and here
// only the lengths are compared. Zero rows pass the check and give empty keypoints.
orvane_core::features::kdforest::ImageKeypoints read_keypoints(const py::array& positions,
                                                                const py::array& affine_shapes) {
  // N comes from positions, and affine_shapes has to match it; the refusal therefore quotes the
  // row count of positions even when the shapes are at fault.
  const auto n = positions.shape(0);
  if (positions.shape(1) != 2 || affine_shapes.shape(0) != n || affine_shapes.shape(1) != 2 ||
      affine_shapes.shape(2) != 2)
    refused(fmt::format("positions must be (N, 2) and affine_shapes (N, 2, 2) for N={}", n));
  const h::ArrayElements<float> p(positions);
  const h::ArrayElements<float> s(affine_shapes);
  kdf_core::ImageKeypoints out;
  const auto rows = static_cast<std::size_t>(n);
  out.positions.reserve(rows);
  out.affine_shapes.reserve(rows);
  // Both arrays are read through one flat index, row by row. Keypoint 3 takes its x and y from
  // p[6] and p[7] and its shape from s[12] to s[15], the first two being the top row.
  for (std::size_t i = 0; i < rows; ++i) {
    out.positions.push_back({p[2 * i], p[2 * i + 1]});
    out.affine_shapes.push_back({{{s[4 * i], s[4 * i + 1]}, {s[4 * i + 2], s[4 * i + 3]}}});
  }
  return out;
}

namespace searches_local {

// Gives a plain list, which is what the docstrings promise for "center" and "pixel"; the affine
// goes out as an array instead.
py::list two_floats(const core::Vec2d& p) {
  py::list out;
  out.append(py::float_(p[0]));
  out.append(py::float_(p[1]));
  return out;
}

// "found" and, for the two kinds that name an observation, "observation".
template <class Found>
void put_found(py::dict& d, const Found& found) {
  // The kind is settled at compile time, which is needed because the last branch may see a type
  // without an observation member. That branch takes every other alternative, so a new kind added
  // to the variant would be reported as "own_image" until it gets a branch of its own.
  std::visit([&d](const auto& f) {
    using F = std::decay_t<decltype(f)>;
    if constexpr (std::is_same_v<F, core::search::found::Added>) {
      d["found"] = "added";
      d["observation"] = py::int_(f.observation);
    } else if constexpr (std::is_same_v<F, core::search::found::AlreadyInTrack>) {
      d["found"] = "already_in_track";
      d["observation"] = py::int_(f.observation);
    } else {
      d["found"] = "own_image";
    }
  }, found);
}

// Flattens the core's report into a dict. The two totals come from the report's own methods and
// are not counted again from the list built here.
py::dict descriptor_report(const core::search::SearchReport& r) {
  py::list matches;
  for (const auto& m : r.matches) {
    py::dict e;
    e["image"] = py::int_(m.image);
    e["inliers"] = py::int_(m.inliers);
    e["correspondences"] = py::int_(m.correspondences);
    e["affine"] = h::f64_array(m.affine, {2, 3});
    e["pixel"] = two_floats(m.pixel);
    // Called last so that "found" and the optional "observation" close the entry, as documented.
    // An "own_image" entry has no "observation" key at all, so Python callers must look at "found"
    // first.
    put_found(e, m.found);
    matches.append(e);
  }
  py::dict d;
  d["observation"] = py::int_(r.observation);
  d["observation_count"] = py::int_(r.observation_count);
  d["image"] = py::int_(r.image);
  d["center"] = two_floats(r.center);
  d["constellation"] = py::int_(r.constellation);
  d["added"] = py::int_(r.added());
  d["already_in_track"] = py::int_(r.already_in_track());
  d["sentence"] = r.sentence();
  d["matches"] = matches;
  return d;
}

// Shares its outer shape with descriptor_report, but a match carries a ZNCC score where the other
// has inlier counts and a warp, and the reference's figures replace the centre and the
// constellation.
py::dict geometry_report(const core::geometry_search::GeometrySearchReport& r) {
  py::list matches;
  for (const auto& m : r.matches) {
    py::dict e;
    e["image"] = py::int_(m.image);
    e["zncc"] = py::float_(m.zncc);
    e["pixel"] = two_floats(m.pixel);
    put_found(e, m.found);
    matches.append(e);
  }
  py::dict d;
  d["observation"] = py::int_(r.observation);
  d["observation_count"] = py::int_(r.observation_count);
  d["image"] = py::int_(r.image);
  d["reference_views"] = py::int_(r.reference_views);
  // Passed on as it is: the docstring gives NaN as the value without a reference, and a Python
  // float can hold that.
  d["self_agreement"] = py::float_(r.self_agreement);
  d["added"] = py::int_(r.added());
  d["already_in_track"] = py::int_(r.already_in_track());
  d["sentence"] = r.sentence();
  d["matches"] = matches;
  return d;
}

// Slots of search_descriptors, in signature order.
enum DescriptorSlot {
  // Each name is an index into the bound arguments, so kK is 7 because "k" is the eighth entry of
  // the bind list. A parameter inserted in one place and not the other would make every later slot
  // read its neighbour.
  kTrack, kObservation, kPositions, kShapes, kForest, kRadius, kMinInliers, kK, kLeafChecks, kThreshold,
  kIterations, kMinCorrespondences, kOneHit, kSameImageRatio, kMaxScale, kSeed
};

// A real number held in single precision; past float's range it is an infinity of its sign, never an
// undefined narrowing.
float to_f32(py::handle h) {
  // Read in double first, so the range can be tested before anything is narrowed.
  const double v = h::to_f64(h);
  // The bar is about 3.4e38, so 1e39 becomes infinity and -1e39 minus infinity, while 0.1 just
  // rounds to the nearest float. A NaN fails both comparisons and passes through the cast as a
  // NaN.
  constexpr double top = std::numeric_limits<float>::max();
  if (v > top) return std::numeric_limits<float>::infinity();
  if (v < -top) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

// A keyword left out takes its default; None is not a value of any of them.
template <class T, class F>
T keyword(const h::BoundArgs& a, std::size_t i, T fallback, F convert) {
  // T follows the type of the fallback unless it is named: 128.0f makes it float. The integer
  // keywords name it, because a literal such as 32 would make T an int and the cast would cut down
  // large 64-bit values.
  return a.present(i) ? static_cast<T>(h::convert_arg(a, i, convert)) : fallback;
}

// Converts and checks the arguments first, then copies the keypoints, then checks the size of the
// result, and only then starts the search, so a bad argument costs no search time.
py::object search_descriptors(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args(
      "search_descriptors()",
      {h::req("track"), h::req("observation"), h::req("positions"), h::req("affine_shapes"), h::req("forest"),
       h::kw_opt("radius_px"), h::kw_opt("min_inliers"), h::kw_opt("k"), h::kw_opt("max_leaf_checks"),
       h::kw_opt("threshold_px"), h::kw_opt("iterations"), h::kw_opt("min_correspondences"),
       h::kw_opt("one_hit_per_image"), h::kw_opt("same_image_ratio"), h::kw_opt("max_scale"), h::kw_opt("seed")},
      args, kwargs);
  const PyEditableTrack& track = track_arg(a[kTrack], "track");
  // Not compared with the track's length here; an index past the end is refused by the search and
  // raised from its result.
  const auto observation = static_cast<std::size_t>(h::convert_arg(a, kObservation, h::to_u64));
  const py::array positions = h::array_arg<float>(a, kPositions, 2);
  const py::array shapes = h::array_arg<float>(a, kShapes, 3);
  // The return type is spelled out because a lambda without one would deduce a plain value and
  // return a copy of the forest object instead of a reference to the caller's.
  const spatial::kdf::PyLazyKdForest& forest = h::with_note("forest", [&]() -> const spatial::kdf::PyLazyKdForest& {
    return h::instance<spatial::kdf::PyLazyKdForest>(a[kForest], "LazyKdForest");
  });

  core::search::SearchParams params;
  // The signature shows these defaults as "...", so their values appear in two places, the
  // fallbacks here and the parameter text of the docstring, which must change together.
  params.radius_px = keyword(a, kRadius, 128.0f, to_f32);
  params.min_inliers = keyword<std::size_t>(a, kMinInliers, 8, h::to_u64);
  // A reference into params, so everything set through it is part of what the search receives.
  auto& c = params.constellation;
  c.k = keyword<std::uint64_t>(a, kK, 32, h::to_u64);
  c.max_leaf_checks = keyword<std::uint64_t>(a, kLeafChecks, 512, h::to_u64);
  c.threshold_px = keyword(a, kThreshold, 8.0, h::to_f64);
  c.iterations = keyword<std::uint64_t>(a, kIterations, 200, h::to_u64);
  c.min_correspondences = keyword<std::uint64_t>(a, kMinCorrespondences, 3, h::to_u64);
  c.one_hit_per_image = keyword(a, kOneHit, true, h::to_bool);
  c.same_image_ratio = keyword(a, kSameImageRatio, 1.0f, to_f32);
  c.max_scale = keyword(a, kMaxScale, 4.0, h::to_f64);
  c.seed = keyword<std::uint64_t>(a, kSeed, 0, h::to_u64);
  // The minimum exists both on the search and on its constellation settings. Copying it after the
  // keyword is read keeps them equal: min_inliers=12 sets both to 12.
  c.min_inliers = params.min_inliers;
  // No keyword reaches this setting, so every search started from Python uses the centre-weighted
  // refit with 0.5.
  c.refit = kdf_core::ConstellationRefit{kdf_core::ConstellationRefit::Kind::CenterWeighted, 0.5};

  // A copy in C++ memory, so the search does not read the NumPy buffers while the lock is down,
  // and a Python thread that writes to them meanwhile does not change its input.
  const kdf_core::ImageKeypoints keypoints = read_keypoints(positions, shapes);
  // The search asks for k neighbours of at most every keypoint of the image.
  spatial::kdforest::check_result_slots(static_cast<std::size_t>(positions.shape(0)), c.k, forest.forest.n_points());
  // The bound arguments keep the track and the forest alive while the lock is down; both are only read.
  const core::SharedTrack searched = track.track;
  // The lambda captures by reference, which holds because the call delivers its result before this
  // frame ends. It must not touch Python objects, since it runs without the interpreter lock.
  auto result = h::interruptible([&](const orvane_progress::Progress& progress) {
    return core::search::search_descriptors(*searched, observation, keypoints, forest.forest, params, progress);
  });
  // Has to raise, because the next line takes the result apart without another test.
  if (!result) refused_error(result.error());
  // Bound by reference, so the std::move below takes the new track out of the result instead of
  // copying it.
  auto& [next, report] = *result;
  py::dict d = descriptor_report(report);
  return py::make_tuple(wrap_track(std::move(next)), d);
}

// Both slot enums are unscoped and share a namespace, so the names that would clash with the
// descriptor slots carry a G.
enum GeometrySlot { kGTrack, kGObservation, kGEdited, kGImages, kResolution, kValid, kViews, kIters, kAgreement };

// Here None counts as left out, in contrast to search_descriptors: given() guards each keyword
// where the other function uses present().
py::object search_geometry(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args(
      "search_geometry()",
      {h::req("track"), h::req("observation"), h::req("edited"), h::req("images"), h::kw_opt("resolution"),
       h::kw_opt("min_valid_fraction"), h::kw_opt("min_track_views"), h::kw_opt("robust_iters"),
       h::kw_opt("min_self_agreement")},
      args, kwargs);
  const PyEditableTrack& track = track_arg(a[kGTrack], "track");
  const auto observation = static_cast<std::size_t>(h::convert_arg(a, kGObservation, h::to_u64));
  const reconstruction::PyEditedReconstruction& edited = edited_arg(a[kGEdited], "edited");

  // The window, its sigma and the sampler are fixed for searches from Python and no keyword
  // reaches them; the five settings after them can be chosen by the caller.
  core::geometry_search::ViewSelectionParams options;
  options.window = orvane_core::patch::view_selection::WindowKind::GaussianDisk;
  options.window_sigma = 0.6;
  options.sampler = orvane_core::patch::view_selection::Sampler::BilinearMip;
  // Each option is overwritten only when a value was given, so the defaults are those of
  // ViewSelectionParams itself. The docstring repeats them as 24, 0.6, 2, 3 and 0.3 and has to
  // follow if they change.
  if (a.given(kResolution)) options.resolution = h::u32_arg(a, kResolution);
  if (a.given(kValid)) options.min_valid_fraction = h::f64_arg(a, kValid);
  if (a.given(kViews)) options.min_track_views = h::u32_arg(a, kViews);
  if (a.given(kIters)) options.robust_iters = h::u32_arg(a, kIters);
  if (a.given(kAgreement)) options.min_self_agreement = h::f64_arg(a, kAgreement);

  // The borrow keeps writers off the reconstruction until the views are no longer needed.
  h::BorrowFlag::Shared read(edited.borrow);
  // Cameras and poses come from the base reconstruction. They are needed before the images,
  // because resolve_pyramids takes them as its first argument.
  const patches::PosedViews posed = patches::PosedViews::from_reconstruction(edited.value.base());
  const patches::PyramidSet pyramids = patches::resolve_pyramids(posed, a[kGImages]);
  std::vector<orvane_core::patch::normal_refine::ProjectedImage> views;
  // The shorter length bounds the loop, so neither side is indexed past its end: 10 poses with 8
  // pyramids would give 8 views.
  const std::size_t count = std::min(posed.size(), pyramids.size());
  views.reserve(count);
  // Position i in the views is image i of the reconstruction, so no entry may be skipped or
  // reordered. The poses and pyramids are locals declared before the views, so they outlive both
  // the views and the search.
  for (std::size_t i = 0; i < count; ++i) views.push_back({posed.cameras[i], posed.poses[i], pyramids[i]});

  const core::SharedTrack searched = track.track;
  auto result = h::interruptible([&](const orvane_progress::Progress& progress) {
    return core::geometry_search::search_geometry(*searched, observation, views, options, progress);
  });
  if (!result) refused_error(result.error());
  auto& [next, report] = *result;
  py::dict d = geometry_report(report);
  return py::make_tuple(wrap_track(std::move(next)), d);
}

}  // namespace searches_local

// The two signatures write their defaults differently because the functions treat None
// differently: "..." where None is refused, None where it selects the core's default.
void add_search_steps(py::module_& m) {
  h::def_function(m, "search_descriptors", &searches_local::search_descriptors,
     "search_descriptors(track, observation, positions, affine_shapes, forest, *, radius_px=..., min_inliers=..., "
     "k=..., max_leaf_checks=..., threshold_px=..., iterations=..., min_correspondences=..., "
     "one_hit_per_image=..., same_image_ratio=..., max_scale=..., seed=...)\n--\n\n"
     "Look the keypoints around one observation up in the descriptor index and add every image whose hits agree "
     "on one affine warp as a candidate observation.\n\n"
     "The new observations are out and unpinned, seeded at the warped pixel and shape; an image the track "
     "already holds gains nothing. The track passed in is not changed.\n\n"
     "Parameters: track: EditableTrack, at either stage; observation: int, the observation searched from; "
     "positions: float32, (N, 2), the keypoint centres of its image in .sift row order; affine_shapes: "
     "float32, (N, 2, 2), their shapes row by row; forest: LazyKdForest, whose corpus numbers its images as the "
     "reconstruction does; radius_px (default 128.0): the constellation's radius around the observation; "
     "min_inliers (default 8): the fewest agreeing correspondences a candidate needs; k (default 32): "
     "neighbours per keypoint; max_leaf_checks (default 512): the leaf budget per query; threshold_px (default "
     "8.0): the RANSAC inlier distance in the candidate's pixels; iterations (default 200): three-point samples "
     "per candidate image; min_correspondences (default 3): the fewest correspondences to fit an image at all; "
     "one_hit_per_image (default True): bool, keep only the nearest hit of a keypoint in each image; "
     "same_image_ratio (default 1.0): the ratio test inside one keypoint-and-image cell, 1.0 and above off; "
     "max_scale (default 4.0): the widest scale change a warp may claim; seed (default 0): the base random "
     "seed, 0 to 2^64 - 1; None is refused for every keyword.\n"
     "Returns: tuple (track, report): the new EditableTrack and a dict with keys, in order:\n"
     "  \"observation\": int — the observation searched from\n"
     "  \"observation_count\": int — the observations the searched track had\n"
     "  \"image\": int — that observation's image\n"
     "  \"center\": list — its pixel (x, y), the constellation's centre, two floats\n"
     "  \"constellation\": int — the keypoints within radius_px that were asked about\n"
     "  \"added\": int — matches found \"added\"\n"
     "  \"already_in_track\": int — matches found \"already_in_track\"\n"
     "  \"sentence\": str — the report's sentence\n"
     "  \"matches\": list of dict — one per found image, each a dict with keys, in order:\n"
     "    \"image\": int — the found image\n"
     "    \"inliers\": int — correspondences agreeing with the warp\n"
     "    \"correspondences\": int — correspondences the warp was fitted among\n"
     "    \"affine\": float64, (2, 3) — the warp from the searched image's pixels to the found image's, a fresh "
     "array\n"
     "    \"pixel\": list — the warped pixel where the new observation is seeded, two floats\n"
     "    \"found\": str — \"added\", \"already_in_track\" or \"own_image\"\n"
     "    \"observation\": int — the new observation, or the one already holding the image; only when "
     "\"found\" is not \"own_image\"\n"
     "Conventions: pixels are full-resolution (x, y), x to the right and y down.\n"
     "Raises: ValueError \"observation <i> is past the <n> observations of this track\", \"positions must be "
     "(N, 2) and affine_shapes (N, 2, 2) for N=<n>\", no keypoint within the radius, or the index's sentence, "
     "and naming k when the results past the indexed descriptors would be nearly all empty; MemoryError naming k "
     "when the N x k result cannot be held; KeyboardInterrupt when Ctrl-C stops the search; TypeError for an "
     "argument of the wrong type, None included; OverflowError for a negative int.");

  h::def_function(m, "search_geometry", &searches_local::search_geometry,
     "search_geometry(track, observation, edited, images, *, resolution=None, min_valid_fraction=None, "
     "min_track_views=None, robust_iters=None, min_self_agreement=None)\n--\n\n"
     "Render the patch of a track-stage track into every image and add each image whose appearance agrees with "
     "a reference fused from the track's own views as a candidate observation.\n\n"
     "The bar is the track's own geometry_search_min_relative_zncc. The track passed in is not changed.\n\n"
     "Parameters: track: EditableTrack, at the track stage; observation: int, the observation whose appearance "
     "seeds the reference; edited: EditedReconstruction, its base reconstruction's cameras and poses read; "
     "images: one HxW[xC] uint8 array per image of edited, or an ImagePyramidSet; resolution (default None): "
     "the grid side, None for 24; min_valid_fraction (default None): None for 0.6; min_track_views (default "
     "None): None for 2; robust_iters (default None): None for 3; min_self_agreement (default None): None for "
     "0.3.\n"
     "Returns: tuple (track, report): the new EditableTrack and a dict with keys, in order:\n"
     "  \"observation\": int — the observation that seeds the reference\n"
     "  \"observation_count\": int — the observations the searched track had\n"
     "  \"image\": int — that observation's image\n"
     "  \"reference_views\": int — the views the reference was fused from\n"
     "  \"self_agreement\": float — the reference's self-agreement, NaN without a reference\n"
     "  \"added\": int — matches found \"added\"\n"
     "  \"already_in_track\": int — matches found \"already_in_track\"\n"
     "  \"sentence\": str — the report's sentence\n"
     "  \"matches\": list of dict — one per admitted image, each a dict with keys, in order:\n"
     "    \"image\": int — the admitted image\n"
     "    \"zncc\": float — its ZNCC to the reference\n"
     "    \"pixel\": list — the patch centre's projection, where the observation is seeded, two floats\n"
     "    \"found\": str — \"added\", \"already_in_track\" or \"own_image\"\n"
     "    \"observation\": int — the new observation, or the one already holding the image; only when "
     "\"found\" is not \"own_image\"\n"
     "Conventions: pixels are full-resolution (x, y), x to the right and y down; poses are world-to-camera.\n"
     "Raises: ValueError \"geometry search needs the track stage, and this track is a <stage>\", \"this track "
     "has no patch yet; fit it first\", an observation past the end, or the images' refusal; TypeError for an "
     "argument of the wrong type; OverflowError for an int out of range.");
}

}  // namespace orvane_py::bench
