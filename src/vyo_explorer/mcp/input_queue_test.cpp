/*
 * Runs the input queue against hand-built widget frames, with no window or toolkit behind it. A
 * test pushes commands into an InputRun, which alternates before_pass with remember and after_pass
 * until the queue goes idle. It then checks what came out on three sides: the events fed in each
 * pass, the action log's rows and the reply or refusal text. Frame counts are checked too, because
 * a command's steps play out one a pass and a button release can take a pass of its own.
 */
#include "vyo_explorer/mcp/input_queue.hpp"

#include <gtest/gtest.h>

#include "orvane_archive_io/json_writer.hpp"
#include "vyo_explorer/mcp/key_names.hpp"

namespace vyo_explorer::mcp::input {
namespace {

using widgets::Box;
using widgets::Drawn;
using widgets::Layer;
using widgets::Role;
using widgets::Widget;
using widgets::WidgetFrame;

// The rect is two corners, left, top, right, bottom: {10, 130, 60, 150} has its centre at 35,140,
// which is where a click on that widget is aimed. A null name leaves the widget's name at its
// default.
Widget drawn_widget(std::uint64_t id, const char* name, Role role, Box rect) {
  Widget w;
  w.id = id;
  if (name != nullptr) w.name = name;
  w.role = role;
  w.rect = rect;
  w.sense = widgets::SENSE_CLICK;
  return w;
}

// A 400 × 300 window: the Scene panel on the left with a button, a text field and a check box; the
// File entry of the menu bar, whose menu (open when `menu_open`) covers the button.
widgets::SharedFrame make_frame(bool menu_open, std::optional<std::uint64_t> focused = std::nullopt,
                                std::vector<Widget> extra = {}) {
  Drawn d;
  d.window_size = {400, 300};
  d.focused = focused;
  // Unlike the widgets' corner boxes, this is an origin and a size: the body starts 20 down the
  // window and is 200 wide and 280 high. Panel coordinates count from that origin, so scene 20,30
  // is window 20,50.
  d.panels = {widgets::PanelRect{dock::Tab::Scene, {0, 20, 200, 280}}};
  Layer base;
  base.order = Layer::Order::Background;
  base.widgets = {drawn_widget(1, "File", Role::MenuItem, {0, 0, 30, 20}),
                  drawn_widget(2, "Go", Role::Button, {10, 40, 50, 60}),
                  drawn_widget(3, "Name", Role::TextInput, {10, 100, 150, 120}),
                  drawn_widget(4, "Points", Role::CheckBox, {10, 130, 60, 150})};
  // Appended after the fixed widgets, so an extra one that overlaps "Go" is drawn over it in the
  // same layer.
  for (Widget& w : extra) base.widgets.push_back(std::move(w));
  d.layers.push_back(base);
  if (menu_open) {
    Layer menu;
    menu.order = Layer::Order::Foreground;
    // The opener is the "File" entry's id, which is how a refusal can call this popup the File
    // menu.
    menu.popup = widgets::Popup{.opener = 1};
    // Covers 30,50, the centre of "Go", so a click aimed at that button is refused while the menu
    // is open.
    menu.area = {0, 20, 120, 90};
    menu.widgets = {drawn_widget(5, "Open...", Role::MenuItem, {2, 22, 118, 40})};
    d.layers.push_back(menu);
  }
  return std::make_shared<const WidgetFrame>(WidgetFrame::from_drawn(d));
}

// One queue with its log and the receiving end of each pushed command, so that answer(i) belongs
// to the i-th push. The fed list gets one entry per pass, which makes fed[n] the events of pass n
// + 1.
struct InputRun {
  InputQueue queue;
  action_log::ActionLog log;
  std::vector<ReplyReceiver> receivers;
  std::vector<Events> fed;
  int frames = 0;

  void push(InputCommand command) {
    auto [sender, receiver] = ReplyChannel::make();
    (void)sender.take();
    queue.push(PendingInput(std::move(command)), std::move(sender));
    receivers.push_back(std::move(receiver));
  }
  // Frames until the queue is idle, each pass showing `frame`.
  void play(const widgets::SharedFrame& frame, ModifierState current = {}) {
    // Waits on busy() rather than empty(), since a release may still be due once the last input
    // has left the queue. The cap of 50 turns a queue that never settles into a failed expectation
    // instead of a hang.
    while (queue.busy() && frames < 50) {
      ++frames;
      fed.push_back(queue.before_pass(log, current));
      // After before_pass has refused the last input, nothing is in flight and the pass's widgets
      // have no reader.
      if (queue.needs_frame()) {
        queue.remember(*frame);
        queue.after_pass(frame);
      }
    }
  }
  std::string answer(std::size_t i) {
    // A zero wait polls, so a call left unanswered shows up as text in the comparison and doesn't
    // block the test.
    if (receivers[i].wait_for(std::chrono::seconds(0)) != ReplyWait::Answered) return "(no answer)";
    auto r = receivers[i].take_result();
    if (!*r) return "refused: " + r->error().sentence();
    return orvane_archive_io::json_value_text(std::get<ToolOutput::JsonOutput>((*r)->value).json);
  }
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < log.entries().size(); ++i) {
      const auto& e = log.entries()[i];
      out.push_back((e.failed ? "FAILED " : "") + e.text);
    }
    return out;
  }
};

