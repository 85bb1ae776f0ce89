/*
 * Translates option words to enum values and back. Both directions scan the same constant table
 * per enum, so a word and its value cannot drift apart.
 */
#include "orvane_core/patch/normal_refine/params.hpp"

#include <array>
#include <utility>

namespace orvane_core::patch::normal_refine {

namespace {

// Matching is exact and case-sensitive: "mean" gives Objective::Mean, "Mean" gives none.
template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::pair<std::string_view, E>, N>& table, std::string_view name) {
  for (const auto& [word, value] : table)
    if (word == name) return value;
  return std::nullopt;
}

// The returned view points into a string literal and stays valid for the whole run; a value
// without a row gives an empty view.
template <class E, std::size_t N>
std::string_view word_of(const std::array<std::pair<std::string_view, E>, N>& table, E value) {
  for (const auto& [word, v] : table)
    if (v == value) return word;
  return {};
}

// The count must equal the number of rows. With 3 here and no third row, the spare entry would
// pair an empty word with Robust, and lookup would then accept an empty name.
constexpr std::array<std::pair<std::string_view, Objective>, 2> kObjectives{{
    {"robust", Objective::Robust},
    {"mean", Objective::Mean},
}};
constexpr std::array<std::pair<std::string_view, CacheMode>, 2> kCacheModes{{
    {"fronto", CacheMode::Fronto},
    {"off", CacheMode::Off},
}};
constexpr std::array<std::pair<std::string_view, WindowKind>, 3> kWindows{{
    {"uniform", WindowKind::Uniform},
    {"gaussian", WindowKind::Gaussian},
    {"gaussian_disk", WindowKind::GaussianDisk},
}};
constexpr std::array<std::pair<std::string_view, Sampler>, 3> kSamplers{{
    {"bilinear", Sampler::Bilinear},
    {"bilinear_mip", Sampler::BilinearMip},
    {"anisotropic", Sampler::Anisotropic},
}};

}  // namespace

std::optional<Objective> objective_from_name(std::string_view name) { return lookup(kObjectives, name); }
std::optional<CacheMode> cache_mode_from_name(std::string_view name) { return lookup(kCacheModes, name); }
std::optional<WindowKind> window_kind_from_name(std::string_view name) { return lookup(kWindows, name); }
std::optional<Sampler> sampler_from_name(std::string_view name) { return lookup(kSamplers, name); }
std::string_view name_of(Objective objective) { return word_of(kObjectives, objective); }
std::string_view name_of(CacheMode cache) { return word_of(kCacheModes, cache); }
std::string_view name_of(WindowKind window) { return word_of(kWindows, window); }
std::string_view name_of(Sampler sampler) { return word_of(kSamplers, sampler); }

}  // namespace orvane_core::patch::normal_refine
