/*
 * Drives JSON argument text through the tool parser and applies the resulting change to a test
 * viewer, so parser and display code are checked together. change_of does the parsing, refusal
 * reduces its result to one string for the table test, and set and document supply the JSON that
 * is compared as text. The viewer's rows() yields what was logged since it was last asked, which
 * is why the order of calls to it matters.
 */
#include "vyo_explorer/mcp/display/image_detail_display.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane_archive_io/json_reader.hpp"
#include "orvane_archive_io/json_writer.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/mcp/tools/parse.hpp"

namespace vyo_explorer::mcp::display {
namespace {

constexpr std::string_view TOOL = "set_image_detail_display";

// Bad fixture text gets a message of its own, so a typo in a test does not look like a refusal by
// the parser. A command of another type would make std::get throw.
std::expected<ImageDetailDisplayChange, std::string> change_of(const char* arguments) {
  auto value = orvane_archive_io::parse_json_value(arguments);
  if (!value) return std::unexpected(std::string("bad fixture JSON"));
  auto got = tools::parse(TOOL, &*value);
  if (!got) return std::unexpected(got.error().sentence());
  return std::get<commands::SetImageDetailDisplay>(*got).change;
}

// Acceptance becomes a string too, so a case that should have been refused fails with a readable
// difference.
std::string refusal(const char* arguments) {
  const auto got = change_of(arguments);
  return got ? std::string("(accepted)") : got.error();
}

// Whole floats print without a decimal point and fractions keep theirs, as 2.0 and 0.5 show.
TEST(ImageDetailDisplay, LaddersPrintPlainly) {
  EXPECT_EQ(ladder(DISTORTION_SCALE_LADDER), "1, 2, 3, 5, 10, 20, 50");
  EXPECT_EQ(ladder(GRID_COLS_LADDER), "8, 12, 16, 24, 32");
  const std::vector<float> halves{0.5f, 2.0f};
  EXPECT_EQ(ladder(halves), "0.5, 2");
}

TEST(ImageDetailDisplay, EveryRefusal) {
  const std::string T = "set_image_detail_display ";
  const std::string F = "set_image_detail_display.feature_size_px ";
  // Unlike T and F this prefix has no trailing space, so the sentences built on it begin with one.
  const std::string I = "set_image_detail_display.intrinsics";
  struct Case {
    const char* arguments;
    std::string sentence;
  } cases[] = {
      {"{}", T + "was given nothing to change."},
      {R"({"intrinsics": {}})", T + "was given nothing to change."},
      {R"({"intrinsics": null})", T + "was given nothing to change."},
      {R"({"overlay_mode": "FEATURES"})",
       T + "does not know the overlay mode \"FEATURES\" \u2014 the modes are none, features, reproj_error, "
           "track_length, max_track_angle, depth_reliability, condition_number."},
      {R"({"max_features": 0})",
       T + "wants max_features to be 1 or more \u2014 \"show no features\" is overlay_mode \"none\"."},
      {R"({"feature_size_px": {"min": 5, "max": 2}})",
       F + "was given min 5 above max 2, which selects no feature at all."},
      {R"({"feature_size_px": {"min": 2}})", F + "needs max."},
      {R"({"feature_size_px": {"min": null, "max": 2}})", F + "needs min."},
      {R"({"feature_size_px": {"min": -1, "max": 2}})",
       F + "wants min to be a size in pixels, zero or more \u2014 got -1."},
      {R"({"feature_size_px": {"min": 1, "max": -2.5}})",
       F + "wants max to be a size in pixels, zero or more \u2014 got -2.5."},
      {R"({"feature_size_px": 3})", T + "wants feature_size_px to be an object with min and max, or null."},
      {R"({"intrinsics": true})", T + "wants intrinsics to be an object of the layer's controls."},
      {R"({"intrinsics": {"distortion_scale": 4}})",
       I + " does not offer the distortion scale 4 \u2014 the ladder is 1, 2, 3, 5, 10, 20, 50, or null for auto."},
      {R"({"intrinsics": {"distortion_scale": 2.5}})",
       I + " does not offer the distortion scale 2.5 \u2014 the ladder is 1, 2, 3, 5, 10, 20, 50, or null for auto."},
      {R"({"intrinsics": {"grid_cols": 10}})",
       I + " does not offer the grid density 10 \u2014 the ladder is 8, 12, 16, 24, 32."},
      // The first error wins, whatever follows it.
      {R"({"tracked_only": false, "max_features": 0})",
       T + "wants max_features to be 1 or more \u2014 \"show no features\" is overlay_mode \"none\"."},
  };
  // Sentences are compared whole, so a change of wording or of a ladder has to be repeated in the
  // table. The arguments are printed to identify the failing case.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.arguments), c.sentence) << c.arguments;
  // Unknown keys of the nested objects are refused by name.
  EXPECT_NE(refusal(R"({"intrinsics": {"arrows": 3}})").find(I + " has no argument \"arrows\""), std::string::npos);
  // Searched for instead of compared, which leaves open what the sentence says after the key's
  // name.
  EXPECT_NE(refusal(R"({"feature_size_px": {"min": 1, "max": 2, "mid": 1}})").find(F + "has no argument \"mid\""),
            std::string::npos);
  // Edge values that must pass: 5.0 equals the ladder's 5, null is a legal choice, -0.0 is not
  // below zero, and a min equal to max still is a range.
  for (const char* fine : {R"({"intrinsics": {"distortion_scale": 5.0}})", R"({"intrinsics": {"grid_cols": 24}})",
                           R"({"intrinsics": {"distortion_scale": null}})", R"({"max_features": null})",
                           R"({"feature_size_px": {"min": -0.0, "max": 0}})"}) {
    EXPECT_EQ(refusal(fine), "(accepted)") << fine;
  }
}

TEST(ImageDetailDisplay, SetWritesOneRowPerChangeAndTheDocumentFollows) {
  testing::Viewer m;
  auto& app = m.app;
  const auto change = change_of(
      R"({"overlay_mode": "reproj_error", "max_features": 300, "feature_size_px": {"min": 1.5, "max": 20},
          "tracked_only": false, "intrinsics": {"rings": true, "distortion_scale": 5, "grid_cols": 24}})");
  ASSERT_TRUE(change);
  const Json doc = set(app, *change);
  // Seven fields were given and seven rows appear; enabled, axes and distortion were not given and
  // have none. The tracked-only row also depends on a fresh viewer starting with that setting on,
  // since an equal value writes nothing.
  EXPECT_EQ(m.rows(), (std::vector<std::string>{"display: Overlay Reproj Error", "display: Max features 300",
                                                "display: Feature size 1.5\u201320.0 px", "display: Tracked only off",
                                                "display: Intrinsics rings on", "display: Distortion scale 5\u00d7",
                                                "display: Grid density 24"}));
  // Keys come out alphabetically, max before min, although document assigns min first. Sizes and
  // scales keep a decimal point (20.0) while counts are integers (300), which is why document
  // picks the number type with care.
  EXPECT_EQ(orvane_archive_io::json_value_text(doc),
            R"({"image_detail_display":{"feature_size_px":{"max":20.0,"min":1.5},"intrinsics":{"axes":true,)"
            R"("distortion":true,"distortion_scale":5.0,"enabled":true,"grid_cols":24,"rings":true},)"
            R"("max_features":300,"overlay_mode":"reproj_error","tracked_only":false}})");
  // The same again writes nothing.
  set(app, *change);
  EXPECT_TRUE(m.rows().empty());

