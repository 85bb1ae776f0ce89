/*
 * Drives the image browser through a headless GUI, frame by frame, and checks the selection,
 * playback, log rows, textures and cell sizes that result. The rig plays the shell's part: it
 * passes its selection to show() and stores the one that comes back, so a choice made in one frame
 * is the input of the next. Keys are set directly in ImGui's key array. The image strips are made
 * up with known colours, so that averaged pixels can be worked out by hand.
 */
#include "vyo_explorer/image_browser/image_browser.hpp"

#include <gtest/gtest.h>

#include "vyo_explorer/action_log/action_log.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"

namespace vyo_explorer::image_browser {
namespace {

namespace rc = orvane_core::reconstruction;
namespace ci = orvane_core::camera::intrinsics;
namespace th = display_thumbnails;

// `n` images of one 200 × 100 camera with stored thumbnails whose rows are coloured by image.
rc::ZuvoReconstruction strip(std::size_t n, std::uint32_t camera_height = 100) {
  rc::ZuvoReconstruction r;
  // A camera_height of 0 is what leads to the square fallback in cell_spans().
  r.image_table.cameras.push_back(ci::CameraIntrinsics{ci::CameraModel::Pinhole{100, 100, 100, 50}, 200, camera_height});
  std::vector<std::uint8_t> rows(n * th::ROW_BYTES);
  for (std::size_t i = 0; i < n; ++i) {
    r.image_table.images.push_back(rc::ZuvoImage{.name = "img" + std::to_string(i) + ".jpg"});
    for (std::size_t k = 0; k < th::ROW_BYTES; k += 3) {
      // The cast wraps from image 26 on: image 29 gives 290, stored as 34.
      rows[i * th::ROW_BYTES + k] = std::uint8_t(10 * i);
      rows[i * th::ROW_BYTES + k + 1] = 100;
      // k / 3 is the pixel's number and dividing by the edge of 128 gives its row, so each pixel
      // in row 5 has blue 5.
      rows[i * th::ROW_BYTES + k + 2] = std::uint8_t(k / 3 / 128);  // blue grows down the rows
    }
  }
  r.image_table.thumbnails_y_x_rgb =
      std::make_shared<const rc::NdArray<std::uint8_t>>(std::vector<std::size_t>{n, 128, 128, 3}, std::move(rows));
  return r;
}

struct Rig {
  rc::ZuvoReconstruction recon;
  scene::ReconId id{7};
  vyo_explorer::widgets::HeadlessGui gui{ImVec2(640, 200)};
  action_log::ActionLog log;
  track_view::MemoryTextures textures;
  ImageBrowser browser;
  std::optional<std::uint32_t> selected;
  ImageBrowserResponse last;
  bool text_field = false;
  bool focus_field = true;

  explicit Rig(rc::ZuvoReconstruction r) : recon(std::move(r)) {}

  void frame() {
    gui.frame([&] {
      if (text_field) {
        static char buffer[32] = "";
        // Focus is asked for on one frame only; the field then keeps the keyboard.
        if (focus_field) ImGui::SetKeyboardFocusHere();
        focus_field = false;
        ImGui::InputText("##field", buffer, sizeof buffer);
      }
      ShowInputs in;
      // thumbnails stays null, so the colours expected further down come from the rows stored in
      // the reconstruction.
      in.recon = &recon;
      in.id = id;
      in.selected = selected;
      in.log = &log;
      in.textures = &textures;
      last = browser.show(in);
      // The shell selects what the panel asks for.
      if (last.select) selected = last.select;
    });
  }
  // One frame with the key down, one with it up.
  void press(int key) {
    // show() runs on both frames, so afterwards last describes the release frame and no longer the
    // press.
    ImGui::GetIO().KeysDown[key] = true;
    frame();
    ImGui::GetIO().KeysDown[key] = false;
    frame();
  }
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    const auto& entries = log.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) out.push_back(entries[i].text);
    return out;
  }
};

