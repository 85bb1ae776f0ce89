/*
 * Runs the editing tools, the history tools and the late replies of background operations against
 * a small app state, checking JSON keys and exact refusal sentences. EditModel supplies two nodes;
 * direct edits go through handle or edited, and background work through start or held_edit_task.
 * The background tests depend on an order: take the pending record while the operation holds the
 * slot, open its gate, call land, then ask background_reply. Expected serials are read from the
 * model, so no test relies on particular numbers.
 */
#include "vyo_explorer/mcp/edit_reply.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/mcp/background_tools.hpp"
#include "vyo_explorer/mcp/edit_tools.hpp"
#include "vyo_explorer/mcp/tools/args.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::mcp::edit {
namespace {

using namespace commands;
using std::chrono::milliseconds;

// Two four-image reconstructions with inline keypoints: "a" from no file, "b" from /data/b.zuvo.
struct EditModel {
  state::AppState app;
  std::uint32_t a = 0, b = 0;

  EditModel() {
    action_log::Clock clock = action_log::Clock::system();
    // A fixed zone of zero seconds makes formatted times end in +00:00 on every machine. The log
    // is replaced before the nodes are appended, so rows about them go to the log the tests read.
    app.action_log = action_log::ActionLog(clock, action_log::TimeZone::fixed(std::chrono::seconds(0)));
    a = app.append_node(scene::SceneNode::create("a", std::nullopt, testing::four_cameras())).value;
    auto second = testing::four_cameras(true);
    second.content_hash.content_xxh128 = "b2c3d4e5f60718293a4b5c6d7e8f9012";
    b = app.append_node(scene::SceneNode::create("b", std::filesystem::path("/data/b.zuvo"), std::move(second))).value;
  }
  // Dereferences the lookup, so the id must belong to a node that is still loaded.
  scene::SceneNode& node(std::uint32_t id) { return *app.node(scene::ReconId{id}); }
  std::string cursor(std::uint32_t id) { return node(id).history.current_version().serial.text(); }
  // Empties the slot by polling it, as the frame loop would. A fatal assertion returns from this
  // helper and not from the calling test, which then goes on.
  void land() {
    // The deadline turns a task that hangs into a failed check after a minute instead of a test
    // run that does not end.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         app.background_task && std::chrono::steady_clock::now() < until;) {
      app.poll_background_task();
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_FALSE(app.background_task) << "the task never landed";
  }
};

// Folds success into "ok", so comparing with a sentence also proves that the reply was a refusal.
std::string edit_sentence(const Reply& r) { return r ? std::string("ok") : r.error().sentence(); }
// A missing key yields a shared default value, which lets lookups be nested. Tests that care about
// absence itself call find instead. The returned reference points into j, so j has to outlive it.
const Json& json_key(const Json& j, std::string_view k) {
  static const Json missing;
  const Json* v = j.find(k);
  return v ? *v : missing;
}
// Follows the object's own order, which is alphabetical in the expectations below; comparing the
// whole list also catches a key too many.
std::vector<std::string> json_keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.as_object()) out.push_back(k);
  return out;
}

TEST(EditReply, EditUndoRedoAndDirtyByContent) {
  EditModel m;
  const std::string first = m.cursor(m.a);
  // An id that no node has: the lookup fails and the reply is the refusal, with no JSON.
  const Reply gone = version_reply(m.app, 999999, std::nullopt);
  EXPECT_EQ(edit_sentence(gone), "That reconstruction is no longer loaded.");

  const Reply deleted = handle(m.app, DeletePoint{"a", point_query::Index{3}});
  ASSERT_TRUE(deleted) << edit_sentence(deleted);
  EXPECT_EQ(json_keys(*deleted), (std::vector<std::string>{"changed", "cursor", "dirty", "label", "reconstruction_label",
                                                       "report", "serial"}));
  EXPECT_EQ(json_key(*deleted, "changed"), Json(true));
  EXPECT_EQ(json_key(*deleted, "cursor"), json_key(*deleted, "serial"));
  EXPECT_EQ(json_key(*deleted, "cursor"), Json(m.cursor(m.a)));
  EXPECT_EQ(json_key(*deleted, "dirty"), Json(true));  // a node from no file compares with its first version
  EXPECT_EQ(json_key(*deleted, "label"), Json("Deleted point 3 in a"));
  // The label is the version's own text, while the report is the log row, which adds the serials
  // before and after the edit.
  EXPECT_EQ(json_key(*deleted, "report"), Json("Deleted point 3 in a (" + first + " → " + m.cursor(m.a) + ")"));
  // Every other point keeps its index.
  EXPECT_TRUE(m.node(m.a).edited().point(4).has_value());
  EXPECT_FALSE(m.node(m.a).edited().point(3).has_value());

  // Undo goes through moved, which passes no report and adds no "changed", so two of the seven
  // keys are gone.
  const Reply back = undo(m.app, "a");
  ASSERT_TRUE(back) << edit_sentence(back);
  EXPECT_EQ(json_keys(*back), (std::vector<std::string>{"cursor", "dirty", "label", "reconstruction_label", "serial"}));
  EXPECT_EQ(json_key(*back, "cursor"), Json(first));
  EXPECT_EQ(json_key(*back, "serial"), Json(first));
  EXPECT_EQ(json_key(*back, "label"), Json(m.node(m.a).history.versions[0].label));
  // The cursor is back on the first version, and a node from no file is measured against that one.
  EXPECT_EQ(json_key(*back, "dirty"), Json(false));
  // Undo stands at the oldest version and redo, below, at the newest; both sentences come from the
  // app and are passed on unchanged.
  EXPECT_EQ(edit_sentence(undo(m.app, "a")), "Nothing to undo in a.");
  ASSERT_TRUE(redo(m.app, "a"));
  EXPECT_EQ(edit_sentence(redo(m.app, "a")), "Nothing to redo in a.");
  // The label is looked up before any move, so a wrong one is answered with the labels that are
  // loaded.
  EXPECT_EQ(edit_sentence(undo(m.app, "zz")), R"(No loaded reconstruction is labelled "zz" — loaded: "a", "b".)");

  // A version that changes only the transform is no content change: "changed", and "dirty" as before.
  const Reply moved =
      handle(m.app, SetReconstructionTransform{"b", {1.0, 0.0, 0.0, 0.0}, {1.0, 2.0, 3.0}, 2.0});
  ASSERT_TRUE(moved) << edit_sentence(moved);
  EXPECT_EQ(json_key(*moved, "changed"), Json(true));
  EXPECT_EQ(json_key(*moved, "dirty"), Json(false));
  // A bench-only version is no content change either.
  const std::uint64_t since = m.app.action_log.last_revision();
  // Shows how an operation with a result of its own becomes a step: its error is returned as the
  // refusal, and success as an empty optional.
  const Reply benched = edited(m.app, m.b, [&](state::AppState& s) -> std::optional<std::string> {
    auto put = s.put_point_on_bench(scene::ReconId{m.b}, 2);
    if (!put) return put.error();
    return std::nullopt;
  });
  ASSERT_TRUE(benched) << edit_sentence(benched);
  EXPECT_EQ(json_key(*benched, "changed"), Json(true));
  EXPECT_EQ(json_key(*benched, "dirty"), Json(false));
  // Both searches start from the same revision, so the report must be the row that the step itself
  // recorded.
  EXPECT_EQ(json_key(*benched, "report"), Json(*recorded_text(m.app, since)));
}

