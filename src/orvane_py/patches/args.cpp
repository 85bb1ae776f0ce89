/*
 * Turns option strings from Python callers into the core's enum and policy values. The parsers
 * share one pattern: look the word up by name in the core, hand an unmatched word to refuse, which
 * raises, and otherwise return the value. The numbers that go with a word are carried along
 * unchecked.
 */
#include "orvane_py/patches/args.hpp"

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_py/helpers/args.hpp"

namespace orvane_py::patches {

namespace h = orvane_py::helpers;
namespace cloud = orvane_core::patch::cloud;
namespace nr = orvane_core::patch::normal_refine;

namespace args_local {

// Never returns, which is why callers can dereference their optional on the line after the test
// without an else branch.
[[noreturn]] void refuse(const char* prefix, const std::string& word, const char* tail) {
  h::raise_value_error(std::string(prefix) + orvane_archive_io::debug_quoted(word) + tail);
}

}  // namespace args_local

cloud::NormalPolicy parse_normal(const std::string& normal, std::size_t k_neighbors) {
  const auto kind = cloud::normal_policy_from_name(normal);
  if (!kind)
    args_local::refuse("unknown normal policy: ", normal, " (expected stored|mean_viewing|geometric)");
  // k_neighbors is stored for every kind, including those that fit no plane, and its range is not
  // tested here.
  return cloud::NormalPolicy{*kind, k_neighbors};
}

cloud::ViewReduce parse_reduce(const std::string& reduce) {
  const auto r = cloud::view_reduce_from_name(reduce);
  if (!r) args_local::refuse("unknown reduce: ", reduce, " (expected min|max|median|mean)");
  return *r;
}

cloud::ExtentPolicy parse_extent(const std::string& extent, const std::string& pixel_reduce,
                                 const std::string& feature_reduce, double extent_value) {
  const auto kind = cloud::extent_kind_from_name(extent);
  if (!kind)
    args_local::refuse("unknown extent policy: ", extent,
                       " (expected fixed|relative_spacing|pixel_radius|feature_size)");
  cloud::ExtentPolicy policy;
  policy.kind = *kind;
  policy.extent_value = extent_value;
  // For Fixed and RelativeSpacing neither branch runs: policy.reduce keeps its default from
  // ExtentPolicy, and a misspelt reduce word passes unnoticed.
  if (*kind == cloud::ExtentKind::PixelRadius) policy.reduce = parse_reduce(pixel_reduce);
  if (*kind == cloud::ExtentKind::FeatureSize) policy.reduce = parse_reduce(feature_reduce);
  return policy;
}

nr::Sampler parse_sampler(const std::string& sampler) {
  const auto s = nr::sampler_from_name(sampler);
  if (!s) args_local::refuse("unknown sampler: ", sampler, " (expected bilinear|bilinear_mip|anisotropic)");
  return *s;
}

PatchWindow parse_patch_window(const std::string& window, double window_sigma) {
  const auto kind = nr::window_kind_from_name(window);
  if (!kind) args_local::refuse("unknown window: ", window, " (expected uniform|gaussian|gaussian_disk)");
  // window_sigma is copied as given, for the uniform kind too.
  return PatchWindow{*kind, window_sigma};
}

}  // namespace orvane_py::patches
