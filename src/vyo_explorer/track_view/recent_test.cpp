#include "vyo_explorer/track_view/recent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"
#include "vyo_explorer/state/job_test_support.hpp"
#include "vyo_explorer/track_view/pictures_test_support.hpp"

namespace vyo_explorer::track_view::recent {
namespace {

namespace cb = orvane_core::bench;
namespace widgets = vyo_explorer::widgets;

// A node of four framed cameras with points put on its bench in order, the last one focused.
struct RecentScene {
  // `demo`: the demo node, whose points have identifiers; else four framed cameras read from a path.
  explicit RecentScene(std::initializer_list<std::uint32_t> points, bool demo = false) {
    if (demo) {
      app.load_demo(80);
      id = app.nodes[0].id;
    } else {
      auto r = vyo_explorer::testing::four_cameras();
      vyo_explorer::testing::add_patch_frames(r);
      id = app.append_node(scene::SceneNode::from_path("/data/four.zuvo", std::move(r)));
    }
    for (const std::uint32_t p : points) labels.push_back(*app.put_point_on_bench(id, p));
  }
  // Gives the item's track a patch bitmap, so that it has a picture.
  void give_bitmap(const std::string& label) {
    cb::EditableTrack track = *bench().track(label);
    std::vector<std::uint8_t> values(4 * 4 * 3, 200);
    track.track_stage()->bitmap = cb::PatchBitmap({4, 4, 3}, values);
    auto& history = app.node(id)->history;
    auto replaced = history.current_version().bench->replace(label, std::move(track));
    ASSERT_TRUE(replaced.has_value());
    history.replace_current_bench(std::make_shared<const cb::Bench>(std::move(*replaced)));
  }
  const cb::Bench& bench() const { return *app.node(id)->history.current_version().bench; }
  // One frame of the strip across `width` points; the chip clicked, if any.
  std::optional<std::pair<scene::ReconId, std::string>> draw(vyo_explorer::widgets::HeadlessGui& gui) {
    std::optional<std::pair<scene::ReconId, std::string>> clicked;
    gui.frame([&] {
      widgets::RecordingScope scope(registry);
      if (auto c = strip.show(app, textures)) clicked = c;
    });
    return clicked;
  }
  std::vector<std::string> chip_labels() const {
    std::vector<std::string> out;
    for (const DrawnChip& c : strip.chips) out.push_back(c.label);
    return out;
  }

  state::AppState app;
  scene::ReconId id;
  std::vector<std::string> labels;
  RecentStrip strip;
  MemoryTextures textures;
  widgets::Registry registry;
};

TEST(RecentStrip, NineRecentItemsOneOfThemFocusedGiveEightChipsMostRecentFirst) {
  RecentScene s({1, 2, 3, 4, 5, 6, 7, 8, 9});
  const auto shown = entries(s.app);
  ASSERT_EQ(shown.size(), 8u);
  // The ninth put is focused now, so the strip starts from the eighth.
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i].label, s.labels[7 - i]);
    EXPECT_EQ(shown[i].recon, s.id);
    EXPECT_EQ(shown[i].item, *s.bench().id(shown[i].label));
  }
  vyo_explorer::widgets::HeadlessGui wide(ImVec2(2400, 200));
  s.draw(wide);
  std::vector<std::string> expected;
  for (const Entry& e : shown) expected.push_back(e.label);
  EXPECT_EQ(s.chip_labels(), expected);
  EXPECT_TRUE(std::ranges::none_of(s.strip.chips, [](const DrawnChip& c) { return c.picture.has_value(); }))
      << "tracks without a bitmap show the placeholder";
  // A chip's picture is the item's patch, named after its node and label.
  s.give_bitmap(expected[0]);
  s.draw(wide);
  ASSERT_TRUE(s.strip.chips[0].picture.has_value());
  EXPECT_EQ(s.strip.chips[0].picture->name, texture_name(s.id, expected[0]));
  const auto* texture = s.textures.find(texture_name(s.id, expected[0]));
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->filter, (TextureFilter{Filter::Nearest, Filter::Nearest}));
  EXPECT_EQ(texture->image.at(1, 1), (std::array<std::uint8_t, 4>{200, 200, 200, 255}));
  EXPECT_EQ(texture_name(scene::ReconId{3}, "pt"), "recent_item_patch_ReconId(3)_pt");

  // A narrow panel drops the chips that do not fit from the end.
  s.give_bitmap(expected.back());
  s.draw(wide);
  ASSERT_NE(s.textures.find(texture_name(s.id, expected.back())), nullptr);
  vyo_explorer::widgets::HeadlessGui narrow(ImVec2(420, 200));
  s.draw(narrow);
  ASSERT_FALSE(s.strip.chips.empty());
  ASSERT_LT(s.strip.chips.size(), 8u);
  EXPECT_TRUE(std::ranges::equal(s.chip_labels(), std::span(expected).first(s.strip.chips.size())));
  // Items no longer drawn give their pictures back.
  EXPECT_EQ(s.strip.pictures.size(), s.strip.chips.size());
  EXPECT_EQ(s.textures.find(texture_name(s.id, expected.back())), nullptr);
}