TEST(EditReply, StepsThatChangeNothingOrRefuse) {
  EditModel m;
  const std::string at = m.cursor(m.a);
  // Returns an empty optional of the exact type the step needs; it records nothing and pushes no
  // version, so there is neither a report nor a change.
  const Reply same = edited(m.app, m.a, [](state::AppState&) { return std::optional<std::string>(); });
  ASSERT_TRUE(same);
  EXPECT_EQ(json_key(*same, "changed"), Json(false));
  EXPECT_EQ(json_key(*same, "cursor"), Json(at));
  EXPECT_EQ(json_key(*same, "report"), Json());  // nothing recorded, no report
  // json_key cannot tell a missing key from a default value, so find confirms that the key is
  // absent.
  EXPECT_EQ(same->find("report"), nullptr);

  const Reply no = edited(m.app, m.a, [](state::AppState&) { return std::optional<std::string>("Not today."); });
  EXPECT_EQ(edit_sentence(no), "Not today.");
  // A step whose node goes away is answered by the reply's own refusal.
  const Reply closed = edited(m.app, m.a, [&](state::AppState& s) { return s.close_node(scene::ReconId{m.a}); });
  EXPECT_EQ(edit_sentence(closed), "That reconstruction is no longer loaded.");

  // Uses b, because the step above closed a. The revision is the newest one, so there is no row to
  // report.
  const Reply unchanged = unchanged_reply(m.app, m.b, m.app.action_log.last_revision());
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(json_key(*unchanged, "changed"), Json(false));

  // The check looks at the kind of rows and verdict alone, so it needs no app state and does not
  // care whether observations 1 and 2 exist.
  EXPECT_EQ(verdict_rows_refusal(verdict_rows::Listed{{1, 2}}, verdict_action::Set{orvane_core::bench::Verdict::In}),
            ToolError("Set in or out one observation at a time."));
  EXPECT_EQ(verdict_rows_refusal(verdict_rows::One{1}, verdict_action::Set{orvane_core::bench::Verdict::Out}),
            std::nullopt);
  EXPECT_EQ(verdict_rows_refusal(verdict_rows::Listed{{1, 2}}, verdict_action::Pin{}), std::nullopt);
}

TEST(EditReply, VerdictStepPicksItsOperation) {
  EditModel m;
  using orvane_core::bench::Verdict;
  std::vector<std::string> calls;
  // Writes a missing list as "all", which keeps it apart from a list that is present but empty;
  // that one would print as nothing.
  const auto list_text = [](const std::optional<std::vector<std::size_t>>& rows) {
    if (!rows) return std::string("all");
    std::string out;
    for (std::size_t r : *rows) out += (out.empty() ? "" : ",") + std::to_string(r);
    return out;
  };
  VerdictOperations ops{
      [&](state::AppState&, std::size_t row, Verdict v) {
        calls.push_back(fmt::format("set {} {}", row, v == Verdict::In ? "in" : "out"));
        return std::optional<std::string>();
      },
      [&](state::AppState&, std::optional<std::vector<std::size_t>> rows) {
        calls.push_back("pin " + list_text(rows));
        return std::optional<std::string>();
      },
      [&](state::AppState&, std::optional<std::vector<std::size_t>> rows) {
        calls.push_back("unpin " + list_text(rows));
        return std::optional<std::string>("Nothing to unpin.");
      },
  };
  const Reply listed_in = edited(m.app, m.a, verdict_step(verdict_rows::Listed{{1, 2}}, verdict_action::Set{Verdict::In}, ops));
  EXPECT_EQ(edit_sentence(listed_in), "Set in or out one observation at a time.");
  // The list was refused before any operation ran, so nothing had to be taken back.
  EXPECT_TRUE(calls.empty());
  const Reply out = edited(m.app, m.a, verdict_step(verdict_rows::One{3}, verdict_action::Set{Verdict::Out}, ops));
  ASSERT_TRUE(out);
  EXPECT_EQ(json_key(*out, "changed"), Json(false));
  ASSERT_TRUE(edited(m.app, m.a, verdict_step(verdict_rows::Listed{{1, 2}}, verdict_action::Pin{}, ops)));
  EXPECT_EQ(edit_sentence(edited(m.app, m.a, verdict_step(verdict_rows::All{}, verdict_action::Unpin{}, ops))),
            "Nothing to unpin.");
  // One row arrives as a plain number, a list in its order, and All as no list. The refused first
  // call has left no trace.
  EXPECT_EQ(calls, (std::vector<std::string>{"set 3 out", "pin 1,2", "unpin all"}));
}

