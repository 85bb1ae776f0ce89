/*
 * Tests the per-image menu in two halves. The first builds menu records by hand and compares the
 * refusals, and the entries as drawn in a headless frame, with the exact texts. The second lets
 * the model build the record and checks what it puts in: the posed images, the photographs and the
 * refusals that hold for the whole node. The expected refusals are written out again here, so a
 * changed wording in the menu fails a test instead of passing unnoticed.
 */
#include "vyo_explorer/prompts/image_menu.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/background/test_model.hpp"

namespace vyo_explorer::image_menu {
namespace {

namespace fs = std::filesystem;
using vyo_explorer::testing::TempDir;

constexpr const char* NOT_POSED_RESECT =
    "This image is not posed, so there is no pose to re-estimate against the rest.";
constexpr const char* TOO_FEW_POSED =
    "Fewer than three other images of this reconstruction are posed. Two cameras fix structure only up to their "
    "own degenerate freedoms, so re-estimating a pose against them would measure the pair rather than the scene.";
constexpr const char* NOT_POSED_ADD =
    "This image is not posed, so no point can be projected into it. Resect Image gives it a pose.";
constexpr const char* NO_PHOTOGRAPH =
    "This image's photograph is not where the reconstruction says it is, and the image's pixels are what a point is "
    "looked for in.";

// A menu of `posed` images (true: posed), each photograph at `photo` unless cached.
ImageMenu menu_of(const std::vector<bool>& posed, const Photograph& photo) {
  // `posed_count` follows from the flags, as true adds 1: {true, true, true, false} gives 3. A
  // case that changes `posed` afterwards has to correct the count itself.
  ImageMenu m;
  m.posed = posed;
  for (bool p : posed) m.posed_count += p;
  m.photographs.assign(posed.size(), photo);
  return m;
}

// Copied out of the registry, whose records end with the draw() call that made them.
struct Entry {
  bool enabled;
  std::string hover;
};

// The four entries as drawn for `image`, by wire name, and the wire names in the order registered.
struct Drawn {
  std::map<std::string, Entry> entries;
  std::vector<std::string> order;
};
// Each call has its own gui and registry, so nothing carries over from the case before.
Drawn draw(const ImageMenu& menu, std::uint32_t image) {
  vyo_explorer::widgets::HeadlessGui gui;
  vyo_explorer::widgets::Registry registry;
  Drawn out;
  gui.frame([&] {
    vyo_explorer::widgets::RecordingScope scope(registry);
    show(image, menu, [&](std::string_view wire, const vyo_explorer::widgets::Response&) {
      // show() reports an entry right after drawing it, so the newest record is that entry. This
      // breaks if anything else is recorded in between.
      const vyo_explorer::widgets::Record& r = registry.records().back();
      out.entries[std::string(wire)] = Entry{r.enabled, r.hover};
      out.order.emplace_back(wire);
    });
  });
  return out;
}

TEST(ImageMenuEntries, RefusalsAreExactAndInTheirOrder) {
  TempDir dir;
  // `missing` is not created, so its path is well formed but names no file.
  const fs::path present = dir.path / "photo.jpg", missing = dir.path / "gone.jpg";
  std::ofstream(present) << "jpeg";
  const std::string stale = "Resect Image reads this reconstruction's cluster patches file, and none is open. Save a "
                            "first: the index files are written beside the .zuvo file.";
  const std::string busy = "a is busy: Bundle adjust is still running.";

  struct Case {
    std::string name;
    ImageMenu menu;
    std::uint32_t image;
    std::optional<std::string> resect, add;
  };
  // Takes the menu by value and hands it back changed, so a case can be written as one expression.
  auto with = [](ImageMenu m, std::optional<std::string> resect, std::optional<std::string> add) {
    m.resect_refusal = std::move(resect);
    m.add_refusal = std::move(add);
    return m;
  };
  // The cases stand on both sides of each limit and also pair reasons up to show which one wins.
  // With three posed images, for example, resecting is refused for want of others while adding is
  // still allowed.
  const std::vector<Case> cases = {
      {"unposed image", menu_of({false, true, true, true, true}, present), 0, NOT_POSED_RESECT, NOT_POSED_ADD},
      {"three posed", menu_of({true, true, true, false}, present), 0, TOO_FEW_POSED, std::nullopt},
      {"four posed, patches current", menu_of({true, true, true, true}, present), 1, std::nullopt, std::nullopt},
      {"four posed, no patches", with(menu_of({true, true, true, true}, present), stale, std::nullopt), 1, stale,
       std::nullopt},
      {"busy node", with(menu_of({true, true, true, true}, present), std::nullopt, busy), 2, std::nullopt, busy},
      {"missing photograph", menu_of({true, true, true, true}, missing), 0, std::nullopt, NO_PHOTOGRAPH},
      {"refused name", menu_of({true, true, true, true}, fs::path{}), 0, std::nullopt, NO_PHOTOGRAPH},
      {"cached photograph whose file is gone", menu_of({true, true, true, true}, Cached{}), 0, std::nullopt,
       std::nullopt},
      {"image past the list", [&] {
         // Five images are posed but there are four photographs, so image 4 passes the pose checks
         // and then lies past the end of the photograph list. It must be refused, not read.
         ImageMenu m = menu_of({true, true, true, true}, present);
         m.posed.push_back(true);
         m.posed_count = 5;
         return m;
       }(), 4, std::nullopt, NO_PHOTOGRAPH},
      {"unposed wins over busy", with(menu_of({false, true, true, true, true}, present), stale, busy), 0,
       NOT_POSED_RESECT, NOT_POSED_ADD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The functions are asked directly first and then through the drawn menu, so a failure shows
    // whether the decision or the drawing is wrong.
    EXPECT_EQ(resect_refusal(c.menu, c.image), c.resect);
    EXPECT_EQ(add_refusal(c.menu, c.image), c.add);
    const Drawn d = draw(c.menu, c.image);
    // Refused entries are drawn and registered as well; only their enabled state and hover differ.
    EXPECT_EQ(d.order, (std::vector<std::string>{"resect", "add_to_tracks", "move_camera", "delete_image"}));
    EXPECT_EQ(d.entries.at("resect").enabled, !c.resect);
    EXPECT_EQ(d.entries.at("resect").hover, c.resect.value_or(RESECT_HOVER));
    EXPECT_EQ(d.entries.at("add_to_tracks").enabled, !c.add);
    EXPECT_EQ(d.entries.at("add_to_tracks").hover, c.add.value_or(ADD_HOVER));
    // Move Camera and Delete Image never refuse, busy or not.
    EXPECT_TRUE(d.entries.at("move_camera").enabled);
    EXPECT_EQ(d.entries.at("move_camera").hover, MOVE_HOVER);
    EXPECT_TRUE(d.entries.at("delete_image").enabled);
    EXPECT_EQ(d.entries.at("delete_image").hover, DELETE_HOVER);
  }
}

TEST(ImageMenuEntries, AClickReturnsItsActionAndADisabledEntryNothing) {
  // Image 0 is not posed, which disables the first two entries and leaves the other two. The
  // photographs are cached, so no file is needed.
  const ImageMenu menu = menu_of({false, true, true, true}, Cached{});
  for (const auto& [label, action] : std::vector<std::pair<std::string, std::optional<Action>>>{
           {"Resect Image", std::nullopt},
           {"Add Image to Tracks", std::nullopt},
           {"Move Camera", Action::MoveCamera},
           {"Delete Image", Action::Delete}}) {
    vyo_explorer::widgets::HeadlessGui gui;
    vyo_explorer::widgets::Registry registry;
    std::optional<Action> chosen;
    const auto body = [&] {
      vyo_explorer::widgets::RecordingScope scope(registry);
      // Stored only when there is an action, so a later frame of the same click cannot erase it.
      if (auto a = show(0, menu)) chosen = a;
    };
    // This first frame only records where the entries are; the click needs a rectangle to aim at.
    gui.frame(body);
    // Found by the visible label, without the "##" part that ImGui uses for the id.
    const vyo_explorer::widgets::Record* r = registry.find(label);
    ASSERT_NE(r, nullptr) << label;
    EXPECT_EQ(r->role, vyo_explorer::widgets::Role::MenuItem);
    gui.click(ImVec2(r->rect.x + r->rect.width / 2, r->rect.y + r->rect.height / 2), body);
    // For a disabled entry `chosen` is still empty after the click.
    EXPECT_EQ(chosen, action) << label;
  }
}

// The record the model builds: posed images, the photograph cache and the node's refusals.
TEST(ImageMenuRecord, TheModelsRecordFeedsTheMenu) {
  vyo_explorer::testing::Viewer m;
  const auto menu = m.app.image_menu(m.a);
  ASSERT_TRUE(menu);
  const auto& images = m.node(m.a).recon().image_table.images;
  ASSERT_EQ(menu->posed.size(), images.size());
  ASSERT_EQ(menu->photographs.size(), images.size());
  // The demo's images are all posed, so the count equals the length of the table.
  EXPECT_EQ(menu->posed_count, images.size());
  // No cluster patches are open, and the node has a file: the remedy is the index-file build.
  EXPECT_EQ(menu->resect_refusal,
            "Resect Image reads this reconstruction's cluster patches file, and none is open. " +
                m.app.index_files_build_label(m.a) + " (the Index Files row in the Scene tree) makes it.");
  // An id that belongs to no node gives no record, rather than an empty one.
  EXPECT_FALSE(m.app.image_menu(state::ReconId{999999}));
  // Every point deleted: nothing to add the image to.
  for (std::uint32_t i = 0; i < 24; ++i) ASSERT_EQ(m.app.delete_point(m.a, i), std::nullopt);
  // The record is built anew on each call, so it sees the deletions. The one fetched above would
  // still hold the old refusals.
  EXPECT_EQ(m.app.image_menu(m.a)->add_refusal,
            "This reconstruction has no points, so there are no tracks to add the image to.");
}

// A photograph decoded into the cache counts as present after its file is gone; one never read does not.
TEST(ImageMenuRecord, ACachedPhotographCountsWhenItsFileHasGone) {
  vyo_explorer::testing::Viewer m;
  TempDir dir;
  auto r = orvane_core::reconstruction::demo(24);
  // Image names are resolved against the workspace folder, which is why the files are written
  // there.
  r.workspace_dir = dir.path;
  r.image_table.images[0].name = "first.png";
  r.image_table.images[1].name = "second.png";
  const auto id = m.app.append_node(state::SceneNode::from_path(dir.path / "p.zuvo", std::move(r)));
  const orvane_core::camera::image::ImageU8 grey(8, 6, 3, std::vector<std::uint8_t>(8 * 6 * 3, 128));
  for (const char* name : {"first.png", "second.png"}) {
    ASSERT_TRUE(orvane_core::camera::codecs::write_png(dir.path / name, grey));
  }
  (void)m.app.photograph_cache->get(dir.path / "first.png");
  // Both files go, but only the first was read through the cache before. That is the one
  // difference between the two images.
  fs::remove(dir.path / "first.png");
  fs::remove(dir.path / "second.png");
  const auto menu = m.app.image_menu(id);
  ASSERT_TRUE(menu);
  EXPECT_TRUE(std::holds_alternative<Cached>(menu->photographs[0]));
  // A photograph that is not cached keeps its path, even though the file is gone; whether it
  // exists is checked later, by the menu.
  EXPECT_EQ(menu->photographs[1], Photograph(dir.path / "second.png"));
  // The demo's .sift observations refuse the whole node; without that refusal the photographs decide.
  ImageMenu photos_only = *menu;
  photos_only.add_refusal.reset();
  EXPECT_EQ(add_refusal(photos_only, 0), std::nullopt);
  EXPECT_EQ(add_refusal(photos_only, 1), NO_PHOTOGRAPH);
}

// A name that leads out of the workspace names no photograph, even where a file of that name exists.
TEST(ImageMenuRecord, ANameLeavingTheWorkspaceHasNoPhotograph) {
  vyo_explorer::testing::Viewer m;
  TempDir dir;
  // Built from the temporary folder's own name, so it does not clash with other files in the
  // shared parent folder.
  const std::string outside = dir.path.filename().string() + "-outside.png";
  std::ofstream(dir.path.parent_path() / outside) << "png";
  auto r = orvane_core::reconstruction::demo(24);
  r.workspace_dir = dir.path;
  // "../" leads from the workspace to the file just written, so the path would resolve to a real
  // file if it were followed.
  r.image_table.images[0].name = "../" + outside;
  const auto id = m.app.append_node(state::SceneNode::from_path(dir.path / "p.zuvo", std::move(r)));
  const auto menu = m.app.image_menu(id);
  // Removed after the record is built, so the file existed while the name was judged, and before
  // the assertion, so a failure does not leave it behind.
  fs::remove(dir.path.parent_path() / outside);
  ASSERT_TRUE(menu);
  // The path is empty rather than pointing outside, which the menu treats as no photograph.
  EXPECT_EQ(menu->photographs[0], Photograph(fs::path{}));
  ImageMenu photos_only = *menu;
  photos_only.add_refusal.reset();
  EXPECT_EQ(add_refusal(photos_only, 0), NO_PHOTOGRAPH);
}

}  // namespace
}  // namespace vyo_explorer::image_menu
