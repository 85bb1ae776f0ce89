// The bench evaluation thread, picking the next bench item to evaluate and forgetting what is gone.

#include "vyo_explorer/state/bench_evaluation.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <expected>

#include <system_error>
#include <thread>

#include "orvane_core/bench/fit.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/bench_jobs.hpp"

namespace vyo_explorer::bench::live {

// A moved-from receiver has no channel and must not mark it. Otherwise this tells the sender that
// nobody will read, and drops an answer that arrived but was never taken.
Receiver::~Receiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_gone = true;
  channel_->answer.reset();
}

// Looks for an answer before looking at sender_gone, because a thread usually sends and then ends
// at once. In the other order a delivered answer would be reported as Disconnected and lost. It
// never waits for an answer, so it can be called on every frame.
Receiver::Polled Receiver::try_receive(Measured& out) {
  std::lock_guard lock(channel_->mutex);
  if (channel_->answer) {
    out = std::move(*channel_->answer);
    channel_->answer.reset();
    return Polled::Got;
  }
  return channel_->sender_gone ? Polled::Disconnected : Polled::Empty;
}

// Marks the channel when the sending side ends, with or without an answer, so the receiver does
// not poll Empty forever. A moved-from sender has no channel and marks nothing.
Sender::~Sender() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->sender_gone = true;
}

// Checks receiver_gone under the same mutex that the receiver's destructor takes, so an answer is
// either stored for a live receiver or dropped, never left behind in an abandoned channel.
bool Sender::send(Measured answer) {
  std::lock_guard lock(channel_->mutex);
  if (channel_->receiver_gone) return false;
  channel_->answer = std::move(answer);
  return true;
}

// Runs the job, sends its answer and only then asks for a repaint, so the frame that the waker
// causes already finds the answer. The waker may be null or hold nothing callable.
void evaluation_thread_body(Sender sender, std::shared_ptr<std::atomic<bool>> cancel, Job job,
                            background::RepaintRequest waker) {
  // The progress gets a raw pointer to the flag; the shared pointer held by this function keeps
  // the flag alive while the job runs, even after the driver has dropped its record.
  const auto progress = orvane_progress::Progress::create(nullptr, cancel.get());
  Measured answer = job(progress);
  // A driver that dropped the run no longer wants the answer.
  (void)sender.send(std::move(answer));
  if (waker && *waker) (*waker)();
}

}  // namespace vyo_explorer::bench::live

namespace vyo_explorer::bench {

namespace cb = orvane_core::bench;

// Packs copies of everything the evaluation needs into one callable, so the worker thread reads no
// application state. The job can run only once, since decoding moves the sources out of the
// closure. Its result is an evaluated track, a sentence or Cancelled.
live::Job evaluate_job(std::string label, orvane_core::reconstruction::EditedReconstruction edited,
                       cb::EditableTrack track, state::edits::ViewSources sources) {
  return [label = std::move(label), edited = std::move(edited), track = std::move(track),
          sources = std::move(sources)](const orvane_progress::Progress& progress) mutable -> live::Measured {
    using live::Measured;
    if (progress.is_cancelled()) return Measured{Measured::Cancelled{}};
    auto views = state::edits::ViewSources::decode(std::move(sources), progress);
    if (!views) {
      // Decoding can fail because it was told to stop, so cancellation is asked about first;
      // otherwise a stopped run would be recorded as a failure of the track.
      if (progress.is_cancelled()) return Measured{Measured::Cancelled{}};
      return Measured{"Cannot evaluate " + label + ": " + views.error()};
    }
    if (progress.is_cancelled()) return Measured{Measured::Cancelled{}};
    const auto projected = views->projected();
    auto read = cb::evaluate(track, edited, projected, state::bench_jobs::bench_evaluation_options(), progress);
    if (!read) {
      if (read.error().kind == cb::EvaluateError::Kind::Cancelled) return Measured{Measured::Cancelled{}};
      return Measured{"Cannot evaluate " + label + ": " + read.error().message()};
    }
    cb::EditableTrack evaluated = std::move(read->first);
    const cb::TrackStage* stage = evaluated.track_stage();
    // Fuses a bitmap only for a track stage that has a frame but no bitmap yet; an existing bitmap
    // is kept.
    if (stage && stage->frame && !stage->bitmap) {
      // The fusing call takes no progress, so this is the last point at which the job can stop.
      if (progress.is_cancelled()) return Measured{Measured::Cancelled{}};
      // The bench's fit options, so a fused bitmap looks as a fit would have fused it.
      cb::FitOptions fit;
      fit.evaluation = state::bench_jobs::bench_evaluation_options();
      evaluated = cb::fuse_bitmap_in_place(evaluated, edited, projected, fit);
    }
    return Measured{std::make_unique<cb::EditableTrack>(std::move(evaluated))};
  };
}

}  // namespace vyo_explorer::bench