TEST(EditReply, RecordedTextSkipsSelectionViewerAndFailedRows) {
  EditModel m;
  auto& log = m.app.action_log;
  const std::uint64_t since = log.last_revision();
  // Nothing is newer than the log's own last revision, so the search ends at once.
  EXPECT_EQ(recorded_text(m.app, since), std::nullopt);
  log.record(action_log::Kind::Edit, "first");
  log.record(action_log::Kind::Bench, "second");
  log.record(action_log::Kind::Selection, "picked");
  log.record_as(action_log::Actor::Viewer, action_log::Kind::Edit, "by itself");
  log.fail(action_log::Kind::Edit, "refused");
  // Passes over the failure, the viewer's row and the selection, in that order, and stops at the
  // newest edit or bench row.
  EXPECT_EQ(recorded_text(m.app, since), "second");
  // Five rows were recorded, so the last revision minus three is that of "second". The bound is
  // exclusive, which leaves the selection, the viewer's row and the failure, and none of them
  // counts.
  EXPECT_EQ(recorded_text(m.app, log.last_revision() - 3), std::nullopt);
}

TEST(EditReply, HistoryDocumentAndJumps) {
  EditModel m;
  // A reference to the live history, so it follows the edits made below.
  const document::History& h = m.node(m.b).history;
  const std::string first = m.cursor(m.b);
  ASSERT_TRUE(handle(m.app, DeletePoint{"b", point_query::Index{0}}));
  const std::string second = m.cursor(m.b);
  ASSERT_TRUE(handle(m.app, DeletePoint{"b", point_query::Index{1}}));
  const std::string third = m.cursor(m.b);

  Reply doc = get_history(m.app, "b");
  ASSERT_TRUE(doc) << edit_sentence(doc);
  EXPECT_EQ(json_keys(*doc), (std::vector<std::string>{"can_redo", "can_undo", "cursor", "dirty", "disk_serial", "path",
                                                   "reconstruction_label", "versions"}));
  EXPECT_EQ(json_key(*doc, "path"), Json("/data/b.zuvo"));
  // Deleting points does not touch the saved serial, so the file's version is still the first
  // while the cursor is on the third.
  EXPECT_EQ(json_key(*doc, "disk_serial"), Json(first));
  EXPECT_EQ(json_key(*doc, "cursor"), Json(third));
  EXPECT_EQ(json_key(*doc, "can_undo"), Json(true));
  // The cursor is on the last of three versions, so there is nothing ahead of it to redo.
  EXPECT_EQ(json_key(*doc, "can_redo"), Json(false));
  // Refers into doc, so it must not be used after doc is assigned again further down.
  const auto& versions = json_key(*doc, "versions").as_array();
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(json_keys(versions[0]), (std::vector<std::string>{"at", "held", "is_cursor", "is_on_disk", "label", "serial"}));
  EXPECT_EQ(json_key(versions[0], "is_on_disk"), Json(true));
  EXPECT_EQ(json_key(versions[1], "is_on_disk"), Json(false));
  EXPECT_EQ(json_key(versions[2], "is_cursor"), Json(true));
  EXPECT_EQ(json_key(versions[1], "label"), Json("Deleted point 0 in b"));
  EXPECT_EQ(json_key(versions[0], "at"),
            Json(m.app.action_log.format(h.versions[0].created_at, "%Y-%m-%dT%H:%M:%S%.3f%:z")));
  // Follows from the fixed time zone in EditModel; with the machine's own zone this would depend
  // on where the test runs.
  EXPECT_TRUE(json_key(versions[0], "at").as_string().ends_with("+00:00"));

  // A node from no file: null path and disk serial, nothing on disk.
  Reply plain = get_history(m.app, "a");
  ASSERT_TRUE(plain);
  EXPECT_EQ(json_key(*plain, "path"), Json(nullptr));
  EXPECT_EQ(json_key(*plain, "disk_serial"), Json(nullptr));
  EXPECT_EQ(json_key(json_key(*plain, "versions").as_array()[0], "is_on_disk"), Json(false));
  EXPECT_EQ(json_key(*plain, "dirty"), Json(false));

  // Only the exact text form names a version.
  const std::string digits = first.substr(1);
  // The bare number, a capital V and a trailing space must all miss. The last text holds a quote
  // and a line break and checks that the sentence spells such characters through tools::literal.
  for (const std::string& wrong : {digits, "V" + digits, first + " ", std::string("v\"1\n")}) {
    EXPECT_EQ(edit_sentence(jump_to_version(m.app, "b", wrong)),
              tools::literal(wrong) + " is not a version of b; get_history lists its versions, spelled as \"v12\".")
        << wrong;
  }
  // The serial exists, so jump_to_version finds it and the refusal comes from the app.
  EXPECT_EQ(edit_sentence(jump_to_version(m.app, "b", third)), third + " is already what b shows.");
  // Jumps two versions back in one call; undo would take one step at a time.
  const Reply jumped = jump_to_version(m.app, "b", first);
  ASSERT_TRUE(jumped) << edit_sentence(jumped);
  EXPECT_EQ(json_key(*jumped, "cursor"), Json(first));
  EXPECT_EQ(jumped->find("changed"), nullptr);
  EXPECT_EQ(json_key(*jumped, "dirty"), Json(false));

  // An edit after going back drops the versions ahead; the file's version is kept, so not dirty by it.
  ASSERT_TRUE(jump_to_version(m.app, "b", second));
  ASSERT_TRUE(handle(m.app, DeletePoint{"b", point_query::Index{5}}));
  doc = get_history(m.app, "b");
  // The cursor stood on the second of three versions. The edit dropped the third and added one of
  // its own: 3 - 1 + 1 is 3 again.
  EXPECT_EQ(json_key(*doc, "versions").as_array().size(), 3u);
  EXPECT_EQ(json_key(*doc, "dirty"), Json(true));

  // Saving at a version, going back past it and editing drops the file's version: dirty until saved.
  m.node(m.b).history.saved = m.node(m.b).history.current_version().serial;
  // Steps back from the version marked as saved, so that the next edit drops it from the history.
  ASSERT_TRUE(undo(m.app, "b"));
  ASSERT_TRUE(handle(m.app, DeletePoint{"b", point_query::Index{7}}));
  EXPECT_EQ(json_key(*get_history(m.app, "b"), "dirty"), Json(true));
  ASSERT_TRUE(undo(m.app, "b"));
  // The saved serial belongs to a version that is gone, so no step back can reach it and the node
  // stays dirty.
  EXPECT_EQ(json_key(*version_reply(m.app, m.b, std::nullopt), "dirty"), Json(true));

  // A released version is listed as not held, and the cursor cannot step back onto it.
  ASSERT_TRUE(redo(m.app, "b"));
  auto& hist = m.node(m.b).history;
  // Clearing the edited data by hand puts the version in the released state. The redo above left
  // the cursor past the first version, so the index below it is valid.
  hist.versions[hist.cursor - 1].edited.reset();
  doc = get_history(m.app, "b");
  // There is a version before the cursor, but its data is released, so having a predecessor is not
  // enough for undo.
  EXPECT_EQ(json_key(*doc, "can_undo"), Json(false));
  EXPECT_EQ(json_key(json_key(*doc, "versions").as_array()[hist.cursor - 1], "held"), Json(false));
}

