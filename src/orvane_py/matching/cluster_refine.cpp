/*
 * Checks the Python arguments of one cluster refinement call, runs the core refinement on them and
 * returns the result as a dict of numpy arrays. Control runs straight through one function: bind
 * and convert the arguments, compare lengths and shapes, check the cluster offsets and image
 * indexes, build the pyramids, compute inside an interruptible call, then move the result vectors
 * into arrays. The order matters, since later steps index lists and dimensions that earlier ones
 * have checked. The core gets views into the array data, so the holders made on the way must
 * outlive the computation.
 */
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane_core/patch/cluster_refine/consistency.hpp"
#include "orvane_core/patch/cluster_refine/refine_cluster_patches.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/doc_text.hpp"
#include "orvane_py/helpers/u8_arrays.hpp"
#include "orvane_py/matching/cluster.hpp"
#include "orvane_py/patches/args.hpp"
#include "orvane_py/patches/views.hpp"
#include "orvane_py/progress_counter.hpp"

namespace orvane_py::matching::cluster {
namespace {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace cr = orvane_core::patch::cluster_refine;
using orvane_core::camera::image::ImageU8;
using orvane_core::camera::image::ImageU8Pyramid;

// A sequence argument (not a str) as its items; TypeError noted with the parameter's name.
std::vector<py::object> sequence_arg(const h::BoundArgs& a, std::size_t i) {
  // Only the container is converted here; the items are checked later, by f32_arrays for the two
  // array lists and while the pyramids are built for the images.
  return h::convert_arg(a, i, [](py::handle obj) { return h::sequence_of(obj); });
}

// Each item a float32 array of `ndim` dimensions, noted with the parameter's name.
std::vector<py::array> f32_arrays(const std::vector<py::object>& items, const char* name, int ndim) {
  // The dimension count enforced on each item is what lets the caller ask for shape(1) and
  // shape(2) without testing ndim again. The returned vector holds the references that keep the
  // arrays alive for the element views built on them.
  std::vector<py::array> out;
  out.reserve(items.size());
  for (const py::object& item : items)
    out.push_back(h::with_note(name, [&] { return h::to_array<float>(item, ndim); }));
  return out;
}

// The fallback is used only when present(i) is false. The fallbacks at the call sites repeat the
// defaults written in the docstring signature, so a changed default has to be changed in both
// places.
double f64_or(const h::BoundArgs& a, std::size_t i, double fallback) {
  return a.present(i) ? h::f64_arg(a, i) : fallback;
}
// Same rule for the uint32 settings; a value outside 0 to 4294967295 ends in an OverflowError and
// is not wrapped.
std::uint32_t u32_or(const h::BoundArgs& a, std::size_t i, std::uint32_t fallback) {
  return a.present(i) ? h::u32_arg(a, i) : fallback;
}

py::object refine_cluster_patches(py::args args, py::kwargs kwargs) {
  // Everything below reads arguments by their position in this list, from images at 0 to progress
  // at 14. A new name put in the middle shifts the later indexes, so append it or renumber them
  // all.
  const auto a = h::bind_args(
      "refine_cluster_patches()",
      {h::req("images"), h::req("positions"), h::req("affine_shapes"), h::req("cluster_starts"),
       h::req("member_images"), h::req("member_features"), h::kw_opt("radius"), h::kw_opt("resolution"),
       h::kw_opt("window"), h::kw_opt("window_sigma"), h::kw_opt("min_zncc"), h::kw_opt("max_shift_px"),
       h::kw_opt("max_member_zncc_self_similarity_radius"), h::kw_opt("max_iters"), h::kw_opt("progress")},
      args, kwargs);
  const std::vector<py::object> images = sequence_arg(a, 0);
  const std::vector<py::array> positions = f32_arrays(sequence_arg(a, 1), "positions", 2);
  const std::vector<py::array> shapes = f32_arrays(sequence_arg(a, 2), "affine_shapes", 3);
  // Filled in two stages: the numeric settings here, the window kind and sigma after
  // parse_patch_window below. The struct is complete only from then on.
  cr::ClusterRefineOptions options;
  options.radius = f64_or(a, 6, 6.0);
  options.resolution = u32_or(a, 7, 25);
  // Every member's template, and the window tables, hold resolution² cells; far past the photographs'
  // detail they only exhaust memory.
  constexpr std::uint32_t kMaxResolution = 1024;
  // The bound is inclusive: 1024 passes and already means 1048576 cells per template, 1025 is
  // refused. It is tested before any array is read or any pyramid built.
  if (options.resolution > kMaxResolution)
    h::raise_value_error(fmt::format("resolution must be at most {} template samples per axis, got {}",
                                     kMaxResolution, options.resolution));
  // Kept as text for now. An unknown name is reported only when it is parsed, after the checks on
  // the arrays.
  const std::string window = a.present(8) ? h::convert_arg(a, 8, h::to_str) : std::string("gaussian_disk");
  // Tested with given rather than present because None is a documented value of window_sigma and
  // has to select 0.5 like an omitted argument.
  const double sigma = a.given(9) ? h::f64_arg(a, 9) : 0.5;
  options.min_zncc = f64_or(a, 10, 0.85);
  options.max_shift_px = f64_or(a, 11, 3.0);
  options.max_member_zncc_self_similarity_radius = f64_or(a, 12, 2.5);
  options.max_iters = u32_or(a, 13, 120);
  const orvane_progress::CounterCell progress =
      a.present(14) ? progress_cell_argument(a[14]) : orvane_progress::CounterCell{};

  const std::size_t n_images = images.size();
  // The loop below indexes all three lists with one i, so unequal lengths must be refused before
  // it starts.
  if (positions.size() != n_images || shapes.size() != n_images)
    h::raise_value_error(fmt::format("images ({}), positions ({}), and affine_shapes ({}) must be parallel",
                                     n_images, positions.size(), shapes.size()));
  // Not movable (they hold read borrows of the arrays): one allocation each.
  std::vector<std::unique_ptr<const h::ArrayElements<float>>> position_rows, shape_rows;
  // Row counts are stored apart so that the computation needs only these numbers and the element
  // spans, not the Python array objects.
  std::vector<std::size_t> rows(n_images);
  position_rows.reserve(n_images);
  shape_rows.reserve(n_images);
  for (std::size_t i = 0; i < n_images; ++i) {
    const py::array& p = positions[i];
    const py::array& s = shapes[i];
    // Checks only the trailing dimensions; the leading one may differ from image to image, and
    // zero rows pass.
    if (p.shape(1) != 2 || s.shape(1) != 2 || s.shape(2) != 2)
      h::raise_value_error(fmt::format("image {}: positions must be (N, 2) and affine_shapes (N, 2, 2)", i));
    // Equal row counts let the single number rows[i] describe both the position and the shape view
    // of image i.
    if (p.shape(0) != s.shape(0))
      h::raise_value_error(fmt::format("image {}: positions ({}) and affine_shapes ({}) row counts differ", i,
                                       p.shape(0), s.shape(0)));
    rows[i] = static_cast<std::size_t>(p.shape(0));
    position_rows.push_back(std::make_unique<const h::ArrayElements<float>>(p));
    shape_rows.push_back(std::make_unique<const h::ArrayElements<float>>(s));
  }

  // The three array objects are named locals because the ArrayElements built from them read their
  // data; they have to live until the computation is over.
  const py::array cs = h::extract_u32_1d(a[3], "cluster_starts");
  const py::array mi = h::extract_u32_1d(a[4], "member_images");
  const py::array mf = h::extract_u32_1d(a[5], "member_features");
  const h::ArrayElements<std::uint32_t> cluster_starts(cs), member_images(mi), member_features(mf);
  const std::size_t m = member_images.size();
  if (member_features.size() != m)
    h::raise_value_error(fmt::format("member_images ({}) and member_features ({}) must have the same length",
                                     m, member_features.size()));
  // The emptiness test must come first, as front() and back() are undefined on an empty span. A
  // lone [0] is valid when M is 0 and means no clusters.
  const auto starts = cluster_starts.span();
  bool backbone = !starts.empty() && starts.front() == 0 && starts.back() == m;
  // Stops at the first decrease. With M = 5, [0, 2, 5] passes and gives clusters of 2 and 3
  // members, while [0, 3, 2, 5] fails at c = 2. Together with the end test this keeps every offset
  // within 0 to M, and equal neighbours are allowed as empty clusters.
  for (std::size_t c = 1; backbone && c < starts.size(); ++c) backbone = starts[c - 1] <= starts[c];
  if (!backbone)
    h::raise_value_error(
        fmt::format("cluster_starts must be non-decreasing, start at 0, and end at M ({})", m));
  for (std::uint32_t image : member_images.span())
    if (image >= n_images)
      h::raise_value_error(
          fmt::format("member_images contains image index {} out of range for {} images", image, n_images));

  // Takes the sigma even for a window that is not Gaussian; the parsed kind and sigma, not the raw
  // arguments, go into the options.
  const patches::PatchWindow parsed = patches::parse_patch_window(window, sigma);
  options.window = parsed.kind;
  options.window_sigma = parsed.sigma;

  // An empty image would give an empty pyramid; it is refused by its index before any is built.
  const std::vector<ImageU8Pyramid> pyramids =
      patches::build_pyramids_from_image_list(images, [](std::size_t i, const ImageU8& image) {
        // One zero side is enough, so a 0x480 image is refused as well as a 0x0 one.
        if (image.width() == 0 || image.height() == 0)
          h::raise_value_error(fmt::format("image {} is {}x{}; every image needs at least one pixel", i,
                                           image.width(), image.height()));
      });

  // The lambda captures by reference, which holds because the spans, pyramids and options are
  // locals that outlive this call. It returns refinement and residuals as one pair, bound without
  // const so that the vectors can be moved out below.
  auto [result, residuals] = h::interruptible([&](const orvane_progress::Progress& stop) {
    std::vector<cr::FeatureGeometry> features;
    features.reserve(n_images);
    for (std::size_t i = 0; i < n_images; ++i)
      features.push_back({cr::F32Rows2::contiguous(position_rows[i]->span().data(), rows[i], 2),
                          cr::F32Rows3::contiguous(shape_rows[i]->span().data(), rows[i], 2, 2)});
    // Two separate channels go in: the progress counter the caller may have passed, and the cancel
    // flag that lets the core stop early.
    cr::ClusterRefineResult r = cr::refine_cluster_patches(pyramids, features, starts, member_images.span(),
                                                           member_features.span(), options, progress.get(),
                                                           stop.cancel_flag);
    // A cancelled run may hold only part of the warps, so the joint residuals are not computed.
    // The empty vector is spelled out because both return statements of the lambda must deduce the
    // same pair type.
    if (stop.is_cancelled()) return std::pair{std::move(r), std::vector<float>{}};  // discarded
    // Runs after refinement since it reads the final statuses, references and warps of all
    // clusters together. It changes no status; r is moved only once this has finished reading it.
    std::vector<float> res = cr::warp_consistency_residuals(
        starts, member_images.span(), r.member_status, r.reference_members,
        cr::F64Rows3::contiguous(r.member_affine_shapes.data(), m, 2, 2), n_images);
    return std::pair{std::move(r), std::move(res)};
  });

  // The enum values are passed on as plain bytes, so their numbers are the codes 0 to 6 promised
  // to Python callers; reordering the enum would change the meaning of the output.
  std::vector<std::uint8_t> status(m);
  for (std::size_t i = 0; i < m; ++i) status[i] = static_cast<std::uint8_t>(result.member_status[i]);
  // A dict keeps insertion order, and the docstring promises the keys in this order.
  py::dict out;
  out["reference_members"] = h::adopt_column(std::move(result.reference_members));
  out["member_status"] = h::adopt_column(std::move(status));
  // The shape must account for every value of the flat vector: for m = 3 that is 6 position, 12
  // shape and 27 grid values. Each field of result is moved from here, so none may be read again
  // afterwards.
  out["member_positions"] = h::adopt_vector(std::move(result.member_positions), {m, 2});
  out["member_affine_shapes"] = h::adopt_vector(std::move(result.member_affine_shapes), {m, 2, 2});
  out["member_zncc"] = h::adopt_column(std::move(result.member_zncc));
  out["member_zncc_middle"] = h::adopt_column(std::move(result.member_zncc_middle));
  out["member_zncc_grid"] = h::adopt_vector(std::move(result.member_zncc_grid), {m, 3, 3});
  out["member_shift_px"] = h::adopt_column(std::move(result.member_shift_px));
  out["member_consistency_residual"] = h::adopt_column(std::move(residuals));
  return out;
}

}  // namespace

// The text up to the "--" line follows CPython's convention for a signature that introspection can
// read, so it has to stay first and keep that form. The messages quoted under Raises repeat the
// format strings above and should change with them.
void register_refine_cluster_patches(py::module_& m) {
  h::def_function(
      m, "refine_cluster_patches", &refine_cluster_patches,
      h::doc({"refine_cluster_patches(images, positions, affine_shapes, cluster_starts, member_images, "
              "member_features, *, radius=6.0, resolution=25, window=\"gaussian_disk\", window_sigma=None, "
              "min_zncc=0.85, max_shift_px=3.0, max_member_zncc_self_similarity_radius=2.5, max_iters=120, "
              "progress=None)\n--\n\n",
              R"doc(Refines SIFT feature clusters into patch clusters by affine warps fitted on windowed ZNCC.

Each cluster drops the members whose own patch cannot pin a position (the self-similarity gate), takes the
member of largest SIFT scale whose template can be built as its reference, cuts a windowed, z-normalised
template of radius x radius keypoint-frame units around it, and fits for every other member the affine warp
of that template into the member's image by Nelder-Mead on the windowed ZNCC, from the warp the two SIFT
shapes imply, in a shift, a similarity and an affine stage. Members are vetted by the ZNCC they reach and by
their drift from the SIFT position, and each cluster keeps at most one member per image. A warp-consistency
residual of every member against a joint factorisation of all the warps is reported beside, as a signal.

Parameters: images: a sequence of one uint8 image per image, (H, W) or (H, W, C) with C 1, 3 or 4, in the
order the cluster arrays number images; positions: a sequence parallel to images of float32 (N_i, 2)
arrays, image i's SIFT keypoint positions (x, y) in full-resolution pixels; affine_shapes: a sequence
parallel to images of float32 (N_i, 2, 2) arrays, image i's SIFT affine shapes (keypoint-frame offsets to
pixel offsets); cluster_starts: uint32 (C + 1,) offsets of each cluster's members; member_images: uint32
(M,) each member's image; member_features: uint32 (M,) each member's keypoint row within its image;
radius (default 6.0): the template half-width in keypoint-frame units; resolution (default 25): template
samples per axis, at least 2 used; window (default "gaussian_disk"): the sample weights over the template,
"uniform", "gaussian" or "gaussian_disk"; window_sigma (default None): the Gaussian windows' sigma in
normalised patch coordinates (the grid spans -1 to 1), None for 0.5; min_zncc (default 0.85): the least
windowed ZNCC a kept member reaches; max_shift_px (default 3.0): the largest drift from the SIFT position
in full-resolution pixels; max_member_zncc_self_similarity_radius (default 2.5): the gate's bar on a
member's self-similarity radius in template samples, off unless positive and finite; max_iters (default
120): Nelder-Mead iterations per stage; progress (default None): a ProgressCounter that gains one per
finished cluster.
Returns: dict with keys, in order:
  "reference_members": uint32, (C,) — each cluster's reference member, 4294967295 where none
  "member_status": uint8, (M,) — 0 reference, 1 kept, 2 rejected_low_zncc, 3 rejected_shift,
      4 duplicate_image, 5 not_evaluated, 6 rejected_unlocalizable
  "member_positions": float64, (M, 2) — refined keypoint positions, zero where never fitted
  "member_affine_shapes": float64, (M, 2, 2) — refined shapes S = W·S_ref, the reference's own S_ref,
      zero where never fitted
  "member_zncc": float32, (M,) — the windowed ZNCC reached
  "member_zncc_middle": float32, (M,) — the same samples over the middle square of the grid
  "member_zncc_grid": float32, (M, 3, 3) — the same samples over each cell of a 3 x 3 split of the grid,
      equally weighted, from the top-left cell
  "member_shift_px": float32, (M,) — drift from the SIFT position in pixels
  "member_consistency_residual": float32, (M,) — relative misfit of the member's warp against the joint
      factorisation, NaN where the member took no part
Conventions: )doc",
              h::docs::kPixels, R"doc(.
Raises: ValueError "images (<n>), positions (<n>), and affine_shapes (<n>) must be parallel", "image <i>:
positions must be (N, 2) and affine_shapes (N, 2, 2)", "image <i>: positions (<N>) and affine_shapes (<N>)
row counts differ", "member_images (<m>) and member_features (<n>) must have the same length",
"cluster_starts must be non-decreasing, start at 0, and end at M (<M>)", "member_images contains image
index <g> out of range for <n> images", "unknown window: ...", "image must have 1, 3, or 4 channels (got
<C>)" or "image <i> is <W>x<H>; every image needs at least one pixel"; TypeError for a non-sequence or str,
an array of another dtype or dimension count, a setting of the wrong type, or an image that is not a uint8
array; ValueError "resolution must be at most 1024 template samples per axis, got <r>"; OverflowError for
resolution or max_iters outside 0 to 4294967295.)doc"}));
}

}  // namespace orvane_py::matching::cluster
