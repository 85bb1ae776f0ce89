/*
 * Moves reports from a worker thread to the window through a mutex-guarded queue, and keeps the
 * record that names the running operation. `Worker::run` names its thread, runs the job, sends one
 * result and then asks for a repaint. While the job runs, the `progressed` notifier sends empty
 * reports, at most one until its pending flag is cleared. The receiver polls without waiting and
 * learns from the count of senders whether a result can still come.
 */
#include "vyo_explorer/background/slot.hpp"

#include <pthread.h>

#include <exception>
#include <utility>

namespace vyo_explorer::background {

std::string cancel_refusal(const Operation& operation) {
  return std::string(operation.name) + " cannot be cancelled: it never asks whether it should stop.";
}

namespace {

// A lock whose holder stopped abnormally is still usable; the record it guards is used unchanged.
template <class F>
auto with_record(BusyRecord& record, F&& f) {
  // The plain `auto` return type hands back a value, so `busy` copies the record while the lock is
  // held and no reference to it escapes.
  std::lock_guard lock(record.mutex);
  return f(record.value);
}

}  // namespace

std::optional<Busy> busy(BusyRecord& record) {
  return with_record(record, [](const std::optional<Busy>& v) { return v; });
}

void set_busy(BusyRecord& record, std::optional<Busy> value) {
  with_record(record, [&](std::optional<Busy>& v) { v = std::move(value); });
}

struct ReportSender::Core {
  std::mutex mutex;
  std::deque<Report> queue;
  // Weak senders are left out of this count; at zero an empty queue means Disconnected.
  std::size_t senders = 0;
  bool receiver = true;
};

ReportSender::ReportSender(std::shared_ptr<Core> core, bool counted) : core_(std::move(core)), counted_(counted) {
  if (!counted_) return;
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

// Copying keeps the kind: a copy of a counted sender counts too, a copy of a weak one does not.
ReportSender::ReportSender(const ReportSender& other) : ReportSender(other.core_, other.counted_) {}

// The count stays as it is, because the moved-from sender has a null core and its destructor then
// does nothing.
ReportSender::ReportSender(ReportSender&& other) noexcept
    : core_(std::move(other.core_)), counted_(other.counted_) {}

ReportSender::~ReportSender() {
  if (!core_ || !counted_) return;
  std::lock_guard lock(core_->mutex);
  --core_->senders;
}

ReportSender ReportSender::weak() const { return ReportSender(core_, false); }

bool ReportSender::send(Report report) const {
  std::lock_guard lock(core_->mutex);
  if (!core_->receiver) return false;
  core_->queue.push_back(std::move(report));
  return true;
}

ReportReceiver::~ReportReceiver() {
  if (!core_) return;
  // Declared outside the locked block, so the discarded results are destroyed after the mutex is
  // released and senders are not held up.
  std::deque<Report> dropped;
  {
    std::lock_guard lock(core_->mutex);
    core_->receiver = false;
    dropped.swap(core_->queue);
  }
}

ReportReceiver::Polled ReportReceiver::try_receive(Report& out) {
  std::lock_guard lock(core_->mutex);
  if (!core_->queue.empty()) {
    out = std::move(core_->queue.front());
    core_->queue.pop_front();
    return Polled::Got;
  }
  // Reached only with an empty queue, so a result sent just before the last sender went is still
  // delivered first.
  return core_->senders == 0 ? Polled::Disconnected : Polled::Empty;
}

std::pair<ReportSender, ReportReceiver> report_channel() {
  auto core = std::make_shared<ReportSender::Core>();
  return {ReportSender(core, true), ReportReceiver(core)};
}

std::function<void()> progressed(ReportSender sender, std::shared_ptr<std::atomic<bool>> report_pending,
                                 RepaintRequest repaint) {
  auto shared_sender = std::make_shared<ReportSender>(std::move(sender));
  return [shared_sender, report_pending = std::move(report_pending), repaint = std::move(repaint)] {
    // Of three events in a row the first finds false and sends, the other two find true and
    // return. The flag is never cleared here; whoever drains the channel must do it.
    if (report_pending->exchange(true, std::memory_order_seq_cst)) return;
    if (shared_sender->send(Report{}) && repaint && *repaint) (*repaint)();
  };
}

namespace {
thread_local std::string worker_name;
}

const std::string& current_worker_name() { return worker_name; }

std::string thread_name(const Operation& operation) { return "vyo-explorer " + std::string(operation.name); }

std::string os_thread_name(std::string_view full) {
  // `full[n]` is the first byte left out; if it continues a character, the cut moves back to that
  // character's start.
  std::size_t n = std::min<std::size_t>(full.size(), 15);
  // Back off continuation bytes so that no UTF-8 sequence is cut.
  while (n > 0 && n < full.size() && (static_cast<unsigned char>(full[n]) & 0xC0) == 0x80) --n;
  return std::string(full.substr(0, n));
}

void Worker::run() {
  worker_name = thread_name(operation);
  pthread_setname_np(pthread_self(), os_thread_name(worker_name).c_str());
  auto progress = collector.progress(cancel.get());
  std::unique_ptr<Finished> result;
  try {
    result = std::make_unique<Finished>(job(progress));
  } catch (...) {
    // An exception leaving the thread would end the process, so anything thrown becomes a failure
    // result.
    result = std::make_unique<Finished>(Failed{std::string(operation.name) + " stopped without an answer."});
  }
  // The job's own captures go before the wake-up, so that nothing of it outlives the result's landing.
  job = nullptr;
  // Sending comes before the repaint, so the woken window finds the result already queued.
  sender.send(Report{std::move(result)});
  if (repaint && *repaint) (*repaint)();
}

std::string BackgroundTask::busy_sentence() const {
  return label + " is busy: " + std::string(operation.name) + " is still running.";
}

std::optional<std::string> BackgroundTask::request_cancel() {
  if (!operation.cancellable) return cancel_refusal(operation);
  cancel->store(true);
  return std::nullopt;
}

}  // namespace vyo_explorer::background
