/*
 * Drives the panel in a headless GUI and checks what its widgets recorded, and checks the derived
 * rows directly without any GUI. Most panel tests build a node with `node_with`, draw a frame
 * inside a `RecordingScope`, and then look up labels, rectangles and hover texts in the registry.
 * Clicks are aimed at recorded rectangles, so a frame has to be drawn before one can be made.
 */
#include "vyo_explorer/intrinsics_detail/panel.hpp"

#include <gtest/gtest.h>

#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/intrinsics_detail/header.hpp"

namespace vyo_explorer::intrinsics_detail {
namespace {

namespace ci = orvane_core::camera::intrinsics;
namespace rc = orvane_core::reconstruction;
namespace w = vyo_explorer::widgets;
using M = ci::CameraModel;

// Returns a pointer into `rows`, valid only while that vector lives unchanged, or null when no row
// has the label. The tests use the null to check that a row is left out.
const derived::Row* find_row(const std::vector<derived::Row>& rows, std::string_view label) {
  for (const auto& r : rows)
    if (r.label == label) return &r;
  return nullptr;
}

TEST(IntrinsicsDerived, RowsFollowTheModel) {
  {
    // The principal point is the exact centre of 1280×960, which gives the zero offset, and
    // 1100/1000 gives the aspect of 1.1.
    const ci::CameraIntrinsics pinhole{M::Pinhole{1000, 1100, 640, 480}, 1280, 960};
    const auto rows = derived::rows(pinhole, derived::Derived::compute(pinhole));
    ASSERT_NE(find_row(rows, "fx, fy"), nullptr);
    EXPECT_EQ(find_row(rows, "fx, fy")->value, "1000.000, 1100.000 px");
    EXPECT_EQ(find_row(rows, "fx, fy")->tooltip,
              "This model maps an image-plane coordinate to a pixel, so its focal length is pixels.");
    EXPECT_EQ(find_row(rows, "aspect fy/fx")->value, "1.1000");
    EXPECT_EQ(find_row(rows, "principal point offset")->value, "(+0.000, +0.000) px · 0.00% of half-diagonal");
    EXPECT_EQ(find_row(rows, "distortion")->value, "none");
    ASSERT_NE(find_row(rows, "35 mm equivalent"), nullptr);
    EXPECT_NE(find_row(rows, "horizontal FOV"), nullptr);
    std::vector<std::string> labels;
    for (const auto& r : rows) labels.push_back(r.label);
    // Compares the whole list, so a row that is added, dropped or moved fails here even if its
    // value is right.
    EXPECT_EQ(labels, (std::vector<std::string>{"fx, fy", "aspect fy/fx", "principal point offset", "horizontal FOV",
                                                "vertical FOV", "diagonal FOV", "max off-axis angle",
                                                "35 mm equivalent", "distortion"}));
    EXPECT_TRUE(derived::Derived::compute(pinhole).varies_with_azimuth);  // fx ≠ fy stretches one axis
  }
  {
    // One focal length serves both axes, so the aspect row is absent. The offset from the centre
    // (320, 240) is 10 each way.
    const ci::CameraIntrinsics radial{M::SimpleRadial{800, 330, 250, 0.05}, 640, 480};
    const auto d = derived::Derived::compute(radial);
    const auto rows = derived::rows(radial, d);
    EXPECT_EQ(find_row(rows, "fx, fy")->value, "800.000, 800.000 px");
    EXPECT_EQ(find_row(rows, "aspect fy/fx"), nullptr);
    // The first 20 characters end at the "p" of the unit, which leaves the percentage after it
    // unchecked.
    EXPECT_EQ(find_row(rows, "principal point offset")->value.substr(0, 20), "(+10.000, +10.000) p");
    EXPECT_EQ(find_row(rows, "distortion")->value.find("yes — max "), 0u);
    EXPECT_NE(find_row(rows, "distortion")->value.find(" px over the image"), std::string::npos);
    EXPECT_EQ(d.profile.size(), derived::PROFILE_SAMPLES);
    EXPECT_FALSE(d.varies_with_azimuth);  // radially symmetric
  }
  {
    const ci::CameraIntrinsics fisheye{M::OpenCvFisheye{300, 300, 320, 240, 0.1, -0.05, 0.01, 0}, 640, 480};
    const auto rows = derived::rows(fisheye, derived::Derived::compute(fisheye));
    EXPECT_EQ(find_row(rows, "fx, fy")->value, "300.000, 300.000 px/rad");
    EXPECT_EQ(find_row(rows, "fx, fy")->tooltip,
              "This model maps an incidence angle to a radius, so its focal length is pixels per radian.");
    EXPECT_EQ(find_row(rows, "35 mm equivalent"), nullptr);
  }
  {
    // Both focal lengths are 500 and the principal point is central, so the variation around the
    // axis can come only from the 0.02 coefficient.
    const ci::CameraIntrinsics tangential{M::OpenCv{500, 500, 320, 240, 0, 0, 0.02, 0}, 640, 480};
    EXPECT_TRUE(derived::Derived::compute(tangential).varies_with_azimuth);
  }
  {
    // With a 0×0 image there is nothing to sample and no field of view. The centre is then (0, 0),
    // so the offset is the principal point itself, shown without a percentage because the
    // half-diagonal is zero.
    const ci::CameraIntrinsics empty{M::Pinhole{1000, 1000, 3, 4}, 0, 0};
    const auto d = derived::Derived::compute(empty);
    const auto rows = derived::rows(empty, d);
    EXPECT_TRUE(d.profile.empty());
    EXPECT_EQ(find_row(rows, "horizontal FOV"), nullptr);
    EXPECT_EQ(find_row(rows, "35 mm equivalent"), nullptr);
    EXPECT_EQ(find_row(rows, "principal point offset")->value, "(+3.000, +4.000) px");
  }
}

// A node whose cameras are given; image k uses camera `uses[k]`.
scene::SceneNode node_with(std::vector<ci::CameraIntrinsics> cameras, std::vector<std::uint32_t> uses) {
  rc::ZuvoReconstruction r = rc::demo(20);
  r.image_table.cameras = std::move(cameras);
  // New images are copies of the demo's first one, so each is complete before the loop gives it
  // its camera index and name.
  r.image_table.images.resize(uses.size(), r.image_table.images.front());
  for (std::size_t k = 0; k < uses.size(); ++k) {
    r.image_table.images[k].camera_index = uses[k];
    r.image_table.images[k].name = "img" + std::to_string(k) + ".jpg";
  }
  r.point_set = {};
  // Runs after the cameras, images and points have been replaced, so that the derived fields are
  // built from the final tables.
  r.rebuild_derived_fields();
  return scene::SceneNode::create("lab", std::nullopt, std::move(r));
}

// Keeps a GUI, its registry and the last response together across frames, so a test can draw
// several times and then inspect the result.
struct Frame {
  vyo_explorer::widgets::HeadlessGui gui{ImVec2(1400, 900)};
  w::Registry registry;
  IntrinsicsDetailResponse last;
  void run(IntrinsicsDetail& panel, const scene::SceneNode& node, std::optional<std::uint32_t> camera,
           std::optional<std::uint32_t> image) {
    gui.frame([&] {
      w::RecordingScope scope(registry);
      last = panel.show(node, camera, image);
    });
  }
  const w::Record* find(std::string_view label) const { return registry.find(label); }
  std::size_t menu_items() const {
    std::size_t n = 0;
    // The comparison adds 1 for each record with the menu item role and 0 for the others.
    for (const auto& r : registry.records()) n += r.role == w::Role::MenuItem;
    return n;
  }
};

// Images 0, 1 and 2 use cameras 0, 1 and 1, so the cameras have one, two and no images: singular,
// plural and zero are all covered.
TEST(IntrinsicsPanel, HeaderCountsImagesAndJudgesTheRefit) {
  const scene::SceneNode node = node_with(
      {ci::CameraIntrinsics{M::Pinhole{1000, 1000, 640, 480}, 1280, 960},
       ci::CameraIntrinsics{M::OrvaneFisheye{400, 400, 300, 1.6, {0.01, -0.02}}, 800, 600},
       ci::CameraIntrinsics{M::SimplePinhole{500, 320, 240}, 640, 480}},
      {0, 1, 1});
  IntrinsicsDetail panel;
  Frame f;
  f.run(panel, node, 0u, std::nullopt);
  ASSERT_NE(f.find("1 image"), nullptr);
  EXPECT_NE(f.find("PINHOLE"), nullptr);
  EXPECT_NE(f.find("1280×960"), nullptr);
  EXPECT_EQ(f.find("(beta)"), nullptr);
  const w::Record* refit = f.find("Refit spline…");
  ASSERT_NE(refit, nullptr);
  EXPECT_FALSE(refit->enabled);
  EXPECT_EQ(refit->hover, header::refit_refusal(node.recon().image_table.cameras[0]));
  EXPECT_NE(refit->hover.find("A PINHOLE camera has no spline to refit"), std::string::npos);

  f.run(panel, node, 2u, std::nullopt);
  EXPECT_NE(f.find("0 images"), nullptr);

  f.run(panel, node, 1u, std::nullopt);
  EXPECT_NE(f.find("2 images"), nullptr);
  ASSERT_NE(f.find("(beta)"), nullptr);
  EXPECT_NE(f.find("(beta)")->hover.find("Beta: the parameterization"), std::string::npos);
  // Looked up again rather than reusing the earlier pointer, which came from the records of
  // another camera's frame.
  refit = f.find("Refit spline…");
  ASSERT_TRUE(refit && refit->enabled);
  const ImVec2 at(refit->rect.x + refit->rect.width / 2, refit->rect.y + refit->rect.height / 2);
  bool asked = false;
  f.gui.click(at, [&] {
    w::RecordingScope scope(f.registry);
    // `asked` keeps a request once it is seen, even if the callback runs for more than one frame.
    // The `||` also skips drawing the panel from then on.
    asked = asked || panel.show(node, 1u, std::nullopt).camera_to_refit == scene::CameraRef{node.id, 1};
  });
  EXPECT_TRUE(asked);
  // Camera 1 was shown in more than one frame but adds a single entry, as the cache is keyed by
  // node id and camera index.
  EXPECT_EQ(panel.derived_cache.size(), 3u);  // one entry per camera shown, computed once
  panel.forget_recon(node.id);
  EXPECT_TRUE(panel.derived_cache.empty());
}

// At every width, the header's two buttons and its labels are drawn apart: in a narrow panel Copy goes
// under the refit button, never over its end.
TEST(IntrinsicsPanel, TheHeaderButtonsNeverCoverEachOtherOrTheLabels) {
  const scene::SceneNode node = node_with({ci::CameraIntrinsics{M::Pinhole{1000, 1000, 640, 480}, 1280, 960}}, {0});
  IntrinsicsDetail panel;
  // Allows half a pixel, so edges that touch are not an overlap. Spans 0 to 10 and 9.6 to 20 count
  // as apart, since 9.6 is not below 9.5.
  const auto overlap = [](const w::Rect& a, const w::Rect& b) {
    return a.x < b.x + b.width - 0.5f && b.x < a.x + a.width - 0.5f && a.y < b.y + b.height - 0.5f &&
           b.y < a.y + a.height - 0.5f;
  };
  int stacked = 0;
  // The widths run from too narrow for both buttons to wide enough for the whole row, so both
  // button layouts are drawn.
  for (const float width : {120.0f, 150.0f, 170.0f, 200.0f, 260.0f, 400.0f, 900.0f}) {
    SCOPED_TRACE(width);
    vyo_explorer::widgets::HeadlessGui gui(ImVec2(width, 600));
    w::Registry registry;
    gui.frame([&] {
      w::RecordingScope scope(registry);
      (void)panel.show(node, 0u, std::nullopt);
    });
    const w::Record* refit = registry.find("Refit spline…");
    const w::Record* copy = registry.find("Copy##intrinsics_copy");
    ASSERT_TRUE(refit && copy);
    EXPECT_FALSE(overlap(refit->rect, copy->rect));
    stacked += copy->rect.y > refit->rect.y + 1.0f ? 1 : 0;
    for (const w::Record& r : registry.records()) {
      // The header takes at most three rows: refit, Copy and labels. Labels further down belong to
      // later sections and are left out.
      if (r.role != w::Role::Label || r.rect.y > refit->rect.y + 3 * ImGui::GetFrameHeightWithSpacing()) continue;
      EXPECT_FALSE(overlap(r.rect, refit->rect) || overlap(r.rect, copy->rect)) << r.label;
    }
  }
  // Makes sure at least one width really stacked the buttons; without this, the test could pass
  // with that layout never drawn.
  EXPECT_GT(stacked, 0);
}

TEST(IntrinsicsPanel, TheEmptyStateHintWrapsInANarrowPanel) {
  const scene::SceneNode node = node_with({ci::CameraIntrinsics{M::Pinhole{1000, 1000, 640, 480}, 1280, 960}}, {0});
  IntrinsicsDetail panel;
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(260, 400));
  w::Registry registry;
  float left = 0, right = 0;
  gui.frame([&] {
    w::RecordingScope scope(registry);
    // Read inside the frame, where the window is current and nothing has been drawn yet, so these
    // are the panel's own edges.
    left = ImGui::GetCursorScreenPos().x;
    right = left + ImGui::GetContentRegionAvail().x;
    (void)panel.show(node, std::nullopt, std::nullopt);
  });
  const w::Record* hint = registry.find("Select a camera under Camera Intrinsics in the Scene panel, or select an image.");
  ASSERT_NE(hint, nullptr);
  // Whole, on several lines inside the panel, none of them running past its edge.
  EXPECT_GE(hint->rect.x, left);
  EXPECT_LE(hint->rect.x + hint->rect.width, right + 0.5f);
  // More than 2.5 line heights means at least three lines, so the hint did wrap.
  EXPECT_GT(hint->rect.height, 2.5f * ImGui::GetTextLineHeight());
}

TEST(IntrinsicsPanel, EmptyStatePointerAndCopyEntries) {
  const scene::SceneNode node = node_with({ci::CameraIntrinsics{M::Pinhole{1000, 1000, 640, 480}, 1280, 960}}, {0, 0});
  IntrinsicsDetail panel;
  Frame f;
  f.gui.move_pointer(ImVec2(200, 200));
  // The table holds one camera, so index 5 takes the same path as no selection. The pointer at
  // (200, 200) still counts as over the panel.
  f.run(panel, node, 5u, std::nullopt);  // past the camera table
  EXPECT_NE(f.find("No camera selected"), nullptr);
  EXPECT_NE(f.find("Select a camera under Camera Intrinsics in the Scene panel, or select an image."), nullptr);
  EXPECT_TRUE(f.last.pointer_over);

  // Without an image the menu has three entries; image 1 uses camera 0, so its pose adds a fourth.
  for (const auto& [image, entries] : {std::pair{std::optional<std::uint32_t>{}, 3u}, std::pair{std::optional<std::uint32_t>{1u}, 4u}}) {
    // A new panel and GUI for each case, so an open menu or the clipboard check of the first does
    // not carry over into the second.
    IntrinsicsDetail fresh;
    Frame g;
    g.run(fresh, node, 0u, image);
    const w::Record* copy = g.find("Copy");
    ASSERT_NE(copy, nullptr);
    g.gui.click(ImVec2(copy->rect.x + 4, copy->rect.y + 4), [&] {
      w::RecordingScope scope(g.registry);
      (void)fresh.show(node, 0u, image);
    });
    // One more frame after the click, so that the opened menu is drawn and its entries have
    // recorded rectangles to click.
    g.run(fresh, node, 0u, image);
    EXPECT_EQ(g.menu_items(), entries);
    const w::Record* k = g.find("K matrix");
    ASSERT_NE(k, nullptr);
    g.gui.click(ImVec2(k->rect.x + 4, k->rect.y + 4), [&] {
      w::RecordingScope scope(g.registry);
      (void)fresh.show(node, 0u, image);
    });
    // The expected matrix has the focal length 1000 on the diagonal and the principal point (640,
    // 480) in the last column, formatted just as the menu entry does it.
    EXPECT_STREQ(ImGui::GetClipboardText(), format::matrix_text({{1000, 0, 640}, {0, 1000, 480}, {0, 0, 1}}).c_str());
  }
}

}  // namespace
}  // namespace vyo_explorer::intrinsics_detail