// A task on the slot that runs until the gate opens, then hands back `result`.
std::shared_ptr<std::atomic<bool>> held_edit_task(state::AppState& app, std::uint32_t node, background::Finished result,
                                            background::Operation operation = background::operations::BUNDLE_ADJUST) {
  // Shared by the test and the task, so it lives until both have let go. A test must store true in
  // it before calling land, or the task keeps waiting and land gives up at its deadline.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<background::Finished>(std::move(result));
  // Starting returns no refusal when the slot was free; a slot still in use would fail here,
  // before the test draws wrong conclusions.
  EXPECT_EQ(app.start_background_task(operation, scene::ReconId{node},
                                      [gate, held](const orvane_progress::Progress&) mutable -> background::Finished {
                                        while (!gate->load()) std::this_thread::sleep_for(milliseconds(1));
                                        // Moves the result out, so the task body can run a single
                                        // time.
                                        return std::move(*held);
                                      }),
            std::nullopt);
  return gate;
}

TEST(EditReply, LateReplyWaitsRunsLandsOrIsDisplaced) {
  EditModel m;
  auto gate = held_edit_task(m.app, m.a, background::Unchanged{"Nothing to adjust"});
  // The gate is still shut, so the task is certain to be in the slot when the record is taken.
  const auto pending = pending_background(m.app, deferred::LateReply::Edit, m.a);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->operation, "Bundle adjust");
  EXPECT_EQ(pending->reconstruction_label, "a");
  EXPECT_EQ(pending->operation_id, m.app.background_task->serial);

  // Under 200 ms it waits; from 200 ms on it answers that the operation runs.
  EXPECT_FALSE(background_reply(m.app, *pending, pending->started + milliseconds(199)).has_value());
  // The time is passed in as an offset from the start, so both sides of the limit are hit exactly
  // and without sleeping.
  const auto running = background_reply(m.app, *pending, pending->started + milliseconds(200));
  // Two levels are tested: the outer one says that an answer is ready, the inner one that it is
  // not a refusal.
  ASSERT_TRUE(running && *running);
  Json want = Json::object();
  want.as_object()["operation"] = Json("Bundle adjust");
  want.as_object()["operation_id"] = Json(pending->operation_id);
  want.as_object()["reconstruction_label"] = Json("a");
  want.as_object()["running"] = Json(true);
  EXPECT_EQ(**running, want);

  gate->store(true);
  m.land();
  // With the operation finished the clock no longer matters, so the default time will do.
  const auto landed = background_reply(m.app, *pending);
  ASSERT_TRUE(landed && *landed) << (landed ? edit_sentence(*landed) : "waiting");
  // It ended with no effect and pushed no version, so nothing changed.
  EXPECT_EQ(json_key(**landed, "changed"), Json(false));
  EXPECT_EQ(json_key(**landed, "cursor"), Json(m.cursor(m.a)));
  // The expected text is read from the outcome and not from the fixture, because the app decides
  // how the sentence is worded.
  EXPECT_EQ(json_key(**landed, "report"), Json(m.app.last_finished->outcome.sentence));
  EXPECT_EQ(json_key(**landed, "reconstruction_label"), Json("a"));

  // A failure answers with its sentence.
  gate = held_edit_task(m.app, m.b, background::Failed{"Bundle adjust of b refused: no"});
  // Taken before the gate opens; once the task has landed the slot is empty and there would be no
  // record.
  const auto failing = pending_background(m.app, deferred::LateReply::Edit, m.b);
  gate->store(true);
  m.land();
  const auto failed = background_reply(m.app, *failing);
  ASSERT_TRUE(failed);
  // The reply is a refusal that holds the outcome's sentence, and no version reply is built for b
  // although b is still loaded.
  EXPECT_EQ(edit_sentence(*failed), m.app.last_finished->outcome.sentence);
  EXPECT_FALSE(m.app.last_finished->outcome.success);

  // A later operation's outcome in the slot displaces the pending one's.
  gate = held_edit_task(m.app, m.a, background::Unchanged{"again"}, background::operations::RETRIANGULATE_ALL);
  gate->store(true);
  m.land();
  // The record that was answered a moment ago now finds another serial in the last outcome. The
  // later operation ran on a different node, so displacement goes by the slot and not by the node.
  const auto displaced = background_reply(m.app, *failing);
  ASSERT_TRUE(displaced);
  EXPECT_EQ(edit_sentence(*displaced),
            "Bundle adjust of b has finished, and a later operation has displaced its outcome. get_action_log "
            "carries it.");
}

