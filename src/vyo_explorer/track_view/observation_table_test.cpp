/*
 * Checks the observation table from both ends: first the pure functions for keys, row order, zoom
 * and hover texts, then the table drawn without a window. The plain tests build a KeyInputs or a
 * key list by hand and compare the result. The drawn ones share a pattern through TableScene:
 * set_rows, then enter with a status, then frame, and only then read the order or the registry. A
 * click or a change to the track or the body shows in these checks after a further frame, so the
 * tests draw one before looking again.
 */
#include "vyo_explorer/track_view/observation_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/track_view/body.hpp"
#include "vyo_explorer/track_view/table_test_scene.hpp"

namespace vyo_explorer::track_view::body {
namespace {

namespace cb = orvane_core::bench;
namespace widgets = vyo_explorer::widgets;
using table_testing::TableScene;
constexpr double kTableNaN = std::numeric_limits<double>::quiet_NaN();

// Ties must not turn round with the direction, so a descending order is more than the ascending
// list reversed. Reversing {3, 5, 0, 2} would give {2, 0, 5, 3}, while the table wants {2, 3, 5,
// 0}.
TEST(ObservationTableOrder, RowsWithoutAKeyStayLastAndTiesGoByImageThenRow) {
  const std::optional<SortKey> none;
  // Rows 0..5: images 3, 1, 1, 0, 2, 0.
  const std::vector<std::uint32_t> images = {3, 1, 1, 0, 2, 0};
  // Rows 0, 3 and 5 tie at 0.5 with images 3, 0 and 0, which gives 3, 5, 0. Rows 1 and 4 have no
  // key and close the list by image, 1 before 2.
  const std::vector<std::optional<SortKey>> keys = {SortKey::number(0.5), none, SortKey::number(0.9),
                                                    SortKey::number(0.5), none, SortKey::number(0.5)};
  EXPECT_EQ(row_order(keys, images, false), (std::vector<std::size_t>{3, 5, 0, 2, 1, 4}));
  EXPECT_EQ(row_order(keys, images, true), (std::vector<std::size_t>{2, 3, 5, 0, 1, 4}));
  // Equal keys keep increasing image whatever the direction, and then increasing row.
  const std::vector<std::optional<SortKey>> same(6, SortKey::number(1.0));
  // With all six keys equal only the images and the rows decide: image 0 gives rows 3 and 5, image
  // 1 rows 1 and 2, then row 4 with image 2 and row 0 with image 3.
  EXPECT_EQ(row_order(same, images, true), (std::vector<std::size_t>{3, 5, 1, 2, 4, 0}));
}

TEST(ObservationTableOrder, KeysCompareByTotalOrderThenSecondaryOrBytewise) {
  const double inf = std::numeric_limits<double>::infinity();
  // Each neighbouring pair pins one rule. -0.0 before 0.0 fails under a plain < on doubles, which
  // calls them equal; the two 2.0 keys differ only in their secondary; infinity still comes before
  // a text. The last text starts with byte 0xC3, which follows "b" only when bytes compare as
  // unsigned.
  const std::vector<SortKey> increasing = {
      SortKey::number(-inf), SortKey::number(-1.0), SortKey::number(-0.0), SortKey::number(0.0),
      SortKey::number(2.0, 0.0), SortKey::number(2.0, 1.0), SortKey::number(inf),
      SortKey::text("#10"), SortKey::text("a"), SortKey::text("ab"), SortKey::text("b"), SortKey::text("\xc3\xa9")};
  // Both directions are asked for, since a comparison that returned true for everything would pass
  // the first check alone.
  for (std::size_t i = 0; i + 1 < increasing.size(); ++i) {
    EXPECT_TRUE(key_less(increasing[i], increasing[i + 1])) << i;
    EXPECT_FALSE(key_less(increasing[i + 1], increasing[i])) << i;
  }
  // A key is not less than itself, as a sort's comparison has to be strict.
  EXPECT_FALSE(key_less(SortKey::number(1.0, 1.0), SortKey::number(1.0, 1.0)));
}

TEST(ObservationTableOrder, FirstClicksSortWorstFirstWhereLargerIsWorse) {
  // For ZNCC a small value is the bad one, so increasing order already puts the worst first and
  // its entry is false. A new SortColumn needs its own pair here; the loop covers only what is
  // listed.
  const std::vector<std::pair<SortColumn, bool>> cases = {
      {SortColumn::Image, false}, {SortColumn::MissedThresholds, true}, {SortColumn::Zncc, false},
      {SortColumn::SelfSimilarity, true}, {SortColumn::ProjectionError, true}, {SortColumn::Shift, true},
      {SortColumn::Zoom, false}, {SortColumn::Status, false}, {SortColumn::Name, false}};
  for (const auto& [column, descending] : cases) EXPECT_EQ(first_click_descending(column), descending) << sort_word(column);
}

// A reading gives a key only while the status lets the readings show, and a not-a-number gives none.
TEST(ObservationTableOrder, ReadingKeysFollowTheStageAndTheStatus) {
  // The two stages get different ZNCC values, 0.8 for the track and 0.4 for the cluster, so a key
  // shows which stage it was read from. The point error is left unset until later in the test.
  cb::Observation o;
  o.image = 7;
  o.track.emplace();
  o.track->zncc = 0.8;
  o.track->seed_shift_px = kTableNaN;
  o.track->projection_offset_px = 1.5;
  o.track->self_similarity.radius = 0.75;
  o.cluster = cb::ClusterMeasurement::seed({1, 2}, cb::kIdentityShape);
  o.cluster->zncc = 0.4;
  // The statuses are named variables because the cases and KeyInputs hold pointers to them, so
  // they must outlive the loop.
  const EvaluationStatus current = evaluation::Current{}, evaluating = evaluation::Evaluating{},
                         refused = evaluation::Refused{"no"};
  // Takes the primary number only and drops the secondary. A text key would make std::get throw,
  // so it suits the numeric columns alone.
  const auto number = [](const std::optional<SortKey>& k) -> std::optional<double> {
    if (!k) return std::nullopt;
    return std::get<std::pair<double, double>>(k->value).first;
  };
  struct Case {
    SortColumn column;
    bool track_stage;
    const EvaluationStatus* status;
    std::optional<double> key;
  };
  // The image index needs no reading and keeps its key under a refusal. ZNCC keeps its key while
  // evaluating and loses it when refused. The cluster stage has no projection error or
  // self-similarity to sort by, even though the track's readings are filled in.
  const std::vector<Case> cases = {
      {SortColumn::Image, true, &refused, 7.0},
      {SortColumn::Zncc, true, &current, 0.8},
      {SortColumn::Zncc, true, &evaluating, 0.8},
      {SortColumn::Zncc, true, &refused, std::nullopt},
      {SortColumn::Zncc, false, &current, 0.4},
      {SortColumn::Shift, true, &current, std::nullopt},  // not a number
      {SortColumn::ProjectionError, true, &current, 1.5},  // to the patch's centre, with no point yet
      {SortColumn::ProjectionError, false, &current, std::nullopt},
      {SortColumn::SelfSimilarity, true, &current, 0.75},
      {SortColumn::SelfSimilarity, false, &current, std::nullopt},
      {SortColumn::Zoom, true, &current, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh KeyInputs for each case leaves the judgement null and the Jacobian empty, which is
    // why the Zoom case expects no key.
    KeyInputs in;
    in.observation = &o;
    in.track_stage = c.track_stage;
    in.status = c.status;
    EXPECT_EQ(number(sort_key(c.column, in)), c.key) << sort_word(c.column) << " " << c.track_stage;
  }
  // Once the error to the point exists it takes precedence over the offset to the centre: the key
  // goes from 1.5 to 0.25 with both set.
  o.track->reprojection_error = 0.25;
  KeyInputs in{&o, nullptr, true, false, &current, std::nullopt, "", ""};
  EXPECT_EQ(number(sort_key(SortColumn::ProjectionError, in)), 0.25) << "measured to the track's point first";
  // The singular values are 2 and 0.5, their product is 1, and √(1 / 1) gives a zoom of 1 although
  // neither axis is at that scale.
  in.jacobian = std::array{2.0, 0.0, 0.0, 0.5};
  EXPECT_EQ(number(sort_key(SortColumn::Zoom, in)), 1.0);
}

TEST(ObservationTableOrder, MissedThresholdsCountFailedBarsThenOutBeforeIn) {
  cb::Observation o;
  table::Judgement out_two;
  out_two.proposal = cb::Verdict::Out;
  out_two.checks.zncc = cb::BarCheck::Fail;
  out_two.checks.shift = cb::BarCheck::Fail;
  // KeyInputs points at an optional judgement, so the judgement is wrapped in a local that lives
  // as long as the inputs.
  const std::optional<table::Judgement> judged = out_two;
  const EvaluationStatus refused = evaluation::Refused{"no"};
  KeyInputs in{&o, &judged, true, true, &refused, std::nullopt, "", ""};
  const auto key = sort_key(SortColumn::MissedThresholds, in);
  ASSERT_TRUE(key.has_value());
  using Pair = std::pair<double, double>;
  // Two failed bars give the primary 2, and the Out proposal gives the secondary 1. The secondary
  // matters only between rows that miss equally many thresholds.
  EXPECT_EQ(std::get<Pair>(key->value), Pair(2.0, 1.0));
  // The same refusal that left the edited track's key alone now removes it: for this column the
  // status counts only when the track is not editable.
  in.editable = false;
  EXPECT_FALSE(sort_key(SortColumn::MissedThresholds, in).has_value()) << "a viewed track needs its readings shown";
}

TEST(ObservationTableZoom, TheCellGivesTheLeastZoomOverTheMost) {
  // Zoom is the inverse of a singular value, so the larger one gives the least zoom: 0.5 and 2
  // become 1/2 = 0.50 and 1/0.5 = 2.0. The matrix {1, 2, 2, 4} has determinant 1·4 − 2·2 = 0, so
  // one singular value is zero and there is no finite zoom.
  const std::vector<std::pair<std::optional<std::array<double, 4>>, std::string>> cases = {
      {std::array{1.0, 0.0, 0.0, 1.0}, "1.0/1.0\u00d7"},
      {std::array{0.5, 0.0, 0.0, 2.0}, "0.50/2.0\u00d7"},
      {std::array{1.0, 2.0, 2.0, 4.0}, "-"},  // everything onto a line
      {std::array{kTableNaN, 0.0, 0.0, 1.0}, "-"},
      {std::nullopt, "-"},
  };
  for (const auto& [j, text] : cases) EXPECT_EQ(zoom_text(j), text);
  EXPECT_FALSE(zoom_mean(std::array{1.0, 2.0, 2.0, 4.0}).has_value());
}

TEST(ObservationTableTexts, HeadingHoversEndInWhatAClickDoes) {
  const auto heads = headings(true);
  // Returns a copy of the heading; the text must be one that headings(true) holds.
  const auto find = [&](std::string_view text) {
    return *std::ranges::find(heads, text, &Heading::text);
  };
  // The column sorted by describes the present order and offers to reverse it; the others say what
  // a first click would do, in the direction first_click_descending gives.
  EXPECT_EQ(heading_hover(find("Img"), SortColumn::Image, false),
            "The image's index in the reconstruction.\n\nThe rows are in increasing order by this column. Click to "
            "reverse it.");
  EXPECT_TRUE(heading_hover(find("ZNCC"), SortColumn::Image, false)
                  .ends_with("\n\nClick to put the rows in increasing order by this column, worst first."));
  EXPECT_TRUE(heading_hover(find("Shift"), SortColumn::Image, false)
                  .ends_with("\n\nClick to put the rows in decreasing order by this column, worst first."));
  EXPECT_TRUE(heading_hover(find("Shift"), SortColumn::Shift, true)
                  .ends_with("\n\nThe rows are in decreasing order by this column. Click to reverse it."));
  // From carries no sort column, so its hover is the bare tooltip with no blank line after it.
  EXPECT_EQ(heading_hover(find("From"), SortColumn::Image, false), find("From").tooltip);
  std::vector<std::string_view> texts;
  for (const auto& h : heads) texts.push_back(h.text);
  EXPECT_EQ(texts, (std::vector<std::string_view>{"Img", "Crop", "Patch", "Keep", "ZNCC", "Self-similarity", "Proj. err",
                                                  "Shift", "Zoom", "Status", "From", "Name"}));
  const auto viewed = headings(false);
  // Keep and Verdict share the fourth place. Without From, Name moves up to 1014, and 1014 + 220 =
  // 1234; the edited track's 1344 puts Name at 1124.
  EXPECT_EQ(viewed[3].text, "Verdict");
  EXPECT_EQ(viewed.back().x, 1014.0f);
  EXPECT_EQ(columns(false).min_width(), 1234.0f);
  EXPECT_EQ(columns(true).min_width(), 1344.0f);
}

TEST(ObservationTableTexts, TheHeadingPinSaysWhatItWouldDo) {
  const std::optional<std::string> none, busy = std::string("x is busy: Fit track is still running.");
  // The order of the checks shows here: an empty track is reported even when busy, and a refusal
  // hides the counts. After that a single pinned verdict is enough to turn the pin into an unpin,
  // which counts the pinned rows and not all of them.
  EXPECT_EQ(heading_pin_hover(0, 0, busy), "The track has no observations to pin.");
  EXPECT_EQ(heading_pin_hover(3, 1, busy), *busy);
  EXPECT_EQ(heading_pin_hover(1, 0, none), "Pin the 1 verdict as it stands");
  EXPECT_EQ(heading_pin_hover(4, 0, none), "Pin all 4 verdicts as they stand");
  EXPECT_EQ(heading_pin_hover(4, 1, none), "Unpin the 1 pinned verdict and let the bars decide");
  EXPECT_EQ(heading_pin_hover(4, 3, none), "Unpin all 3 pinned verdicts and let the bars decide");
}

// Through the drawn table: the first click on "Proj. err" sorts worst first, the second reverses it, and the
// first on "ZNCC" sorts increasing; unread rows stay last, ties go by image.
TEST(ObservationTableDrawn, HeadingClicksSortTheRows) {
  TableScene scene;
  // Rows: (image, ZNCC, reprojection error); row 3 is unread.
  scene.set_rows({{2, 0.9, 1.0}, {0, 0.6, 4.0}, {1, 0.9, 1.0}, {0, std::nullopt, std::nullopt}, {1, 0.75, 2.0}});
  scene.enter(evaluation::Current{});
  scene.frame();
  // Rows 1 and 3 share image 0, rows 2 and 4 image 1. The unread row 3 is not last here because
  // the image column gives it a key too.
  EXPECT_EQ(scene.order(), (std::vector<std::size_t>{1, 3, 2, 4, 0})) << "by image first";
  for (const char* name : {"Sort by ZNCC", "Sort by projection error", "Pin all", "Keep", "Pin"}) {
    EXPECT_NE(scene.registry.find(name), nullptr) << name;
  }
  EXPECT_EQ(scene.registry.find("Sort by missed thresholds")->role, widgets::Role::Button);

  scene.click("Sort by projection error");
  EXPECT_EQ(scene.body.sort_column, SortColumn::ProjectionError);
  EXPECT_TRUE(scene.body.sort_descending);
  scene.frame();
  // Errors 4.0, 2.0, then the tie at 1.0 where row 2 (image 1) precedes row 0 (image 2). The
  // reversed order below keeps that tie as it is and leaves row 3 at the end.
  EXPECT_EQ(scene.order(), (std::vector<std::size_t>{1, 4, 2, 0, 3}));
  scene.click("Sort by projection error");
  EXPECT_FALSE(scene.body.sort_descending);
  scene.frame();
  EXPECT_EQ(scene.order(), (std::vector<std::size_t>{2, 0, 4, 1, 3}));

  scene.click("Sort by ZNCC");
  EXPECT_EQ(scene.body.sort_column, SortColumn::Zncc);
  EXPECT_FALSE(scene.body.sort_descending);
  scene.frame();
  EXPECT_EQ(scene.order(), (std::vector<std::size_t>{1, 4, 2, 0, 3}));
  // Cuts the hover after its last blank line; the 2 skips the two newlines, leaving just the
  // sentence on clicking.
  EXPECT_EQ(scene.registry.find("Sort by ZNCC")->hover.substr(scene.registry.find("Sort by ZNCC")->hover.rfind("\n\n") + 2),
            "The rows are in increasing order by this column. Click to reverse it.");
}

// Sorting by zoom works every row's Jacobian out first; rows without one stay last, by image.
TEST(ObservationTableDrawn, ZoomSortingPutsRowsWithoutAJacobianLast) {
  TableScene scene;
  scene.set_rows({{3, 0.9, 1.0}, {2, 0.9, 1.0}, {1, 0.9, 1.0}, {0, 0.9, 1.0}});
  scene.enter(evaluation::Current{});
  // Only rows 1 and 2 get a Jacobian beforehand. The frame has to add entries for rows 0 and 3 and
  // keep these two, or the order checked below would not come out.
  scene.body.jacobians[1] = tile::PatchJacobian{1.0, 0.0, 0.0, 1.0};  // zoom 1
  scene.body.jacobians[2] = tile::PatchJacobian{2.0, 0.0, 0.0, 2.0};  // zoom 0.5
  scene.body.sort_column = SortColumn::Zoom;
  scene.frame();
  EXPECT_EQ(scene.body.jacobians.size(), 4u) << "the missing ones computed before sorting";
  const auto no_zoom_first = scene.order();
  ASSERT_EQ(no_zoom_first.size(), 4u);
  // Zoom 0.5 of row 2 comes before zoom 1 of row 1. Rows 0 and 3 follow: they have entries by now,
  // but ones that yield no zoom.
  EXPECT_EQ((std::vector<std::size_t>{no_zoom_first[0], no_zoom_first[1]}), (std::vector<std::size_t>{2, 1}));
  for (std::size_t i = 2; i < 4; ++i) EXPECT_FALSE(zoom_mean(scene.body.jacobians[no_zoom_first[i]]).has_value());
  scene.body.sort_descending = true;
  scene.frame();
  EXPECT_EQ((std::vector<std::size_t>{scene.order()[0], scene.order()[1]}), (std::vector<std::size_t>{1, 2}));
  // Row 3 has image 0 and row 0 has image 3, so the keyless rows run opposite to their row
  // numbers.
  EXPECT_EQ((std::vector<std::size_t>{scene.order()[2], scene.order()[3]}), (std::vector<std::size_t>{3, 0}))
      << "no key: by increasing image in either direction";
}

// The heading pin pins every row when none is pinned and unpins exactly the pinned ones otherwise.
TEST(ObservationTableDrawn, TheHeadingPinPinsAllOrUnpinsThePinned) {
  TableScene scene;
  scene.set_rows({{0, 0.9, 1.0}, {1, 0.6, 4.0}, {2, 0.9, 1.0}});
  scene.enter(evaluation::Current{});
  scene.frame();
  // The click's result names the rows to pin; the test then marks the track itself, with rows 0
  // and 2, to reach the unpin state.
  EXPECT_EQ(scene.click("Pin all").pin, (std::optional<std::vector<std::size_t>>{{0, 1, 2}}));
  scene.track.observations[0].pinned = scene.track.observations[2].pinned = true;
  scene.enter(evaluation::Current{});
  scene.frame();
  const auto unpin = scene.click("Unpin all");
  // Row 1 is not pinned and must stay out of the list, and one click never asks for both a pin and
  // an unpin.
  EXPECT_EQ(unpin.unpin, (std::optional<std::vector<std::size_t>>{{0, 2}}));
  EXPECT_FALSE(unpin.pin.has_value());
  EXPECT_EQ(scene.registry.find("Unpin all")->hover, "Unpin all 2 pinned verdicts and let the bars decide");

  scene.set_rows({});
  scene.enter(evaluation::Current{});
  scene.frame();
  // An empty table still lists the pin, disabled and with its reason, so the null check comes
  // before the fields are read.
  const widgets::Record* pin = scene.registry.find("Pin all");
  ASSERT_NE(pin, nullptr);
  EXPECT_FALSE(pin->enabled);
  EXPECT_EQ(pin->hover, "The track has no observations to pin.");
}

// A refusal disables the boxes and the pin with its sentence; the viewed track has no pin and no From.
TEST(ObservationTableDrawn, RefusalsAndTheViewedTrackChangeTheControls) {
  TableScene scene;
  scene.set_rows({{0, 0.9, 1.0}});
  scene.enter(evaluation::Current{});
  const std::string busy = "x is busy: Fit track is still running.";
  // The first member of the hint disables the controls and the second is the hover text they show.
  // The refusal reaches the rows' Keep boxes as well as the heading.
  scene.frame(TableHint{busy, busy});
  EXPECT_FALSE(scene.registry.find("Pin all")->enabled);
  EXPECT_EQ(scene.registry.find("Pin all")->hover, busy);
  const widgets::Record* box = scene.registry.find("##track_view_bar_0");
  ASSERT_NE(box, nullptr);
  EXPECT_FALSE(box->enabled);
  EXPECT_EQ(box->hover, busy);
  EXPECT_FALSE(scene.registry.find("% whole")->enabled);
  EXPECT_FALSE(scene.registry.find("Keep")->enabled);
  EXPECT_EQ(scene.registry.find("Keep")->hover, busy);

  // Drawn without a hint, the boxes return to the edited track's own text. Records are looked up
  // by name again after each frame.
  scene.frame();
  EXPECT_EQ(scene.registry.find("##track_view_bar_4")->hover, kEditedBoxHint);
  EXPECT_EQ(scene.registry.find("% mid")->hover,
            "The lowest middle ZNCC a sighting may have, read over the centred square half the patch's width. A row "
            "whose middle ZNCC is under it is painted out. 0 turns the bar off.");

  // The false makes the track a viewed one. Its Verdict heading sorts by missed thresholds as Keep
  // did, so that button stays while the controls that edit go.
  scene.enter(evaluation::Current{}, false);
  scene.frame(TableHint{std::nullopt, std::string(kViewedBoxHint)});
  EXPECT_EQ(scene.registry.find("Pin all"), nullptr);
  EXPECT_EQ(scene.registry.find("Keep"), nullptr);
  EXPECT_TRUE(scene.registry.find("Sort by missed thresholds")->hover.starts_with("What the thresholds say"));
  EXPECT_EQ(scene.registry.find("From"), nullptr);
}

// Dragging a box over several frames keeps it in use and lets go once; the value moves in the body.
TEST(ObservationTableDrawn, ADraggedBoxIsInUseUntilLetGo) {
  TableScene scene;
  scene.set_rows({{0, 0.9, 1.0}});
  scene.enter(evaluation::Current{});
  scene.frame();
  const widgets::Record* box = scene.registry.find("##track_view_bar_2");
  ASSERT_NE(box, nullptr);
  // The box's centre is copied out before the next frame, so the drag does not depend on the
  // record staying valid.
  const ImVec2 at(box->rect.x + box->rect.width / 2, box->rect.y + box->rect.height / 2);
  const double before = scene.body.thresholds.max_shift_px;
  // The pointer rests on the box for one frame before the button goes down, so that the press
  // lands on an item already hovered.
  scene.gui.move_pointer(at);
  scene.frame();
  scene.gui.press(true);
  std::vector<TableBoxes> seen;
  // Moves the pointer 10, 20, 30 and 40 to the right of the centre. Only the last frame is
  // required to be in use, as a drag need not have begun in the first; none may report letting go.
  for (int i = 1; i <= 4; ++i) {
    scene.gui.move_pointer(ImVec2(at.x + 10.0f * i, at.y));
    seen.push_back(scene.frame_boxes());
  }
  scene.gui.press(false);
  // The release frame reports both changes together: no longer in use, and let go.
  const TableBoxes released = scene.frame_boxes();
  for (const TableBoxes& b : seen) EXPECT_FALSE(b.let_go);
  EXPECT_TRUE(seen.back().in_use);
  EXPECT_FALSE(released.in_use);
  EXPECT_TRUE(released.let_go);
  EXPECT_GT(scene.body.thresholds.max_shift_px, before);
}

}  // namespace
}  // namespace vyo_explorer::track_view::body
