// The bench evaluation thread, picking the next bench item to evaluate and forgetting what is gone.

#include "vyo_explorer/state/bench_evaluation.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::bench::live {

Receiver::~Receiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_gone = true;
  channel_->answer.reset();
}

Receiver::Polled Receiver::try_receive(Measured& out) {
  std::lock_guard lock(channel_->mutex);
  if (channel_->answer) {
    out = std::move(*channel_->answer);
    channel_->answer.reset();
    return Polled::Got;
  }
  return channel_->sender_gone ? Polled::Disconnected : Polled::Empty;
}

Sender::~Sender() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->sender_gone = true;
}

bool Sender::send(Measured answer) {
  std::lock_guard lock(channel_->mutex);
  if (channel_->receiver_gone) return false;
  channel_->answer = std::move(answer);
  return true;
}

Job evaluate_job_stand_in(const Inputs& inputs) {
  return [track = inputs.track](const orvane_progress::Progress& progress) -> Measured {
    if (progress.is_cancelled()) return Measured{Measured::Cancelled{}};
    if (!track) return Measured{std::string("Cannot evaluate the track: it is no longer there")};
    return Measured{std::make_unique<orvane_core::bench::EditableTrack>(*track)};
  };
}

void evaluation_thread_body(Sender sender, std::shared_ptr<std::atomic<bool>> cancel, Job job,
                            background::RepaintRequest waker) {
  const auto progress = orvane_progress::Progress::create(nullptr, cancel.get());
  Measured answer = job(progress);
  // A driver that dropped the run no longer wants the answer.
  (void)sender.send(std::move(answer));
  if (waker && *waker) (*waker)();
}

}  // namespace vyo_explorer::bench::live

namespace vyo_explorer::state {

namespace live = bench::live;

std::optional<std::string> AppState::spawn_evaluation(live::Inputs inputs, live::Job job) {
  // One evaluation at a time: an earlier one still running is told to stop before its record goes.
  if (evaluations.running) {
    evaluations.running->cancel->store(true, std::memory_order_relaxed);
    evaluations.running.reset();
  }
  auto channel = std::make_shared<live::Channel>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([sender = live::Sender(channel), cancel, job = std::move(job), waker = request_repaint]() mutable {
      const std::string name = background::os_thread_name(live::THREAD_NAME);
      pthread_setname_np(pthread_self(), name.c_str());
      live::evaluation_thread_body(std::move(sender), std::move(cancel), std::move(job), std::move(waker));
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return std::string("Could not start a worker thread for the evaluation: ") + e.what();
  }
  evaluations.running.emplace(live::Running{live::Receiver(std::move(channel)), std::move(inputs), std::move(cancel)});
  return std::nullopt;
}

std::optional<live::Inputs> AppState::evaluation_inputs(const live::Subject& subject) const {
  const auto* item = std::get_if<live::ItemSubject>(&subject);
  if (!item) return std::nullopt;
  const SceneNode* n = node(item->recon);
  if (!n) return std::nullopt;
  const auto& version = n->history.current_version();
  if (!version.bench) return std::nullopt;
  for (const auto& entry : version.bench->entries())
    if (entry.id == item->item && entry.track) return live::Inputs{subject, entry.track, version.serial};
  return std::nullopt;
}

live::EvaluationState AppState::evaluation_of(const live::Inputs& inputs) const {
  const auto* item = std::get_if<live::ItemSubject>(&inputs.subject);
  if (!item) return live::NeedsEvaluation{};
  const auto found = evaluations.settled.find({item->recon, item->item});
  // The same track read at the same version needs no second reading.
  if (found != evaluations.settled.end() && found->second.inputs.track == inputs.track) return live::IsSettled{};
  if (evaluations.running && evaluations.running->inputs.subject == inputs.subject &&
      evaluations.running->inputs.track == inputs.track)
    return live::IsSettled{};
  return live::NeedsEvaluation{};
}

std::optional<live::Inputs> AppState::next_unevaluated() const {
  const auto consider = [&](const live::ItemSubject& subject) -> std::optional<live::Inputs> {
    if (busy_refusal(subject.recon)) return std::nullopt;
    auto inputs = evaluation_inputs(subject);
    if (!inputs) return std::nullopt;
    if (!std::holds_alternative<live::NeedsEvaluation>(evaluation_of(*inputs))) return std::nullopt;
    return inputs;
  };
  std::optional<live::ItemSubject> focused;
  if (focused_item) {
    focused = live::ItemSubject{focused_item->recon, focused_item->item};
    if (auto inputs = consider(*focused)) return inputs;
  }
  for (const auto& n : nodes) {
    const auto& bench = n.history.current_version().bench;
    if (!bench) continue;
    for (const auto& entry : bench->entries()) {
      const live::ItemSubject subject{n.id, entry.id};
      if (focused && *focused == subject) continue;
      if (auto inputs = consider(subject)) return inputs;
    }
  }
  return std::nullopt;
}

void AppState::forget_settled_tracks() {
  std::erase_if(evaluations.settled, [&](const auto& entry) {
    const SceneNode* n = node(entry.first.first);
    if (!n) return true;
    const auto& bench = n->history.current_version().bench;
    return !bench || !bench->label_of(entry.first.second);
  });
}

}  // namespace vyo_explorer::state