TEST(InputQueueTest, ClickReachesItsWidgetWithItsRowAndFrames) {
  InputRun run;
  Click click;
  click.target = pointer_target::Widget{4};
  run.push(click);
  run.play(make_frame(false));
  // Look, Move, Press (button down), Reply (the release lands).
  EXPECT_EQ(run.frames, 4);
  EXPECT_EQ(run.answer(0),
            R"({"at_px":[35,140],"dialogs":[],"hit":{"name":"Points","panel_name":"scene","role":"check_box",)"
            R"("widget":"0000000000000004"},"menus":[]})");
  EXPECT_EQ(run.rows(), std::vector<std::string>{"click window 35,140 on \"Points\""});
  // Stops the test here if the count is off, before the indexing below could run past the end.
  ASSERT_EQ(run.fed.size(), 4u);
  EXPECT_EQ(run.fed[1].pointer, (std::array{35.0f, 140.0f}));
  EXPECT_TRUE(run.fed[2].button && run.fed[2].button->pressed);
  EXPECT_TRUE(run.fed[3].button && !run.fed[3].button->pressed);

  // A double click presses again only after the first release: one frame more than the steps.
  InputRun twice;
  // The passes are Look, Move, first press, its release alone, second press, then the reply with
  // the second release: six for five steps.
  click.count = 2;
  click.button = 1;
  click.modifiers.shift = true;
  twice.push(click);
  twice.play(make_frame(false));
  EXPECT_EQ(twice.frames, 6);
  EXPECT_EQ(twice.rows(), std::vector<std::string>{"click right twice window 35,140 with Shift on \"Points\""});
}

TEST(InputQueueTest, KeysHoldModifiersAndRestoreThem) {
  InputRun run;
  PressKey key;
  key.key = static_cast<int>(tools::Key::Z);
  key.modifiers.control = true;
  run.push(key);
  // Alt is held beforehand to show that the call's modifiers replace the current ones: the first
  // pass has Ctrl alone, not Ctrl with Alt.
  const ModifierState before{.alt = true};
  run.play(make_frame(false, 3), before);
  EXPECT_EQ(run.frames, 3);
  ASSERT_EQ(run.fed.size(), 3u);
  EXPECT_EQ(run.fed[0].modifiers, (ModifierState{.ctrl = true}));
  EXPECT_EQ(run.fed[0].key->code, key_code(tools::Key::Z));
  EXPECT_TRUE(run.fed[0].key->pressed);
  EXPECT_FALSE(run.fed[1].key->pressed);
  EXPECT_EQ(run.fed[2].modifiers, before);  // put back in the reply's frame
  EXPECT_EQ(run.rows(), std::vector<std::string>{"press_key Ctrl+Z"});
  // The reply gives rect_px as origin and size, so the field's corners {10, 100, 150, 120} become
  // 10,100 and 140 by 20.
  EXPECT_EQ(run.answer(0),
            R"({"dialogs":[],"focused":{"enabled":true,"name":"Name","path":["Name"],"rect_px":[10,100,140,20],)"
            R"("role":"text_input","sense":"click","value":null,"widget":"0000000000000003"},"menus":[]})");

  InputRun over;
  key.modifiers = {};
  // With no point given the aim is the middle of the panel's body, 200 / 2 and 280 / 2, hence
  // scene 100,140. Aiming puts Look and Move ahead of the three key passes, which makes five.
  key.over = pointer_target::At{std::nullopt, dock::Tab::Scene};
  over.push(key);
  over.play(make_frame(false));
  EXPECT_EQ(over.frames, 5);
  EXPECT_EQ(over.rows(), std::vector<std::string>{"press_key Z over scene 100,140"});
}

