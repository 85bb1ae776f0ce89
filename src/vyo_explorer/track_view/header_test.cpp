/*
 * Checks the track header in two ways: by drawing it in a headless GUI and reading back what was
 * recorded, and by calling the summary functions directly. A drawing test wraps its body in a
 * RecordingScope on a registry, runs a frame, then compares the recorded labels, hover texts and
 * rectangles, and clicks at the centre of a found record. The registry is read after the frame
 * that filled it, so the order of frames and checks matters within a test.
 */
#include "vyo_explorer/track_view/header.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/track_view/header_buttons.hpp"
#include "vyo_explorer/track_view/pictures_test_support.hpp"

namespace vyo_explorer::track_view {
namespace {

namespace bench = orvane_core::bench;
namespace widgets = vyo_explorer::widgets;
using orvane_core_base::geometry::Vec3;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Keeps the records in the order they were added, so comparing the whole list checks the sequence
// of the header's parts as well as their presence.
std::vector<std::string> labels(const widgets::Registry& registry) {
  std::vector<std::string> out;
  for (const auto& r : registry.records()) out.push_back(r.label);
  return out;
}

bool has(const widgets::Registry& registry, std::string_view label) { return registry.find(label) != nullptr; }

ImVec2 centre(const widgets::Record& r) { return ImVec2(r.rect.x + r.rect.width / 2, r.rect.y + r.rect.height / 2); }

// A track stage at the origin, or with at_infinity set the same stage with the unit vector (0, 0,
// 1) as its position, since a point at infinity is held as a bearing.
bench::EditableTrack stage_track(bool at_infinity = false) {
  bench::EditableTrack track;
  bench::TrackStage stage;
  stage.position = Vec3{0, 0, 0};
  stage.at_infinity = at_infinity;
  if (at_infinity) stage.position = Vec3{0, 0, 1};
  track.stage = stage;
  return track;
}

TEST(TrackHeader, OriginAndName) {
  vyo_explorer::widgets::HeadlessGui gui;
  widgets::Registry registry;
  bool go = false;
  const auto draw = [&](const bench::EditableTrack& track, std::optional<std::string> id, std::string label) {
    // The track, id and label are copied because the returned body runs after draw has returned,
    // when its parameters are gone. The registry and go outlive the body and stay references.
    return [&, track, id, label] {
      widgets::RecordingScope scope(registry);
      show_header(track, label, id, HeaderCounts{3, 2, 1}, std::nullopt, go);
    };
  };
  bench::EditableTrack fresh = stage_track();
  gui.frame(draw(fresh, std::nullopt, "track 1"));
  EXPECT_EQ(labels(registry), (std::vector<std::string>{"track 1", "· the track stage", "· new", "3 kept · 2 out · 1 pinned"}));

  // Of the two origin numbers only the 12 shows up in the expected label, as "from point 12".
  bench::EditableTrack from = fresh.with_origin(4, 12);
  from.stage = bench::ClusterStage{};
  gui.frame(draw(from, std::nullopt, "track 2"));
  EXPECT_EQ(labels(registry),
            (std::vector<std::string>{"track 2", "· the cluster stage", "· from point 12", "3 kept · 2 out · 1 pinned"}));

  // With an identifier the origin label gives way to the point's own id and the two buttons,
  // although the track still carries its origin.
  gui.frame(draw(from, std::string("pt3d_ab_12"), "track 2"));
  EXPECT_EQ(labels(registry), (std::vector<std::string>{"track 2", "· point", "pt3d_ab_12", "Copy Point ID", kGotoHover.data(),
                                                        "· the cluster stage", "3 kept · 2 out · 1 pinned"}));

  // A label equal to the identifier shows it once, and still offers the copy.
  gui.frame(draw(from, std::string("pt3d_ab_12"), "pt3d_ab_12"));
  EXPECT_EQ(labels(registry), (std::vector<std::string>{"pt3d_ab_12", "Copy Point ID", kGotoHover.data(), "· the cluster stage",
                                                        "3 kept · 2 out · 1 pinned"}));
  const auto body = draw(from, std::string("pt3d_ab_12"), "pt3d_ab_12");
  gui.click(centre(*registry.find("Copy Point ID")), body);
  EXPECT_STREQ(ImGui::GetClipboardText(), "pt3d_ab_12");
  // Copying must leave go alone. This has to be checked before the next click, because the flag is
  // shared by all the frames of the test and is never reset.
  EXPECT_FALSE(go);
  gui.click(centre(*registry.find(kGotoHover)), body);
  EXPECT_TRUE(go);
  EXPECT_EQ(registry.find(kGotoHover)->hover, kGotoHover);

  // At infinity the mark comes first.
  gui.frame(draw(stage_track(true), std::nullopt, "far"));
  // Stops the test here when nothing was recorded, since the next lines index the first record.
  ASSERT_FALSE(registry.records().empty());
  EXPECT_EQ(registry.records()[0].label, "∞");
  EXPECT_EQ(registry.records()[0].hover, kInfinityHover);
}

TEST(SummaryStrip, ShowsWhatMeansSomething) {
  vyo_explorer::widgets::HeadlessGui gui;
  widgets::Registry registry;
  TrackSummary s;
  // The inputs carry more digits than the strip shows: 0.5251 becomes 0.53, 12.345 becomes 12.3,
  // 3.21 becomes 3.2 and 41.6 becomes 42.
  s.error = 0.5251;
  s.in_count = 4;
  s.max_pair_angle = 12.345f;
  s.depth_z = 3.21f;
  s.cond = 41.6f;
  gui.frame([&] {
    widgets::RecordingScope scope(registry);
    show_summary(s);
  });
  EXPECT_EQ(labels(registry), (std::vector<std::string>{"|", "error: 0.53px", "|", "track: 4 obs", "|", "max pair angle: 12.3°",
                                                        "|", "depth z: 3.2", "|", "cond: 42"}));
  // Now the cases with nothing to say: a missing error stays as a dash, "at infinity" stands where
  // the angle was, and the NaN depth and condition drop out together with their separators.
  s.error.reset();
  s.at_infinity = true;
  s.max_pair_angle = 0.0f;
  s.depth_z = kNaN;
  s.cond = kNaN;
  s.in_count = 1;
  gui.frame([&] {
    widgets::RecordingScope scope(registry);
    show_summary(s);
  });
  EXPECT_EQ(labels(registry), (std::vector<std::string>{"|", "error: -", "|", "track: 1 obs", "|", "at infinity"}));
  // An infinite error has to read as a dash too, just as a missing one does.
  s.error = std::numeric_limits<double>::infinity();
  gui.frame([&] {
    widgets::RecordingScope scope(registry);
    show_summary(s);
  });
  EXPECT_TRUE(has(registry, "error: -"));
}

TEST(ViewedHeader, SwatchCoordinatesAndCopies) {
  vyo_explorer::widgets::HeadlessGui gui;
  widgets::Registry registry;
  bool go = false;
  ViewedPoint p;
  // A w of 0 makes this a point at infinity, so the mark is expected straight after the swatch.
  // The first three numbers are shown with three decimals, 1.23456 as 1.235, while w is shown as a
  // bare 0.
  p.xyzw = {1.23456, -2.0, 3.5, 0.0};
  p.rgb = {10, 20, 30};
  const auto body = [&] {
    widgets::RecordingScope scope(registry);
    show_viewed_header(p, "pt3d_cd_7", go, std::nullopt);
  };
  gui.frame(body);
  ASSERT_GE(registry.records().size(), 2u);
  EXPECT_EQ(registry.records()[0].hover, "rgb(10, 20, 30)");
  EXPECT_EQ(registry.records()[0].rect.width, 16.0f);
  EXPECT_EQ(registry.records()[1].label, "∞");
  EXPECT_TRUE(has(registry, "xyzw: (1.235, -2.000, 3.500, 0)"));
  gui.click(centre(*registry.find("Copy coordinates")), body);
  // The clipboard gets the numbers without the "xyzw:" prefix and the parentheses of the label.
  EXPECT_STREQ(ImGui::GetClipboardText(), "1.235, -2.000, 3.500, 0");
  gui.click(centre(*registry.find("Copy Point ID")), body);
  EXPECT_STREQ(ImGui::GetClipboardText(), "pt3d_cd_7");

  // An unknown point: only its identifier and the two buttons.
  gui.frame([&] {
    widgets::RecordingScope scope(registry);
    show_viewed_header(std::nullopt, "pt3d_cd_7", go, std::nullopt);
  });
  EXPECT_EQ(labels(registry), (std::vector<std::string>{"pt3d_cd_7", "Copy Point ID", kGotoHover.data()}));
}

TEST(TrackSummary, FiguresOfTheInObservations) {
  const auto base = bench::testing::small_base();
  const auto& images = base->image_table;
  bench::EditableTrack track = stage_track();
  const auto add = [&](std::uint32_t image, bench::Verdict verdict, std::optional<double> error) {
    auto o = bench::testing::track_observation(image, {0, 0}, 0.9, verdict);
    o.track->reprojection_error = error;
    track.observations.push_back(o);
  };
  add(0, bench::Verdict::In, 0.3);
  add(1, bench::Verdict::In, 0.4);
  add(2, bench::Verdict::In, std::nullopt);
  add(2, bench::Verdict::Out, 9.0);
  // Counts as an In observation and has its image passed to the diagnostics, but its NaN error
  // stays out of the mean and it adds no ray to the angle.
  add(7, bench::Verdict::In, std::numeric_limits<double>::quiet_NaN());  // past the image table: no ray
  std::vector<std::uint32_t> seen_images;
  double seen_noise = 0.0;
  const PositionDiagnostics diagnostics = [&](const auto&, const Vec3&, std::span<const std::uint32_t> imgs, double noise) {
    seen_images.assign(imgs.begin(), imgs.end());
    seen_noise = noise;
    return std::pair(17.0f, 4.5f);
  };
  auto s = track_summary(track, images, diagnostics);
  ASSERT_TRUE(s);
  // The root mean square over 0.3 and 0.4 alone, about 0.354. The missing error, the NaN and the
  // Out row's 9.0 have no part in it, or the result would be far off.
  EXPECT_NEAR(*s->error, std::sqrt((0.09 + 0.16) / 2), 1e-12);
  EXPECT_EQ(s->in_count, 4u);
  // The cameras stand at (0, 0, 5), (1, 0, 5) and (0, 1, 5): the widest pair is the last two.
  EXPECT_NEAR(s->max_pair_angle, std::acos(25.0 / 26.0) * 180 / std::acos(-1.0), 1e-4);
  EXPECT_EQ(seen_images, (std::vector<std::uint32_t>{0, 1, 2, 7}));
  EXPECT_DOUBLE_EQ(seen_noise, *s->error);
  EXPECT_EQ(s->cond, 17.0f);
  EXPECT_EQ(s->depth_z, 4.5f);

  // Without errors the noise is 1; one observation has no pair angle.
  bench::EditableTrack one = stage_track();
  one.observations.push_back(bench::testing::track_observation(0, {0, 0}, 0.9, bench::Verdict::In));
  s = track_summary(one, images, diagnostics);
  EXPECT_FALSE(s->error);
  EXPECT_EQ(s->in_count, 1u);
  EXPECT_EQ(s->max_pair_angle, 0.0f);
  EXPECT_DOUBLE_EQ(seen_noise, 1.0);

  // At infinity every ray is the bearing and nothing is diagnosed.
  bench::EditableTrack far = stage_track(true);
  // The same observations as before, so that the stage alone accounts for the different figures.
  far.observations = track.observations;
  // Emptied first, so that it is still empty afterwards only if the diagnostics were not called.
  seen_images.clear();
  s = track_summary(far, images, diagnostics);
  EXPECT_TRUE(s->at_infinity);
  EXPECT_EQ(s->max_pair_angle, 0.0f);
  EXPECT_TRUE(std::isnan(s->cond));
  EXPECT_TRUE(std::isnan(s->depth_z));
  EXPECT_TRUE(seen_images.empty());

  bench::EditableTrack cluster;
  EXPECT_FALSE(track_summary(cluster, images, diagnostics));

  ViewedPoint p;
  p.xyzw = {0, 0, 0, 1};
  p.error = 0.25f;
  p.images = {0, 1, 2};
  // The pair holds the condition first and the depth second. The error is taken as the point gives
  // it and the count is its number of images.
  const TrackSummary v = viewed_summary(p, images, {5.0f, 2.0f});
  EXPECT_DOUBLE_EQ(*v.error, 0.25);
  EXPECT_EQ(v.in_count, 3u);
  EXPECT_NEAR(v.max_pair_angle, std::acos(25.0 / 26.0) * 180 / std::acos(-1.0), 1e-4);
  EXPECT_EQ(v.cond, 5.0f);
  EXPECT_FALSE(v.at_infinity);
  EXPECT_EQ(coordinates_text({1, 2, 3, 1}), "1.000, 2.000, 3.000, 1");
}

TEST(HeaderButtons, SizedFromTheTextLineAndLitWhileHovered) {
  vyo_explorer::widgets::HeadlessGui gui;
  widgets::Registry registry;
  const auto body = [&] {
    widgets::RecordingScope scope(registry);
    copy_button("Copy this");
  };
  gui.frame(body);
  const float h = ImGui::GetTextLineHeight();
  const widgets::Record* r = registry.find("Copy this");
  ASSERT_TRUE(r);
  EXPECT_FLOAT_EQ(r->rect.width, h + 4);
  EXPECT_EQ(r->hover, "Copy this");
  // Collects the vertex colours of the last rendered frame. The glyph's lines carry their colour
  // in their vertices, so the set tells whether the button was painted weak or lit.
  const auto glyph_colours = [&] {
    std::set<ImU32> colours;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
      const ImDrawList* list = data->CmdLists[l];
      for (int i = 0; i < list->VtxBuffer.Size; ++i) colours.insert(list->VtxBuffer[i].col);
    }
    return colours;
  };
  const ImU32 weak = ImGui::GetColorU32(ImGuiCol_TextDisabled);
  const ImU32 lit = ImGui::GetColorU32(ImGuiCol_Text);
  EXPECT_TRUE(glyph_colours().contains(weak));
  EXPECT_FALSE(glyph_colours().contains(lit));
  gui.hover(centre(*r), body);
  EXPECT_TRUE(glyph_colours().contains(lit));
  gui.hover(ImVec2(600, 600), body);
  EXPECT_FALSE(glyph_colours().contains(lit));

  // A larger body font grows the square with the line.
  ImGui::GetIO().FontGlobalScale = 2.0f;
  gui.frame(body);
  EXPECT_FLOAT_EQ(registry.find("Copy this")->rect.width, 2 * h + 4);
  gui.frame([&] {
    widgets::RecordingScope scope(registry);
    goto_button();
  });
  EXPECT_FLOAT_EQ(registry.find(kGotoHover)->rect.width, 2 * h + 4);
}

}  // namespace
}  // namespace vyo_explorer::track_view