namespace vyo_explorer::state {

namespace live = bench::live;

// Replaces the running evaluation with a new one and returns a sentence if no thread could be
// started. The running record is filled in only after the thread exists, so a failed start leaves
// nothing for the driver to poll.
std::optional<std::string> AppState::spawn_evaluation(live::Inputs inputs, live::Job job) {
  // One evaluation at a time: an earlier one still running is told to stop before its record goes.
  if (evaluations.running) {
    evaluations.running->cancel->store(true, std::memory_order_relaxed);
    // Destroys the receiver, which marks the channel, so a late answer from the stopped thread is
    // refused instead of being taken for the new one. The thread itself stays in the list until it
    // has ended.
    evaluations.running.reset();
  }
  evaluations.reap();
  auto channel = std::make_shared<live::Channel>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Shared between the thread and its entry in the list, so that reap() can tell an ended thread
  // without blocking on it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([sender = live::Sender(channel), cancel, job = std::move(job), waker = request_repaint,
                        done]() mutable {
      const std::string name = background::os_thread_name(live::THREAD_NAME);
      pthread_setname_np(pthread_self(), name.c_str());
      live::evaluation_thread_body(std::move(sender), std::move(cancel), std::move(job), std::move(waker));
      // Stored last, after the body has returned, so a join that follows a true flag has next to
      // nothing left to wait for.
      done->store(true, std::memory_order_release);
    });
    evaluations.threads.push_back({std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    return std::string("Could not start a worker thread for the evaluation: ") + e.what();
  }
  evaluations.running.emplace(live::Running{live::Receiver(std::move(channel)), std::move(inputs), std::move(cancel)});
  return std::nullopt;
}

// Tells the current evaluation to stop and then joins every thread, because destroying a joinable
// std::thread ends the program. Earlier evaluations that were replaced have had their flags set
// already, in spawn_evaluation.
Evaluations::~Evaluations() {
  if (running && running->cancel) running->cancel->store(true, std::memory_order_relaxed);
  for (auto& t : threads)
    if (t.thread.joinable()) t.thread.join();
}

// Joins and removes the threads that have reported their end. Those still running are skipped, so
// the caller is not held up by a long evaluation.
void Evaluations::reap() {
  std::erase_if(threads, [](EvaluationThread& t) {
    if (!t.done->load(std::memory_order_acquire)) return false;
    if (t.thread.joinable()) t.thread.join();
    return true;
  });
}

namespace {

namespace cb = orvane_core::bench;

// "Cannot evaluate " + label + ": " + the core's no-patch-frame sentence, for a track-stage track that
// has no frame to read against.
std::optional<std::string> unevaluable_sentence(const cb::EditableTrack& track, std::string_view label) {
  const cb::TrackStage* stage = track.track_stage();
  if (!stage || stage->frame) return std::nullopt;
  return fmt::format("Cannot evaluate {}: {}", label, cb::EvaluateError{cb::EvaluateError::Kind::NoPatchFrame, 0, 0}.message());
}

}  // namespace

// Collects what an evaluation of the subject would read right now: the track pointer and the
// reconstruction's serial. Comparing two such records tells whether an answer still applies. Gives
// nothing when the node, bench, item or track is missing, or when the point is no longer the one
// being viewed.
std::optional<live::Inputs> AppState::evaluation_inputs(const live::Subject& subject) const {
  if (const auto* item = std::get_if<live::ItemSubject>(&subject)) {
    const SceneNode* n = node(item->recon);
    if (!n) return std::nullopt;
    const auto& version = n->history.current_version();
    if (!version.bench) return std::nullopt;
    for (const auto& entry : version.bench->entries())
      if (entry.id == item->item && entry.track) return live::Inputs{subject, entry.track, version.recon_serial};
    return std::nullopt;
  }
  const auto& point = std::get<live::PointSubject>(subject);
  const auto& current = viewed_tracks.current;
  if (!current || current->recon != point.recon || current->point != point.point) return std::nullopt;
  // The key is worked out afresh and must equal the recorded one, so a point whose key has changed
  // since it was recorded is not evaluated from the old entry.
  if (viewed_key() != current) return std::nullopt;
  const auto* entry = viewed_tracks.find(*current);
  if (!entry) return std::nullopt;
  return live::Inputs{subject, entry->track, current->recon_serial};
}