TEST(InputQueueTest, TypingCountsCharactersAndNeverWritesTheText) {
  InputRun run;
  run.push(TypeText{"héllo", std::nullopt});
  run.play(make_frame(false, 3));
  // Look finds the focused field, the second pass carries the text and the third replies.
  EXPECT_EQ(run.frames, 3);
  EXPECT_EQ(run.fed[1].text, "héllo");
  // The count is of characters, not bytes: "héllo" is five, though its é takes two bytes in UTF-8.
  EXPECT_EQ(run.rows(), std::vector<std::string>{"type_text 5 characters into the text input \"Name\" in the Scene panel"});

  InputRun nothing;
  nothing.push(TypeText{"x", std::nullopt});
  nothing.play(make_frame(false));
  EXPECT_EQ(nothing.answer(0),
            "refused: Nothing has keyboard focus, so the text would be dropped with no sign. Name the text input with "
            "widget, or click it first.");
  EXPECT_EQ(nothing.rows().back(),
            "FAILED type_text failed: Nothing has keyboard focus, so the text would be dropped with no sign. Name the "
            "text input with widget, or click it first.");

  InputRun wrong;
  wrong.push(TypeText{"x", std::nullopt});
  // Names the check box outright, while the call before it relies on focus, so each gets its own
  // wording. Both being answered also shows that a refusal lets the next input proceed.
  wrong.push(TypeText{"x", 4});
  wrong.play(make_frame(false, 4));
  EXPECT_EQ(wrong.answer(0),
            "refused: The widget with keyboard focus is \"Points\" in the Scene panel, which is not a text input, so "
            "the text would be dropped. Name the text input with widget, or click it first.");
  EXPECT_EQ(wrong.answer(1),
            "refused: type_text types into a text input, and widget 0000000000000004 is \"Points\" in the Scene panel, "
            "a check box.");

  // Clicking the field did not focus it (the frame says nothing has focus).
  InputRun unfocused;
  unfocused.push(TypeText{"x", 3});
  unfocused.play(make_frame(false));
  EXPECT_EQ(unfocused.frames, 4);
  EXPECT_EQ(unfocused.answer(0),
            "refused: Clicking widget 0000000000000003 did not give it keyboard focus, so the text would have gone "
            "nowhere. Nothing was typed.");
}

TEST(InputQueueTest, RefusalsOfAimedInput) {
  InputRun run;
  Click covered;
  covered.target = pointer_target::Widget{2};
  run.push(covered);
  Click missing;
  missing.target = pointer_target::Widget{0xabc};
  run.push(missing);
  Hover outside;
  // The upper bounds are exclusive: in a body 200 wide, x = 200 is already outside, while y = 5 is
  // fine.
  outside.target = pointer_target::At{std::array{200.0, 5.0}, dock::Tab::Scene};
  run.push(outside);
  Hover gone;
  gone.target = pointer_target::At{std::nullopt, dock::Tab::ActionLog};
  run.push(gone);
  run.play(make_frame(true));
  EXPECT_EQ(run.answer(0),
            "refused: Widget 0000000000000002 (\"Go\" in the Scene panel) is covered at its centre by the File menu, so "
            "a person could not press it there either. Close what is over it first.");
  EXPECT_EQ(run.answer(1),
            "refused: No widget 0000000000000abc is drawn in the window, and no listing has reported one. get_widgets "
            "lists what is drawn.");
  EXPECT_EQ(run.answer(2),
            "refused: at_px [200, 5] is outside the target. The Scene panel's body is 200×280 pixels, so a point has to "
            "be at least 0 and less than 200 across and 280 down.");
  EXPECT_EQ(run.answer(3),
            "refused: The Action Log panel was not laid out in the frame this call was aimed in. It may have been "
            "closed since the call was made.");
  // A match at position 0 makes this a starts-with test; the full sentence is checked through the
  // reply above.
  EXPECT_EQ(run.rows()[0].rfind("FAILED click failed: Widget 0000000000000002", 0), 0u);

  // A widget listed once under a name, now gone, with five others of that name drawn: three are named.
  InputRun renamed;
  std::vector<Widget> fives;
  // Ids 20 to 24 print in hexadecimal, so the three that the refusal names end in 14, 15 and 16.
  for (std::uint64_t i = 0; i < 5; ++i) fives.push_back(drawn_widget(20 + i, "Go", Role::Button, {300, 10.0f * i, 310, 10.0f * i + 5}));
  // Teaches the queue that id 2 is called "Go" before any pass runs. Without it the refusal would
  // have no name to look up and would say that no listing had reported the widget.
  renamed.queue.remember(*make_frame(false));
  Click old;
  old.target = pointer_target::Widget{2};
  renamed.push(old);
  // Drop the original "Go" by capturing a frame without it.
  Drawn d;
  // No panels are set on this frame, which is why the refusal places each widget "in the window".
  d.window_size = {400, 300};
  Layer l;
  l.order = Layer::Order::Background;
  l.widgets = fives;
  d.layers.push_back(l);
  renamed.play(std::make_shared<const WidgetFrame>(WidgetFrame::from_drawn(d)));
  EXPECT_EQ(renamed.answer(0),
            "refused: No widget 0000000000000002 is drawn in the window. It was named \"Go\" when it was listed, and "
            "the widgets named \"Go\" now are 0000000000000014 in the window; 0000000000000015 in the window; "
            "0000000000000016 in the window.");
}

