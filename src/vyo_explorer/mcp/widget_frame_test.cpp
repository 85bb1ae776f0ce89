/*
 * Hand-builds what a GUI pass drew, turns it into a frame with WidgetFrame::from_drawn, and checks
 * the listings, refusals and phrases that come out. Small builders make widgets and layers, and
 * window() places them in a fixed 800×600 window with two panels, so no GUI context is needed. The
 * listing test walks a table of cases and compares exact JSON text, with an optional callback for
 * further checks on the same frame. The pixel scale stays at its default of 1, so the points given
 * to the builders and the pixels in the expected text are the same numbers.
 */
#include "vyo_explorer/mcp/widget_frame.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "orvane_archive_io/json_writer.hpp"

namespace vyo_explorer::mcp::widgets {
namespace {

// Comparing serialized text pins more than the values: the expected strings hold their keys in
// alphabetical order and whole-numbered coordinates without a decimal point.
std::string text(const Json& json) { return orvane_archive_io::json_value_text(json); }

// A null name leaves the optional empty, which is how a widget without any label is built. The
// toggle state, value and shown view keep their defaults; cases that need them set them
// afterwards.
Widget make(std::uint64_t id, const char* name, Role role, Box rect, std::uint8_t sense = SENSE_CLICK) {
  Widget w;
  w.id = id;
  if (name != nullptr) w.name = name;
  w.role = role;
  w.rect = rect;
  w.sense = sense;
  return w;
}

Layer background(std::vector<Widget> widgets) {
  Layer l;
  l.order = Layer::Order::Background;
  l.widgets = std::move(widgets);
  return l;
}

// The default area is a 100×100 square at (300, 300), inside the Action Log body. Dialogs built
// with it overlap completely, so only z tells them apart.
Layer dialog(const char* title, std::size_t z, std::vector<Widget> widgets, Box area = {300, 300, 400, 400}) {
  Layer l;
  l.order = Layer::Order::Middle;
  l.z = z;
  l.title = title;
  l.area = area;
  l.widgets = std::move(widgets);
  return l;
}

// The kind stays at its default, Menu, even for submenus and context menus. Expected kinds such as
// "submenu" therefore have to be worked out by from_drawn from the opener, the submenu flag and
// the anchor.
Layer popup(std::uint64_t opener, bool submenu, std::size_t z, std::vector<Widget> widgets, Box area) {
  Layer l;
  l.order = Layer::Order::Foreground;
  l.z = z;
  Popup p;
  p.opener = opener;
  p.submenu = submenu;
  l.popup = p;
  l.area = area;
  l.widgets = std::move(widgets);
  return l;
}

// Scene covers x 0 to 200 and Action Log x 200 to 800, both from y 20 to 600. The top 20 pixels
// belong to neither panel, and the File buttons of the menu cases sit there. Changing these
// rectangles shifts the expected rect_px of every case that lists a panel.
Drawn window(std::vector<Layer> layers) {
  Drawn d;
  d.window_size = {800, 600};
  d.layers = std::move(layers);
  d.panels = {PanelRect{dock::Tab::Scene, {0, 20, 200, 580}}, PanelRect{dock::Tab::ActionLog, {200, 20, 600, 580}}};
  return d;
}

// One row of the table. A listing and a refusal share the expected field because the loop picks
// the comparison from the result's type; an empty callback means there is nothing more to check.
struct ListingCase {
  const char* name;
  Drawn drawn;
  std::optional<dock::Tab> panel;
  std::optional<PixelRect> crop;
  std::string expected;  // the listing, or the refusal
  std::function<void(const WidgetFrame&)> more;
};

TEST(WidgetFrameListingTest, ListsWhatEachFrameDrew) {
  const std::string empty_target = R"("target":{"panel_name":null,"size_px":[800,600]})";
  std::vector<ListingCase> cases;
  cases.push_back({"empty frame", window({}), std::nullopt, std::nullopt,
                   R"({"dialogs":[],"menus":[],)" + empty_target + R"(,"widgets":[]})", nullptr});
  {
    // Half inside the crop: listed whole, measured from the target's corner; the one touching the crop's
    // right edge is not listed.
    Drawn d = window({background({make(1, "Half", Role::Button, {150, 100, 230, 120}),
                                  make(2, "Touch", Role::Button, {300, 100, 340, 120})})});
    // The crop is relative to the panel body at (200, 20), so it covers window x 200 to 300 and y
    // 70 to 170. Half spans x 150 to 230 and comes out at 150 - 200 = -50 and 100 - 20 = 80 with
    // its full width of 80. Touch starts at x 300, exactly where the crop ends, and an overlap of
    // zero width does not count.
    cases.push_back({"half inside a crop, touching edges", d, dock::Tab::ActionLog, PixelRect{0, 50, 100, 100},
                     R"({"dialogs":[],"menus":[],"target":{"crop_px":[0,50,100,100],"panel_name":"action_log",)"
                     R"("size_px":[600,580]},"widgets":[{"enabled":true,"name":"Half","path":["Half"],)"
                     R"("rect_px":[-50,80,80,20],"role":"button","sense":"click","widget":"0000000000000001"}]})",
                     nullptr});
  }
  {
    // A region of the Scene panel shows y 20 to 100: a widget scrolled out above the window and one out
    // beside it over Action Log stand where the region's view is; one in view stays judged by itself.
    Widget above = make(3, "Above", Role::Button, {10, -60, 60, -40});
    // The view, not the widget, decides membership here: it lies in Scene, so Above is listed
    // although its own rectangle is off the window. The reported position is still its own, -60 -
    // 20 = -80.
    above.shown = Box{0, 20, 200, 100};
    Widget beside = make(4, "Beside", Role::Button, {300, 40, 340, 60});
    beside.shown = Box{0, 20, 200, 100};
    Widget seen = make(5, "Seen", Role::Button, {250, 40, 290, 60});
    // Seen spans x 250 to 290 and its view reaches 280, so part of it is visible and its own
    // rectangle decides. That lies over Action Log, hence its absence from the Scene listing.
    seen.shown = Box{0, 20, 280, 100};
    Drawn d = window({background({above, beside, seen})});
    cases.push_back({"scrolled out of a region", d, dock::Tab::Scene, std::nullopt,
                     R"({"dialogs":[],"menus":[],"target":{"panel_name":"scene","size_px":[200,580]},"widgets":[)"
                     R"({"enabled":true,"name":"Above","path":["Above"],"rect_px":[10,-80,50,20],"role":"button",)"
                     R"("sense":"click","widget":"0000000000000003"},{"enabled":true,"name":"Beside","path":["Beside"],)"
                     R"("rect_px":[300,20,40,20],"role":"button","sense":"click","widget":"0000000000000004"}]})",
                     nullptr});
    // Under lies just below its view, which ends at y 100, and checks the downward direction as
    // Above did the upward one.
    Widget under = make(6, "Under", Role::Button, {10, 120, 60, 140});
    under.shown = Box{0, 20, 200, 100};
    // A crop lists only what overlaps it, each widget by its own rectangle: never those scrolled out elsewhere.
    Widget at_crop = make(7, "At crop", Role::Button, {55, 95, 70, 110});
    // At crop straddles the view's lower edge, y 95 to 110. The crop below covers window x 60 to
    // 62 and y 100 to 102, which this rectangle overlaps and the other three do not.
    at_crop.shown = Box{0, 20, 200, 100};
    Drawn c = window({background({above, beside, under, at_crop})});
    cases.push_back({"crop over a scrolled region", c, dock::Tab::Scene, PixelRect{60, 80, 2, 2},
                     R"({"dialogs":[],"menus":[],"target":{"crop_px":[60,80,2,2],"panel_name":"scene",)"
                     R"("size_px":[200,580]},"widgets":[{"enabled":true,"name":"At crop","path":["At crop"],)"
                     R"("rect_px":[55,75,15,15],"role":"button","sense":"click","widget":"0000000000000007"}]})",
                     nullptr});
  }
  {
    // File opens a menu holding Recent ⏵, which opens a submenu with one item.
    Widget file = make(10, "File", Role::MenuItem, {0, 0, 30, 20});
    // The arrow glyph is part of the drawn text only. The expected entry has the name "Recent" and
    // "submenu":true although make() leaves that flag false, and the trimmed name is also what
    // paths and phrases use.
    Widget recent = make(11, "Recent \u23F5", Role::MenuItem, {0, 20, 100, 40});
    Widget item = make(12, "a.json", Role::MenuItem, {100, 20, 200, 40});
    // Openers chain the layers: 10 is File, whose popup holds 11, whose popup holds 12. Following
    // them back gives a.json the path File, Recent, a.json. Nothing has the id 99, and that popup
    // has no widgets either.
    Drawn d = window({background({file}), popup(10, false, 1, {recent}, {0, 20, 100, 60}),
                      popup(11, true, 2, {item}, {100, 20, 200, 60}), popup(99, false, 3, {}, {0, 0, 10, 10})});
    // The crop equals the whole window, so it excludes nothing but still appears as crop_px in the
    // target. Popup items are listed under their menu and not repeated in the outer widgets array.
    cases.push_back(
        {"submenu paths", d, std::nullopt, PixelRect{0, 0, 800, 600},
         R"({"dialogs":[],"menus":[{"kind":"menu","owner":{"name":"File","widget":"000000000000000a"},)"
         R"("rect_px":[0,20,100,40],"widgets":[{"enabled":true,"name":"Recent","path":["File","Recent"],)"
         R"("rect_px":[0,20,100,20],"role":"menu_item","sense":"click","submenu":true,"widget":"000000000000000b"}]},)"
         R"({"kind":"submenu","owner":{"name":"Recent","widget":"000000000000000b"},"rect_px":[100,20,100,40],)"
         R"("widgets":[{"enabled":true,"name":"a.json","path":["File","Recent","a.json"],"rect_px":[100,20,100,20],)"
         R"("role":"menu_item","sense":"click","widget":"000000000000000c"}]}],"target":{"crop_px":[0,0,800,600],)"
         R"("panel_name":null,"size_px":[800,600]},"widgets":[{"enabled":true,"name":"File","path":["File"],)"
         R"("rect_px":[0,0,30,20],"role":"menu_item","sense":"click","widget":"000000000000000a"}]})",
         [](const WidgetFrame& f) {
           EXPECT_EQ(f.surfaces().size(), 2u);  // the popup without widgets is gone
           EXPECT_EQ(f.open_sentence(), "The File menu is open. The Recent submenu is open.");
         }});
  }
  {
    Widget on = make(20, "On", Role::CheckBox, {0, 100, 10, 110});
    // The three toggle states map to JSON as 1 to true, 0 to false and 2 to null. A widget left at
    // NOT_A_TOGGLE has no "toggled" key at all, so null and a missing key mean different things.
    on.toggled = 1;
    Widget off = make(21, "Off", Role::CheckBox, {0, 120, 10, 130});
    off.toggled = 0;
    Widget mixed = make(22, "Mixed", Role::CheckBox, {0, 140, 10, 150});
    mixed.toggled = 2;
    // Together with the rows below, this covers the four sense values: both bits give
    // "click_and_drag", drag alone "drag", click alone "click" and zero "none".
    Widget half = make(23, "Half", Role::Slider, {0, 160, 10, 170}, SENSE_CLICK | SENSE_DRAG);
    half.value = "0.5";
    Widget three = make(24, "Three", Role::SpinButton, {0, 180, 10, 190}, SENSE_DRAG);
    three.value = "3";
    // A name of spaces alone counts as no name: it is listed as null and adds nothing to the path,
    // just like the null name of the next widget.
    Widget blank = make(25, "   ", Role::Label, {0, 200, 10, 210}, 0);
    Widget other = make(26, nullptr, Role::Unknown, {0, 220, 10, 230});
    Drawn d = window({background({on, off, mixed, half, three, blank, other})});
    cases.push_back(
        {"mixed toggles and slider values", d, dock::Tab::Scene, PixelRect{0, 80, 200, 200},
         R"({"dialogs":[],"menus":[],"target":{"crop_px":[0,80,200,200],"panel_name":"scene","size_px":[200,580]},)"
         R"("widgets":[{"enabled":true,"name":"On","path":["On"],"rect_px":[0,80,10,10],"role":"check_box",)"
         R"("sense":"click","toggled":true,"widget":"0000000000000014"},{"enabled":true,"name":"Off","path":["Off"],)"
         R"("rect_px":[0,100,10,10],"role":"check_box","sense":"click","toggled":false,"widget":"0000000000000015"},)"
         R"({"enabled":true,"name":"Mixed","path":["Mixed"],"rect_px":[0,120,10,10],"role":"check_box",)"
         R"("sense":"click","toggled":null,"widget":"0000000000000016"},{"enabled":true,"name":"Half",)"
         R"("path":["Half"],"rect_px":[0,140,10,10],"role":"slider","sense":"click_and_drag","value":"0.5",)"
         R"("widget":"0000000000000017"},{"enabled":true,"name":"Three","path":["Three"],"rect_px":[0,160,10,10],)"
         R"("role":"spin_button","sense":"drag","value":"3","widget":"0000000000000018"},{"enabled":true,"name":null,)"
         R"("path":[],"rect_px":[0,180,10,10],"role":"label","sense":"none","widget":"0000000000000019"},{"enabled":true,)"
         R"("name":null,"path":[],"rect_px":[0,200,10,10],"role":null,"sense":"click","widget":"000000000000001a"}]})",
         [](const WidgetFrame& f) {
           // With a single layer the widgets keep the order they were given in, so the last is the
           // unnamed one of role Unknown.
           EXPECT_EQ(f.describe(f.widgets().back()), "an unnamed widget in the Scene panel");
           // Lookup by name is case-sensitive: "on" finds nothing where "On" finds the check box.
           EXPECT_TRUE(f.named("on").empty());
           EXPECT_EQ(f.named("On").size(), 1u);
         }});
  }
  {
    // The layers are deliberately not given back to front by kind: the background comes after both
    // dialogs. B has no widgets and is still expected, unlike a popup without widgets, which is
    // dropped.
    Drawn d = window({dialog("A", 1, {make(30, "Go", Role::Button, {310, 310, 340, 330})}), dialog("B", 2, {}),
                      background({make(31, "File", Role::MenuItem, {0, 0, 30, 20})}),
                      popup(31, false, 3, {make(32, "Open", Role::MenuItem, {0, 20, 80, 40})}, {0, 20, 80, 40})});
    // The crop covers x and y 300 to 310 and so overlaps both dialog areas. Go begins at (310,
    // 310), only touching the crop's corner, yet is listed: a dialog is chosen by its own area and
    // then brings its widgets along. The File menu lies outside the crop and is left out, while
    // open_sentence ignores the crop and still mentions it.
    cases.push_back({"two dialogs and a menu", d, std::nullopt, PixelRect{300, 300, 10, 10},
                     R"({"dialogs":[{"rect_px":[300,300,100,100],"title":"A","widgets":[{"enabled":true,"name":"Go",)"
                     R"("path":["Go"],"rect_px":[310,310,30,20],"role":"button","sense":"click",)"
                     R"("widget":"000000000000001e"}]},{"rect_px":[300,300,100,100],"title":"B","widgets":[]}],)"
                     R"("menus":[],"target":{"crop_px":[300,300,10,10],"panel_name":null,"size_px":[800,600]},)"
                     R"("widgets":[]})",
                     [](const WidgetFrame& f) {
                       EXPECT_EQ(f.open_sentence(), "The A and B dialogs are open. The File menu is open.");
                       EXPECT_EQ(f.describe(*f.find(30)), "\"Go\" in the A dialog");
                     }});
  }
  {
    // C has an empty area, so there is no rectangle to report and the listing omits it. It is
    // still open, which is why the sentence counts three dialogs.
    Drawn d = window({dialog("A", 1, {}), dialog("B", 2, {}), dialog("C", 3, {}, Box::empty())});
    cases.push_back({"three dialogs, one without an area", d, std::nullopt, std::nullopt,
                     R"({"dialogs":[{"rect_px":[300,300,100,100],"title":"A","widgets":[]},{"rect_px":[300,300,100,100],)"
                     R"("title":"B","widgets":[]}],"menus":[],)" +
                         empty_target + R"(,"widgets":[]})",
                     [](const WidgetFrame& f) { EXPECT_EQ(f.open_sentence(), "The A, B and C dialogs are open."); }});
  }
  // 0 + 801 exceeds 800 by one, the smallest overshoot that must be refused; the height of 600
  // fits exactly.
  cases.push_back({"a crop one pixel too wide", window({}), std::nullopt, PixelRect{0, 0, 801, 600},
                   "crop_px [0, 0, 801, 600] reaches outside the target. The window is 800\u00d7600 pixels, so a crop "
                   "has to fit inside [0, 0, 800, 600].",
                   nullptr});
  // window() lays out only Scene and Action Log, so asking for Track View has to give a sentence,
  // not an empty listing.
  cases.push_back({"a panel not laid out", window({}), dock::Tab::TrackView, std::nullopt,
                   "The Track View panel has not been laid out in the window, so there is no rectangle to list the "
                   "widgets of. It may have been closed since the call was made.",
                   nullptr});
  for (ListingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // from_drawn takes its argument by value, so the case keeps its own copy of the drawing.
    const WidgetFrame f = WidgetFrame::from_drawn(c.drawn);
    const auto listed = f.listing(c.panel, c.crop);
    if (const auto* json = std::get_if<Json>(&listed)) {
      EXPECT_EQ(text(*json), c.expected);
    } else {
      // If a case that expects JSON is refused, or the other way round, the texts differ and the
      // failure shows what came back.
      EXPECT_EQ(std::get<std::string>(listed), c.expected);
    }
    if (c.more) c.more(f);
  }
}

TEST(WidgetFrameTest, CropCheckAndRoleNames) {
  EXPECT_EQ(check_crop({0, 0, 800, 600}, {800, 600}, std::nullopt), std::nullopt);
  // A crop of zero width passes the check, since 799 + 0 still fits within 800.
  EXPECT_EQ(check_crop({799, 0, 0, 600}, {800, 600}, std::nullopt), std::nullopt);
  // The sum has to be taken in more than 32 bits: 4294967295 + 2 would wrap round to 1 and look as
  // if it fitted.
  EXPECT_EQ(check_crop({4294967295u, 0, 2, 1}, {800, 600}, dock::Tab::Viewer3D),
            "crop_px [4294967295, 0, 2, 1] reaches outside the target. The 3D Viewer panel's body is 800\u00d7600 "
            "pixels, so a crop has to fit inside [0, 0, 800, 600].");
  EXPECT_EQ(role_name(Role::CheckBox), "check_box");
  EXPECT_EQ(role_name(Role::GenericContainer), "generic_container");
  EXPECT_EQ(role_name(Role::Button), "button");
  // The value has 14 significant digits, so two leading zeros pad it to the fixed 16.
  EXPECT_EQ(hex_id(0x3233f928812d8aULL), "003233f928812d8a");
}

TEST(WidgetFrameTest, PhrasesOfPopupsWithAndWithoutOpeners) {
  // The popup hangs off list item 40, which has no name, so the phrase has to fall back on the
  // panel that item lies in. The anchor is set on the next line because the builder does not take
  // one.
  Layer context = popup(40, false, 1, {make(41, "Delete", Role::MenuItem, {10, 110, 60, 130})}, {10, 110, 60, 130});
  context.popup->anchor = std::array{12.0f, 108.0f};
  // No widget has the id 777. The popup stays because it holds a widget, but with its opener
  // unknown it is only "a menu" and its owner is null.
  Layer lost = popup(777, false, 2, {make(42, "Gone", Role::MenuItem, {500, 500, 520, 520})}, {500, 500, 520, 520});
  Drawn d = window({background({make(40, nullptr, Role::ListItem, {0, 100, 190, 120})}), context, lost});
  const WidgetFrame f = WidgetFrame::from_drawn(d);
  // The checks below index both surfaces, so a wrong count has to end the test here.
  ASSERT_EQ(f.surfaces().size(), 2u);
  EXPECT_EQ(f.surface_phrase(0), "a context menu in the Scene panel");
  EXPECT_EQ(f.surface_phrase(1), "a menu");
  EXPECT_EQ(f.place(f.widgets()[1]), "in a context menu in the Scene panel");
  const auto listed = std::get<Json>(f.listing(std::nullopt, std::nullopt));
  // The anchor is reported relative to the target, here the whole window, so (12, 108) is
  // unchanged. The widget id 40 is 28 in hexadecimal.
  EXPECT_EQ(text(*listed.as_object().at("menus").as_array()[0].find("owner")),
            R"({"at_px":[12,108],"name":null,"panel_name":"scene","widget":"0000000000000028"})");
  EXPECT_TRUE(listed.as_object().at("menus").as_array()[1].find("owner")->is_null());
  // The hit block is shorter than a listing entry: it names the panel but carries no rectangle,
  // path or sense. A null widget, meaning nothing was hit, gives JSON null.
  EXPECT_EQ(text(f.hit_block(&f.widgets()[0])),
            R"({"name":null,"panel_name":"scene","role":"list_item","widget":"0000000000000028"})");
  EXPECT_EQ(text(f.hit_block(nullptr)), "null");
}

}  // namespace
}  // namespace vyo_explorer::mcp::widgets
