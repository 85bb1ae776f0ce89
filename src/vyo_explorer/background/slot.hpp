#pragma once

// The single background slot: the running task's record, the worker that runs a job on a thread of its
// own, the channel that carries its reports to the window thread, and the busy record the MCP thread
// reads to name the running operation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane_progress/progress.hpp"
#include "vyo_explorer/action_log/action_log.hpp"
#include "vyo_explorer/background/finished.hpp"
#include "vyo_explorer/background/operation.hpp"
#include "vyo_explorer/document/history.hpp"
#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/progress/collector.hpp"

namespace vyo_explorer::background {

// Asks the window to draw another frame; callable from any thread.
using RepaintRequest = std::shared_ptr<const std::function<void()>>;

// A job owns everything it needs and never touches the model.
using Job = std::move_only_function<Finished(const orvane_progress::Progress&)>;

struct Busy {
  std::string label;
  std::string name;
  bool operator==(const Busy&) const = default;
};

// Shared by reference with the MCP thread; each side holds the lock only to copy or replace.
struct BusyRecord {
  std::mutex mutex;
  std::optional<Busy> value;
};

std::optional<Busy> busy(BusyRecord& record);
void set_busy(BusyRecord& record, std::optional<Busy> value);

// A progress notice (no result) or the finished result.
struct Report {
  std::unique_ptr<Finished> finished;
};

// An unbounded channel of reports: any number of senders, one receiver. It is disconnected for the
// receiver once every sender is gone, and for the senders once the receiver is gone.
class ReportReceiver;
class ReportSender {
 public:
  ReportSender(const ReportSender& other);
  ReportSender(ReportSender&& other) noexcept;
  ReportSender& operator=(const ReportSender&) = delete;
  ReportSender& operator=(ReportSender&&) = delete;
  ~ReportSender();
  // False when the receiver is gone; the report is then discarded.
  bool send(Report report) const;
  // A sender that does not keep the channel connected: the progress notifier's, so that a worker that
  // ends without a result still shows as gone.
  ReportSender weak() const;

 private:
  friend std::pair<ReportSender, ReportReceiver> report_channel();
  struct Core;
  ReportSender(std::shared_ptr<Core> core, bool counted);
  std::shared_ptr<Core> core_;
  bool counted_ = true;
  friend class ReportReceiver;
};

class ReportReceiver {
 public:
  enum class Polled { Got, Empty, Disconnected };
  ReportReceiver(ReportReceiver&&) noexcept = default;
  ReportReceiver& operator=(ReportReceiver&&) noexcept = default;
  ~ReportReceiver();
  // Never blocks.
  Polled try_receive(Report& out);

 private:
  friend std::pair<ReportSender, ReportReceiver> report_channel();
  explicit ReportReceiver(std::shared_ptr<ReportSender::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<ReportSender::Core> core_;
};

std::pair<ReportSender, ReportReceiver> report_channel();

// The notifier the collector runs after every recorded event: one notice in flight until the window
// thread has drained the channel.
std::function<void()> progressed(ReportSender sender, std::shared_ptr<std::atomic<bool>> report_pending,
                                 RepaintRequest repaint);

// What moves onto the worker thread.
struct Worker {
  ReportSender sender;
  Operation operation;
  Job job;
  progress::Collector collector;
  std::shared_ptr<std::atomic<bool>> cancel;
  RepaintRequest repaint;

  void run();
};

// "vyo-explorer " + the operation's name.
std::string thread_name(const Operation& operation);
// The name cut to the 15 bytes the system keeps, never inside a UTF-8 sequence.
std::string os_thread_name(std::string_view full);
// The full name of the calling worker thread; empty on other threads.
const std::string& current_worker_name();

// The slot's record while an operation runs.
struct BackgroundTask {
  ReportReceiver receiver;
  Operation operation;
  std::string label;
  std::optional<scene::ReconId> target;
  std::chrono::steady_clock::time_point started;
  progress::Collector collector;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> report_pending;
  std::uint64_t serial = 0;
  action_log::Actor actor = action_log::Actor::User;
  // The target's current version at start: a result that replaces the version lands only onto it.
  std::optional<document::VersionSerial> target_version;
  // The files an Open reads, so that the view can name them while they open.
  std::vector<std::filesystem::path> files;

  // label + " is busy: " + name + " is still running."
  std::string busy_sentence() const;
  // Sets the cancellation flag; refuses an operation that never asks whether it should stop.
  std::optional<std::string> request_cancel();
};

// What one poll of the slot found.
struct Polled {
  std::optional<scene::ReconId> replaced;
  bool active = false;
};

}  // namespace vyo_explorer::background