TEST(ImageBrowser, SpaceStartsAtTheFirstImageAndTheRateHalvesDownToOne) {
  Rig rig(strip(5));
  rig.frame();
  rig.press(keys::Space);
  // At 10 fps a step is due after 0.1 s, longer than the two short frames of the press, so the
  // selection is still the starting image.
  EXPECT_EQ(rig.selected, std::optional<std::uint32_t>(0u));
  EXPECT_TRUE(rig.browser.playing);
  ASSERT_FALSE(rig.rows().empty());
  EXPECT_EQ(rig.rows().back(), "Animation playing at 10 fps");
  rig.press(keys::Space);
  EXPECT_FALSE(rig.browser.playing);
  EXPECT_EQ(rig.rows().back(), "Animation paused at img0.jpg");

  // Marks where the rate rows begin, so the earlier playing and paused rows stay out of the
  // comparison.
  const std::size_t before = rig.rows().size();
  std::vector<float> rates;
  for (int i = 0; i < 5; ++i) {
    rig.press(keys::OpenBracket);
    rates.push_back(rig.browser.fps);
  }
  // Half of 1.25 is 0.625, which is held at 1; the fifth press changes nothing.
  EXPECT_EQ(rates, (std::vector<float>{5, 2.5f, 1.25f, 1, 1}));
  const std::vector<std::string> all = rig.rows();
  // The second "1 fps" row folds into the first.
  EXPECT_EQ(std::vector<std::string>(all.begin() + std::ptrdiff_t(before), all.end()),
            (std::vector<std::string>{"Animation rate 5 fps", "Animation rate 2.5 fps", "Animation rate 1.25 fps",
                                      "Animation rate 1 fps"}));
  EXPECT_EQ(rate_text(1.0f), "1 fps");
  EXPECT_EQ(rate_text(2.5f), "2.5 fps");
  rig.press(keys::CloseBracket);
  EXPECT_EQ(rig.browser.fps, 2.0f);
}

TEST(ImageBrowser, ArrowsWrapAndFollow) {
  Rig rig(strip(4));
  rig.frame();
  rig.press(keys::Right);
  EXPECT_EQ(rig.selected, std::optional<std::uint32_t>(1u));  // nothing selected: the second image
  rig.selected.reset();
  // Done by hand instead of with press(), because follow is set only in the response of the
  // key-down frame and the release frame would overwrite it.
  ImGui::GetIO().KeysDown[keys::Left] = true;
  rig.frame();
  ImGui::GetIO().KeysDown[keys::Left] = false;
  EXPECT_EQ(rig.last.follow, std::optional<std::uint32_t>(3u));
  EXPECT_EQ(rig.selected, std::optional<std::uint32_t>(3u));  // nothing selected: the last
  rig.frame();
  rig.press(keys::Right);
  EXPECT_EQ(rig.selected, std::optional<std::uint32_t>(0u));  // from the last back to the first
  // Playing, an arrow pauses with its row.
  rig.press(keys::Space);
  // The arrow moves the selection on to image 1, but the pause row names image 0, the selection at
  // the start of that frame.
  rig.press(keys::Right);
  EXPECT_FALSE(rig.browser.playing);
  EXPECT_EQ(rig.rows().back(), "Animation paused at img0.jpg");
}

TEST(ImageBrowser, KeysAreIgnoredForOneImageAndWhileATextFieldHasTheKeyboard) {
  {
    Rig rig(strip(1));
    rig.frame();
    for (int key : {keys::Space, keys::Right, keys::Left, keys::OpenBracket}) rig.press(key);
    EXPECT_FALSE(rig.browser.playing);
    EXPECT_EQ(rig.selected, std::nullopt);
    EXPECT_EQ(rig.browser.fps, 10.0f);
    EXPECT_TRUE(rig.rows().empty());
  }
  {
    Rig rig(strip(5));
    rig.text_field = true;
    // ImGui needs a few frames to activate the field and report that it wants text input; the
    // assertion below confirms this before any key is pressed.
    for (int i = 0; i < 4; ++i) rig.frame();
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);
    for (int key : {keys::Space, keys::Right, keys::OpenBracket}) rig.press(key);
    EXPECT_FALSE(rig.browser.playing);
    EXPECT_EQ(rig.selected, std::nullopt);
    EXPECT_EQ(rig.browser.fps, 10.0f);
  }
}

TEST(ImageBrowser, AnimationStepsAndLoops) {
  Rig rig(strip(3));
  rig.frame();
  // Set directly, without the bracket keys, so no rate row is logged.
  rig.browser.fps = 60.0f;  // a step every frame of 1/60 s
  rig.press(keys::Space);
  std::vector<std::uint32_t> seen;
  for (int i = 0; i < 8; ++i) {
    rig.frame();
    // During playback follow is set only by a step, so frames without one add nothing to the list.
    if (rig.last.follow) seen.push_back(*rig.last.follow);
  }
  ASSERT_GE(seen.size(), 4u);
  for (std::size_t k = 1; k < seen.size(); ++k) EXPECT_EQ(seen[k], (seen[k - 1] + 1) % 3) << k;
  // Without looping it stops at the end with the viewer's row.
  rig.browser.looping = false;
  // With three images at most two steps remain, and one more is needed to notice the end; eight
  // frames leave room for that.
  for (int i = 0; i < 8 && rig.browser.playing; ++i) rig.frame();
  EXPECT_FALSE(rig.browser.playing);
  EXPECT_EQ(rig.rows().back(), "Animation reached the end at img2.jpg");
  EXPECT_EQ(rig.log.entries().back().actor, action_log::Actor::Viewer);
  // The viewer's row must not change who later rows are recorded for.
  EXPECT_EQ(rig.log.actor, action_log::Actor::User);
}