TEST(RecentStrip, AChipIsShortenedButAClickGivesTheFullLabel) {
  RecentScene s({1, 2});
  const std::string long_label = "the long north-east corner of the garden wall, second course";
  ASSERT_EQ(s.app.rename_bench_item(s.id, s.labels[0], long_label), std::nullopt);
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(1200, 200));
  s.draw(gui);
  ASSERT_EQ(s.strip.chips.size(), 1u);
  const DrawnChip& chip = s.strip.chips[0];
  EXPECT_EQ(chip.label, long_label);
  EXPECT_NE(chip.shown, long_label);
  EXPECT_NE(chip.shown.find("…"), std::string::npos);
  EXPECT_LE(ImGui::CalcTextSize(chip.shown.c_str()).x, MAX_LABEL_WIDTH);
  // Whole words go from its middle: no word is left cut on either side of the "…".
  const std::size_t cut = chip.shown.find("…");
  const std::string head = chip.shown.substr(0, cut), tail = chip.shown.substr(cut + std::string("…").size());
  ASSERT_TRUE(long_label.starts_with(head) && long_label.ends_with(tail)) << chip.shown;
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  EXPECT_TRUE(head.empty() || !word(head.back()) || !word(long_label[head.size()])) << chip.shown;
  EXPECT_TRUE(tail.empty() || !word(tail.front()) || !word(long_label[long_label.size() - tail.size() - 1]))
      << chip.shown;
  const widgets::Record* drawn = s.registry.find(chip.shown);
  ASSERT_NE(drawn, nullptr);
  EXPECT_FLOAT_EQ(drawn->rect.height, CHIP_HEIGHT);
  EXPECT_FLOAT_EQ(drawn->rect.width, ImGui::CalcTextSize(chip.shown.c_str()).x + 36.0f);
  std::optional<std::pair<scene::ReconId, std::string>> clicked;
  gui.click(ImVec2(drawn->rect.x + 10, drawn->rect.y + 10), [&] {
    widgets::RecordingScope scope(s.registry);
    if (auto c = s.strip.show(s.app, s.textures)) clicked = c;
  });
  ASSERT_TRUE(clicked.has_value());
  EXPECT_EQ(*clicked, std::pair(s.id, long_label));
}

TEST(RecentStrip, AnItemTakenOffTheBenchLeavesTheStripAndItsPicture) {
  RecentScene s({1, 2, 3});
  s.give_bitmap(s.labels[1]);
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(1600, 200));
  s.draw(gui);
  ASSERT_EQ(s.chip_labels(), (std::vector<std::string>{s.labels[1], s.labels[0]}));
  ASSERT_NE(s.textures.find(texture_name(s.id, s.labels[1])), nullptr);
  ASSERT_EQ(s.app.discard_bench_item(s.id, s.labels[1]), std::nullopt);
  s.draw(gui);
  EXPECT_EQ(s.chip_labels(), std::vector<std::string>{s.labels[0]});
  EXPECT_EQ(s.textures.find(texture_name(s.id, s.labels[1])), nullptr);
  EXPECT_EQ(s.strip.pictures.size(), 1u);
}