TEST(EditReply, CancelNamesTheRunningOperation) {
  EditModel m;
  // With an empty slot there is nothing to cancel, which is a refusal and not an empty success.
  EXPECT_EQ(edit_sentence(cancel_background_task(m.app)), "Nothing is running in the background.");
  // Built by hand with its last field false, which is what makes the cancel call refuse it.
  const background::Operation never_asks{action_log::Kind::Edit, "Count sheep", false};
  auto gate = held_edit_task(m.app, m.a, background::Unchanged{"counted"}, never_asks);
  EXPECT_EQ(edit_sentence(cancel_background_task(m.app)), "Count sheep cannot be cancelled: it never asks whether it should stop.");
  // A refused cancel must leave the flag as it was, or the operation could stop after the caller
  // was told that it cannot.
  EXPECT_FALSE(m.app.background_task->cancel->load());
  gate->store(true);
  m.land();

  // The held task does not look at the cancel flag; it hands back Cancelled once the gate opens.
  // That keeps it in the slot long enough to be asked twice.
  gate = held_edit_task(m.app, m.b, background::Cancelled{}, background::operations::RETRIANGULATE_ALL);
  const auto pending = pending_background(m.app, deferred::LateReply::Edit, m.b);
  const Reply first = cancel_background_task(m.app);
  ASSERT_TRUE(first) << edit_sentence(first);
  EXPECT_EQ(json_keys(*first), (std::vector<std::string>{"cancelling", "operation_id", "reconstruction_label"}));
  EXPECT_EQ(json_key(*first, "cancelling"), Json("Retriangulate all points"));
  EXPECT_EQ(json_key(*first, "reconstruction_label"), Json("b"));
  // Cancelling just raises the flag; the operation stays in the slot until it lands.
  EXPECT_TRUE(m.app.background_task->cancel->load());
  // Asked again while it still runs, the answer is the same.
  EXPECT_EQ(cancel_background_task(m.app), first);
  gate->store(true);
  m.land();
  const auto late = background_reply(m.app, *pending);
  ASSERT_TRUE(late);
  // A success would read "ok" here, so equality shows that a cancelled operation answers as a
  // refusal with the outcome's sentence.
  EXPECT_EQ(edit_sentence(*late), m.app.last_finished->outcome.sentence);
  EXPECT_EQ(edit_sentence(cancel_background_task(m.app)), "Nothing is running in the background.");
}

TEST(EditTools, BundleAdjustReleaseTable) {
  // Each call releases the focal length by default and leaves the other release at its default, so
  // the expectations below can tell a default from an override.
  const auto overrides = [](std::vector<CameraReleaseOverride> cameras) {
    return BundleAdjust{.reconstruction_label = "a", .release_focal = true, .cameras = std::move(cameras)};
  };
  // Entry 0 is in range and entry 5 is not, for two cameras; the sentence names the offending
  // index and not its place in the list.
  const auto out_of_range = release_table(overrides({{0, {}, {}}, {5, {}, {}}}), 2, "a");
  EXPECT_EQ(out_of_range.error().sentence(), "bundle_adjust names camera_intrinsics_index 5 in cameras, and a has 2 camera(s).");
  // The two entries agree with each other and are still refused, so repetition itself is the error
  // and not a conflict of values.
  const auto twice = release_table(overrides({{1, true, true}, {1, true, true}}), 2, "a");
  EXPECT_EQ(twice.error().sentence(), "bundle_adjust names camera_intrinsics_index 1 twice in cameras.");
  // Range is checked entry by entry before repetition of a later one.
  EXPECT_EQ(release_table(overrides({{1, {}, {}}, {2, {}, {}}, {1, {}, {}}}), 2, "a").error().sentence(),
            "bundle_adjust names camera_intrinsics_index 2 in cameras, and a has 2 camera(s).");
  const auto table = release_table(overrides({{1, std::nullopt, true}, {2, false, std::nullopt}}), 3, "a");
  ASSERT_TRUE(table);
  // The table has one row per camera of the reconstruction, not one per override: two overrides,
  // three rows.
  ASSERT_EQ(table->size(), 3u);
  // Camera 0 has no override and takes the call's defaults, focal released and distortion held.
  EXPECT_TRUE((*table)[0].focal && !(*table)[0].distortion);
  EXPECT_TRUE((*table)[1].focal && (*table)[1].distortion);  // focal from the call's default
  // The override's false beats the call's default for focal, and the missing distortion falls back
  // to held.
  EXPECT_TRUE(!(*table)[2].focal && !(*table)[2].distortion);

  // Through the tool: a refusal starts nothing.
  EditModel m;
  // The node has one camera, so index 5 is refused with a count of 1 where the direct calls above
  // said 2.
  const Outcome refused = start(m.app, overrides({{5, {}, {}}}));
  ASSERT_NE(mcp::refused(refused), nullptr);
  EXPECT_EQ(mcp::refused(refused)->sentence(),
            "bundle_adjust names camera_intrinsics_index 5 in cameras, and a has 1 camera(s).");
  // The table is checked before anything starts, so the slot must still be empty.
  EXPECT_FALSE(m.app.background_task);
}

