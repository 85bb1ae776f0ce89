/*
 * Translates enum codes to names and back, words the shared-size error, and does small
 * computations and checks on match records already in memory. Each name table is indexed by enum
 * value, so one table serves both printing and parsing. Expected failures come back as values:
 * std::expected where the caller needs a reason, an empty optional where a setting is merely
 * absent, and a list of sentences for metadata counts. Only s_conjugate_poses modifies the record
 * it is called on.
 */
#include "orvane_matches_format/matches_types.hpp"

#include "orvane_archive_io/debug_quote.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <limits>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_matches_format {

namespace {

// The order must follow TwoViewGeometryConfig, because the position is the code: "planar" sits at
// 4, the value of the enumerator. Reordering would silently change what parsing and printing mean.
constexpr std::array<std::string_view, TWO_VIEW_GEOMETRY_CONFIG_COUNT> kConfigNames = {
    "undefined",           "degenerate", "calibrated", "uncalibrated",    "planar",
    "planar_or_panoramic", "panoramic",  "multiple",   "watermark_clean", "watermark_bad"};

// Same rule as above, against ClusterMemberStatus.
constexpr std::array<std::string_view, CLUSTER_MEMBER_STATUS_COUNT> kStatusNames = {
    "reference",       "kept",          "rejected_low_zncc",     "rejected_shift",
    "duplicate_image", "not_evaluated", "rejected_unlocalizable"};

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// Sets the kind alone; for Mixed the caller must fill in the name and the sizes that message()
// prints.
SharedDimsError dims_error(SharedDimsError::Kind kind) {
  SharedDimsError e;
  e.kind = kind;
  return e;
}

}  // namespace

