/*
 * Guards the option table against miswired keys, changed defaults and loosened parsing. The first
 * test walks the whole table in order, comparing key, type, value and address. The others cover
 * what that walk cannot see: writes through the returned pointers, refused keys, the defaults of
 * fields without a key, and the exact text of the errors.
 */
#include "orvane_core/bench/track_at_pixel/options.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>

namespace orvane_core::bench::track_at_pixel {
namespace options_test {

// The alternatives stand in the same order as those of OptionField, so equal variant indices mean
// that a key has the expected type.
struct Default {
  std::string key;
  std::variant<std::size_t, double, bool> value;
};

TEST(TrackAtPixelOptions, EveryKeyReachesItsFieldWithItsDefault) {
  // Counts are written as std::size_t{…} because a plain int would have to narrow to each
  // alternative and so would not convert to the variant.
  const std::vector<Default> expected{
      {"finish.anchor_refits", std::size_t{1}},
      {"finish.normal_prior", true},
      {"finish.normal_prior_radius_px", 40.0},
      {"finish.normal_prior_k", std::size_t{10}},
      {"finish.normal_prior_tolerance", 0.01},
      {"finish.geometry_search", true},
      {"finish.clean", true},
      {"finish.clean_rounds", std::size_t{2}},
      {"finish.clean_max_shift_px", 1.5},
      {"finish.clean_max_projection_px", 1.5},
      {"finish.min_in_views", std::size_t{3}},
      {"finish.min_zncc_median", 0.8},
      {"finish.max_query_offset_px", 2.0},
      {"finish.max_projection_offset_px", 1.5},
      {"clusters.search_radius_px", 16.0},
      {"clusters.max_clusters", std::size_t{3}},
      {"clusters.max_offset_in_scales", 15.0},
      {"clusters.radius_in_scales", 2.0},
      {"clusters.min_radius_px", 4.0},
      {"clusters.max_radius_px", 40.0},
      {"transfer.neighbour_radius_px", 60.0},
      {"transfer.depth_mode_gap", 1.15},
      {"transfer.min_pairs", std::size_t{4}},
      {"transfer.max_neighbours", std::size_t{16}},
      {"transfer.max_residual_px", 3.0},
      {"transfer.default_radius_px", 8.0},
      {"sweep.prior_radius_px", 40.0},
      {"sweep.depth_mode_gap", 1.15},
      {"sweep.min_mode_size", std::size_t{2}},
      {"sweep.prior_k", std::size_t{10}},
      {"sweep.default_radius_px", 8.0},
      {"sweep.max_view_angle_deg", 70.0},
      {"sweep.seed_views", std::size_t{5}},
      {"constellation.prior_radius_px", 40.0},
      {"constellation.prior_k", std::size_t{8}},
      {"constellation.default_radius_px", 8.0},
      {"constellation.constellation_target", std::size_t{50}},
      {"constellation.min_inliers", std::size_t{6}},
      {"constellation.lateral_searches", std::size_t{2}},
      {"constellation.normal_prior", true},
  };
  // Both sizes are asserted before the loop, which uses one index for both lists.
  ASSERT_EQ(option_keys().size(), 40U);
  ASSERT_EQ(expected.size(), 40U);
  TrackAtPixelOptions options;
  // Collects field addresses, because equal defaults can hide a wrong entry. If
  // "sweep.depth_mode_gap" led to the transfer field, the value 1.15 would still match, but the
  // set would hold 39 addresses instead of 40.
  std::set<const void*> fields;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].key);
    EXPECT_EQ(option_keys()[i], expected[i].key);
    const auto field = option_field(options, expected[i].key);
    ASSERT_TRUE(field.has_value());
    // Must stop the test on a mismatch, since the std::get below would throw if the alternatives
    // differed.
    ASSERT_EQ(field->index(), expected[i].value.index());
    // The pointer's type selects the alternative to compare with, so one lambda serves counts,
    // numbers and switches.
    std::visit(
        [&](auto* p) {
          using T = std::remove_pointer_t<decltype(p)>;
          EXPECT_EQ(*p, std::get<T>(expected[i].value));
          fields.insert(p);
        },
        *field);
  }
  EXPECT_EQ(fields.size(), 40U) << "two keys reach one field";
}