TEST(EditTools, BackgroundStartsAnswerLaterOrRefuse) {
  EditModel m;
  // A start while another operation runs is refused, on any node, and leaves the running one alone.
  auto gate = held_edit_task(m.app, m.a, background::Unchanged{"held"});
  ASSERT_TRUE(m.app.background_task);
  const std::uint64_t running = m.app.background_task->serial;
  // Checks the sentence and also that the slot still holds the same serial, so a refused start
  // neither replaced nor ended the running operation.
  const auto refused_while_running = [&](const Outcome& busy, std::string_view sentence) {
    ASSERT_NE(refused(busy), nullptr) << sentence;
    EXPECT_EQ(refused(busy)->sentence(), sentence);
    ASSERT_TRUE(m.app.background_task) << sentence;
    EXPECT_EQ(m.app.background_task->serial, running) << sentence;
  };
  // The wording depends on the node: asked for b, the sentence says where the operation runs;
  // asked for a, it says that a itself is busy.
  refused_while_running(start(m.app, RetriangulateAllPoints{"b"}), "Bundle adjust is still running on a.");
  refused_while_running(start(m.app, RetriangulateAllPoints{"a"}),
                        "Retriangulate all points of a refused: a is busy: Bundle adjust is still running.");
  gate->store(true);
  m.land();

  const Outcome started = start(m.app, RetriangulateAllPoints{"a"});
  // A start that was accepted gives a deferred answer with the pending record inside, and the
  // reply is asked for with that record after landing.
  ASSERT_TRUE(std::holds_alternative<Deferred>(started));
  const auto pending = std::get<deferred::Background>(std::get<Deferred>(started));
  EXPECT_EQ(pending.kind, deferred::LateReply::Edit);
  // This is the real operation and not a held one, so there is no gate to open.
  m.land();
  const auto answer = background_reply(m.app, pending);
  ASSERT_TRUE(answer && *answer) << (answer ? edit_sentence(*answer) : "waiting");
  // The operation pushed a version, so the cursor differs from the serial noted at the start.
  EXPECT_EQ(json_key(**answer, "changed"), Json(true));
  EXPECT_TRUE(json_key(**answer, "report").as_string().starts_with("Retriangulated a"));

  // Four images have the indexes 0 to 3. The selector is refused before a task is started, as the
  // empty slot below confirms.
  EXPECT_EQ(refused(start(m.app, AddCameraImageToTracks{"a", camera_image_sel::Index{9}}))->sentence(),
            "a has 4 camera images — index 9 is out of range.");
  EXPECT_FALSE(m.app.background_task);
  // The model's own refusal comes back unchanged.
  const Outcome convert = start(m.app, ConvertToEmbeddedPatches{"a"});
  ASSERT_NE(refused(convert), nullptr);
  EXPECT_EQ(refused(convert)->sentence(), "Convert to embedded patches of a refused: a is already an embedded_patches reconstruction.");
}

TEST(EditTools, MoveCameraNormalisesAndRefusesWhatIsNotFinite) {
  EditModel m;
  // One quaternion has length 2, the other 1e-300. Squaring the latter gives 1e-600, which a
  // double rounds to zero, so dividing by a plain root of squares would fail; both must still end
  // up with length 1.
  for (const Quaternion q : {Quaternion{2.0, 0.0, 0.0, 0.0}, Quaternion{0.0, 0.0, 0.0, 1e-300}}) {
    const Reply moved = handle(m.app, MoveCameraImage{"a", camera_image_sel::Index{1}, q, {0.5, 0.25, 0.0}});
    ASSERT_TRUE(moved) << edit_sentence(moved);
    EXPECT_EQ(json_key(*moved, "changed"), Json(true));
    const auto& image = m.node(m.a).recon().image_table.images[1];
    const auto& q_stored = image.quaternion_wxyz;
    const double len = std::sqrt(q_stored[0] * q_stored[0] + q_stored[1] * q_stored[1] + q_stored[2] * q_stored[2] +
                                 q_stored[3] * q_stored[3]);
    EXPECT_NEAR(len, 1.0, 1e-12);
    // The stored pose runs from world to camera, so the centre is computed back from it and has to
    // equal the translation that was passed in.
    const auto centre = image.camera_center();
    EXPECT_NEAR(centre[0], 0.5, 1e-9);
    EXPECT_NEAR(centre[1], 0.25, 1e-9);
  }
  // World-from-camera rotation about Z by 180°: the stored world-to-camera one is its inverse.
  ASSERT_TRUE(handle(m.app, MoveCameraImage{"a", camera_image_sel::Index{2}, {0.0, 0.0, 0.0, 1e-300}, {1.0, 0.0, 0.0}}));
  // A half turn about Z has a z component of 1 or -1, and q and -q are the same rotation, so the
  // magnitude is compared.
  EXPECT_NEAR(std::abs(m.node(m.a).recon().image_table.images[2].quaternion_wxyz[3]), 1.0, 1e-12);

  const std::string at = m.cursor(m.a);
  const double nan = std::nan("");
  // One case each for a component that is not a number, an infinite translation and a quaternion
  // of length zero, which has no direction to normalise.
  for (const auto& [q, t] : std::vector<std::pair<Quaternion, Vector3>>{{{1.0, nan, 0.0, 0.0}, {0.0, 0.0, 0.0}},
                                                                      {{1.0, 0.0, 0.0, 0.0}, {0.0, INFINITY, 0.0}},
                                                                      {{0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}}}) {
    EXPECT_EQ(edit_sentence(handle(m.app, MoveCameraImage{"a", camera_image_sel::Index{1}, q, t})),
              "move_camera_image needs a finite world_from_camera pose: quaternion_wxyz with some length and a finite "
              "translation.");
  }
  // Three refusals in a row pushed no version.
  EXPECT_EQ(m.cursor(m.a), at);
  // The pose is valid here, so the refusal can come from the image name alone.
  EXPECT_EQ(edit_sentence(handle(m.app, MoveCameraImage{"a", camera_image_sel::Name{"nope.jpg"}, {1, 0, 0, 0}, {0, 0, 0}})),
            "a has no camera image named \"nope.jpg\" — names are .zuvo relative paths, as in "
            "\"images/IMG_0042.jpg\"; list_camera_images reports them.");
}