  // Null is a change here, not an omission: three settings are cleared, while the grid density
  // stays at 24 and writes no row.
  const Json off = set(app, *change_of(R"({"feature_size_px": null, "max_features": null, "intrinsics": {"distortion_scale": null}})"));
  EXPECT_EQ(m.rows(), (std::vector<std::string>{"display: Max features all", "display: Feature size filter off",
                                                "display: Distortion scale auto"}));
  const Json& d = off.as_object().at("image_detail_display");
  EXPECT_TRUE(d.as_object().at("feature_size_px").is_null());
  EXPECT_TRUE(d.as_object().at("max_features").is_null());
  // Turning the filter off cleared the active bounds but must leave the last range in the
  // remembered ones.
  EXPECT_EQ(app.feature_size_px.remembered_min_px, 1.5f);
  EXPECT_EQ(app.feature_size_px.remembered_max_px, 20.0f);
  // The reply of set equals a document built afresh, so it describes the state after the change.
  EXPECT_EQ(orvane_archive_io::json_value_text(document(app)), orvane_archive_io::json_value_text(off));
}

TEST(ImageDetailDisplay, TimingDetailDocument) {
  EXPECT_EQ(orvane_archive_io::json_value_text(timing_detail(true)), R"({"timing_detail":{"enabled":true}})");
  EXPECT_EQ(orvane_archive_io::json_value_text(timing_detail(false)), R"({"timing_detail":{"enabled":false}})");
}

}  // namespace
}  // namespace vyo_explorer::mcp::display