// Derives an item's state from the settled map instead of storing it on the item. A record counts
// only if its inputs equal the given ones, so editing the track or moving to another
// reconstruction serial turns the item back to pending with no explicit reset. A viewed point
// keeps its status in its cache entry.
live::Evaluation AppState::evaluation_of(const live::Inputs& inputs) const {
  if (const auto* item = std::get_if<live::ItemSubject>(&inputs.subject)) {
    if (inputs.track) {
      if (const cb::TrackStage* stage = inputs.track->track_stage(); stage && !stage->frame)
        return live::Evaluation::unevaluable(*unevaluable_sentence(*inputs.track, item_label(nodes, item->recon, item->item)));
    }
    // The missing-frame test comes first, so such an item is reported as unevaluable and not as
    // pending, which would have it picked again and again.
    const auto found = evaluations.settled.find({item->recon, item->item});
    if (found == evaluations.settled.end() || !live::Inputs::same(found->second.inputs, inputs))
      return live::Evaluation::pending();
    if (found->second.failure) return live::Evaluation::failed(*found->second.failure);
    return live::Evaluation::settled();
  }
  const auto* entry = viewed_tracks.holding(inputs.track);
  return entry ? entry->status : live::Evaluation::pending();
}

std::optional<live::Evaluation> AppState::bench_evaluation(ReconId recon, std::string_view label) const {
  const SceneNode* n = node(recon);
  if (!n || !n->history.current_version().bench) return std::nullopt;
  const auto id = n->history.current_version().bench->id(label);
  if (!id) return std::nullopt;
  const auto inputs = evaluation_inputs(live::ItemSubject{recon, *id});
  if (!inputs) return std::nullopt;
  return evaluation_of(*inputs);
}

// True only while the running evaluation reads the item's present inputs; a run started before the
// item changed does not count.
bool AppState::bench_evaluation_running(ReconId recon, std::string_view label) const {
  if (!evaluations.running) return false;
  const SceneNode* n = node(recon);
  if (!n || !n->history.current_version().bench) return false;
  const auto id = n->history.current_version().bench->id(label);
  if (!id) return false;
  const auto inputs = evaluation_inputs(live::ItemSubject{recon, *id});
  return inputs && live::Inputs::same(*inputs, evaluations.running->inputs);
}

bool AppState::viewed_evaluation_running() const {
  if (!evaluations.running || !viewed_tracks.current) return false;
  const auto inputs =
      evaluation_inputs(live::PointSubject{viewed_tracks.current->recon, viewed_tracks.current->point});
  return inputs && live::Inputs::same(*inputs, evaluations.running->inputs);
}

// Keeps the inputs with the sentence, so the same track is not tried again on every frame, while a
// changed one is. For a viewed point whose cache entry is gone, nothing is recorded.
void AppState::record_failure(const live::Inputs& inputs, std::string sentence) {
  if (const auto* item = std::get_if<live::ItemSubject>(&inputs.subject)) {
    evaluations.settled.insert_or_assign({item->recon, item->item}, live::SettledEntry{inputs, std::move(sentence)});
    return;
  }
  if (auto* entry = viewed_tracks.holding(inputs.track)) entry->status = live::Evaluation::failed(std::move(sentence));
}

namespace {

// Looks bench items up in the settled map while walking the nodes in load order and each bench in its
// order: both mostly follow the map's key order, so the next entry is usually the one wanted.
template <class Map>
class SettledWalk {
 public:
  explicit SettledWalk(Map& map) : map_(map), at_(map.begin()) {}
  auto find(const typename Map::key_type& key) {
    // On a hit the cursor moves one past the entry, ready for the next key. A miss falls back to
    // the map's own search and, if that finds nothing, leaves the cursor where it was, so
    // out-of-order keys cost time but not correctness.
    if (at_ != map_.end() && at_->first == key) return at_++;
    auto found = map_.find(key);
    if (found != map_.end()) at_ = std::next(found);
    return found;
  }
  auto end() { return map_.end(); }

 private:
  Map& map_;
  decltype(std::declval<Map&>().begin()) at_;
};

}  // namespace