// Fills in the camera and, if given, the model; the request's other fields keep their defaults.
SwitchCameraModelRequest switch_request(std::size_t camera, std::optional<std::string> model = std::nullopt) {
  SwitchCameraModelRequest request;
  request.camera = camera;
  request.camera_model = std::move(model);
  return request;
}

TEST(EditTools, PointsTransformsAndCameraSwitch) {
  EditModel m;
  // An id minted for b deletes nothing in a.
  const std::string id_of_b = scene::point_id(m.node(m.b), 2);
  // The parsed id carries its owner along, which a plain index does not, and that lets the tool
  // notice the wrong node.
  const auto qualified = tools::parse_point_query(id_of_b);
  ASSERT_TRUE(qualified);
  const std::string at = m.cursor(m.a);
  EXPECT_EQ(edit_sentence(handle(m.app, DeletePoint{"a", *qualified})), "That point id belongs to b, not to a.");
  // Point 2 exists in a as well, so the cursor is checked to show that the id was not used as a
  // bare index.
  EXPECT_EQ(m.cursor(m.a), at);
  const Reply retriangulated = handle(m.app, RetriangulatePoint{"a", point_query::Index{4}});
  ASSERT_TRUE(retriangulated) << edit_sentence(retriangulated);
  // Just the start is compared, because the rest of the sentence depends on the result.
  EXPECT_TRUE(json_key(*retriangulated, "report").as_string().starts_with("Retriangulated point 4 in a"));

  // With no transform set, baking would push a version that changes nothing, so it is refused.
  EXPECT_EQ(edit_sentence(handle(m.app, BakeReconstructionTransform{"a"})),
            "Cannot bake the transform of a: it is already in its own frame.");
  // The quaternion has length 3, and the tool takes it as a rotation without asking for unit
  // length.
  ASSERT_TRUE(handle(m.app, SetReconstructionTransform{"a", {0.0, 0.0, 0.0, 3.0}, {0.0, 0.0, 1.0}, 1.5}));
  const Reply baked = handle(m.app, BakeReconstructionTransform{"a"});
  ASSERT_TRUE(baked) << edit_sentence(baked);
  EXPECT_EQ(json_key(*baked, "changed"), Json(true));
  // Baking moves the transform into the data, so the node ends up without one and a second bake
  // would be refused like the first.
  EXPECT_FALSE(m.node(m.a).has_transform());
  // Reframing on a patch needs a focused bench item; the model's sentence comes back unchanged.
  EXPECT_FALSE(handle(m.app, SetReconstructionTransformFromPatch{"a", PatchReframe::SetToOrigin}).has_value());

  const Reply switched =
      handle(m.app, SwitchCameraModel{"a", switch_request(0, "SIMPLE_RADIAL")});
  ASSERT_TRUE(switched) << edit_sentence(switched);
  // The fit is an extra key beside the version reply's own; the step has a result of its own to
  // report.
  const Json& fit = json_key(*switched, "fit");
  EXPECT_EQ(json_keys(fit), (std::vector<std::string>{"camera_intrinsics_index", "camera_model_after", "camera_model_before",
                                                  "max_px", "median_error_after_px", "median_error_before_px",
                                                  "monotone_constraint", "observations", "rms_px",
                                                  "spline_domain_deg", "theta_fit_deg", "theta_fit_source"}));
  EXPECT_EQ(json_key(fit, "camera_model_before"), Json("PINHOLE"));
  EXPECT_EQ(json_key(fit, "camera_model_after"), Json("SIMPLE_RADIAL"));
  // Neither model in this switch has a spline, so the spline's domain is null while its key stays
  // in place; the same goes for the constraint's range.
  EXPECT_EQ(json_key(fit, "spline_domain_deg"), Json(nullptr));
  EXPECT_EQ(json_key(json_key(fit, "monotone_constraint"), "range_deg"), Json(nullptr));
  EXPECT_EQ(json_key(*switched, "changed"), Json(true));
  // The camera index is checked against the single camera of a, and the sentence counts from the
  // reconstruction, not from the request.
  EXPECT_EQ(edit_sentence(handle(m.app, SwitchCameraModel{"a", switch_request(3)})),
            "Switch camera model of a refused: camera 3 does not exist; the reconstruction has 1 camera(s)");
  // Past 32 bits an index does not wrap onto camera 0.
  EXPECT_EQ(edit_sentence(handle(m.app, SwitchCameraModel{"a", switch_request(1ull << 32)})),
            "Switch camera model of a refused: camera 4294967296 does not exist; the reconstruction has 1 camera(s)");
}

