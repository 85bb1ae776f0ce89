#pragma once

// The parameters of a track-at-pixel query: the cascade members to try, one section per member family
// plus the finishing steps, and the bars every track the query builds is judged by.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane_core/bench/track.hpp"

namespace orvane_core::bench::track_at_pixel {

// In order of declaration, which is also the default order of the cascade.
enum class CascadeMember { Clusters, Transfer, Sweep, Constellation };

std::string_view name_of(CascadeMember member);
// Exact and case-sensitive; "unknown cascade member \"…\" (expected clusters|transfer|sweep|constellation)".
std::expected<CascadeMember, std::string> parse_cascade_member(std::string_view text);

struct FinishOptions {
  std::size_t anchor_refits = 1;
  bool normal_prior = true;
  double normal_prior_radius_px = 40.0;
  std::size_t normal_prior_k = 10;
  double normal_prior_tolerance = 0.01;
  bool geometry_search = true;
  bool clean = true;
  std::size_t clean_rounds = 2;
  double clean_max_shift_px = 1.5;
  double clean_max_projection_px = 1.5;
  std::size_t min_in_views = 3;
  double min_zncc_median = 0.8;
  double max_query_offset_px = 2.0;
  double max_projection_offset_px = 1.5;
};

struct ClustersOptions {
  double search_radius_px = 16.0;
  std::size_t max_clusters = 3;
  double max_offset_in_scales = 15.0;
  double radius_in_scales = 2.0;
  double min_radius_px = 4.0;
  double max_radius_px = 40.0;
};

struct TransferOptions {
  double neighbour_radius_px = 60.0;
  double depth_mode_gap = 1.15;
  std::size_t min_pairs = 4;
  std::size_t max_neighbours = 16;
  double max_residual_px = 3.0;
  double default_radius_px = 8.0;
  double min_radius_px = 4.0;  // no key
  double max_radius_px = 40.0;  // no key
};

struct SweepOptions {
  double prior_radius_px = 40.0;
  double depth_mode_gap = 1.15;
  std::size_t min_mode_size = 2;
  std::size_t prior_k = 10;
  double default_radius_px = 8.0;
  double min_radius_px = 4.0;  // no key
  double max_radius_px = 40.0;  // no key
  double max_view_angle_deg = 70.0;
  std::size_t seed_views = 5;
};

struct ConstellationOptions {
  double prior_radius_px = 40.0;
  std::size_t prior_k = 8;
  double depth_mode_gap = 1.15;  // no key
  double default_radius_px = 8.0;
  double min_radius_px = 4.0;  // no key
  double max_radius_px = 40.0;  // no key
  std::size_t constellation_target = 50;
  std::size_t min_inliers = 6;
  std::size_t lateral_searches = 2;
  bool normal_prior = true;
};

// The query's own bars: a tighter shift than the bench's and no projection-error bar.
inline constexpr Thresholds kTrackAtPixelThresholds{
    .min_zncc = 0.7,
    .min_zncc_middle = 0.7,
    .max_shift_px = 3.0,
    .max_zncc_self_similarity_radius = 2.5,
    .max_projection_error_px = 0.0,
    .geometry_search_min_relative_zncc = 0.7,
};

struct TrackAtPixelOptions {
  std::vector<CascadeMember> members{CascadeMember::Clusters, CascadeMember::Transfer, CascadeMember::Sweep,
                                     CascadeMember::Constellation};
  FinishOptions finish;
  ClustersOptions clusters;
  TransferOptions transfer;
  SweepOptions sweep;
  ConstellationOptions constellation;
  Thresholds thresholds = kTrackAtPixelThresholds;
};

// A field reached by its "<section>.<field>" key: a count, a number or a switch.
using OptionField = std::variant<std::size_t*, double*, bool*>;

// The 40 keys, section by section in field order.
std::span<const std::string_view> option_keys();
// The field a key names in `options`, or "unknown option \"…\"".
std::expected<OptionField, std::string> option_field(TrackAtPixelOptions& options, std::string_view key);

}  // namespace orvane_core::bench::track_at_pixel