// A region of the Scene panel showing y from `top` to 100, and a button of it at `y`, drawn after "Go".
widgets::SharedFrame scrolled_frame(float y, float top = 20.0f) {
  Widget hidden = drawn_widget(7, "Deep", Role::Button, {10, y, 60, y + 20});
  // The part of the window the region shows. At y = 150 the button's centre is 35,160, below the
  // view's bottom edge of 100; at y = 50 it is 35,60 and in view.
  hidden.shown = Box{0, top, 200, 100};
  return make_frame(false, std::nullopt, {hidden});
}

TEST(InputQueueTest, AClickScrollsItsWidgetIntoViewFirst) {
  // The pass fed the reveal scrolls the region; the widget stands in view from the pass after it.
  InputRun run;
  Click click;
  click.target = pointer_target::Widget{7};
  run.push(click);
  bool scrolled = false;
  // Written out instead of calling play because the frame shown depends on the events just fed.
  while (run.queue.busy() && run.frames < 50) {
    ++run.frames;
    run.fed.push_back(run.queue.before_pass(run.log, {}));
    // Built before the flag is updated, so the pass that asks for the reveal still shows the
    // button at 150 and the next one shows it at 50.
    const auto frame = scrolled_frame(scrolled ? 50.0f : 150.0f);
    if (run.fed.back().reveal == 7u) scrolled = true;
    if (run.queue.needs_frame()) {
      run.queue.remember(*frame);
      run.queue.after_pass(frame);
    }
  }
  // Look, Move (asks the reveal), Look, Move, Press, Reply.
  EXPECT_EQ(run.frames, 6);
  ASSERT_EQ(run.fed.size(), 6u);
  EXPECT_EQ(run.fed[1].reveal, 7u);
  // The pointer stays put while scrolling. It moves after the second Look has found the new
  // centre, 35,60.
  EXPECT_FALSE(run.fed[1].pointer);
  EXPECT_EQ(run.fed[3].pointer, (std::array{35.0f, 60.0f}));
  EXPECT_EQ(run.answer(0),
            R"({"at_px":[35,60],"dialogs":[],"hit":{"name":"Deep","panel_name":"scene","role":"button",)"
            R"("widget":"0000000000000007"},"menus":[]})");

  // One that never comes into view is refused after two tries, and nothing is pressed.
  InputRun stuck;
  stuck.push(click);
  stuck.play(scrolled_frame(150.0f));
  EXPECT_EQ(stuck.answer(0),
            "refused: Widget 0000000000000007 (\"Deep\" in the Scene panel) lies outside what its part of the window "
            "shows, and scrolling did not bring its centre into view, so a person could not press it there either.");
  for (const Events& e : stuck.fed) EXPECT_FALSE(e.button);

  // A widget scrolled out of its region's view takes no pointer: a click on "Go" beneath it lands on "Go".
  InputRun beneath;
  Click go;
  go.target = pointer_target::Widget{2};
  beneath.push(go);
  // "Deep" spans 10,40 to 60,60 and lies over the centre of "Go" at 30,50, but its region shows
  // nothing above y = 70, so it must not count as covering.
  beneath.play(scrolled_frame(40.0f, 70.0f));
  EXPECT_NE(beneath.answer(0).find(R"("widget":"0000000000000002")"), std::string::npos) << beneath.answer(0);
}

TEST(InputQueueTest, HoverWaitsForTheInputAheadAndNamesWhatItLandsOn) {
  InputRun run;
  Hover first, second;
  first.target = pointer_target::At{std::array{20.0, 30.0}, dock::Tab::Scene};
  second.target = pointer_target::Widget{1};
  run.push(first);
  run.push(second);
  run.play(make_frame(false));
  // Look, Move and Reply for each hover, three passes twice: the second starts after the first has
  // been answered and shares no pass with it.
  EXPECT_EQ(run.frames, 6);
  EXPECT_EQ(run.rows(), (std::vector<std::string>{"hover scene 20,30 on \"Go\"", "hover window 15,10 on \"File\""}));
  // The reply keeps the coordinates the call was given in: panel 20,30, although the pointer went
  // to window 20,50, inside "Go".
  EXPECT_EQ(run.answer(0),
            R"({"at_px":[20,30],"dialogs":[],"hit":{"name":"Go","panel_name":"scene","role":"button",)"
            R"("widget":"0000000000000002"},"menus":[]})");
}

}  // namespace
}  // namespace vyo_explorer::mcp::input