// The picture is made once per track value: an edit of the item makes it again.
TEST(RecentStrip, APictureIsMadeOncePerTrackValue) {
  RecentScene s({1, 2});
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(1600, 200));
  s.draw(gui);
  const auto key = std::pair(s.id, *s.bench().id(s.labels[0]));
  const cb::EditableTrack* first = s.strip.pictures.at(key).track;
  s.draw(gui);
  EXPECT_EQ(s.strip.pictures.at(key).track, first);
  cb::Thresholds bars;
  bars.min_zncc = 0.5;
  ASSERT_EQ(s.app.apply_bench_thresholds(s.id, s.labels[0], bars), std::nullopt);
  s.draw(gui);
  EXPECT_EQ(s.strip.pictures.at(key).track, s.bench().track(s.labels[0]).get());
  EXPECT_NE(s.strip.pictures.at(key).track, first);
}

TEST(RecentStrip, TheCardSaysStageCountsOriginAndEvaluation) {
  RecentScene s({4, 17, 6}, true);
  const auto card = [&](const std::string& label) {
    const auto shown = entries(s.app);
    const auto at = std::ranges::find(shown, label, &Entry::label);
    EXPECT_NE(at, shown.end()) << label;
    return at == shown.end() ? std::vector<std::string>{} : hover_lines(s.app, *at);
  };
  const auto point_line = "Point " + s.labels[0];
  const auto lines = card(s.labels[0]);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], s.labels[0]);
  EXPECT_EQ(lines[1], "The track stage");
  EXPECT_EQ(lines[2], "2 kept · 0 out · 2 pinned");
  EXPECT_EQ(lines[3], point_line);
  EXPECT_EQ(lines[4].rfind("Position (", 0), 0u) << lines[4];
  EXPECT_EQ(lines.back(), *s.app.bench_evaluation(s.id, s.labels[0]).transform([](const auto& e) { return e.sentence; }))
      << "an item that cannot be evaluated shows why";
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("On "); }), 0);

  // Point 17 deleted: the origin can no longer be followed.
  ASSERT_EQ(s.app.delete_point(s.id, 17), std::nullopt);
  const auto gone = card(s.labels[1]);
  EXPECT_NE(std::ranges::find(gone, "From point 17, which is gone"), gone.end());

  // A track from no point, at the cluster stage: no position line.
  {
    auto& history = s.app.node(s.id)->history;
    auto bench = history.current_version().bench->replace(s.labels[0], testing::cluster_track({}));
    ASSERT_TRUE(bench.has_value());
    history.replace_current_bench(std::make_shared<const cb::Bench>(std::move(*bench)));
  }
  const auto fresh = card(s.labels[0]);
  EXPECT_NE(std::ranges::find(fresh, "New: read from no point"), fresh.end());
  EXPECT_NE(std::ranges::find(fresh, "The cluster stage"), fresh.end());
  EXPECT_EQ(std::ranges::count_if(fresh, [](const std::string& l) { return l.starts_with("Position") || l.starts_with("No position"); }), 0);

  // With a second node loaded the card names the item's node.
  s.app.load_demo(40);
  const auto two = card(s.labels[1]);
  ASSERT_GE(two.size(), 2u);
  EXPECT_EQ(two[1], "On " + s.app.node(s.id)->label);
}

// A live origin without an identifier (a node read without its content hash) is named by its index.
TEST(RecentStrip, ALiveOriginWithoutAnIdentifierIsNotCalledGone) {
  RecentScene s({4, 6});
  const auto shown = entries(s.app);
  ASSERT_EQ(shown.size(), 1u);
  const auto lines = hover_lines(s.app, shown[0]);
  EXPECT_NE(std::ranges::find(lines, "Point 4"), lines.end());
}

}  // namespace
}  // namespace vyo_explorer::track_view::recent