std::string shape_text(std::span<const std::size_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// The namespace qualifier is needed: an unqualified call would find this function again and
// recurse without end.
std::string debug_quoted(std::string_view text) { return orvane_archive_io::debug_quoted(text); }

// The code is not range-checked, so a number taken from a file must be below
// TWO_VIEW_GEOMETRY_CONFIG_COUNT before it is cast to the enum.
std::string_view config_name(TwoViewGeometryConfig config) {
  return kConfigNames[static_cast<std::size_t>(config)];
}

std::expected<TwoViewGeometryConfig, MatchesError> parse_config(std::string_view name) {
  if (auto i = index_of(kConfigNames, name)) return static_cast<TwoViewGeometryConfig>(*i);
  return std::unexpected(
      MatchesError::invalid_format("Unknown TwoViewGeometryConfig: " + debug_quoted(name)));
}

std::string_view status_name(ClusterMemberStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}

std::expected<ClusterMemberStatus, MatchesError> parse_status(std::string_view name) {
  if (auto i = index_of(kStatusNames, name)) return static_cast<ClusterMemberStatus>(*i);
  return std::unexpected(MatchesError::invalid_format("Unknown ClusterMemberStatus: " + debug_quoted(name)));
}

std::string SharedDimsError::message() const {
  switch (kind) {
    case Kind::NoImages:
      return "this .matches file names no images";
    case Kind::NoDims:
      return "this .matches file stores no image dimensions";
    case Kind::Mixed:
      return fmt::format("{} is {}x{}, not the {}x{} of the first image", name, width, height, first_width,
                         first_height);
  }
  // Reached only when `kind` holds none of the listed values.
  return {};
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, SharedDimsError> MatchesData::shared_image_dims()
    const {
  if (image_names.empty()) return std::unexpected(dims_error(SharedDimsError::Kind::NoImages));
  if (!image_dims) return std::unexpected(dims_error(SharedDimsError::Kind::NoDims));
  const auto& dims = *image_dims;
  // A shape with fewer than two dimensions counts as zero columns, so the check below catches it
  // before any value is read.
  const std::size_t columns = dims.shape.size() >= 2 ? dims.shape[1] : 0;
  ORVANE_CHECK(dims.rows() == 0 || columns >= 2, "image_dims needs two columns");
  if (dims.rows() == 0) return std::unexpected(dims_error(SharedDimsError::Kind::NoImages));
  const std::uint32_t w0 = dims.values[0], h0 = dims.values[1];
  for (std::size_t r = 1; r < dims.rows(); ++r) {
    // Rows are `columns` values apart, so with two columns row 2 is read from values[4] and
    // values[5]; further columns would be skipped.
    const std::uint32_t w = dims.values[r * columns], h = dims.values[r * columns + 1];
    if (w == w0 && h == h0) continue;
    SharedDimsError e = dims_error(SharedDimsError::Kind::Mixed);
    // The first differing row is the one reported. If the dimension table has more rows than there
    // are names, a text such as "image 3" stands in.
    e.name = r < image_names.size() ? image_names[r] : fmt::format("image {}", r);
    e.first_width = w0;
    e.first_height = h0;
    e.width = w;
    e.height = h;
    return std::unexpected(std::move(e));
  }
  return std::pair{w0, h0};
}

std::optional<double> ClusterPatchData::refine_radius() const {
  if (!refine_options.is_object()) return std::nullopt;
  // A "patch_size" that is not a number is passed over and "radius" gets its turn. A patch size of
  // 16 gives 8.0, while a radius is returned unhalved.
  if (const JsonValue* p = refine_options.find("patch_size"); p && p->is_number())
    return p->number_as_double() * 0.5;
  if (const JsonValue* r = refine_options.find("radius"); r && r->is_number()) return r->number_as_double();
  return std::nullopt;
}

void TwoViewGeometryData::s_conjugate_poses() {
  // Offsets 2 and 3 are y and z in w, x, y, z order, so (0.5, 0.5, 0.5, 0.5) becomes (0.5, 0.5,
  // -0.5, -0.5). The bound leaves out an incomplete last row. A second call restores the original
  // poses, so convert once per direction.
  for (std::size_t k = 0; k + 4 <= quaternions_wxyz.values.size(); k += 4) {
    quaternions_wxyz.values[k + 2] = -quaternions_wxyz.values[k + 2];
    quaternions_wxyz.values[k + 3] = -quaternions_wxyz.values[k + 3];
  }
  // Translations have no w, so y and z are at offsets 1 and 2: (-4, 5, -6) becomes (-4, -5, 6).
  // The F, E and H matrices stay unchanged.
  for (std::size_t k = 0; k + 3 <= translations_xyz.values.size(); k += 3) {
    translations_xyz.values[k + 1] = -translations_xyz.values[k + 1];
    translations_xyz.values[k + 2] = -translations_xyz.values[k + 2];
  }
}

std::vector<std::string> check_backbone_counts(const MatchesMetadata& m) {
  std::vector<std::string> out;
  // These test whether a count is present, not its value, so a stored 0 counts as set. Having one
  // of two is enough for "any" but not for "all".
  const bool pair_counts_any = m.image_pair_count || m.match_count;
  const bool pair_counts_all = m.image_pair_count && m.match_count;
  const bool cluster_counts_any = m.cluster_count || m.cluster_member_count;
  const bool cluster_counts_all = m.cluster_count && m.cluster_member_count;
  // Missing counts are listed before forbidden ones, and both can occur: a cluster file with only
  // match_count set yields two sentences. An empty list means the counts fit the backbone.
  if (m.has_clusters) {
    if (!cluster_counts_all)
      out.emplace_back(
          "cluster-bearing file requires metadata.cluster_count and metadata.cluster_member_count");
    if (pair_counts_any)
      out.emplace_back("cluster-bearing file must not set metadata.image_pair_count / match_count");
  } else {
    if (!pair_counts_all)
      out.emplace_back("pairwise file requires metadata.image_pair_count and metadata.match_count");
    if (cluster_counts_any)
      out.emplace_back("pairwise file must not set metadata.cluster_count / cluster_member_count");
  }
  return out;
}

}  // namespace orvane_matches_format
