// EditedReconstruction.resect_image_in_place: one image re-posed against structure held out from it.

#include "orvane_py/helpers/pybind.hpp"

#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

#include "orvane_core/geometry/resect_images/resect_images.hpp"
#include "orvane_py/geometry/resect_images.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/doc_text.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_py/helpers/paths.hpp"
#include "orvane_py/reconstruction/edited.hpp"

namespace orvane_py::reconstruction {

namespace h = orvane_py::helpers;
namespace core = orvane_core::reconstruction;
namespace ri = orvane_core::geometry::resect_images;

namespace {

using E = PyEditedReconstruction;

// Runs in three stages: arguments become plain C++ values, the estimate runs on them without the
// GIL, and the outcome is turned into Python objects or an exception once the GIL is held again.
py::object resect_image_in_place(const E& self, py::args args, py::kwargs kwargs) {
  // Held until return, so it also covers the stretch without the GIL in which self.value is read.
  h::BorrowFlag::Shared read(self.borrow);
  // The order of this list fixes the slot numbers used below: 0 is image, 1 the path, 5 the pixel
  // threshold. Moving an entry means renumbering its reads.
  auto a = h::bind_args("EditedReconstruction.resect_image_in_place()",
                        {h::req("image"), h::kw_opt("cluster_patches_path"), h::kw_opt("min_obs"),
                         h::kw_opt("accept_gate"), h::kw_opt("seed"), h::kw_opt("max_cluster_residual_px")},
                        args, kwargs);
  // Read as 64 bits, so that an index too large for the 32-bit call below still converts and is
  // reported as out of range there.
  const std::uint64_t image = h::convert_arg(a, 0, h::to_u64);
  std::optional<std::filesystem::path> path;
  if (a.given(1)) path = h::path_from_arg(a, 1);
  // An argument that is not present leaves the struct's own default in force.
  ri::ResectImagesOptions options;
  if (a.present(2)) options.min_obs = static_cast<std::size_t>(h::convert_arg(a, 2, h::to_u64));
  if (a.present(3)) options.accept_gate = h::f64_arg(a, 3);
  if (a.present(4)) options.seed = h::convert_arg(a, 4, h::to_u64);
  if (a.present(5)) options.max_cluster_residual_px = h::f64_arg(a, 5);

  // The file first, so that an unreadable one is reported whatever the image.
  const auto clusters = geometry::read_cluster_patches(path);
  auto [result, map] = h::without_gil([&] {
    // Built inside the block, so its work is done without the GIL too. It owns what in.input and
    // the later map() call rely on, and must outlive the estimate.
    EditInput in(self.value);
    // A placeholder error, since the variable needs a value before the branch; both branches
    // overwrite it.
    std::expected<ri::ResectedImage, ri::ResectInPlaceError> r = std::unexpected(ri::ResectInPlaceError{});
    // Without this test the cast below would wrap: 4294967296 would become 0, and image 0 would be
    // re-posed instead.
    if (image > std::numeric_limits<std::uint32_t>::max()) {
      ri::ResectImageError past{ri::ResectImageError::Kind::OutOfRange, image, in.input->image_count(), {}, {}};
      r = std::unexpected(ri::ResectInPlaceError{ri::ResectInPlaceError::Kind::Resect, std::move(past), {}});
    } else {
      // A null pointer stands for no cluster patches.
      r = ri::resect_image_in_place(*in.input, static_cast<std::uint32_t>(image), clusters ? &*clusters : nullptr,
                                    options);
    }
    std::optional<core::PointMap> m;
    // Made on success alone, because it needs the removed points from the result. The move spends
    // in, so this has to follow the last use of in.input; r->removed is read before r itself is
    // moved out.
    if (r) m = std::move(in).map(r->removed);
    return std::pair{std::move(r), std::move(m)};
  });
  // Raising needs the GIL, hence the errors are carried out of the block as values and raised
  // here.
  if (!result) {
    const auto& e = result.error();
    if (e.kind == ri::ResectInPlaceError::Kind::Resect) geometry::err_to_py(e.resect);
    h::raise_value_error(e.message());
  }
  py::dict d = geometry::report_to_py(result->report);
  // The map is set exactly when result holds a value, so past the check above the dereference is
  // valid.
  d["map"] = wrap_point_map(std::move(*map));
  // The report was converted first; here the reconstruction is moved out of result into a shared
  // const base, without copying it.
  auto next = wrap_edited(
      core::EditedReconstruction(std::make_shared<const core::ZuvoReconstruction>(std::move(result->reconstruction))));
  return py::make_tuple(next, d);
}

}  // namespace

// The docstring opens with the method name and signature, then a line of two dashes and a blank
// line: the form from which CPython derives __text_signature__. Keep that head intact when editing
// the text.
void add_resect_in_place_member(py::class_<E>& cls) {
  h::def_method(cls, "resect_image_in_place", &resect_image_in_place, h::doc({R"doc(resect_image_in_place($self, image, *, cluster_patches_path=None, min_obs=8, accept_gate=0.30, seed=0, max_cluster_residual_px=...)
--

Re-estimates one image's pose against structure held out from it, in a new version.

The points the image observes are re-triangulated without it, its pose is fitted to what is left (RANSAC
P3P with a trimmed refit, or a rotation-only fit to bearings below min_obs finite correspondences), and
they are re-triangulated again at the new pose. A refused estimate raises; this version is never changed.

Parameters: image: int, the image's index in this version's image table; cluster_patches_path (default
None): a str or path-like cluster-patches .matches file whose clusters are used beside the tracks, read
before anything else is checked; min_obs (default 8): int, held-out finite correspondences below which the
rotation-only path runs; accept_gate (default 0.30): float, the inlier fraction the estimate needs;
seed (default 0): int, 0 to 2^64 - 1, the sampling seed, the same inputs and seed giving bit-identical
poses; max_cluster_residual_px (default 1.5): float, the clusters' self-consistency threshold in pixels.
Returns: tuple (EditedReconstruction, dict): the re-posed reconstruction as the base of a new version with
an empty overlay, and the target's report, a dict with keys, in order:
)doc", h::docs::kResectTargetKeys, R"doc(
  "map": PointMap — from this version's indexes to the new base's rows; a removed point maps to none
Conventions: )doc", h::docs::kPoses, R"doc(.
Raises: )doc", h::docs::kImageCameraRaises, R"doc(; OSError with the reading error's sentence for a cluster-patches file that cannot be read, and for
an input of the image, such as its observations' pixels, that cannot be read; ValueError with the
estimate's refusal when it falls below accept_gate or cannot be made; ValueError with the call's sentence
for an image past the table or without a pose, too few other posed images, or a .matches file without
cluster patches; TypeError naming the argument of a wrong type; OverflowError for a negative or too large
int.)doc"}));
}

}  // namespace orvane_py::reconstruction