TEST(ImageBrowser, UploadsAtMostEightAFrameThenTheBarcode) {
  Rig rig(strip(30));
  rig.frame();
  // Eight by the preload plus the cells the narrow panel shows at once.
  const std::size_t first = rig.browser.textures.size();
  EXPECT_GE(first, 8u);
  EXPECT_LE(first, 8u + 6u);
  EXPECT_TRUE(rig.last.repaint);
  EXPECT_FALSE(rig.browser.barcode.has_value());
  // At eight a frame, 30 thumbnails take four frames, and the barcode follows in the frame that
  // loads the last one.
  for (int i = 0; i < 5; ++i) rig.frame();
  EXPECT_EQ(rig.browser.textures.size(), 30u);
  ASSERT_TRUE(rig.browser.barcode.has_value());
  const auto* barcode = rig.textures.find("minibar_barcode");
  ASSERT_NE(barcode, nullptr);
  EXPECT_EQ(barcode->image.width, 30u);
  EXPECT_EQ(barcode->image.height, 8u);
  // Column 3: image 3's mean over the band's 16 rows, blue being the row number (integer means).
  EXPECT_EQ(barcode->image.at(3, 0), (std::array<std::uint8_t, 4>{30, 100, 7, 255}));
  // Band 7 covers rows 112 to 127, whose mean of 119.5 is cut to 119. Red is 10 times 3.
  EXPECT_EQ(barcode->image.at(3, 7), (std::array<std::uint8_t, 4>{30, 100, 119, 255}));
  const auto* thumb = rig.textures.find("thumb_29");
  ASSERT_NE(thumb, nullptr);
  EXPECT_EQ(thumb->image.at(0, 0), (std::array<std::uint8_t, 4>{255 & (10 * 29), 100, 0, 255}));

  // Another reconstruction of the same size still resets.
  rig.id = scene::ReconId{8};
  rig.frame();
  // The reset frame can load only the first batch and the visible cells, too few for a new
  // barcode.
  EXPECT_FALSE(rig.browser.barcode.has_value());
  EXPECT_LT(rig.browser.textures.size(), 30u);
  rig.browser.forget_recon(scene::ReconId{8});
  EXPECT_TRUE(rig.browser.textures.empty());
  // The texture has to be gone from the store as well, not just from the browser's map.
  EXPECT_EQ(rig.textures.find("thumb_0"), nullptr);
}

TEST(ImageBrowser, CellsKeepTheCameraAspectAndAZeroHeightIsSquare) {
  const auto wide = cell_spans(strip(3), 50.0f);
  ASSERT_EQ(wide.size(), 3u);
  // At height 50 a 200 by 100 camera gives a width of 100, and the gap of 4 puts the second cell
  // at 104.
  EXPECT_EQ(wide[1], (std::pair<float, float>{104.0f, 100.0f}));
  const auto flat = cell_spans(strip(2, 0), 50.0f);
  // A square cell is 50 wide, so the next one starts at 54.
  EXPECT_EQ(flat[1], (std::pair<float, float>{54.0f, 50.0f}));
}

TEST(ImageBrowser, MinibarClicksSelectByPosition) {
  Rig rig(strip(10));
  rig.frame();
  // Counts up from the panel's bottom: 8 of padding and half of the 20 point bar.
  const float bar_y = 200 - 8 - 10;  // inside the minibar at the panel's bottom
  const ImVec2 origin = ImGui::GetStyle().WindowPadding;
  // Two points inside the right edge the fraction is just under 1, so ten times it is cut to 9.
  rig.gui.click(ImVec2(640 - origin.x - 2, bar_y), [&] {
    // The callback calls show() itself in place of Rig::frame(), so it must also store the
    // selection.
    ShowInputs in{.recon = &rig.recon, .id = rig.id, .selected = rig.selected, .log = &rig.log, .textures = &rig.textures};
    const auto r = rig.browser.show(in);
    if (r.select) rig.selected = r.select;
  });
  EXPECT_EQ(rig.selected, std::optional<std::uint32_t>(9u));
  // 30 points in is past the play button, which ends at 18, yet still within the first image's
  // tenth of the bar.
  rig.gui.click(ImVec2(origin.x + 30, bar_y), [&] {
    ShowInputs in{.recon = &rig.recon, .id = rig.id, .selected = rig.selected, .log = &rig.log, .textures = &rig.textures};
    const auto r = rig.browser.show(in);
    if (r.select) rig.selected = r.select;
  });
  EXPECT_EQ(rig.selected, std::optional<std::uint32_t>(0u));
}

}  // namespace
}  // namespace vyo_explorer::image_browser