TEST(TrackAtPixelOptions, KeysWriteThroughAndUnknownKeysAreRefused) {
  TrackAtPixelOptions options;
  *std::get<double*>(*option_field(options, "sweep.max_view_angle_deg")) = 45.0;
  *std::get<std::size_t*>(*option_field(options, "clusters.max_clusters")) = 0;
  *std::get<bool*>(*option_field(options, "constellation.normal_prior")) = false;
  EXPECT_EQ(options.sweep.max_view_angle_deg, 45.0);
  EXPECT_EQ(options.clusters.max_clusters, 0U);
  EXPECT_FALSE(options.constellation.normal_prior);
  // Two sections have a normal_prior field; writing the constellation one must leave this one
  // alone.
  EXPECT_TRUE(options.finish.normal_prior);

  // Fields without a key keep their defaults from Python.
  for (const char* key : {"transfer.min_radius_px", "constellation.depth_mode_gap", "members", "thresholds.max_shift_px",
                          "finish", "Finish.clean", "finish.clean "}) {
    // The refused keys cover a field without a key, a member outside the sections, a section name
    // alone, a wrong capital and a trailing space. The last two show that keys are neither
    // case-folded nor trimmed.
    SCOPED_TRACE(key);
    const auto field = option_field(options, key);
    ASSERT_FALSE(field.has_value());
    EXPECT_EQ(field.error(), "unknown option \"" + std::string(key) + "\"");
  }
}

// These fields have no key, so the table walk above never checks them. The sweep and constellation
// radii repeat the transfer values, and a change to one section has to be made here as well.
TEST(TrackAtPixelOptions, DefaultsOfUnkeyedFieldsMembersAndThresholds) {
  const TrackAtPixelOptions o;
  EXPECT_EQ(o.members, (std::vector<CascadeMember>{CascadeMember::Clusters, CascadeMember::Transfer,
                                                   CascadeMember::Sweep, CascadeMember::Constellation}));
  EXPECT_EQ(o.transfer.min_radius_px, 4.0);
  EXPECT_EQ(o.transfer.max_radius_px, 40.0);
  EXPECT_EQ(o.sweep.min_radius_px, 4.0);
  EXPECT_EQ(o.sweep.max_radius_px, 40.0);
  EXPECT_EQ(o.constellation.depth_mode_gap, 1.15);
  EXPECT_EQ(o.constellation.min_radius_px, 4.0);
  EXPECT_EQ(o.constellation.max_radius_px, 40.0);
  EXPECT_EQ(o.thresholds.min_zncc, 0.7);
  EXPECT_EQ(o.thresholds.min_zncc_middle, 0.7);
  EXPECT_EQ(o.thresholds.max_shift_px, 3.0);
  EXPECT_EQ(o.thresholds.max_zncc_self_similarity_radius, 2.5);
  // Differs on purpose from the other bars: at zero, the query has no projection-error bar.
  EXPECT_EQ(o.thresholds.max_projection_error_px, 0.0);
  EXPECT_EQ(o.thresholds.geometry_search_min_relative_zncc, 0.7);
  // The bench's own default stays as it was.
  EXPECT_EQ(Thresholds{}.max_shift_px, 6.0);
}

TEST(CascadeMember, ParsesExactlyItsFourNames) {
  for (const CascadeMember m : {CascadeMember::Clusters, CascadeMember::Transfer, CascadeMember::Sweep,
                                CascadeMember::Constellation}) {
    // A round trip through both functions, which fails if the name table and the enum fall out of
    // order in a way that breaks either direction.
    EXPECT_EQ(parse_cascade_member(name_of(m)), m);
  }
  // Literal names are checked too, because the round trip alone would still pass if two names were
  // swapped in the table.
  EXPECT_EQ(name_of(CascadeMember::Constellation), "constellation");
  EXPECT_EQ(parse_cascade_member("sweep"), CascadeMember::Sweep);
  EXPECT_EQ(parse_cascade_member("clusters"), CascadeMember::Clusters);
  // Each case pairs an input with its quoted form in the error. The last one holds a quote mark
  // and a line break, which must appear escaped as \" and \n. The empty text is refused too and
  // does not select a default member.
  const struct {
    const char* text;
    const char* shown;
  } bad[] = {{"Sweep", "\"Sweep\""}, {"clusters ", "\"clusters \""}, {"", "\"\""}, {"a\"b\n", "\"a\\\"b\\n\""}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    const auto parsed = parse_cascade_member(b.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(),
              std::string("unknown cascade member ") + b.shown + " (expected clusters|transfer|sweep|constellation)");
  }
}

}  // namespace options_test
}  // namespace orvane_core::bench::track_at_pixel
