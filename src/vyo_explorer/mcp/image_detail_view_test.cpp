/*
 * Checks the parser's refusals, the empty document, and the two ways set_view can answer. The
 * tests stand in for the panel by filling in the app state's last drawn geometry, draw count and
 * body size, or by leaving them unset. Replies are compared mostly as JSON text or as sentences,
 * which fixes their wording and key order as well as their values.
 */
#include "vyo_explorer/mcp/image_detail_view.hpp"

#include <gtest/gtest.h>

#include "orvane_archive_io/json_reader.hpp"
#include "orvane_archive_io/json_writer.hpp"
#include "vyo_explorer/image_detail/view.hpp"
#include "vyo_explorer/mcp/tools/parse.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::mcp {
namespace {

// Folds the outcomes into one string so that a table row can hold either: a refusal gets the
// prefix "! ", an accepted call is "ok", and broken fixture JSON has its own text so it cannot
// pass for a refusal by the parser.
std::string parsed(const char* arguments) {
  auto value = orvane_archive_io::parse_json_value(arguments);
  if (!value) return "bad fixture JSON";
  const auto got = tools::parse("set_image_detail_view", &*value);
  if (!got) return "! " + got.error().sentence();
  return "ok";
}

TEST(ImageDetailViewTool, ParserRefusesWhatNamesNoSinglePlace) {
  // The accepted rows mark the limits of the refusals. Corners given in reverse, (50, 50) to (10,
  // 10), still enclose an area, while (10, 10) to (10, 50) has no width. A fit of false counts as
  // no target. Zoom 100 passes here because limiting it is left to the look.
  const std::pair<const char*, const char*> rows[] = {
      {R"({"pixel": [1, 2], "rect": [0, 0, 5, 5]})",
       "! set_image_detail_view was given 2 places to look at once (pixel, rect) -- a call names one."},
      {R"({"zoom": 2})",
       "! set_image_detail_view was given no place to look -- pass one of pixel, rect, point, feature, "
       "bench_observation or fit."},
      {R"({"fit": false})",
       "! set_image_detail_view was given no place to look -- pass one of pixel, rect, point, feature, "
       "bench_observation or fit."},
      {R"({"rect": [10, 10, 10, 50]})",
       "! set_image_detail_view was given a rect of no area (10, 10)-(10, 50), which frames nothing."},
      {R"({"rect": [50, 50, 10, 10]})", "ok"},
      {R"({"fit": true, "zoom": 2})",
       "! set_image_detail_view was given a zoom with a target that settles its own: rect fits what it was given, "
       "and fit is the whole photograph."},
      {R"({"pixel": [3, 4], "track": "A"})",
       "! set_image_detail_view names a track without a bench_observation to find in it."},
      {R"({"pixel": [3, 4], "zoom": 100})", "ok"},
  };
  for (const auto& [arguments, expected] : rows) EXPECT_EQ(parsed(arguments), expected) << arguments;
}

TEST(ImageDetailViewTool, BeforeAnyDrawEveryValueIsNull) {
  state::AppState app;
  const std::string text = orvane_archive_io::json_value_text(display::get_view(app));
  EXPECT_EQ(text,
            R"({"image_detail_view":{"camera_image":null,"camera_image_name":null,"image_size_px":null,)"
            R"("panel_size_points":null,"reconstruction_label":null,"visible_rect_px":null,"zoom":null}})");
}

TEST(ImageDetailViewTool, APixelAtZoom100AnswersAtZoom32Clamped) {
  state::AppState app;
  app.load_demo(50);
  const scene::SceneNode& node = app.nodes.front();
  ASSERT_GT(node.recon().image_count(), 0u);
  const scene::ImageRef photo{node.id, 0};
  app.select_image(photo);
  // The panel drew this photograph once, fitted, in an 800 × 500 body.
  app.image_detail_geometry = state::DrawnImageView{photo, 4000u, 3000u, 800.0f, 500.0f, 0.0f, 0.0f, 1.0f};
  app.image_detail_draws = 1;
  // set_view compares this size with the panel's current one; their equality, together with a
  // geometry on record and a docked tab, is what makes it answer at once instead of deferring.
  app.image_detail_body = dock::panel_body_points(app.dock, dock::Tab::ImageDetail);
  ImageDetailViewRequest request;
  request.target = image_detail_target::Pixel{{1000.0f, 800.0f}};
  request.zoom = 100.0f;
  const Outcome outcome = display::set_view(app, request);
  const auto* now = std::get_if<ToolResult>(&outcome);
  ASSERT_TRUE(now && now->has_value());
  // The look stands for the panel's next draw.
  ASSERT_TRUE(app.image_detail_request);
  EXPECT_EQ(app.image_detail_request->kind, state::LookAtTarget::Zoomed);
  // The reply: zoom 32, and the pixel at the middle of the visible rectangle.
  const image_detail::DetailView expected = image_detail::view::look_at(
      image_detail::DetailView{photo, {4000, 3000}, {800, 500}, {0, 0}, 1.0f}, image_detail::look::Centre{{1000, 800}, 100.0f});
  EXPECT_EQ(expected.zoom, 32.0f);
  const float fit = 500.0f / 3000.0f;
  // The offset brings the pixel to the panel's middle. With fit = 1/6 and zoom 32 the scale is
  // 5.333, so the photo's middle lies at 10666.67 and pixel 1000 at 5333.33, which leaves 5333.33.
  // The visible width is 800 / 5.333 = 150, so the reply's rectangle spans 925 to 1075 across.
  EXPECT_NEAR(expected.offset[0], 4000.0f * fit * 32 / 2 - 1000.0f * fit * 32, 0.01);
  const Json want = display::view_document(app, image_detail::drawn_record(expected));
  const auto& got = std::get<ToolOutput::JsonOutput>(now->value().value).json;
  EXPECT_EQ(orvane_archive_io::json_value_text(got),
            R"({"image_detail_view":)" + orvane_archive_io::json_value_text(want) + "}");
  EXPECT_EQ(got.find("image_detail_view")->find("zoom")->number_as_double(), 32.0);
}

TEST(ImageDetailViewTool, WithoutADrawTheAnswerWaitsThenRefusesAfterHalfASecond) {
  // The clock's now captures t by reference, so adding to t moves the app's time without sleeping.
  // The log with this clock has to be in place before set_view, which stamps the deferred answer
  // from it.
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  action_log::Clock clock;
  clock.wall = action_log::Clock::system().wall;
  clock.now = [&t] { return t; };
  state::AppState app;
  app.action_log = action_log::ActionLog(clock);
  app.load_demo(50);
  const scene::SceneNode& node = app.nodes.front();
  app.select_image(scene::ImageRef{node.id, 0});
  ImageDetailViewRequest request;
  request.target = image_detail_target::Fit{};
  const Outcome outcome = display::set_view(app, request);
  const auto* waiting = std::get_if<Deferred>(&outcome);
  ASSERT_TRUE(waiting);
  const auto& view = std::get<deferred::ImageDetailView>(*waiting);
  t += std::chrono::milliseconds(499);
  EXPECT_FALSE(display::pending_view_reply(app, view));
  // The limit is inclusive: 499 ms still waits, and at exactly 500 ms the refusal comes.
  t += std::chrono::milliseconds(1);
  const auto late = display::pending_view_reply(app, view);
  ASSERT_TRUE(late);
  ASSERT_FALSE(late->has_value());
  EXPECT_TRUE(late->error().sentence().starts_with("The Image Detail panel has not drawn "));
  // The look still stands.
  EXPECT_TRUE(app.image_detail_request);
}


TEST(ImageDetailViewTool, ABenchObservationIsLookedAtInItsOwnPhotograph) {
  state::AppState app;
  app.load_demo(50);
  const scene::ReconId demo = app.nodes.front().id;
  const scene::ReconId inline_id = app.append_node(scene::SceneNode::create("a", std::nullopt, testing::four_cameras()));
  // Returns the refusal sentence; a success and a deferred answer both come back as "not refused",
  // so a comparison with the expected text fails for either.
  const auto refused = [&](scene::ReconId recon, std::optional<std::string> track_label, std::size_t observation) {
    ImageDetailViewRequest r;
    r.reconstruction_label = app.node(recon)->label;
    r.target = image_detail_target::BenchObservation{std::move(track_label), observation};
    const Outcome outcome = display::set_view(app, r);
    const auto* result = std::get_if<ToolResult>(&outcome);
    return result && !result->has_value() ? result->error().sentence() : std::string("not refused");
  };
  // Without its .sift file nothing says where the demo point's observations sit.
  const auto far = app.put_point_on_bench(demo, 3);
  ASSERT_TRUE(far) << far.error();
  EXPECT_EQ(refused(demo, *far, 0), "Observation 0 of " + *far +
                                        " has no place in its image yet -- nothing has measured it and it carries "
                                        "no seed. sight_bench_observation places it.");

  const scene::SceneNode& node = *app.node(inline_id);
  const auto label = app.put_point_on_bench(inline_id, 3);
  ASSERT_TRUE(label) << label.error();
  const auto track = node.history.current_version().bench->track(*label);
  ASSERT_TRUE(track);
  ASSERT_EQ(track->observations.size(), 4u);
  const auto& second = track->observations[1];
  ASSERT_TRUE(second.site());
  // set_view falls back on the selected image only when neither the call nor the bench observation
  // supplied one, so this selection must not decide the outcome.
  app.select_image(scene::ImageRef{inline_id, 3});
  ImageDetailViewRequest request;
  request.reconstruction_label = "a";
  request.target = image_detail_target::BenchObservation{*label, 1};
  request.zoom = 4.0f;
  (void)display::set_view(app, request);
  // Its own image is selected and the look is centred on where it sits.
  ASSERT_TRUE(app.selected_image);
  EXPECT_EQ(app.selected_image->index, second.image);
  ASSERT_TRUE(app.image_detail_request);
  const image_detail::DetailLook look = image_detail::look_of(*app.image_detail_request);
  const auto* centre = std::get_if<image_detail::look::Centre>(&look);
  ASSERT_TRUE(centre);
  EXPECT_EQ(centre->point, (image_detail::Vec2{float((*second.site())[0]), float((*second.site())[1])}));
  EXPECT_EQ(centre->zoom, 4.0f);
  // Observations are numbered from 0, so with four of them index 4 is the first one out of range.
  EXPECT_EQ(refused(inline_id, *label, 4), *label + " has 4 observations; there is no observation 4.");
  EXPECT_EQ(refused(inline_id, std::string("Z"), 0), "Nothing on the bench is called Z; on it: " + *label + ".");
  // Without a track label the focused bench item is used, so clearing the focus leaves the call
  // with nothing to resolve.
  app.set_focused_item(std::nullopt);
  EXPECT_TRUE(refused(inline_id, std::nullopt, 0).starts_with("No item on a's bench is focused."))
      << refused(inline_id, std::nullopt, 0);
}

}  // namespace
}  // namespace vyo_explorer::mcp