TEST(EditTools, CameraImageEdits) {
  EditModel m;
  // Resecting needs the node's cluster-patch file; the model's refusal comes back unchanged.
  const std::string at = m.cursor(m.a);
  // The refusal names the image by its file name although the call gave an index, so the selector
  // was resolved first.
  EXPECT_EQ(edit_sentence(handle(m.app, ResectCameraImage{"a", camera_image_sel::Index{0}})),
            "Resect img_0.jpg in a refused: Resect Image reads this reconstruction's cluster patches file, and none "
            "is open. Save a first: the index files are written beside the .zuvo file.");
  EXPECT_EQ(m.cursor(m.a), at);
  // The demo scene carries every per-image column a file has.
  const std::uint32_t d = m.app.append_node(scene::SceneNode::create("d", std::nullopt, orvane_core::reconstruction::demo(40))).value;
  const Reply deleted = handle(m.app, DeleteCameraImage{"d", camera_image_sel::Name{"image_002.jpg"}});
  ASSERT_TRUE(deleted) << edit_sentence(deleted);
  EXPECT_EQ(json_key(*deleted, "changed"), Json(true));
  EXPECT_EQ(m.node(d).recon().image_table.images.size(), 7u);
  // The image at index 2 is gone and the later ones moved down by one, so image_003.jpg now
  // answers to index 2. An index noted before a deletion may name another image afterwards.
  EXPECT_EQ(m.node(d).recon().image_table.images[2].name, "image_003.jpg");
  // Index 7 was the last of eight images before the deletion; with seven left it is one past the
  // end.
  EXPECT_EQ(edit_sentence(handle(m.app, DeleteCameraImage{"d", camera_image_sel::Index{7}})),
            "d has 7 camera images — index 7 is out of range.");
}

TEST(EditTools, SavingAndItsRefusals) {
  testing::TempDir dir;
  EditModel m;
  const auto one = dir.path / "one.zuvo", two = dir.path / "two.zuvo";
  ASSERT_TRUE(testing::write_demo(one, 30));
  ASSERT_TRUE(testing::write_demo(two, 30));
  // Dereferences the result unchecked, so the files must have been written before this is called.
  auto load = [](const std::filesystem::path& p) {
    return *orvane_core::reconstruction::load(p, orvane_progress::Progress::none());
  };
  const std::uint32_t first = m.app.append_node(scene::SceneNode::from_path(one, load(one))).value;
  // The id is not kept, because two is addressed by path and its node just has to be loaded for
  // the refusals below.
  m.app.append_node(scene::SceneNode::from_path(two, load(two)));

  // The first three rows also fix the order of the checks. A minimal copy without a path is told
  // about the workspace path when it has one, and about the missing path when it has none.
  const std::vector<std::pair<SaveReconstruction, std::string>> refusals = {
      {{"one", std::nullopt, false, "ws"},
       "A workspace path only means something for a file written elsewhere; pass path with workspace_path."},
      {{"one", std::nullopt, true, "ws"},
       "A workspace path only means something for a file written elsewhere; pass path with workspace_path."},
      {{"one", std::nullopt, true, std::nullopt},
       "A minimal copy is written to a path of its own; pass path with minimal: true."},
      {{"one", two.string(), false, std::nullopt}, "one cannot replace the file two came from; choose another path."},
      {{"one", two.string(), true, std::nullopt},
       "A minimal copy of one cannot replace the file two came from; choose another path."},
      {{"a", std::nullopt, false, std::nullopt}, "a came from no file — use Save As to choose one."},
  };
  const auto size_of_two = std::filesystem::file_size(two);
  for (const auto& [call, want] : refusals) EXPECT_EQ(edit_sentence(handle(m.app, call)), want) << want;
  // An unchanged size shows that a refused save did not write over the other node's file.
  EXPECT_EQ(std::filesystem::file_size(two), size_of_two);

  // Makes one differ from its file, so the checks on dirty below have something to tell apart.
  ASSERT_TRUE(handle(m.app, DeletePoint{"one", point_query::Index{0}}));
  const auto copy = dir.path / "copy.zuvo";
  const Reply minimal = handle(m.app, SaveReconstruction{"one", copy.string(), true, std::nullopt});
  ASSERT_TRUE(minimal) << edit_sentence(minimal);
  EXPECT_EQ(json_keys(*minimal), (std::vector<std::string>{"minimal", "path", "reconstruction_label", "serial"}));
  // The copy holds the version under the cursor, so it is that serial which is reported, not the
  // one on disk.
  EXPECT_EQ(json_key(*minimal, "serial"), Json(m.cursor(first)));
  EXPECT_EQ(json_key(*minimal, "reconstruction_label"), Json("one"));
  EXPECT_TRUE(std::filesystem::exists(copy));
  // A minimal copy goes elsewhere and does not count as saving, so the edit is still unsaved
  // afterwards.
  EXPECT_EQ(json_key(*version_reply(m.app, first, std::nullopt), "dirty"), Json(true));

  const Reply saved = handle(m.app, SaveReconstruction{"one", std::nullopt, false, std::nullopt});
  ASSERT_TRUE(saved) << edit_sentence(saved);
  EXPECT_EQ(json_keys(*saved), (std::vector<std::string>{"path", "reconstruction_label", "serial"}));
  // Saving in place moves the saved serial to the version written, and the reply reports it from
  // there.
  EXPECT_EQ(json_key(*saved, "serial"), Json(m.node(first).history.saved.text()));
  EXPECT_EQ(json_key(*version_reply(m.app, first, std::nullopt), "dirty"), Json(false));

  const auto moved_to = dir.path / "renamed.zuvo";
  // A full save to a new path ties the node to that file and takes the label from its name, so
  // later calls must use "renamed".
  const Reply saved_as = handle(m.app, SaveReconstruction{"one", moved_to.string(), false, std::nullopt});
  ASSERT_TRUE(saved_as) << edit_sentence(saved_as);
  EXPECT_EQ(json_key(*saved_as, "reconstruction_label"), Json("renamed"));
  EXPECT_EQ(json_key(*saved_as, "path"), Json(moved_to.string()));
  // The old label finds nothing any more. The first 37 characters are the fixed part of the
  // sentence; the label asked for and the loaded ones follow.
  EXPECT_EQ(edit_sentence(get_history(m.app, "one")).substr(0, 37), "No loaded reconstruction is labelled ");
}

}  // namespace
}  // namespace vyo_explorer::mcp::edit
