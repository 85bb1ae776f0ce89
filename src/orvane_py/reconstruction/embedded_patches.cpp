// Conversion of a .sift-referencing reconstruction into one carrying its keypoints and patch frames.

#include <fmt/format.h>

#include <string>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/edit/embed/embed.hpp"
#include "orvane_core/patch/cloud/patch_cloud.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_py::reconstruction {

namespace h = orvane_py::helpers;
namespace core = orvane_core::reconstruction;
namespace pc = orvane_core::patch::cloud;
namespace edit = orvane_core::edit;

namespace {

// Looks the name up and raises a ValueError that quotes it when the lookup comes back empty. The
// dereference at the end is valid because raise_value_error leaves by exception and control can't
// fall through to it.
pc::ViewReduce parse_view_reduce(const std::string& text) {
  const auto reduce = pc::view_reduce_from_name(text);
  if (!reduce)
    h::raise_value_error(fmt::format("unknown reduce: {} (expected min|max|median|mean)",
                                     orvane_archive_io::debug_quoted(text)));
  return *reduce;
}

// Works in three stages: convert all six arguments to C++ values, resolve the policy names, then
// run the conversion. Bad arguments therefore surface before any .sift file is read, and nothing
// Python-owned is needed once the interpreter lock is gone.
py::object to_embedded_patches(const PyZuvoReconstruction& self, py::args args, py::kwargs kwargs) {
  h::BorrowFlag::Shared read(self.borrow);
  // The position in this list is the index used by each read below: 0 is normal, 1 k_neighbors, up
  // to 5 for feature_reduce. A name inserted in the middle shifts the later ones.
  auto a = h::bind_args("ZuvoReconstruction.to_embedded_patches()",
                        {h::kw_opt("normal"), h::kw_opt("k_neighbors"), h::kw_opt("extent"),
                         h::kw_opt("extent_value"), h::kw_opt("pixel_reduce"), h::kw_opt("feature_reduce")},
                        args, kwargs);
  // Present but None is refused like any other wrong type.
  auto text = [&a](std::size_t i, const char* fallback) {
    return a.present(i) ? h::convert_arg(a, i, h::to_str) : std::string(fallback);
  };
  // The fallbacks here and in the next five lines are repeated by hand in the docstring's
  // signature and text, so both places have to change together.
  const std::string normal_name = text(0, "mean_viewing");
  // Converted whatever the normal policy is, so a k_neighbors of the wrong type is refused even
  // with "mean_viewing".
  const std::uint64_t k_neighbors = a.present(1) ? h::convert_arg(a, 1, h::to_u64) : 12;
  const std::string extent_name = text(2, "feature_size");
  const double extent_value = a.present(3) ? h::f64_arg(a, 3) : 2.5;
  const std::string pixel_reduce = text(4, "min");
  const std::string feature_reduce = text(5, "median");

  // Names are resolved after all the type conversions, so a type error wins over an unknown name:
  // normal="foo" with feature_reduce=None raises the TypeError.
  const auto normal_kind = pc::normal_policy_from_name(normal_name);
  if (!normal_kind)
    h::raise_value_error(fmt::format("unknown normal policy: {} (expected stored|mean_viewing|geometric)",
                                     orvane_archive_io::debug_quoted(normal_name)));
  const pc::NormalPolicy normal{*normal_kind, static_cast<std::size_t>(k_neighbors)};

  const auto extent_kind = pc::extent_kind_from_name(extent_name);
  if (!extent_kind)
    h::raise_value_error(
        fmt::format("unknown extent policy: {} (expected fixed|relative_spacing|pixel_radius|feature_size)",
                    orvane_archive_io::debug_quoted(extent_name)));
  // Median is a filler that stays for "fixed" and "relative_spacing"; the two tests below replace
  // it for the other kinds. With extent="pixel_radius" and no other argument the policy becomes
  // 2.5 with Min, while the default "feature_size" gets 2.5 with Median.
  pc::ExtentPolicy extent{*extent_kind, extent_value, pc::ViewReduce::Median};
  // Only the chosen extent's reduce is read, so the other may hold any text.
  if (*extent_kind == pc::ExtentKind::PixelRadius) extent.reduce = parse_view_reduce(pixel_reduce);
  if (*extent_kind == pc::ExtentKind::FeatureSize) extent.reduce = parse_view_reduce(feature_reduce);

  // Reads every .sift file: the lock goes, the shared borrow stays.
  auto out = h::interruptible([&](const orvane_progress::Progress& progress) {
    return edit::to_embedded_patches(self.value, normal, extent, progress);
  });
  // The failure travels out of the lambda as a value and becomes a Python exception here. Each
  // conversion failure ends as a ValueError, an unreadable .sift file included, unlike the
  // point-at-infinity members, which document OSError for that.
  if (!out) h::raise_value_error(out.error().message());
  return wrap(std::move(*out));
}

}  // namespace

void add_embedded_patches_member(py::class_<PyZuvoReconstruction>& cls) {
  // CPython takes the docstring's first line, up to the "--" line, as the method's text signature,
  // so that layout has to survive edits.
  h::def_method(
      cls, "to_embedded_patches", &to_embedded_patches,
      h::doc({R"doc(to_embedded_patches($self, *, normal="mean_viewing", k_neighbors=12, extent="feature_size", extent_value=2.5, pixel_reduce="min", feature_reduce="median")
--

A new reconstruction carrying its keypoints, image digests and patch frames inline, built from the .sift files.

Parameters: normal (default "mean_viewing"): the patch normal, "stored", "mean_viewing" (or "mean") or
"geometric" (fitted over k_neighbors neighbours); k_neighbors (default 12): neighbours of the geometric
normal; extent (default "feature_size"): the patch size, "fixed", "relative_spacing", "pixel_radius" or
"feature_size", scaled by extent_value; extent_value (default 2.5): the extent policy's value;
pixel_reduce (default "min"): how "pixel_radius" reduces over the views, "min", "max", "median" or
"mean"; feature_reduce (default "median"): the same for "feature_size". Names match exactly, and only the
chosen extent's reduce is read.
Returns: ZuvoReconstruction with feature source "embedded_patches"; this one is unchanged.
Raises: )doc", h::docs::kImageCameraRaises, R"doc(; ValueError "unknown normal policy: ...", "unknown extent policy: ..." or "unknown reduce: ..."; ValueError
with the sentence of a failed conversion (a reconstruction that already embeds its patches, a .sift file
missing or unreadable, patch frames that cannot be built); OverflowError for a negative k_neighbors;
TypeError naming the argument for a value of the wrong type, None included.)doc"}));
}

}  // namespace orvane_py::reconstruction