// Chooses in a fixed order: the viewed point, the focused item, then the benches in node order.
// With a null settled_found it returns at the first pick; otherwise it walks to the end and also
// reports how many settled entries still have an item on a current bench.
std::optional<live::Inputs> AppState::next_unevaluated(std::size_t* settled_found) const {
  const auto consider = [&](const live::Subject& subject) -> std::optional<live::Inputs> {
    const ReconId recon = std::visit([](const auto& s) { return s.recon; }, subject);
    // A node held by a background task is passed over for now; its subject stays pending and is
    // considered again on a later call.
    if (busy_refusal(recon)) return std::nullopt;
    auto inputs = evaluation_inputs(subject);
    if (!inputs || evaluation_of(*inputs).state != live::Evaluation::State::Pending) return std::nullopt;
    return inputs;
  };
  std::optional<live::Inputs> picked;
  // Track View's point, when it showed one in the last frame.
  if (const auto& current = viewed_tracks.current) picked = consider(live::PointSubject{current->recon, current->point});
  std::optional<live::ItemSubject> focused;
  if (focused_item) {
    focused = live::ItemSubject{focused_item->recon, focused_item->item};
    if (!picked) picked = consider(*focused);
  }
  if (picked && !settled_found) return picked;
  // Every frame walks every item, so the entry in hand stands for its present inputs: no lookups, no copies.
  // A counting walk goes on to the end, so the driver knows whether anything settled is gone.
  std::size_t found_count = 0;
  SettledWalk walk(evaluations.settled);
  for (const auto& n : nodes) {
    const bool busy = background_task && background_task->target == n.id;
    const auto& version = n.history.current_version();
    if (!version.bench) continue;
    for (const auto& entry : version.bench->entries()) {
      const auto found = walk.find({n.id, entry.id});
      // Counted before any of the skips below, since busy, unevaluable and already picked items
      // still own their settled entries. Counting later would make the driver think that entries
      // had been orphaned.
      if (found != walk.end()) ++found_count;
      if (picked || busy || !entry.track) continue;
      // The focused item was already considered above and turned down, so it is not looked at
      // twice.
      if (focused && focused->recon == n.id && focused->item == entry.id) continue;
      if (found != walk.end()) {
        const live::Inputs& was = found->second.inputs;
        if (was.track == entry.track && was.recon_serial == version.recon_serial) continue;  // settled or failed
      }
      if (const cb::TrackStage* stage = entry.track->track_stage(); stage && !stage->frame) continue;  // unevaluable
      picked = live::Inputs{live::ItemSubject{n.id, entry.id}, entry.track, version.recon_serial};
      if (!settled_found) return picked;
    }
  }
  if (settled_found) *settled_found = found_count;
  return picked;
}

// Stamps each settled entry whose item is still on a current bench with a new pass number, then
// erases those without it. If the map holds items 1, 2 and 3 and the bench now lists 1 and 3, only
// 2 keeps an older stamp and goes.
void AppState::forget_settled_tracks() {
  if (evaluations.settled.empty()) return;
  const std::uint64_t pass = ++evaluations.forgetting_pass;
  SettledWalk walk(evaluations.settled);
  for (const auto& n : nodes) {
    const auto& bench = n.history.current_version().bench;
    if (!bench) continue;
    for (const auto& entry : bench->entries())
      if (auto found = walk.find({n.id, entry.id}); found != walk.end()) found->second.seen = pass;
  }
  std::erase_if(evaluations.settled, [&](const auto& entry) { return entry.second.seen != pass; });
}

namespace {

// Puts an evaluated track where its inputs still stand: in place of the current version's bench for an
// item, in its cache entry for a viewed point. Never a version, never a row.
void land_reading(AppState& app, const live::Inputs& inputs, std::unique_ptr<cb::EditableTrack> evaluated) {
  if (!evaluated) return;
  auto installed = std::make_shared<const cb::EditableTrack>(std::move(*evaluated));
  // The mark outlives the reading that set it, so a track already repainted when it went out was not
  // repainted again: only a fresh mark asks for the second reading.
  const bool again = installed->repainted() && !(inputs.track && inputs.track->repainted());
  if (const auto* item = std::get_if<live::ItemSubject>(&inputs.subject)) {
    SceneNode* n = app.node(item->recon);
    if (!n) return;
    const std::string label = AppState::item_label(app.nodes, item->recon, item->item);
    if (label.empty()) return;
    // The bench is present here, because the driver has just matched these inputs against the
    // current version, which requires one.
    auto bench = n->history.current_version().bench->replace(label, installed);
    if (!bench) return;
    n->history.replace_current_bench(std::make_shared<const cb::Bench>(std::move(*bench)));
    // A reading that changed the in set is read once more under the new set; the second one settles.
    if (again)
      app.evaluations.settled.erase({item->recon, item->item});
    else
      app.evaluations.settled.insert_or_assign(
          {item->recon, item->item}, live::SettledEntry{live::Inputs{inputs.subject, installed, inputs.recon_serial}, {}});
    return;
  }
  // Finds the entry by the track that was read, so it has to happen before the entry's track is
  // replaced below.
  auto* entry = app.viewed_tracks.holding(inputs.track);
  if (!entry) return;
  entry->track = std::move(installed);
  entry->status = again ? live::Evaluation::pending() : live::Evaluation::settled();
}

}  // namespace

