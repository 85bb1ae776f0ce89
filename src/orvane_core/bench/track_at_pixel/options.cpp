/*
 * Maps text to cascade members and to fields of the options struct. One table, built with a macro,
 * pairs each key with a function that returns a pointer to its field; the key listing and the
 * lookup both read it, so they cannot disagree. Failed lookups return an error that quotes the
 * text they were given.
 */
#include "orvane_core/bench/track_at_pixel/options.hpp"

#include <array>

#include <fmt/format.h>

#include "orvane_archive_io/debug_quote.hpp"

namespace orvane_core::bench::track_at_pixel {

namespace {

// Indexed by the enumerator's value, so the order must match the declaration of CascadeMember.
constexpr std::array<std::string_view, 4> kMemberNames{"clusters", "transfer", "sweep", "constellation"};

// A function, not a member pointer, because the fields differ in type and sit in different nested
// sections; a captureless lambda converts to it.
struct KeyEntry {
  std::string_view key;
  OptionField (*field)(TrackAtPixelOptions&);
};

// ORVANE_TAP_KEY(sweep, prior_k) gives the key "sweep.prior_k" and a lambda returning
// &o.sweep.prior_k. Renaming a field therefore also changes its public key.
#define ORVANE_TAP_KEY(section, name) \
  KeyEntry { #section "." #name, [](TrackAtPixelOptions& o) -> OptionField { return &o.section.name; } }

// The order here is the order callers see from option_keys. A field left out, such as
// transfer.min_radius_px, cannot be reached by key.
const std::array kKeys{
    ORVANE_TAP_KEY(finish, anchor_refits),
    ORVANE_TAP_KEY(finish, normal_prior),
    ORVANE_TAP_KEY(finish, normal_prior_radius_px),
    ORVANE_TAP_KEY(finish, normal_prior_k),
    ORVANE_TAP_KEY(finish, normal_prior_tolerance),
    ORVANE_TAP_KEY(finish, geometry_search),
    ORVANE_TAP_KEY(finish, clean),
    ORVANE_TAP_KEY(finish, clean_rounds),
    ORVANE_TAP_KEY(finish, clean_max_shift_px),
    ORVANE_TAP_KEY(finish, clean_max_projection_px),
    ORVANE_TAP_KEY(finish, min_in_views),
    ORVANE_TAP_KEY(finish, min_zncc_median),
    ORVANE_TAP_KEY(finish, max_query_offset_px),
    ORVANE_TAP_KEY(finish, max_projection_offset_px),
    ORVANE_TAP_KEY(clusters, search_radius_px),
    ORVANE_TAP_KEY(clusters, max_clusters),
    ORVANE_TAP_KEY(clusters, max_offset_in_scales),
    ORVANE_TAP_KEY(clusters, radius_in_scales),
    ORVANE_TAP_KEY(clusters, min_radius_px),
    ORVANE_TAP_KEY(clusters, max_radius_px),
    ORVANE_TAP_KEY(transfer, neighbour_radius_px),
    ORVANE_TAP_KEY(transfer, depth_mode_gap),
    ORVANE_TAP_KEY(transfer, min_pairs),
    ORVANE_TAP_KEY(transfer, max_neighbours),
    ORVANE_TAP_KEY(transfer, max_residual_px),
    ORVANE_TAP_KEY(transfer, default_radius_px),
    ORVANE_TAP_KEY(sweep, prior_radius_px),
    ORVANE_TAP_KEY(sweep, depth_mode_gap),
    ORVANE_TAP_KEY(sweep, min_mode_size),
    ORVANE_TAP_KEY(sweep, prior_k),
    ORVANE_TAP_KEY(sweep, default_radius_px),
    ORVANE_TAP_KEY(sweep, max_view_angle_deg),
    ORVANE_TAP_KEY(sweep, seed_views),
    ORVANE_TAP_KEY(constellation, prior_radius_px),
    ORVANE_TAP_KEY(constellation, prior_k),
    ORVANE_TAP_KEY(constellation, default_radius_px),
    ORVANE_TAP_KEY(constellation, constellation_target),
    ORVANE_TAP_KEY(constellation, min_inliers),
    ORVANE_TAP_KEY(constellation, lateral_searches),
    ORVANE_TAP_KEY(constellation, normal_prior),
};

#undef ORVANE_TAP_KEY

constexpr std::array<std::string_view, kKeys.size()> key_names() {
  std::array<std::string_view, kKeys.size()> names{};
  for (std::size_t i = 0; i < kKeys.size(); ++i) names[i] = kKeys[i].key;
  return names;
}

// Placed after kKeys because it copies from it, and variables in one file are initialised in order
// of definition.
const std::array<std::string_view, kKeys.size()> kKeyNames = key_names();

}  // namespace

std::string_view name_of(CascadeMember member) { return kMemberNames[static_cast<std::size_t>(member)]; }

std::expected<CascadeMember, std::string> parse_cascade_member(std::string_view text) {
  for (std::size_t i = 0; i < kMemberNames.size(); ++i) {
    if (text == kMemberNames[i]) return static_cast<CascadeMember>(i);
  }
  // The expected names are spelled out here and must be kept in step with kMemberNames.
  return std::unexpected(fmt::format("unknown cascade member {} (expected clusters|transfer|sweep|constellation)",
                                     orvane_archive_io::debug_quoted(text)));
}

// The span views a static array, so it stays valid after the call.
std::span<const std::string_view> option_keys() { return kKeyNames; }

// The returned pointer leads into the caller's options and is valid only as long as that object.
// Writing through it checks no range.
std::expected<OptionField, std::string> option_field(TrackAtPixelOptions& options, std::string_view key) {
  for (const KeyEntry& entry : kKeys) {
    if (entry.key == key) return entry.field(options);
  }
  return std::unexpected(fmt::format("unknown option {}", orvane_archive_io::debug_quoted(key)));
}

}  // namespace orvane_core::bench::track_at_pixel