// Called repeatedly, it takes a finished answer if there is one and then starts the next
// evaluation if something is pending. Returns true when an answer was taken, a start was made or a
// failure was recorded, and false while a run is still going.
bool AppState::drive_bench_evaluation() {
  bool took = false;
  if (evaluations.running) {
    live::Measured answer;
    const auto polled = evaluations.running->receiver.try_receive(answer);
    if (polled == live::Receiver::Polled::Empty) {
      // The subject may have changed or vanished during the run. Its flag is then set, but the
      // record stays until the thread answers or ends, so no second evaluation starts beside it.
      const auto present = evaluation_inputs(evaluations.running->inputs.subject);
      if (!present || !live::Inputs::same(*present, evaluations.running->inputs))
        evaluations.running->cancel->store(true, std::memory_order_relaxed);
      return false;
    }
    if (polled == live::Receiver::Polled::Disconnected)
      answer = live::Measured{std::string("The evaluation stopped without an answer.")};
    // Moved out before the reset, which destroys the record holding these inputs.
    const live::Inputs ran = std::move(evaluations.running->inputs);
    evaluations.running.reset();
    took = true;
    const auto present = evaluation_inputs(ran.subject);
    // Compared again on arrival, because the subject may have changed since the last poll; an
    // outdated answer is dropped. A Cancelled answer matches neither branch below, so nothing is
    // recorded and the subject stays pending.
    if (present && live::Inputs::same(*present, ran)) {
      if (auto* track = std::get_if<std::unique_ptr<cb::EditableTrack>>(&answer.value)) {
        land_reading(*this, ran, std::move(*track));
      } else if (auto* sentence = std::get_if<std::string>(&answer.value)) {
        record_failure(ran, std::move(*sentence));
      }
    }
  }
  // Forgetting only when the walk missed a settled reading: its item has left its bench or its node.
  std::size_t found = 0;
  const auto next = next_unevaluated(&found);
  // Each settled key is counted at most once, so a smaller count means that at least one entry has
  // lost its item. With 5 entries and 4 found, one is forgotten; with equal numbers the second
  // walk is saved.
  if (found != evaluations.settled.size()) forget_settled_tracks();
  if (!next) return took;

  std::string label;
  std::expected<bench_jobs::PhotometricInputs, std::string> gathered = std::unexpected(std::string());
  cb::EditableTrack track;
  if (const auto* item = std::get_if<live::ItemSubject>(&next->subject)) {
    label = item_label(nodes, item->recon, item->item);
    auto both = bench_photometric_inputs(item->recon, label);
    if (both) {
      track = std::move(both->first);
      gathered = std::move(both->second);
    } else {
      gathered = std::unexpected(std::move(both.error()));
    }
  } else if (const auto* entry = viewed_tracks.holding(next->track)) {
    label = entry->label;
    // Copied, because the job needs a track of its own while the cache entry goes on being shown.
    track = *entry->track;
    gathered = track_photometric_inputs(std::get<live::PointSubject>(next->subject).recon, track.observations);
  } else {
    gathered = std::unexpected(std::string("No point is being viewed."));
  }
  if (!gathered) {
    // Recording the failure keeps this subject from being picked again on the next call, so others
    // get their turn.
    record_failure(*next, std::move(gathered.error()));
    return true;
  }
  auto job = bench::evaluate_job(std::move(label), std::move(gathered->edited), std::move(track),
                                 std::move(gathered->sources));
  // The inputs are passed as a copy, so they are still at hand for the record if the thread could
  // not be started.
  if (auto refused = spawn_evaluation(*next, std::move(job))) record_failure(*next, std::move(*refused));
  return true;
}

}  // namespace vyo_explorer::state
